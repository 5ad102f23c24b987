#pragma once

#include "devices/MountTable.h"

#include <QObject>
#include <QString>

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

class QSocketNotifier;

// Follows the mounts of block-device file systems in a mountinfo table.
//
// The table is read at construction; the current block-device mounts are then available through
// mounts(). When the table is a proc mountinfo file, the kernel flags every change of the mount
// namespace as an exceptional condition on the open file, which a QSocketNotifier of the
// Exception type sees; each change re-reads the table and compares it with the previous one by
// mount id. A regular file never signals: tests change it and call rescan().
//
// A mount id that disappears is an unmount, a new one is a mount. A volume unplugged and plugged
// in again between two readings has a new mount id at the same mount point, so it comes out as
// an unmount followed by a mount. Unmounts of one reading are reported before its mounts.
//
// Lives on the thread that created it (the main thread in the application).
class MountMonitor : public QObject {
    Q_OBJECT
public:
    explicit MountMonitor(const QString& tablePath = QStringLiteral("/proc/self/mountinfo"), QObject* parent = nullptr);
    ~MountMonitor() override;

    QString tablePath() const { return tablePath_; }
    // True when the kernel's change notice is being watched (the table could be opened).
    bool isWatching() const { return notifier_ != nullptr; }
    // The block-device mounts of the last reading, in table order; while a reading is being
    // reported, the mounts as told so far.
    std::vector<MountEntry> mounts() const;

    // A mount of a file system that lives on a block device: its device number has a non-zero
    // major (proc, tmpfs, overlay and other virtual file systems use major 0), or its source is a
    // device node (btrfs reports an anonymous device number for its subvolumes).
    static bool isBlockDeviceMount(const MountEntry& entry);

public slots:
    // Re-reads the table and reports what changed since the last reading.
    void rescan();

signals:
    void mounted(const MountEntry& entry);
    void unmounted(const MountEntry& entry);

private:
    std::vector<MountEntry> readBlockMounts() const;

    QString tablePath_;
    int fd_ = -1;
    QSocketNotifier* notifier_ = nullptr;
    std::vector<MountEntry> current_;
    // Counts the readings, so that one can tell a newer reading made while it was reporting.
    uint64_t readings_ = 0;
};
