#pragma once

#include "device_services/DeviceEventDispatch.h"
#include "device_services/MobileDeviceFramework.h"
#include "device_services/ScriptedServicePeer.h"

#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

class QTemporaryDir;
class SimulatedServiceConnection;

// The device framework in-process, for tests: devices that the test attaches and removes,
// lockdown values by domain and key, real folders served as the file service, installed apps
// with their containers, scripted peers for the other services, failures on demand and a
// journal of every call. Thread-safe; arrivals and removals reach subscribers on the main thread
// the same way the USB implementation delivers them.
//
// Every device is known by an id of the test's choosing (its "UniqueDeviceID" unless the test
// sets another). Its folders live in the framework's private temporary folder:
// - "com.apple.afc": the media folder (mediaFolder());
// - "com.apple.crashreportcopymobile": the crash-log folder;
// - "com.apple.afc2": only after enableWholeFileSystem();
// - "com.apple.mobile.house_arrest": answers {"Command": "VendContainer" | "VendDocuments",
//   "Identifier": bundle id} from the app table with {"Status": "Complete"} and then serves the
//   app's container (or its Documents) as the file service on the same connection; an unknown
//   app gets {"Error": "ApplicationLookupFailed"}, documents of an app without file sharing
//   {"Error": "InstallationLookupFailed"}.
// Paths of the file service stay inside the served folder: ".." stops at its root and links are
// followed as the device would, an absolute target starting again at the root.
class SimulatedFramework : public MobileDeviceFramework {
public:
    // A failure on demand: calls named call (every call when empty) fail with status; for
    // calls that answer no status (AMDeviceCopyValue, AFCOperationCreateSetModTime) they answer
    // nothing. device narrows it to one device; path to one device path of the file service (an
    // open file or folder is known by the path it was opened with), or for device calls to one
    // service name (AMDeviceStartService) or value key (AMDeviceCopyValue).
    struct Failure {
        QString call{};
        int32_t status = AFCStatus::UnknownError;
        int times = -1;   // how many calls fail; -1: every one
        int after = 0;    // how many matching calls succeed first
        QString device{};
        QString path{};
        // What the file-service connection tells of a failing call afterwards.
        enum class ErrorInfo { Described, WithoutDescription, None };
        ErrorInfo errorInfo = ErrorInfo::Described;
        QString description = QStringLiteral("Simulated failure");
        // For AFCFileRefRead and AFCFileRefWrite: the failing call moves up to this many bytes
        // before it fails (a read or write cut short halfway); the file's position moves on.
        uint64_t bytes = 0;
    };

    // One framework call: its name, the device it was for, and its main argument (a path, a
    // service name, a value's key); detail holds the rest where tests need it (the options of
    // an app lookup, the domain of a value).
    struct Call {
        QString name;
        QString device;
        QString argument;
        QVariant detail;
    };

    struct ServiceRecord {
        QString device;
        QString name;
        bool closed = false;
    };

    SimulatedFramework();
    ~SimulatedFramework() override;

    // Devices ------------------------------------------------------------------------------
    // Makes a device known without attaching it. values go into the default lockdown domain.
    void addDevice(const QString& id, const QVariantMap& values = {});
    // Attaches it (adding it first when unknown) and raises message 1 with its handle. Attaching
    // an attached device repeats the message with the same handle. Any thread.
    am_device attachDevice(const QString& id, const QVariantMap& values = {});
    // Removes it: its handle and connections fail from now on, and message 2 is raised. Any thread.
    void detachDevice(const QString& id);
    // Raises a message of any number with any handle, as the framework would deliver it.
    void raiseDeviceEvent(const am_device& handle, uint32_t message);
    // The handle of an attached device; null otherwise.
    am_device handleOf(const QString& id) const;
    bool isConnected(const QString& id) const;
    bool isInSession(const QString& id) const;

    // Lockdown values (nullopt domain: the default one).
    void setValue(const QString& id, const QString& key, const QVariant& value,
                  const std::optional<QString>& domain = std::nullopt);
    void removeValue(const QString& id, const QString& key, const std::optional<QString>& domain = std::nullopt);

