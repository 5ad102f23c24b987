#pragma once

#include "device_services/ServiceConnection.h"

#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

// Opaque handles of the framework. Each implementation derives its own kinds from these; callers
// only hold, compare and hand them back.
class AMDeviceHandle {
public:
    virtual ~AMDeviceHandle() = default;

protected:
    AMDeviceHandle() = default;
};
class AMDeviceNotificationHandle {
public:
    virtual ~AMDeviceNotificationHandle() = default;

protected:
    AMDeviceNotificationHandle() = default;
};
class AFCConnectionHandle {
public:
    virtual ~AFCConnectionHandle() = default;

protected:
    AFCConnectionHandle() = default;
};
class AFCDictionaryHandle {
public:
    virtual ~AFCDictionaryHandle() = default;

protected:
    AFCDictionaryHandle() = default;
};
class AFCDirectoryHandle {
public:
    virtual ~AFCDirectoryHandle() = default;

protected:
    AFCDirectoryHandle() = default;
};
class AFCOperationHandle {
public:
    virtual ~AFCOperationHandle() = default;

protected:
    AFCOperationHandle() = default;
};

// A device: one handle per unique device id while the device is attached; it stays valid (its
// calls then fail) for as long as someone holds it.
using am_device = std::shared_ptr<AMDeviceHandle>;
// A subscription to arrivals and removals; messages stop when the last holder lets it go.
using am_device_notification = std::shared_ptr<AMDeviceNotificationHandle>;
// A file-service connection on a service connection. Shared: open files keep it alive.
using afc_connection = std::shared_ptr<AFCConnectionHandle>;
// A key/value list (device or file information), a folder being read, a pending operation.
// Closing them is explicit; one that is dropped unclosed is freed all the same.
using afc_dictionary = std::unique_ptr<AFCDictionaryHandle>;
using afc_directory = std::unique_ptr<AFCDirectoryHandle>;
using afc_operation = std::unique_ptr<AFCOperationHandle>;
// An open file of one file-service connection; never 0 for an open file.
using afc_file_ref = uint64_t;

// Message numbers of device notifications.
enum : uint32_t {
    ADNCI_MSG_CONNECTED = 1,
    ADNCI_MSG_DISCONNECTED = 2,
};

struct am_device_notification_callback_info {
    am_device dev;
    uint32_t msg = 0;
};

// Statuses of the device calls (0 is success). Only their being non-zero matters to callers;
// they appear in failure texts as "%x".
namespace AMDStatus {
constexpr int32_t Success = 0;
constexpr int32_t UndefinedError = static_cast<int32_t>(0xe8000001u);
constexpr int32_t WriteError = static_cast<int32_t>(0xe8000005u);
constexpr int32_t InvalidArgument = static_cast<int32_t>(0xe8000007u);
constexpr int32_t NotFound = static_cast<int32_t>(0xe8000008u);
constexpr int32_t NotConnected = static_cast<int32_t>(0xe800000bu);
constexpr int32_t TimedOut = static_cast<int32_t>(0xe800000cu);
constexpr int32_t SessionActive = static_cast<int32_t>(0xe800001du);
constexpr int32_t SessionInactive = static_cast<int32_t>(0xe800001eu);
constexpr int32_t InvalidService = static_cast<int32_t>(0xe8000022u);
constexpr int32_t DeviceRemoved = static_cast<int32_t>(0xe8000084u);
}   // namespace AMDStatus

// Statuses of the file service, as devices give them.
namespace AFCStatus {
constexpr int32_t Success = 0;
constexpr int32_t UnknownError = 1;
constexpr int32_t ReadError = 4;   // also: a folder listing asked of a file
constexpr int32_t WriteError = 5;
constexpr int32_t InvalidArgument = 7;
constexpr int32_t NotFound = 8;
constexpr int32_t IsDirectory = 9;
constexpr int32_t PermissionDenied = 10;
constexpr int32_t NotConnected = 11;
constexpr int32_t EndOfData = 14;
constexpr int32_t Exists = 16;
constexpr int32_t NoSpaceLeft = 18;
constexpr int32_t IOError = 20;
constexpr int32_t NotEnoughData = 32;
constexpr int32_t DirectoryNotEmpty = 33;
}   // namespace AFCStatus

