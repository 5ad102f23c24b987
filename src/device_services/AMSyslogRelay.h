#pragma once

#include "device_services/AMService.h"

#include <QString>

#include <functional>
#include <memory>

// The device's system log as it is written: a thread of its own reads the stream and each
// record reaches the handler on the main thread, in the device's order. An idle stream is
// waited on for as long as the relay lives; the reading ends when the device closes the stream
// (a record it left unfinished is delivered then) or the connection fails (the reason in
// lasterror()). While kMaxRecordsInFlight records wait for the main thread, reading pauses.
class AMSyslogRelay : public AMService {
public:
    using RecordHandler = std::function<void(const QString& record)>;

    // Inside the device's factory bracket; null when the service cannot be started. Reading
    // starts at once.
    static std::unique_ptr<AMSyslogRelay> initWithAMDevice(AMDevice& device, RecordHandler handler);
    // Stops the reading and closes the connection; no record reaches the handler once this has
    // returned on the main thread.
    ~AMSyslogRelay() override;

    // Whether the stream is still being read.
    bool isReading() const;

    // The largest read of the stream (one byte of the buffer stays free for a terminating NUL).
    static constexpr size_t kReadBufferSize = 16384;
    // How many records may wait for the main thread before the reader waits too.
    static constexpr size_t kMaxRecordsInFlight = 4096;

private:
    AMSyslogRelay(AMDevice& device, RecordHandler handler);
    void start();

    struct Reader;
    std::shared_ptr<Reader> reader_;
};
