/*
 * Exchanges property lists with a device service over one connection. A request becomes XML and
 * goes out as one frame, and the next frame that comes back is parsed into a reply; the longer
 * exchanges are made of such sends and reads in turn. They share one last error, which a
 * successful send or read clears. The DeviceLink part adds arrays named by their first element and
 * needs its handshake finished before messages are processed. No identifier ties a reply to its
 * request, so replies have to be taken in the order they come.
 */
#include "device_services/AMService.h"

#include "device_services/AMDevice.h"
#include "device_services/Log.h"
#include "device_services/ServiceReplies.h"
#include "platform/Plist.h"

namespace {

const QString kEmptyParameter = QStringLiteral("___EmptyParameterString___");
const QString kVersionExchange = QStringLiteral("DLMessageVersionExchange");
const QString kVersionsOk = QStringLiteral("DLVersionsOk");
const QString kDeviceReady = QStringLiteral("DLMessageDeviceReady");
const QString kDisconnect = QStringLiteral("DLMessageDisconnect");
const QString kProcessMessage = QStringLiteral("DLMessageProcessMessage");
const QString kTruncated = QStringLiteral("Response truncated");

// A device-supplied value as text for a failure message.
QString textOf(const QVariant& v)
{
    // The fixed phrase stands in when scalarText finds no text for the value, so callers can put
    // the result straight into a message.
    return serviceframing::scalarText(v).value_or(QStringLiteral("Unreadable error from the device"));
}

// An integer element of a reply; nullopt for anything but a number.
std::optional<quint64> integerOf(const QVariant& v)
{
    switch (v.typeId()) {
    case QMetaType::Int:
    case QMetaType::LongLong:
        // A negative number wraps instead of being refused: -1 becomes 18446744073709551615, which
        // the version test then sees as a very high version.
        return static_cast<quint64>(v.toLongLong());
    case QMetaType::UInt:
    case QMetaType::ULongLong:
        return v.toULongLong();
    case QMetaType::Double: {
        // A real outside the 64-bit range (or no number at all) has no integer to convert to.
        const double d = v.toDouble();
        // The test is negated so that NaN, for which both comparisons are false, is refused too.
        // The upper bound is exclusive because the largest qint64 is 2^63 - 1.
        if (!(d >= -0x1p63 && d < 0x1p63))
            return std::nullopt;
        // The step through qint64 keeps negative reals defined, since converting one directly to
        // an unsigned type is not. Fractions are cut off, so 2.9 gives 2.
        return static_cast<quint64>(static_cast<qint64>(d));
    }
    default:
        return std::nullopt;
    }
}

}   // namespace

ServiceConnection::IOResult ServiceInputStream::read(char* buffer, size_t capacity, int timeoutMs)
{
    // A capacity of 0 is refused here, so a result of no bytes is not mistaken for progress on the
    // stream.
    if (!service_ || service_->isBroken() || capacity == 0)
        return {ServiceConnection::IOStatus::Failed, 0};
    return service_->receive(buffer, capacity, timeoutMs);
}

AMService::AMService(const QString& name, AMDevice& device)
    : framework_(device.framework()), service_(device._startService(name))
{
}

std::unique_ptr<AMService> AMService::initWithName(const QString& name, AMDevice& device)
{
    // The constructor is protected, so std::make_unique cannot reach it. It cannot answer null
    // either, which is why the connection is tested after construction.
    std::unique_ptr<AMService> s(new AMService(name, device));
    if (!s->service_)
        return nullptr;
    return s;
}

std::shared_ptr<AMService> AMService::serviceWithName(const QString& name, AMDevice& device)
{
    return initWithName(name, device);
}

std::optional<QString> AMService::lasterror() const
{
    // The copy is made under the lock because another thread may be replacing the text, as the log
    // relay's reader thread does when its stream ends.
    std::lock_guard<std::mutex> guard(lock_);
    return lasterror_;
}

void AMService::clearLastError()
{
    std::lock_guard<std::mutex> guard(lock_);
    lasterror_.reset();
}

void AMService::setLastError(const QString& text)
{
    qCDebug(lcServices).noquote() << "device service failed:" << text;
    setLastErrorQuietly(text);
}

void AMService::setLastErrorQuietly(const QString& text)
{
    std::lock_guard<std::mutex> guard(lock_);
    lasterror_ = text;
}

void AMService::performDelegateSelector(AMServiceDelegate::Operation operation, const QVariant& object)
{
    if (delegate_ == nullptr)
        return;
    switch (operation) {
    case AMServiceDelegate::Operation::Started:
        if (delegate_->implementsOperationStarted())
            delegate_->operationStarted(object);
        break;
    case AMServiceDelegate::Operation::Continues:
        if (delegate_->implementsOperationContinues())
            delegate_->operationContinues(object);
        break;
    case AMServiceDelegate::Operation::Completed:
        if (delegate_->implementsOperationCompleted())
            delegate_->operationCompleted(object);
        break;
    }
}

