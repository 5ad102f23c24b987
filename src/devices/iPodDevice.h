#pragma once

#include "devices/iMobileDevice.h"
#include "devices/iPodEnvironment.h"

#include <QString>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

// An iPod in disk mode: its storage is a volume mounted at mountPath(), and every device path
// names a file below it. The identity (USB serial, and the iPod's entry in the system's iPod
// preferences) is read once at creation; the name at its first request.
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
    QString mountPath() const { return mountPath_; }
    // The picture kind of the device summary, from the preferences' family id.
    int PodType() const { return podTypeForFamily(familyId_); }
    // "Family ID" of the preferences entry; 0 when there is none.
    int64_t familyId() const { return familyId_; }

    static int podTypeForFamily(int64_t familyId);

    // contentsOfFileAtPath() and readFileAtPath() refuse to hold more than this in memory.
    static constexpr uint64_t kMaxInMemoryBytes = 1ull << 30;
    // Progress of a copy reaches the delegate at most this often, and once at its end.
    static constexpr std::chrono::milliseconds kProgressInterval{100};

    // The clock that paces copy progress (steady_clock by default); for tests.
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    void setCopyClock(Clock clock);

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
    std::optional<QString> serialNumber() override { return serialNumber_; }
    std::optional<QString> phoneNumber() override { return std::nullopt; }
    std::optional<QString> modelNumber() override { return std::nullopt; }
    std::optional<QString> firmwareVersion() override { return firmwareVersion_; }
    std::optional<QString> osVersion() override { return std::nullopt; }
    std::optional<QString> buildVersion() override { return std::nullopt; }
    std::optional<QString> uuid() override { return uuid_; }
    bool implementsSetCopyDelegate() const override { return true; }
    void setCopyDelegate(iMobileDeviceCopyDelegate* delegate) override { delegate_.store(delegate); }

private:
    // fullPath() of the device path when it stays inside the volume; nullopt otherwise.
    std::optional<QString> resolve(const QString& path) const;
    // resolve(), and the item (followFinal) or its folder does not lead out of the volume
    // through a symbolic link.
    std::optional<QString> resolveInside(const QString& path, bool followFinal) const;
    bool physicallyInside(const QString& absolutePath, bool followFinal) const;
    // A descriptor of the regular file at the device path, opened for reading; -1 when it is
    // missing, no regular file or outside the volume.
    int openForReading(const QString& path) const;
    bool copyFile(int sourceFd, const QString& destination);
    void readIdentity(const iPodEnvironment& env);
    QString readName() const;

    const QString mountPath_;
    QString canonicalMount_;   // the mount path with its links resolved; empty when it was missing
    std::optional<QString> name_;
    std::once_flag nameOnce_;
    std::optional<QString> uuid_;
    std::optional<QString> serialNumber_;
    std::optional<QString> firmwareVersion_;
    int64_t familyId_ = 0;
    std::atomic<iMobileDeviceCopyDelegate*> delegate_{nullptr};
    Clock clock_;
    std::mutex clockLock_;
};
