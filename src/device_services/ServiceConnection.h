#pragma once

#include <QString>

#include <cstddef>
#include <mutex>

// One connection to a named service of a device: a byte stream in both directions. On a real
// device the transport (and TLS when the device asks for it) lives inside the implementation;
// callers only send, receive and close.
//
// One thread may send while another receives; each direction is used by one thread at a time.
class ServiceConnection {
public:
    enum class IOStatus {
        Ok,         // bytes moved (at least one)
        TimedOut,   // nothing arrived within the time given
        Closed,     // the other end closed the stream
        Failed,     // the transport failed, or the connection was closed here
    };
    struct IOResult {
        IOStatus status = IOStatus::Failed;
        size_t bytes = 0;
    };

    virtual ~ServiceConnection() = default;

    // Sends some of data: on Ok at least one byte and at most size. Callers loop for the rest.
    virtual IOResult send(const char* data, size_t size) = 0;
    // Receives at least one and at most capacity bytes, waiting up to timeoutMs (negative: no limit).
    virtual IOResult receive(char* buffer, size_t capacity, int timeoutMs) = 0;
    // Closes the stream; later sends and receives fail. Closing twice does nothing.
    virtual void close() = 0;
    virtual bool isClosed() const = 0;

    // After a framing failure the stream may be out of step with the device: the connection is
    // marked broken and everything framed on it afterwards fails at once with the reason.
    void markBroken(const QString& reason);
    bool isBroken() const;
    QString brokenReason() const;

private:
    mutable std::mutex lock_;
    bool broken_ = false;
    QString reason_;
};