bool AMService::sendXMLRequest(const QVariant& request)
{
    const std::optional<QByteArray> xml = serviceframing::requestToXml(request);
    if (!xml) {
        setLastError(QStringLiteral("Can't convert request to XML"));
        return false;
    }
    // Needs a connection: service_ is dereferenced without a test, which holds because the makers
    // discard an object whose service did not start.
    if (const std::optional<QString> error = serviceframing::writeFrame(*service_, *xml)) {
        setLastError(*error);
        return false;
    }
    // Clearing here means that an empty frame read next, which leaves the last error alone, yields
    // nullopt with no text rather than an older failure's text.
    clearLastError();
    return true;
}

std::optional<QVariant> AMService::readXMLReply()
{
    // Reset first, so the flag speaks of this call even when it ends in another way.
    lastReplyTimedOut_ = false;
    // The one timeout is passed twice, for the wait until a reply begins and for a stall within
    // it, so a slow reply can take longer than replyTimeoutMs_ in total.
    serviceframing::FrameRead r = serviceframing::readFrame(*service_, replyTimeoutMs_, replyTimeoutMs_);
    switch (r.kind) {
    case serviceframing::FrameRead::Kind::Empty:
        return std::nullopt;
    case serviceframing::FrameRead::Kind::TimedOut:
        lastReplyTimedOut_ = true;
        setLastError(r.error);
        return std::nullopt;
    case serviceframing::FrameRead::Kind::Failed:
        setLastError(r.error);
        return std::nullopt;
    case serviceframing::FrameRead::Kind::Frame:
        break;
    }
    std::optional<QVariant> reply = platform::plist::fromData(r.body);
    if (!reply) {
        // The whole body has been taken off the connection by now, so the next read starts at a
        // frame boundary.
        setLastError(QStringLiteral("Reply is not a property list"));
        return std::nullopt;
    }
    clearLastError();
    return reply;
}

std::optional<QVariant> AMService::sendRequestAndWaitForSingleReply(const QVariant& request)
{
    if (!sendXMLRequest(request))
        return std::nullopt;
    return readXMLReply();
}

bool AMService::sendRequestAndWaitUntilDone(const QVariant& request)
{
    performDelegateSelector(AMServiceDelegate::Operation::Started, request);
    if (sendXMLRequest(request)) {
        // A reply that holds nothing ends the exchange with that reason.
        while (std::optional<QVariant> reply = servicereplies::nextReply(*this)) {
            // The delegate hears the reply before it is examined, so it also receives the one that
            // carries the error and the one that says "Complete".
            performDelegateSelector(AMServiceDelegate::Operation::Continues, *reply);
            // A reply that is no dictionary gives an empty map here; it has neither entry, and the
            // loop goes on to the next reply.
            const QVariantMap m = reply->toMap();
            const auto error = m.constFind(QStringLiteral("Error"));
            if (error != m.constEnd()) {
                setLastError(textOf(*error));
                break;
            }
            const QVariant status = m.value(QStringLiteral("Status"));
            // "Error" was looked for first, so a reply with both entries fails. Any other status,
            // or one that is not a string, keeps the loop reading.
            if (status.typeId() == QMetaType::QString && status.toString() == QLatin1String("Complete")) {
                performDelegateSelector(AMServiceDelegate::Operation::Completed, request);
                return true;
            }
        }
    }
    // Completed is reported after a failure as well, with the same request as after success; the
    // two differ in the return value and lasterror(), not in what the delegate is told.
    performDelegateSelector(AMServiceDelegate::Operation::Completed, request);
    return false;
}

std::unique_ptr<ServiceInputStream> AMService::inputStreamFromSocket() const
{
    // The stream shares ownership of the connection object, so its pointer stays valid if this
    // service is destroyed first.
    return std::make_unique<ServiceInputStream>(service_);
}

