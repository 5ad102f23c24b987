#pragma once

#include "device_services/DeviceEventDispatch.h"
#include "device_services/MobileDeviceFramework.h"

#include <QString>
#include <QVariantMap>

#include <map>
#include <memory>
#include <mutex>

// The device framework over usbmuxd: libimobiledevice for device events, lockdown (connection,
// session, values, service start) and service connections; the file service and the
// installation proxy spoken by the device services themselves over those connections, with
// their own bounds on what a reply may announce.
//
// Lockdown replies are read and parsed by libimobiledevice itself, outside the bounds the device
// services put on what a reply may announce.
//
// Only USB devices are announced (network devices never). A device has one handle for as long
// as it stays attached; its removal is matched by its unique id. Nothing here pairs: a device
// without a pair record gets no session. Arrivals and removals reach subscribers on the main
// thread through DeviceEventDispatch, queued from libusbmuxd's monitor thread without waiting.
class LibimobiledeviceFramework : public MobileDeviceFramework {
public:
    // The status of a session start on a device without a usable pair record (no HostID).
    static constexpr int32_t kNotPaired = static_cast<int32_t>(0xe8000025u);
    // The label sent with lockdown requests.
    static constexpr const char* kLabel = "Tavrel";

    LibimobiledeviceFramework();
    // Stops the device messages of this framework; handles and connections still held keep
    // working until they are let go.
    ~LibimobiledeviceFramework() override;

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

    // A USB device arrived (true) or went away (false). Called by the process's one
    // subscription to libusbmuxd's events, on its monitor thread.
    void usbDeviceEvent(const QString& udid, bool arrived);

private:
    class Device;
    // The device behind a handle of this framework, or null with status set.
    std::shared_ptr<Device> deviceFor(const am_device& handle, int32_t& status) const;
    // Starts a service on a connected device (its lock held).
    int32_t startService(Device& device, const QString& name, std::shared_ptr<ServiceConnection>& service);

    mutable std::mutex lock_;   // guards attached_
    std::mutex registerLock_;   // one registration with the event subscription
    bool registered_ = false;
    DeviceEventDispatch dispatch_;
    std::map<QString, std::shared_ptr<Device>> attached_;   // by unique id
};

namespace installationproxy {

// The installed apps as the installation proxy on service reports them: a Lookup with options
// as its client options; result maps bundle ids to attribute dictionaries. Replies are read in
// the shared framing and its bounds; a reply with an "Error" entry is a refusal.
int32_t lookup(ServiceConnection& service, const QVariantMap& options, QVariantMap& result, int timeoutMs);

}   // namespace installationproxy
