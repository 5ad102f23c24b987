#pragma once

#include "devices/FileCopy.h"
#include "devices/VolumePaths.h"
#include "devices/iMobileDevice.h"
#include "devices/iPodEnvironment.h"
#include "devices/iPodIdentity.h"

#include <QString>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

// An iPod in disk mode: its storage is a volume mounted at mountPath(), and every device path
// names a file below it. The identity (USB serial, and the iPod's entry in the system's iPod
// preferences) is read once at creation; the name at its first request.
//
// The device answers the interface's operations with the file system of the volume, through the
// units of this folder: VolumePaths (the paths and the safe open), iPodIdentity (the identity),
// iPodNameReaders (the name) and FileCopy (the copies with their progress).
//
// Device paths are outside input (they come from the device's own databases): a path that,
// after "." and ".." are resolved, does not lie at or below the mount path is refused with the
// operation's failure value (fullPath() gives an empty string for it), and so is a path whose
// way leads out of the volume through a symbolic link.
//
// All operations may be called from any thread; a copy runs on the calling thread.
class iPodDevice : public iMobileDevice {
public:
    explicit iPodDevice(const QString& mountPath, const iPodEnvironment& env = iPodEnvironment());
    ~iPodDevice() override;

    iPodDevice(const iPodDevice&) = delete;
    iPodDevice& operator=(const iPodDevice&) = delete;

    // The volume's mount path, as given at creation (cleaned, no trailing "/").
    QString mountPath() const { return paths_.mountPath(); }
    // The picture kind of the device summary, from the preferences' family id.
    int PodType() const { return podTypeForFamily(identity_.familyId); }
    // "Family ID" of the preferences entry; 0 when there is none.
    int64_t familyId() const { return identity_.familyId; }

    static int podTypeForFamily(int64_t familyId);

    // contentsOfFileAtPath() and readFileAtPath() refuse to hold more than this in memory.
    static constexpr uint64_t kMaxInMemoryBytes = kMaxInMemoryFileBytes;
    // Progress of a copy reaches the delegate at most this often, and once at its end.
    static constexpr std::chrono::milliseconds kProgressInterval = CopyProgress::kInterval;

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
    bool uploadFile(const QString& devicePath, const QString& localSource) override;
    bool downloadFile(const QString& devicePath, const QString& localTarget) override;
    std::optional<QByteArray> contentsOfFileAtPath(const QString& path) override;
    std::optional<QByteArray> readFileAtPath(const QString& path, uint64_t offset, uint64_t length) override;
    QString iTunesControlPath() override { return QStringLiteral("iPod_Control"); }
    QString fullPath(const QString& path) override;
    int32_t deviceType() override { return iMobileDeviceTypeDiskPod; }
    QString name() override;
    uint64_t capacity() override;
    uint64_t freeCapacity() override;
    std::optional<QString> serialNumber() override { return identity_.serialNumber; }
    std::optional<QString> phoneNumber() override { return std::nullopt; }
    std::optional<QString> modelNumber() override { return std::nullopt; }
    std::optional<QString> firmwareVersion() override { return identity_.firmwareVersion; }
    std::optional<QString> osVersion() override { return std::nullopt; }
    std::optional<QString> buildVersion() override { return std::nullopt; }
    std::optional<QString> uuid() override { return identity_.uuid; }
    bool implementsSetCopyDelegate() const override { return true; }
    void setCopyDelegate(iMobileDeviceCopyDelegate* delegate) override { delegate_.store(delegate); }

private:
    // Copies an open regular file onto the destination with the delegate's progress.
    bool copyFile(int sourceFd, const QString& destination);
    // False, with a debug line saying what could not be done, once the mount path no longer
    // shows the volume: a write there would land on the computer's own disk.
    bool canWrite(const QString& what);
    QString readName() const;

    const VolumePaths paths_;
    const iPodIdentity identity_;
    std::optional<QString> name_;
    std::once_flag nameOnce_;
    std::atomic<iMobileDeviceCopyDelegate*> delegate_{nullptr};
    const CopyProgress::Clock copyClock_;
    // The device number of the volume at the mount path, once seen there (0 until then): a
    // mount path that shows another file system (the folder left behind once the volume is
    // unmounted) is no longer the volume.
    std::atomic<uint64_t> volumeDevice_{0};
};
