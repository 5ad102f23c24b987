#pragma once

#include "device_services/AMApplication.h"
#include "device_services/MobileDeviceFramework.h"

#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

class AFCApplicationDirectory;
class AFCCrashLogDirectory;
class AFCMediaDirectory;
class AFCRootDirectory;
class AMFileRelay;
class AMInstallationProxy;
class AMMobileSync;
class AMNotificationProxy;
class AMScreenshotService;
class AMServiceDelegate;
class AMSpringboardServices;
class AMSyslogRelay;

// The handle of one attached iOS device: it owns the framework's device handle, knows the
// device's name and unique id, brackets each piece of work with a connection and a session,
// reads lockdown values and starts named services. Failures are answers (false, nullopt) with
// the reason in lasterror(): "%s failed: %x" for the framework's device calls.
//
// Once forgotten (the device was removed) every operation answers false or nullopt without
// reaching the framework. Callers serialise the calls on one device; the handle itself may be
// forgotten from another thread meanwhile.
class AMDevice : public std::enable_shared_from_this<AMDevice> {
public:
    // The device for a framework handle, or null when it cannot be connected; the reason is dropped.
    static std::shared_ptr<AMDevice> deviceFrom(std::shared_ptr<MobileDeviceFramework> framework, am_device handle);
    // The same, with the reason in error when there is no device. Connects, reads "DeviceName"
    // and "UniqueDeviceID" (each in a session of its own) and disconnects.
    static std::shared_ptr<AMDevice> initWithDevice(std::shared_ptr<MobileDeviceFramework> framework, am_device handle,
                                                    QString& error);
    // Stops a session it holds and disconnects, unless the handle was forgotten.
    ~AMDevice();

    AMDevice(const AMDevice&) = delete;
    AMDevice& operator=(const AMDevice&) = delete;

    const std::shared_ptr<MobileDeviceFramework>& framework() const { return framework_; }
    // The framework's handle; null once forgotten.
    am_device handle() const;

    std::optional<QString> deviceName() const { return deviceName_; }
    std::optional<QString> udid() const { return udid_; }
    std::optional<QString> lasterror() const;
    // "AMDevice('name')".
    QString description() const;

    bool connected() const { return connected_.load(); }
    bool insession() const { return insession_.load(); }

    bool deviceConnect();
    bool deviceDisconnect();
    bool startSession();
    bool stopSession();

    // 0 clears the last error and answers true; anything else sets "<from> failed: <hex>".
    bool checkStatus(int32_t status, const char* from);
    void setLastError(const QString& text);
    void clearLastError();

    // The lockdown value of key in domain (nullopt: the default domain; a nullopt key asks for
    // the whole domain). Connects and starts a session when needed, and returns the device to
    // the state it found it in. Never pairs.
    std::optional<QVariant> deviceValueForKey(const std::optional<QString>& key, const std::optional<QString>& domain);
    std::optional<QVariant> deviceValueForKey(const QString& key);
    std::optional<QVariant> allDeviceValuesForDomain(const QString& domain);

    // Named values of the default domain, as text; nullopt when the device has none.
    std::optional<QString> productType();
    std::optional<QString> productVersion();
    std::optional<QString> deviceClass();
    std::optional<QString> serialNumber();

    // Starts the named service; null when it cannot be (no error text is set). Called inside a
    // factory's bracket: the connection stays usable after the session ends and the device
    // disconnects.
    std::shared_ptr<ServiceConnection> _startService(const QString& name);

    // The bracket of every factory: connect, start a session, make the object when the session
    // started, stop the session, and disconnect whatever happened after the connect. Answers
    // what make gave, or an empty result (make's type default-constructed). Leaves the device
    // disconnected.
    template <class Make>
    auto factoryBracket(Make&& make) -> decltype(make());

    // File services, each opened inside the factory bracket and owned by the caller; null when
    // the service cannot be started or its file service opened. The media area, the crash logs,
    // the whole file system (only some devices offer it), and one app's container, or its
    // documents when enableFileSharing is set.
    std::unique_ptr<AFCMediaDirectory> newAFCMediaDirectory();
    std::unique_ptr<AFCCrashLogDirectory> newAFCCrashLogDirectory();
    std::unique_ptr<AFCRootDirectory> newAFCRootDirectory();
    std::unique_ptr<AFCApplicationDirectory> newAFCApplicationDirectory(const QString& bundleId);
    std::unique_ptr<AFCApplicationDirectory> newAFCApplicationDirectory(const QString& bundleId,
                                                                        bool enableFileSharing);

    // The other services, each opened inside the factory bracket and owned by the caller; null
    // when the service cannot be started (or, for the DeviceLink services, its version exchange
    // fails). The installation proxy tells delegate (not owned) of its long operations; the log
    // relay hands each record to handler on the main thread.
    std::unique_ptr<AMInstallationProxy> newAMInstallationProxyWithDelegate(AMServiceDelegate* delegate);
    std::unique_ptr<AMNotificationProxy> newAMNotificationProxy();
    std::unique_ptr<AMSpringboardServices> newAMSpringboardServices();
    std::unique_ptr<AMSyslogRelay> newAMSyslogRelay(std::function<void(const QString& record)> handler);
    std::unique_ptr<AMFileRelay> newAMFileRelay();
    std::unique_ptr<AMMobileSync> newAMMobileSync();
    std::unique_ptr<AMScreenshotService> newAMScreenshotService();

    // Attribute names app lookups ask for; nullopt (the default) for the standard list.
    std::optional<QStringList> applicationAttributes() const;
    void setApplicationAttributes(const std::optional<QStringList>& attributes);
    // The options of an app lookup: {"ReturnAttributes": applicationAttributes(), or the twelve
    // standard names}.
    QVariantMap defaultReturnAttributes() const;
    // The apps the user installed ("ApplicationType" "User"), in the device's order; nullopt
    // when the device cannot be asked. Each call asks the device, inside the factory bracket.
    std::optional<std::vector<AMApplication>> installedApplications();
    // The app with that bundle id, whatever its type; nullopt when there is none or the device
    // cannot be asked.
    std::optional<AMApplication> installedApplicationWithId(const QString& bundleId);

    // Whether handle is this device's (the same handle object).
    bool isDevice(const am_device& handle) const;
    // Drops the handle: the device is gone, and nothing reaches the framework for it again.
    void forgetDevice();
    // Stops the session, then disconnects, as far as they are held.
    void applicationWillTerminate();

private:
    AMDevice(std::shared_ptr<MobileDeviceFramework> framework, am_device handle);
    // The handle, or null with the "removed" error set.
    am_device liveHandle();
    std::optional<QString> textValue(const QString& key);
    // Bundle id to attributes of every installed app, inside the factory bracket.
    std::optional<QVariantMap> lookupApplications();

    const std::shared_ptr<MobileDeviceFramework> framework_;
    mutable std::mutex lock_;   // guards device_, lasterror_, applicationAttributes_
    am_device device_;
    std::optional<QString> lasterror_;
    std::optional<QStringList> applicationAttributes_;
    std::optional<QString> deviceName_;
    std::optional<QString> udid_;
    std::atomic<bool> connected_{false};
    std::atomic<bool> insession_{false};
};

template <class Make>
auto AMDevice::factoryBracket(Make&& make) -> decltype(make())
{
    using Result = decltype(make());
    Result result{};
    if (!deviceConnect())
        return result;
    if (startSession()) {
        result = make();
        stopSession();
    }
    deviceDisconnect();
    return result;
}