    // Services -----------------------------------------------------------------------------
    QString mediaFolder(const QString& id) const;
    QString crashLogFolder(const QString& id) const;
    // Offers "com.apple.afc2" over folder, or over a new folder when none is given; answers it.
    QString enableWholeFileSystem(const QString& id, const QString& folder = QString());
    // Serves any host folder as the file service under a service name.
    void serveFolder(const QString& id, const QString& serviceName, const QString& folder);
    // A service answered by a scripted peer; every start of the service connects to this peer.
    std::shared_ptr<ScriptedServicePeer> addScriptedService(const QString& id, const QString& serviceName);
    void removeService(const QString& id, const QString& serviceName);
    // Every service connection started so far, in order.
    std::vector<ServiceRecord> serviceConnections(const QString& id = QString()) const;
    // File-service connections and files open now.
    int openAFCConnectionCount() const;
    int openFileCount() const;

    // Apps: attributes as a lookup reports them ("CFBundleIdentifier" and "Container" are
    // filled in when absent). Answers the app's container folder, made with "Documents" inside.
    QString addApp(const QString& id, const QString& bundleId, const QVariantMap& attributes);

    // File-service information ---------------------------------------------------------------
    // The pairs of AFCDeviceInfoOpen, in order (defaults: "Model", "FSTotalBytes",
    // "FSFreeBytes", "FSBlockSize"). setDeviceInfo replaces one key's value or appends the key.
    void setDeviceInfo(const QString& id, const QString& key, const QString& value);
    void setDeviceInfoPairs(const QString& id, const QList<QPair<QString, QString>>& pairs);
    // Pairs appended to what lstat gives for the item at hostPath (a later pair of the same key
    // wins for readers that keep the last).
    void addFileInfoPairs(const QString& hostPath, const QList<QPair<QString, QString>>& pairs);
    // The item at hostPath reports exactly these pairs, in place of lstat's and of added ones.
    void setFileInfoPairs(const QString& hostPath, const QList<QPair<QString, QString>>& pairs);
    void setClientVersion(const QString& version);

    // Failures and the journal -----------------------------------------------------------------
    void injectFailure(const Failure& failure);
    void clearFailures();
    std::vector<Call> journal() const;
    // The names of the calls, of one device when id is given.
    QStringList journalNames(const QString& id = QString()) const;
    int callCount(const QString& name) const;
    void clearJournal();

    // The framework --------------------------------------------------------------------------
    int32_t AMDeviceNotificationSubscribe(NotificationCallback callback, am_device_notification& notification) override;
    int32_t AMDeviceConnect(const am_device& device) override;
    int32_t AMDeviceDisconnect(const am_device& device) override;
    int32_t AMDeviceStartSession(const am_device& device) override;
    int32_t AMDeviceStopSession(const am_device& device) override;
    std::optional<QVariant> AMDeviceCopyValue(const am_device& device, const std::optional<QString>& domain,
                                              const std::optional<QString>& key) override;
    int32_t AMDeviceStartService(const am_device& device, const QString& name,
                                 std::shared_ptr<ServiceConnection>& service) override;
    int32_t AMDeviceLookupApplications(const am_device& device, const QVariantMap& options,
                                       QVariantMap& result) override;

