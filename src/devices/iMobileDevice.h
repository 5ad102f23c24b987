#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

// Device type codes.
enum iMobileDeviceType : int32_t {
    iMobileDeviceTypeDiskPod = 512,
    iMobileDeviceTypeiPodTouch = 513,
    iMobileDeviceTypeiPhone = 514,
    iMobileDeviceTypeiPad = 515,
    iMobileDeviceTypeUnknown = -1,
};

// contentsOfFileAtPath() and readFileAtPath() of every device refuse to hold more than this in
// memory (device sizes are outside input).
inline constexpr uint64_t kMaxInMemoryFileBytes = 1ull << 30;

// Listing kinds for contentsOfDirectory().
enum iMobilePathType : int32_t {
    iMobilePathTypeFolders = 256,
    iMobilePathTypeFiles = 257,
    iMobilePathTypeAll = 258,
};

// One entry of a folder listing.
class iMobileFileSystemNode {
public:
    iMobileFileSystemNode(const QString& name, const QString& inDirectory, bool isFolder)
        : name_(name), parentDirectory_(inDirectory), isDirectory_(isFolder)
    {
    }
    static iMobileFileSystemNode iMobileFileSystemNodeWithDirectory(const QString& name, const QString& parent)
    {
        return iMobileFileSystemNode(name, parent, true);
    }
    static iMobileFileSystemNode iMobileFileSystemNodeWithFile(const QString& name, const QString& parent)
    {
        return iMobileFileSystemNode(name, parent, false);
    }

    const QString& name() const { return name_; }
    void setName(const QString& n) { name_ = n; }
    const QString& parentDirectory() const { return parentDirectory_; }
    void setParentDirectory(const QString& p) { parentDirectory_ = p; }
    bool isDirectory() const { return isDirectory_; }

    // parentDirectory joined with name by exactly one "/".
    QString fullpath() const
    {
        if (parentDirectory_.endsWith('/'))
            return parentDirectory_ + name_;
        return parentDirectory_ + "/" + name_;
    }

private:
    QString name_;
    QString parentDirectory_;
    bool isDirectory_;
};

// Progress callbacks of a device copy; both are optional (see implements*()).
class iMobileDeviceCopyDelegate {
public:
    virtual ~iMobileDeviceCopyDelegate() = default;
    virtual void transferBytes(int64_t /*done*/, int64_t /*total*/) {}
    virtual bool shouldContinue() { return true; }
    virtual bool implementsTransferBytes() const { return true; }
    virtual bool implementsShouldContinue() const { return true; }
};

// The interface of one connected device. Paths are device paths (see fullPath()); failures
// are NO, 0, nullopt, an empty list or the current date, never exceptions.
class iMobileDevice {
public:
    virtual ~iMobileDevice() = default;

    virtual uint64_t getSizeOfItemAtPath(const QString& path) = 0;
    virtual QDateTime creationDateOfItemAtPath(const QString& path) = 0;
    virtual QDateTime modificationDateOfItemAtPath(const QString& path) = 0;
    virtual bool createDirectory(const QString& path) = 0;
    virtual bool renameItemAtPath(const QString& path, const QString& newName) = 0;
    virtual bool deleteItemAtPath(const QString& path) = 0;
    virtual bool itemExistsAtPath(const QString& path, bool* isDirectory) = 0;
    virtual bool isDirectoryAtPath(const QString& path) = 0;
    virtual bool isLinkAtPath(const QString& path) = 0;
    virtual std::vector<iMobileFileSystemNode> contentsOfDirectory(const QString& path, int32_t pathType) = 0;
    virtual bool uploadFile(const QString& devicePath, const QString& localSource) = 0;
    virtual bool downloadFile(const QString& devicePath, const QString& localTarget) = 0;
    virtual std::optional<QByteArray> contentsOfFileAtPath(const QString& path) = 0;
    virtual std::optional<QByteArray> readFileAtPath(const QString& path, uint64_t offset, uint64_t length) = 0;
    virtual QString iTunesControlPath() = 0;
    virtual QString fullPath(const QString& path) = 0;
    virtual int32_t deviceType() = 0;
    virtual QString name() = 0;
    virtual uint64_t capacity() = 0;
    virtual uint64_t freeCapacity() = 0;
    virtual std::optional<QString> serialNumber() = 0;
    virtual std::optional<QString> phoneNumber() = 0;
    virtual std::optional<QString> modelNumber() = 0;
    virtual std::optional<QString> firmwareVersion() = 0;
    virtual std::optional<QString> osVersion() = 0;
    virtual std::optional<QString> buildVersion() = 0;
    virtual std::optional<QString> uuid() = 0;

    // Optional: the device keeps the delegate (not owning it) until the next call.
    virtual bool implementsSetCopyDelegate() const { return false; }
    virtual void setCopyDelegate(iMobileDeviceCopyDelegate* /*delegate*/) {}

    // Optional: runs fn with the device's operations on the file service that rootPath names, as
    // one unit: "/" or "com.apple.afc" the media area, "com.apple.afc2" the whole file system, any
    // other text the bundle identifier of an app, whose documents (fileSharingEnabled) or whole
    // container is served. No other thread's operation runs on the device until fn returns, and
    // outside fn every operation works on the media area. fn runs only when the service could be
    // selected; the answer says whether it ran. A device with one file service runs fn as it is.
    virtual bool implementsWithService() const { return false; }
    virtual bool withService(const QString& /*rootPath*/, bool /*fileSharingEnabled*/, const std::function<void()>& fn)
    {
        fn();
        return true;
    }
};

using iMobileDevicePtr = std::shared_ptr<iMobileDevice>;
