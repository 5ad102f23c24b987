#pragma once

#include "device_services/MobileDeviceFramework.h"
#include "device_services/ServiceFraming.h"

#include <QString>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

#include <memory>
#include <mutex>
#include <optional>

class AMDevice;

// Told of the progress of a long exchange (sendRequestAndWaitUntilDone()). Every operation is
// optional: one that is not implemented answers false to its implements...().
class AMServiceDelegate {
public:
    virtual ~AMServiceDelegate() = default;
    virtual void operationStarted(const QVariant& /*request*/) {}
    virtual void operationContinues(const QVariant& /*reply*/) {}
    virtual void operationCompleted(const QVariant& /*request*/) {}
    virtual bool implementsOperationStarted() const { return true; }
    virtual bool implementsOperationContinues() const { return true; }
    virtual bool implementsOperationCompleted() const { return true; }

    enum class Operation { Started, Continues, Completed };
};

// Reads the raw bytes that follow on a service connection (for services that stream data after
// their reply).
class ServiceInputStream {
public:
    explicit ServiceInputStream(std::shared_ptr<ServiceConnection> service) : service_(std::move(service)) {}
    // Some bytes (at most capacity), waiting up to timeoutMs (negative: no limit). A connection
    // broken by a framing failure fails at once.
    ServiceConnection::IOResult read(char* buffer, size_t capacity, int timeoutMs);

private:
    std::shared_ptr<ServiceConnection> service_;
};

// One connection to a named device service, speaking the shared framing: a 4-byte big-endian
// length and a property list, XML when sent, XML or binary when received. Failures answer false
// or nullopt with the reason in lasterror(). After a framing failure the connection is broken:
// every later exchange fails at once instead of reading out of step.
//
// The connection outlives the device session it was started in. It is not closed here: the
// services that own one close it.
class AMService {
public:
    // Starts the named service on the device (inside the device's factory bracket); null when
    // it cannot be started.
    static std::unique_ptr<AMService> initWithName(const QString& name, AMDevice& device);
    static std::shared_ptr<AMService> serviceWithName(const QString& name, AMDevice& device);
    virtual ~AMService() = default;

    AMService(const AMService&) = delete;
    AMService& operator=(const AMService&) = delete;

    // The service connection; never null in a made service.
    const std::shared_ptr<ServiceConnection>& service() const { return service_; }
    const std::shared_ptr<MobileDeviceFramework>& framework() const { return framework_; }

    bool sendXMLRequest(const QVariant& request);
    // The next reply, or nullopt: a failure (the text in lasterror()), a frame of length 0 (the
    // last error stays as it was), or a body that is no property list (the stream stays in step).
    std::optional<QVariant> readXMLReply();
    // Whether the last readXMLReply() ended because nothing arrived in time (the stream is still
    // in step; a stream that is quiet by nature can be read again).
    bool lastReplyTimedOut() const { return lastReplyTimedOut_; }
    std::optional<QVariant> sendRequestAndWaitForSingleReply(const QVariant& request);
    // Sends request and reads replies until one says "Status" "Complete" (true) or has an
    // "Error" entry, or none comes (false; a frame that holds nothing fails with "The device sent
    // an empty reply"); the delegate hears of the start, each reply and the end.
    bool sendRequestAndWaitUntilDone(const QVariant& request);

    std::unique_ptr<ServiceInputStream> inputStreamFromSocket() const;

    // The DeviceLink version exchange of plain services: accepts a device whose version is not
    // above ours (major, then minor), answers with ours and waits for "DLMessageDeviceReady".
    // Each refusal says why, as waitForDLResponse does.
    bool versionExchangeWithMajor(uint64_t major, uint64_t minor);
    // Sends ["DLMessageDisconnect", text]; an empty or missing text is sent as
    // "___EmptyParameterString___".
    bool disconnectWithMessage(const std::optional<QString>& text);

    void performDelegateSelector(AMServiceDelegate::Operation operation, const QVariant& object);

    std::optional<QString> lasterror() const;
    void clearLastError();
    // Keeps the text as the last error and writes it as a debug line of "tavrel.services".
    void setLastError(const QString& text);
    // Keeps the text without the debug line: for an answer rather than a failure, such as a
    // file the device does not have.
    void setLastErrorQuietly(const QString& text);
    // Not owned: the delegate must outlive its use here or be cleared first.
    AMServiceDelegate* delegate() const { return delegate_; }
    void setDelegate(AMServiceDelegate* delegate) { delegate_ = delegate; }

    // How long a reply may take to begin, and a begun reply may stall (milliseconds).
    int replyTimeout() const { return replyTimeoutMs_; }
    void setReplyTimeout(int ms) { replyTimeoutMs_ = ms; }

protected:
    // Starts the named service for a subclass; service() is null when it could not be started,
    // and the subclass's maker then answers null.
    AMService(const QString& name, AMDevice& device);

private:
    std::shared_ptr<MobileDeviceFramework> framework_;
    std::shared_ptr<ServiceConnection> service_;
    mutable std::mutex lock_;   // guards lasterror_
    std::optional<QString> lasterror_;
    AMServiceDelegate* delegate_ = nullptr;
    int replyTimeoutMs_ = serviceframing::kDefaultReplyTimeoutMs;
    bool lastReplyTimedOut_ = false;
};

// A DeviceLink service: a version handshake when made, then arrays whose first element names the
// message.
class AMDLService : public AMService {
public:
    // The service after a successful handshake, or null.
    static std::unique_ptr<AMDLService> initWithName(const QString& name, AMDevice& device);

    // The next reply when its first element is expected; nullopt otherwise, with the text: the
    // device's reason for "DLMessageDisconnect", "Response truncated" for a reply that is not a
    // non-empty array, "The device sent an empty reply" for a frame that holds nothing, or
    // "Expected '<expected>', got '<name>'".
    std::optional<QVariantList> waitForDLResponse(const QString& expected);
    bool versionHandshake();
    // Sends ["DLMessageProcessMessage", message] and answers the reply's dictionary when its
    // "MessageType" is expectedType.
    std::optional<QVariantMap> sendDLProcessMessage(const QVariantMap& message, const QString& expectedType);

protected:
    AMDLService(const QString& name, AMDevice& device);
};