    int32_t AFCConnectionOpen(const std::shared_ptr<ServiceConnection>& service, afc_connection& connection) override;
    int32_t AFCConnectionClose(const afc_connection& connection) override;
    int32_t AFCDeviceInfoOpen(const afc_connection& connection, afc_dictionary& info) override;
    int32_t AFCFileInfoOpen(const afc_connection& connection, const QString& path, afc_dictionary& info) override;
    int32_t AFCKeyValueRead(const afc_dictionary& info, const char** key, const char** value) override;
    int32_t AFCKeyValueClose(afc_dictionary info) override;
    int32_t AFCDirectoryOpen(const afc_connection& connection, const QString& path, afc_directory& folder) override;
    int32_t AFCDirectoryRead(const afc_connection& connection, const afc_directory& folder, const char** name) override;
    int32_t AFCDirectoryClose(const afc_connection& connection, afc_directory folder) override;
    int32_t AFCDirectoryCreate(const afc_connection& connection, const QString& path) override;
    int32_t AFCRemovePath(const afc_connection& connection, const QString& path) override;
    int32_t AFCRenamePath(const afc_connection& connection, const QString& oldPath, const QString& newPath) override;
    int32_t AFCLinkPath(const afc_connection& connection, int64_t type, const QString& target,
                        const QString& newPath) override;
    int32_t AFCFileRefOpen(const afc_connection& connection, const QString& path, int64_t mode,
                           afc_file_ref& file) override;
    int32_t AFCFileRefRead(const afc_connection& connection, afc_file_ref file, void* buffer,
                           uint64_t& length) override;
    int32_t AFCFileRefWrite(const afc_connection& connection, afc_file_ref file, const void* bytes,
                            uint32_t length) override;
    int32_t AFCFileRefSeek(const afc_connection& connection, afc_file_ref file, int64_t offset,
                           int32_t whence) override;
    int32_t AFCFileRefTell(const afc_connection& connection, afc_file_ref file, uint64_t& position) override;
    int32_t AFCFileRefSetFileSize(const afc_connection& connection, afc_file_ref file, uint64_t size) override;
    int32_t AFCFileRefClose(const afc_connection& connection, afc_file_ref file) override;
    afc_operation AFCOperationCreateSetModTime(const QString& path, uint64_t nanoseconds) override;
    int32_t AFCConnectionProcessOperation(const afc_connection& connection, const afc_operation& operation,
                                          double timeoutSeconds) override;
    int32_t AFCOperationGetResultStatus(const afc_operation& operation) override;
    double AFCConnectionGetIOTimeout(const afc_connection& connection) override;
    std::optional<QVariantMap> AFCConnectionCopyLastErrorInfo(const afc_connection& connection) override;
    QString AFCGetClientVersionString() override;

protected:
    void noteProxyCall(const char* name, const QString& argument) override;

private:
    struct Device;
    struct App;
    class DeviceHandle;
    class AFC;
    class FileList;
    class Folder;
    class Operation;
    struct ConnectionRecord;

    // The device id a handle was made for (empty for a foreign handle).
    static QString handleId(const am_device& handle);
    // All of these expect lock_ to be held.
    Device* deviceFor(const am_device& handle);
    Device& deviceNamed(const QString& id);
    Device* findDevice(const QString& id);
    const Device* findDevice(const QString& id) const;
    QString newFolder(const QString& name);
    void record(const QString& name, const QString& device, const QString& argument = QString(),
                const QVariant& detail = QVariant());
    // The status of an injected failure for this call, or 0; fills errorInfo for the file service.
    int32_t injected(const QString& call, const QString& device, const QString& path,
                     std::optional<std::optional<QVariantMap>>* errorInfo = nullptr, uint64_t* bytes = nullptr);
    // Journals a device call and checks it: the handle of an attached device, no failure injected
    // (argument is matched as the failure's path). Null with status otherwise.
    Device* deviceCall(const QString& name, const am_device& handle, int32_t& status,
                       const QString& argument = QString(), const QVariant& detail = QVariant());
    // The connection, checked open and not cut off; sets status otherwise.
    AFC* afcFor(const afc_connection& connection, int32_t& status);
    // Journals a file-service call on a path and checks it: the connection open and no failure
    // injected. Null with status otherwise.
    AFC* pathCall(const QString& name, const afc_connection& connection, const QString& path, int32_t& status,
                  const QVariant& detail = QVariant());
    // The same for a call on an open file, which must be known to the connection.
    struct FileCall {
        AFC* afc = nullptr;
        int fd = -1;
        QString path;
        int32_t status = 0;
        uint64_t partialBytes = 0;   // of an injected failure: what the call moves before it fails
    };
    FileCall fileCall(const QString& name, const afc_connection& connection, afc_file_ref file,
                      const QVariant& detail = QVariant());
    int32_t afcFailure(AFC& afc, const QString& call, const QString& path, uint64_t* bytes = nullptr);
    int32_t failWith(AFC& afc, int32_t status);

    mutable std::mutex lock_;
    DeviceEventDispatch dispatch_;
    std::unique_ptr<QTemporaryDir> temp_;
    int folders_ = 0;
    std::vector<std::unique_ptr<Device>> devices_;
    std::vector<Failure> failures_;
    std::vector<int> failureCalls_;   // matching calls seen, per failure
    std::vector<Call> journal_;
    std::map<QString, QList<QPair<QString, QString>>> extraFileInfo_;
    std::map<QString, QList<QPair<QString, QString>>> fixedFileInfo_;
    std::vector<ConnectionRecord> connections_;
    std::vector<std::weak_ptr<AFC>> afcConnections_;
    QString clientVersion_ = QStringLiteral("Tavrel simulated AFC 1.0");
};