// Open modes of AFCFileRefOpen.
enum : int64_t {
    AFC_OPEN_READ = 1,        // read only
    AFC_OPEN_WRITE = 2,       // write only; creates the file and truncates it
    AFC_OPEN_READWRITE = 3,   // read and write; neither creates nor truncates
};
// Kinds of AFCLinkPath.
enum : int64_t {
    AFC_LINK_HARD = 1,
    AFC_LINK_SYMBOLIC = 2,
};

// Every operation the device services need of the platform's device framework. Calls return a
// status, 0 for success; out-values count only then. Device paths are texts sent as UTF-8.
// Implementations are thread-safe; a device, a connection and its files are used by one thread
// at a time by their callers.
//
// Arrival and removal messages reach a subscriber's callback on the main thread, each through
// its own queued call (the framework never waits for the main thread).
class MobileDeviceFramework {
public:
    using NotificationCallback = std::function<void(const am_device_notification_callback_info&)>;
    // A relayed notification of the notification proxy (its name), called on the main thread.
    using ProxyNotificationCallback = std::function<void(const QString& name)>;

    MobileDeviceFramework();
    virtual ~MobileDeviceFramework();
    MobileDeviceFramework(const MobileDeviceFramework&) = delete;
    MobileDeviceFramework& operator=(const MobileDeviceFramework&) = delete;

    // Devices: subscription, connection, session, values, services, apps.
    virtual int32_t AMDeviceNotificationSubscribe(NotificationCallback callback,
                                                  am_device_notification& notification) = 0;
    virtual int32_t AMDeviceConnect(const am_device& device) = 0;
    virtual int32_t AMDeviceDisconnect(const am_device& device) = 0;
    virtual int32_t AMDeviceStartSession(const am_device& device) = 0;
    virtual int32_t AMDeviceStopSession(const am_device& device) = 0;
    // The value of key in domain (nullopt domain: the default domain; nullopt key: the whole
    // domain), or nullopt when the device has none or cannot be asked.
    virtual std::optional<QVariant> AMDeviceCopyValue(const am_device& device, const std::optional<QString>& domain,
                                                      const std::optional<QString>& key) = 0;
    // A connected service connection.
    virtual int32_t AMDeviceStartService(const am_device& device, const QString& name,
                                         std::shared_ptr<ServiceConnection>& service) = 0;
    // options {"ReturnAttributes": [names]}; result: bundle id to attribute dictionary.
    virtual int32_t AMDeviceLookupApplications(const am_device& device, const QVariantMap& options,
                                               QVariantMap& result) = 0;