bool AMService::versionExchangeWithMajor(uint64_t major, uint64_t minor)
{
    const std::optional<QVariant> offer = servicereplies::nextReply(*this);
    if (!offer)
        return false;
    // Anything but a list counts as an empty one, so the single size test refuses both a wrong
    // type and a short array. The version numbers stand at positions 1 and 2.
    const QVariantList items = offer->typeId() == QMetaType::QVariantList ? offer->toList() : QVariantList();
    if (items.size() < 3) {
        setLastError(kTruncated);
        return false;
    }
    const std::optional<quint64> deviceMajor = integerOf(items.at(1));
    const std::optional<quint64> deviceMinor = integerOf(items.at(2));
    if (!deviceMajor || !deviceMinor) {
        setLastError(QStringLiteral("Device protocol version is not a number"));
        return false;
    }
    // The minor number matters only when the majors are equal. With 3.1 passed in, a device at 2.9
    // is accepted while 3.2 and 4.0 are refused.
    if (*deviceMajor > major || (*deviceMajor == major && *deviceMinor > minor)) {
        setLastError(QStringLiteral("Device protocol version %1.%2 is newer than %3.%4")
                         .arg(*deviceMajor)
                         .arg(*deviceMinor)
                         .arg(major)
                         .arg(minor));
        return false;
    }
    sendXMLRequest(QVariantList{kVersionExchange, kVersionsOk, QVariant::fromValue<qulonglong>(major),
                                QVariant::fromValue<qulonglong>(minor)});
    const std::optional<QVariant> ready = servicereplies::nextReply(*this);
    if (!ready)
        return false;
    const QVariantList readyItems = ready->typeId() == QMetaType::QVariantList ? ready->toList() : QVariantList();
    if (readyItems.isEmpty()) {
        setLastError(kTruncated);
        return false;
    }
    if (readyItems.at(0).typeId() == QMetaType::QString && readyItems.at(0).toString() == kDeviceReady)
        return true;
    setLastError(QStringLiteral("Expected '%1', got '%2'").arg(kDeviceReady, textOf(readyItems.at(0))));
    return false;
}

// Only sends the message: it neither waits for an answer nor closes the connection.
bool AMService::disconnectWithMessage(const std::optional<QString>& text)
{
    const QString reason = text && !text->isEmpty() ? *text : kEmptyParameter;
    return sendXMLRequest(QVariantList{kDisconnect, reason});
}

AMDLService::AMDLService(const QString& name, AMDevice& device) : AMService(name, device) {}

std::unique_ptr<AMDLService> AMDLService::initWithName(const QString& name, AMDevice& device)
{
    std::unique_ptr<AMDLService> s(new AMDLService(name, device));
    // The connection has to be tested first, because the handshake reads from it. The constructor
    // does not shake hands, so a subclass built directly must call versionHandshake() itself
    // before its first message.
    if (!s->service() || !s->versionHandshake())
        return nullptr;
    return s;
}

std::optional<QVariantList> AMDLService::waitForDLResponse(const QString& expected)
{
    const std::optional<QVariant> reply = servicereplies::nextReply(*this);
    if (!reply)
        return std::nullopt;
    if (reply->typeId() != QMetaType::QVariantList || reply->toList().isEmpty()) {
        setLastError(kTruncated);
        return std::nullopt;
    }
    const QVariantList items = reply->toList();
    const QString name = items.at(0).typeId() == QMetaType::QString ? items.at(0).toString() : textOf(items.at(0));
    // Tested before the disconnect case, so a caller that expects "DLMessageDisconnect" gets its
    // array instead of a failure.
    if (name == expected)
        return items;
    if (name == kDisconnect) {
        setLastError(items.size() > 1 ? textOf(items.at(1)) : kTruncated);
        return std::nullopt;
    }
    setLastError(QStringLiteral("Expected '%1', got '%2'").arg(expected, name));
    return std::nullopt;
}

bool AMDLService::versionHandshake()
{
    // The device speaks first. If it offers ["DLMessageVersionExchange", 300, 0], the answer is
    // ["DLMessageVersionExchange", "DLVersionsOk", 300], and its ready message completes the
    // handshake.
    const std::optional<QVariantList> offer = waitForDLResponse(kVersionExchange);
    if (!offer)
        return false;
    if (offer->size() < 3) {
        setLastError(kTruncated);
        return false;
    }
    // The device's own major version is echoed as it came, so no version is refused here, unlike
    // in versionExchangeWithMajor().
    if (!sendXMLRequest(QVariantList{kVersionExchange, kVersionsOk, offer->at(1)}))
        return false;
    return waitForDLResponse(kDeviceReady).has_value();
}

std::optional<QVariantMap> AMDLService::sendDLProcessMessage(const QVariantMap& message, const QString& expectedType)
{
    if (!sendXMLRequest(QVariantList{kProcessMessage, message}))
        return std::nullopt;
    const std::optional<QVariantList> reply = waitForDLResponse(kProcessMessage);
    if (!reply)
        return std::nullopt;
    if (reply->size() < 2) {
        setLastError(QStringLiteral("Reply is too short"));
        return std::nullopt;
    }
    // Content that is no dictionary becomes an empty map and fails at the type test below, with an
    // empty name after "got".
    const QVariantMap content = reply->at(1).toMap();
    const auto error = content.constFind(QStringLiteral("ErrorMessage"));
    // Looked for before the type, so the device's own reason is kept instead of being replaced by
    // a complaint about a mismatched "MessageType".
    if (error != content.constEnd()) {
        setLastError(textOf(*error));
        return std::nullopt;
    }
    const QString type = content.value(QStringLiteral("MessageType")).toString();
    if (type != expectedType) {
        setLastError(QStringLiteral("Expected '%1', got '%2'").arg(expectedType, type));
        return std::nullopt;
    }
    return content;
}
