#pragma once

#include "device_services/AMService.h"

#include <QString>
#include <QStringList>

#include <memory>

class QIODevice;

// The device's file relay: asked once for named sets of files ("CrashReporter", "Network",
// ...), it answers with one archive of them streamed on the connection until the device closes
// it. A relay serves one request; it closes its connection when the request is done.
class AMFileRelay : public AMService {
public:
    // Inside the device's factory bracket; null when the service cannot be started.
    static std::unique_ptr<AMFileRelay> initWithAMDevice(AMDevice& device);
    ~AMFileRelay() override;

    // Asks for the sets and writes every byte the device streams to output, opening it for
    // writing when it is not open (and closing it again at the end). True when the device ended
    // the stream and everything was written; false with the reason in lasterror() otherwise:
    // "AlreadyUsed" for a second request (nothing is sent), the device's "Error", a short write,
    // a failed or stalled read. What was written before a failure stays in output.
    bool getFileSets(const QStringList& sources, QIODevice* output);
    bool getFileSet(const QString& source, QIODevice* output);

    // The size of the pieces read from the stream.
    static constexpr size_t kPieceSize = 1024;

private:
    explicit AMFileRelay(AMDevice& device);
    bool copyStream(QIODevice& output);

    bool used_ = false;
};
