/*
 * Manages one device handle together with its connection, its session and the text of its last
 * error. Calls that need the device take a copy of the handle under the lock, so forgetDevice()
 * can drop it from another thread and later calls fail with a fixed text. Two flags record whether
 * a connection and a session are open; value reads use them to open only what is missing and to
 * close only what they opened. A session lies inside a connection, so teardown runs in the reverse
 * order of setup.
 */
#include "device_services/AMDevice.h"

#include "device_services/Log.h"
#include "device_services/ServiceFraming.h"

namespace {

const QString kRemovedText = QStringLiteral("Device was removed");

}   // namespace

AMDevice::AMDevice(std::shared_ptr<MobileDeviceFramework> framework, am_device handle)
    : framework_(std::move(framework)), device_(std::move(handle))
{
}

std::shared_ptr<AMDevice> AMDevice::deviceFrom(std::shared_ptr<MobileDeviceFramework> framework, am_device handle)
{
    // Callers of this form learn of a failure only through the null result.
    QString ignored;
    return initWithDevice(std::move(framework), std::move(handle), ignored);
}

std::shared_ptr<AMDevice> AMDevice::initWithDevice(std::shared_ptr<MobileDeviceFramework> framework, am_device handle,
                                                   QString& error)
{
    if (!framework || !handle) {
        error = QStringLiteral("No device handle");
        return nullptr;
    }
    std::shared_ptr<AMDevice> device(new AMDevice(std::move(framework), std::move(handle)));
    if (!device->deviceConnect()) {
        error = device->lasterror().value_or(QString());
        // Forgotten first, so that letting it go makes no framework call.
        device->forgetDevice();
        return nullptr;
    }
    // Both reads happen while the connection made above is still open, so each of them only starts
    // and stops a session of its own instead of connecting again.
    device->deviceName_ = device->textValue(QStringLiteral("DeviceName"));
    device->udid_ = device->textValue(QStringLiteral("UniqueDeviceID"));
    device->deviceDisconnect();
    return device;
}

AMDevice::~AMDevice()
{
    // After forgetDevice() the handle is null and no framework call is made. Otherwise the session
    // is stopped before the connection it runs on, and the statuses are ignored, as nobody is left
    // to read an error.
    am_device handle = this->handle();
    if (!handle)
        return;
    if (insession_.load())
        framework_->AMDeviceStopSession(handle);
    if (connected_.load())
        framework_->AMDeviceDisconnect(handle);
}

// Answers a copy, so a caller's handle does not turn null halfway through its work when the device
// is forgotten meanwhile.
am_device AMDevice::handle() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return device_;
}

// For operations that must report a removed device: a null handle also sets the last error. Use
// handle() where a missing device is no failure.
am_device AMDevice::liveHandle()
{
    am_device h = handle();
    if (!h)
        setLastError(kRemovedText);
    return h;
}

std::optional<QString> AMDevice::lasterror() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return lasterror_;
}

QString AMDevice::description() const { return QStringLiteral("AMDevice('%1')").arg(deviceName_.value_or(QString())); }

bool AMDevice::deviceConnect()
{
    am_device h = liveHandle();
    if (!h)
        return false;
    if (!checkStatus(framework_->AMDeviceConnect(h), "AMDeviceConnect"))
        return false;
    // Set only after the framework agreed, since deviceValueForKey() and the destructor decide by
    // this flag what to open and what to close.
    connected_.store(true);
    clearLastError();
    return true;
}

bool AMDevice::deviceDisconnect()
{
    am_device h = liveHandle();
    if (!h)
        return false;
    // On failure the flag stays true, so the destructor or applicationWillTerminate() tries to
    // disconnect again.
    if (!checkStatus(framework_->AMDeviceDisconnect(h), "AMDeviceDisconnect"))
        return false;
    connected_.store(false);
    return true;
}

bool AMDevice::startSession()
{
    am_device h = liveHandle();
    if (!h)
        return false;
    if (!checkStatus(framework_->AMDeviceStartSession(h), "AMDeviceStartSession"))
        return false;
    insession_.store(true);
    return true;
}

bool AMDevice::stopSession()
{
    am_device h = liveHandle();
    if (!h)
        return false;
    // As with the connection, a failed stop leaves the flag set and the session is still taken to
    // be open.
    if (!checkStatus(framework_->AMDeviceStopSession(h), "AMDeviceStopSession"))
        return false;
    insession_.store(false);
    return true;
}