    // The file service on a started service connection.
    virtual int32_t AFCConnectionOpen(const std::shared_ptr<ServiceConnection>& service,
                                      afc_connection& connection) = 0;
    // Closes the file service, its open files and the service connection it runs on.
    virtual int32_t AFCConnectionClose(const afc_connection& connection) = 0;
    virtual int32_t AFCDeviceInfoOpen(const afc_connection& connection, afc_dictionary& info) = 0;
    virtual int32_t AFCFileInfoOpen(const afc_connection& connection, const QString& path, afc_dictionary& info) = 0;
    // The next pair; *key and *value are null when none remains. The texts live until the list
    // is closed.
    virtual int32_t AFCKeyValueRead(const afc_dictionary& info, const char** key, const char** value) = 0;
    virtual int32_t AFCKeyValueClose(afc_dictionary info) = 0;
    // A folder's names, "." and ".." included; status 4 for a file.
    virtual int32_t AFCDirectoryOpen(const afc_connection& connection, const QString& path, afc_directory& folder) = 0;
    // The next name; *name is null at the end. The text lives until the next read or the close.
    virtual int32_t AFCDirectoryRead(const afc_connection& connection, const afc_directory& folder,
                                     const char** name) = 0;
    virtual int32_t AFCDirectoryClose(const afc_connection& connection, afc_directory folder) = 0;
    virtual int32_t AFCDirectoryCreate(const afc_connection& connection, const QString& path) = 0;
    virtual int32_t AFCRemovePath(const afc_connection& connection, const QString& path) = 0;
    virtual int32_t AFCRenamePath(const afc_connection& connection, const QString& oldPath, const QString& newPath) = 0;
    // type AFC_LINK_HARD or AFC_LINK_SYMBOLIC; a symbolic link keeps target as its text.
    virtual int32_t AFCLinkPath(const afc_connection& connection, int64_t type, const QString& target,
                                const QString& newPath) = 0;
    virtual int32_t AFCFileRefOpen(const afc_connection& connection, const QString& path, int64_t mode,
                                   afc_file_ref& file) = 0;
    // Reads up to length bytes into buffer and sets length to the count. Only a count of 0 with
    // status 0 is the end of the file; fewer bytes than asked is not, and a failure is a status.
    virtual int32_t AFCFileRefRead(const afc_connection& connection, afc_file_ref file, void* buffer,
                                   uint64_t& length) = 0;
    // Writes all length bytes; writing fewer is a failure.
    virtual int32_t AFCFileRefWrite(const afc_connection& connection, afc_file_ref file, const void* bytes,
                                    uint32_t length) = 0;
    // whence 0 from the start, 1 from the position, 2 from the end.
    virtual int32_t AFCFileRefSeek(const afc_connection& connection, afc_file_ref file, int64_t offset,
                                   int32_t whence) = 0;
    virtual int32_t AFCFileRefTell(const afc_connection& connection, afc_file_ref file, uint64_t& position) = 0;
    virtual int32_t AFCFileRefSetFileSize(const afc_connection& connection, afc_file_ref file, uint64_t size) = 0;
    virtual int32_t AFCFileRefClose(const afc_connection& connection, afc_file_ref file) = 0;
    // An operation that sets path's modification time (nanoseconds since 1970), or null.
    virtual afc_operation AFCOperationCreateSetModTime(const QString& path, uint64_t nanoseconds) = 0;
    virtual int32_t AFCConnectionProcessOperation(const afc_connection& connection, const afc_operation& operation,
                                                  double timeoutSeconds) = 0;
    virtual int32_t AFCOperationGetResultStatus(const afc_operation& operation) = 0;
    virtual double AFCConnectionGetIOTimeout(const afc_connection& connection) = 0;
    // What the last failed operation of the connection left: {"NSLocalizedDescription": text, ...},
    // or nullopt when there is nothing to tell.
    virtual std::optional<QVariantMap> AFCConnectionCopyLastErrorInfo(const afc_connection& connection) = 0;

    virtual QString AFCGetClientVersionString() = 0;

    // The notification proxy, spoken over the shared framing on a started
    // "com.apple.mobile.notification_proxy" connection, the same for every implementation.
    //
    // Listening reads the connection on a thread of its own until the proxy dies, the connection
    // fails or it is shut down; each relayed name reaches callback on the main thread. One
    // listener per connection.
    int32_t AMDListenForNotifications(const std::shared_ptr<ServiceConnection>& service,
                                      ProxyNotificationCallback callback);
    int32_t AMDObserveNotification(const std::shared_ptr<ServiceConnection>& service, const QString& name);
    int32_t AMDPostNotification(const std::shared_ptr<ServiceConnection>& service, const QString& name);
    // Asks the proxy to shut down and ends the listener (no callback runs after this returns
    // on the main thread).
    int32_t AMDShutdownNotificationProxy(const std::shared_ptr<ServiceConnection>& service);

protected:
    // Told of each notification-proxy call, for implementations that keep a record of calls.
    virtual void noteProxyCall(const char* /*name*/, const QString& /*argument*/) {}

private:
    struct ProxyListener;
    void stopListener(const std::shared_ptr<ProxyListener>& listener, bool waitForDeath);

    std::mutex proxyLock_;
    std::map<ServiceConnection*, std::shared_ptr<ProxyListener>> proxyListeners_;
};
