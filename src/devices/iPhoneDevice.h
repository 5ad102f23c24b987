#pragma once

#include "devices/iMobileDevice.h"

#include <QMap>
#include <QString>
#include <QVariantMap>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

class AFCDirectoryAccess;
class AMDevice;

// One installed user app of an iOS device, as appBundles() lists it. The file tree makes an app
// root of it and hands ID and fileSharingEnabled back to withService() / changeService().
struct AppBundleRecord {
    QString name;                      // the app's display name; its bundle id when it has none
    QString ID;                        // its bundle identifier (never empty)
    bool fileSharingEnabled = false;   // true: the app's service serves its documents, else its container
    QString root;                      // where browsing starts in that service: "/Documents" or "/"

    bool operator==(const AppBundleRecord&) const = default;
};

// An iOS device (iPhone, iPod touch, iPad) reached through its file services.
//
// Binding, in this order (the detector does all three before anyone else sees the device):
// construction (unbound), createWithDevice() with the device handle, then connect(false) to open
// the media service.
//
// File services. Every operation of the iMobileDevice interface works on the media area
// ("com.apple.afc"), whatever service another caller selected, so the loader, a transfer and the
// preview never meet an app's container. Work on another service is named: withService() runs a
// piece of work with the device's operations on that service (the whole file system, or one
// app's documents or container), as one unit under the device's access lock. changeService()
// selects that service without running anything (the selection is what withService() reuses).
//
// The access lock is one per device and not recursive. It is held by every locked operation
// (listings, existence tests, folder changes, whole-file reads and copies, from their first
// service call to their last) and by withService() around its work. A thread already holding it
// for this device (inside withService(), or inside a copy) does not take it again, so work inside
// withService() may call any operation of the device, withService() included. Sizes, dates, the
// folder and link tests and the capacity never take the lock: they run beside a running copy.
//
// The lockdown values are read at binding into a cache (all but "SerialNumber", read at its first
// request); a value the device does not give is an empty string and is asked again next time. The
// cache has its own lock, so the identity operations may be called from any thread at any time.
//
// Once the device was removed its operations fail (NO, 0, nil, the current date) and the cached
// identity stays.
class iPhoneDevice : public iMobileDevice {
public:
    // Copies and whole-file reads move data in pieces of this size.
    static constexpr uint64_t kChunkSize = 256 * 1024;
    // The media area's service name, also the root path "/" of withService().
    static const QString& mediaServiceName();
    // The whole file system's service name (jailbroken devices only).
    static const QString& wholeFileSystemServiceName();

    // An unbound device: every operation fails until it is bound.
    iPhoneDevice();
    ~iPhoneDevice() override;
    iPhoneDevice(const iPhoneDevice&) = delete;
    iPhoneDevice& operator=(const iPhoneDevice&) = delete;

    // ---- binding --------------------------------------------------------------------------
    // Binds the device to the handle: probes the whole-file-system service (isJailbreak() tells
    // whether it opened; the probe is closed again), then reads the identity values. enableAfc2 is
    // not used. False only without a handle. pairingRefused() tells afterwards whether the device
    // could be reached but refused a session.
    bool createWithDevice(const std::shared_ptr<AMDevice>& device, bool enableAfc2);
    // Closes the selected service and opens the whole file system (true) or the media area
    // (false) in its place; answers whether it opened. The media area opened here serves the
    // interface's operations.
    bool connect(bool wholeFileSystem);
    // Whether, at binding, the device answered but refused to start a session: it is not paired
    // with this computer, or the user has not trusted it yet. Such a device can be asked nothing.
    bool pairingRefused() const { return pairingRefused_.load(); }
    // The reason the device gave at binding when pairingRefused() holds.
    QString pairingFailure() const;

    // ---- beyond the interface -------------------------------------------------------------
    // Whether the whole-file-system service could be opened when the device was bound.
    bool isJailbreak() const { return isJailbreak_.load(); }

    // Selects the named service: "/" or "com.apple.afc" the media area (the open one is reused),
    // "com.apple.afc2" the whole file system, any other name the bundle identifier of an app,
    // whose documents (fileSharingEnabled) or whole container is opened. A selected service of
    // the same kind is kept (for an app: the same identifier; the flag is then not compared).
    // A service that fails to open leaves none selected: withService() then runs nothing until a
    // later selection succeeds; the media area of the interface stays as it was. Answers whether a
    // service is selected afterwards. Inside withService() on this device the work that follows
    // uses the new selection. Takes the access lock.
    bool changeService(const QString& serviceName, bool fileSharingEnabled);
    bool changeService(const QString& serviceName) { return changeService(serviceName, false); }

    // The user's installed apps, read from the device at the first call and kept (an empty list
    // is read again at the next call). On a device whose "ProductVersion", read as a decimal
    // number from its start, is 8.3 or later, only the apps with file sharing are listed, with
    // root "/Documents" and fileSharingEnabled; on older ones every app, with root "/" (its
    // container). Apps without a bundle identifier cannot be opened and are left out.
    std::vector<AppBundleRecord> appBundles();

    // Whether the device is bound to that handle (the same object).
    bool isEqualToDevice(const std::shared_ptr<AMDevice>& device) const;
    // The bound handle; null while unbound.
    std::shared_ptr<AMDevice> device() const;