bool AMDevice::checkStatus(int32_t status, const char* from)
{
    if (status == 0) {
        clearLastError();
        return true;
    }
    // The status is shown as unsigned hexadecimal in lower case without a prefix: -1 reads
    // "ffffffff".
    setLastError(QStringLiteral("%1 failed: %2")
                     .arg(QString::fromUtf8(from ? from : ""))
                     .arg(static_cast<quint32>(status), 0, 16));
    return false;
}

void AMDevice::setLastError(const QString& text)
{
    // Logged before the lock is taken, so the mutex is not held while the message is written.
    qCDebug(lcServices).noquote() << description() << "failed:" << text;
    std::lock_guard<std::mutex> guard(lock_);
    lasterror_ = text;
}

void AMDevice::clearLastError()
{
    std::lock_guard<std::mutex> guard(lock_);
    lasterror_.reset();
}

std::optional<QVariant> AMDevice::deviceValueForKey(const std::optional<QString>& key,
                                                    const std::optional<QString>& domain)
{
    if (!liveHandle())
        return std::nullopt;
    // These two marks remember what this call opened itself. If the caller already holds a
    // connection but no session, only a session is started and stopped here, and the caller's
    // connection survives.
    bool didConnect = false;
    if (!connected_.load()) {
        if (!deviceConnect())
            return std::nullopt;
        didConnect = true;
    }
    bool didStart = false;
    if (!insession_.load()) {
        if (!startSession()) {
            // The connection is undone only if it was made above; one that was already open
            // belongs to somebody else.
            if (didConnect)
                deviceDisconnect();
            return std::nullopt;
        }
        didStart = true;
    }
    std::optional<QVariant> value;
    // The handle is fetched again because the device may have been forgotten since the first
    // check; the value then stays nullopt.
    if (am_device h = handle())
        value = framework_->AMDeviceCopyValue(h, domain, key);
    // Session first, then connection, the reverse of how they were opened.
    if (didStart)
        stopSession();
    if (didConnect)
        deviceDisconnect();
    return value;
}

std::optional<QVariant> AMDevice::deviceValueForKey(const QString& key)
{
    return deviceValueForKey(std::optional<QString>(key), std::nullopt);
}

std::optional<QVariant> AMDevice::allDeviceValuesForDomain(const QString& domain)
{
    // Leaving out the key asks for the domain as a whole instead of one value.
    return deviceValueForKey(std::nullopt, std::optional<QString>(domain));
}

std::optional<QString> AMDevice::textValue(const QString& key)
{
    const std::optional<QVariant> v = deviceValueForKey(key);
    return v ? serviceframing::scalarText(*v) : std::nullopt;
}

std::optional<QString> AMDevice::productType() { return textValue(QStringLiteral("ProductType")); }

std::optional<QString> AMDevice::productVersion() { return textValue(QStringLiteral("ProductVersion")); }

std::optional<QString> AMDevice::deviceClass() { return textValue(QStringLiteral("DeviceClass")); }

std::optional<QString> AMDevice::serialNumber() { return textValue(QStringLiteral("SerialNumber")); }

// Neither connects nor starts a session itself, unlike deviceValueForKey(), so whatever the
// service needs must be open before the call.
std::shared_ptr<ServiceConnection> AMDevice::_startService(const QString& name)
{
    am_device h = liveHandle();
    if (!h)
        return nullptr;
    std::shared_ptr<ServiceConnection> service;
    if (framework_->AMDeviceStartService(h, name, service) != 0)
        return nullptr;
    return service;
}

std::optional<QStringList> AMDevice::applicationAttributes() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return applicationAttributes_;
}

// Nullopt brings back the standard names in defaultReturnAttributes().
void AMDevice::setApplicationAttributes(const std::optional<QStringList>& attributes)
{
    std::lock_guard<std::mutex> guard(lock_);
    applicationAttributes_ = attributes;
}

bool AMDevice::isDevice(const am_device& handle) const
{
    std::lock_guard<std::mutex> guard(lock_);
    // Compares the identity of the handle, not the device's id. The first test keeps a forgotten
    // device from matching a null handle.
    return device_ && device_.get() == handle.get();
}

// Makes no framework call and leaves the two flags as they are; with the handle gone, the
// destructor and applicationWillTerminate() return before looking at them.
void AMDevice::forgetDevice()
{
    std::lock_guard<std::mutex> guard(lock_);
    device_.reset();
}

void AMDevice::applicationWillTerminate()
{
    // Asks handle() rather than liveHandle(), so a device already removed gets no error text at
    // shutdown.
    if (!handle())
        return;
    if (insession_.load())
        stopSession();
    if (connected_.load())
        deviceDisconnect();
}
