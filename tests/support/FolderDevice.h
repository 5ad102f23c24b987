#pragma once

#include "devices/iMobileDevice.h"

#include <QString>
#include <QStringList>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>

namespace testsupport {

// A device for tests: its file system is a local folder, its paths are iOS-style ("/" joined
// with the path, relative to the folder), and its copies run in 256 KiB chunks that ask the copy
// delegate whether to go on. Type, name and identity are settable; copies can be made to fail;
// every call is recorded in the journal.
class FolderDevice : public iMobileDevice {
public:
    explicit FolderDevice(const QString& rootFolder, int32_t type = iMobileDeviceTypeiPhone);

    static std::shared_ptr<FolderDevice> create(const QString& rootFolder, int32_t type = iMobileDeviceTypeiPhone)
    {
        return std::make_shared<FolderDevice>(rootFolder, type);
    }

    // The local path behind a device path.
    QString localPath(const QString& devicePath) const;
    QString root() const { return root_; }

    // Settable identity and behaviour.
    QString deviceName = "Test Device";
    QString controlFolder = "iTunes_Control";
    uint64_t totalBytes = 16ull << 30;
    uint64_t freeBytes = 8ull << 30;
    std::optional<QString> serial = QString("SERIAL0001");
    std::optional<QString> firmware = QString("1.0");
    std::optional<QString> deviceUuid = QString("0000000000000000000000000000000000000001");
    // Device paths whose copies answer NO after the first chunk, and whose reads past the
    // start fail.
    std::set<QString> failingCopies;
    std::atomic<int> copyDelayMs{0};      // sleep per chunk or range read, to let a test act during a copy
    std::atomic<uint64_t> bytesRead{0};   // moved by copies and range reads

    QStringList journal() const;
    void clearJournal();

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
    QString iTunesControlPath() override { return controlFolder; }
    QString fullPath(const QString& path) override;
    int32_t deviceType() override { return type_; }
    QString name() override { return deviceName; }
    uint64_t capacity() override { return totalBytes; }
    uint64_t freeCapacity() override { return freeBytes; }
    std::optional<QString> serialNumber() override { return serial; }
    std::optional<QString> phoneNumber() override { return std::nullopt; }
    std::optional<QString> modelNumber() override { return std::nullopt; }
    std::optional<QString> firmwareVersion() override { return firmware; }
    std::optional<QString> osVersion() override { return std::nullopt; }
    std::optional<QString> buildVersion() override { return std::nullopt; }
    std::optional<QString> uuid() override { return deviceUuid; }
    bool implementsSetCopyDelegate() const override { return true; }
    void setCopyDelegate(iMobileDeviceCopyDelegate* delegate) override;

private:
    void record(const QString& entry) const;
    bool copyChunked(const QString& from, const QString& to, const QString& devicePath);

    QString root_;
    int32_t type_;
    mutable std::mutex lock_;
    mutable QStringList journal_;
    iMobileDeviceCopyDelegate* delegate_ = nullptr;
};

}   // namespace testsupport