    // ---- the interface ----------------------------------------------------------------------
    uint64_t getSizeOfItemAtPath(const QString& path) override;
    QDateTime creationDateOfItemAtPath(const QString& path) override;
    QDateTime modificationDateOfItemAtPath(const QString& path) override;
    bool createDirectory(const QString& path) override;
    bool renameItemAtPath(const QString& path, const QString& newName) override;
    bool deleteItemAtPath(const QString& path) override;
    bool itemExistsAtPath(const QString& path, bool* isDirectory) override;
    bool isDirectoryAtPath(const QString& path) override;
    bool isLinkAtPath(const QString& path) override;
    std::vector<iMobileFileSystemNode> contentsOfDirectory(const QString& path, int32_t pathType) override;
    // The local file is checked and opened before anything on the device changes; an item at
    // the device path is then replaced (a file in place, so that one that cannot be opened for
    // writing stays as it was).
    bool uploadFile(const QString& devicePath, const QString& localSource) override;
    // The bytes go to a new file beside the local target, which replaces the target only when
    // every byte arrived; missing local folders on the way are made once the device file opened.
    bool downloadFile(const QString& devicePath, const QString& localTarget) override;
    // Both answer nil when a read fails halfway, never the bytes read before it, and refuse to
    // hold more than kMaxInMemoryFileBytes.
    std::optional<QByteArray> contentsOfFileAtPath(const QString& path) override;
    std::optional<QByteArray> readFileAtPath(const QString& path, uint64_t offset, uint64_t length) override;
    QString iTunesControlPath() override { return QStringLiteral("iTunes_Control"); }
    // "/" joined with the path, "." and ".." resolved without climbing above "/".
    QString fullPath(const QString& path) override;
    int32_t deviceType() override;
    QString name() override;
    uint64_t capacity() override;
    uint64_t freeCapacity() override;
    std::optional<QString> serialNumber() override;
    std::optional<QString> phoneNumber() override;
    std::optional<QString> modelNumber() override;
    std::optional<QString> firmwareVersion() override;
    std::optional<QString> osVersion() override;
    std::optional<QString> buildVersion() override;
    std::optional<QString> uuid() override;
    bool implementsSetCopyDelegate() const override { return true; }
    void setCopyDelegate(iMobileDeviceCopyDelegate* delegate) override { delegate_.store(delegate); }
    // Selects the service as changeService() does and runs fn with every operation of this
    // device on it, the access lock held throughout; fn runs only when the service could be
    // selected. Inside, the selection may change (changeService(), a nested withService());
    // on return the selection of an enclosing withService() is back. Only the calling thread is
    // inside: fn must not wait for another thread's locked operation on this device. Keep each
    // piece of work short (one listing, one copy): the loader, transfers and the preview wait
    // for it.
    bool implementsWithService() const override { return true; }
    bool withService(const QString& rootPath, bool fileSharingEnabled, const std::function<void()>& fn) override;

    // The device type for a "ProductType" text: 513 for "iPod", else 514 for "iPhone", else 515
    // for "iPad" (tested in that order), else -1.
    static int32_t deviceTypeForProductType(const QString& productType);
    // A version text read as a decimal number from its start: "8.3.1" is 8.3, "" is 0.
    static double leadingDecimal(const QString& version);

private:
    enum class ServiceKind { None, Media, WholeFileSystem, App };
    struct Selection {
        std::shared_ptr<AFCDirectoryAccess> service;
        ServiceKind kind = ServiceKind::None;
        QString appId;
    };
    class AccessGuard;
    struct Held;
    // The devices whose access lock this thread holds, innermost last.
    static std::vector<Held*>& heldOnThisThread();

    // The service this thread's operations use: the selection of its innermost withService()
    // on this device, else the media area.
    std::shared_ptr<AFCDirectoryAccess> serviceForThisThread() const;
    std::shared_ptr<AFCDirectoryAccess> mediaService() const;
    // Selects under the access lock (held by the caller).
    bool select(const QString& serviceName, bool fileSharingEnabled);
    Selection selection() const;
    void setSelection(Selection s);

    // A lockdown value through the cache; "" when the device has none.
    QString attributeForKey(const QString& key);
    std::optional<QVariantMap> deviceInformation();
    // The delegate report after a chunk: asks whether to go on, then reports; answers the wish.
    bool finish(int64_t done, int64_t total);

    // Guards handle_ and serialises every call on it (values, service opens, the app lookup):
    // the handle takes one caller at a time. Taken after the access lock, never before it.
    mutable std::mutex handleLock_;
    std::shared_ptr<AMDevice> handle_;

    // The access lock (see the class comment).
    mutable std::mutex accessLock_;
    // Guards media_ and selected_, which unlocked queries read from any thread.
    mutable std::mutex stateLock_;
    std::shared_ptr<AFCDirectoryAccess> media_;
    Selection selected_;

    // Guards the value cache, the device information and the app list.
    mutable std::mutex valueLock_;
    QMap<QString, QString> values_;
    std::optional<QVariantMap> deviceInfo_;
    std::vector<AppBundleRecord> apps_;
    QString pairingFailure_;

    std::atomic<bool> isJailbreak_{false};
    std::atomic<bool> pairingRefused_{false};
    std::atomic<iMobileDeviceCopyDelegate*> delegate_{nullptr};
};

using iPhoneDevicePtr = std::shared_ptr<iPhoneDevice>;
