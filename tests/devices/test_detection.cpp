/*
 * Tests how mounted iPods and announced phones become listed devices, from parsing a mount table
 * up to the calls a delegate receives. The fixture writes a table file into a temporary folder. A
 * rescan makes the monitor compare it with the previous reading, the detector turns the
 * differences into posts on a notification centre, and the registry updates its list from those
 * posts and tells the delegate. The registry tests skip the first half and post on the centre
 * themselves. Mask and delegate are set before the registry starts. The last two tests replace the
 * file with a real bind mount made in a child process.
 */
#include "FolderDevice.h"
#include "MountNamespace.h"
#include "QtPrinters.h"
#include "devices/DeviceManager.h"
#include "devices/MountMonitor.h"
#include "devices/iPodDetector.h"
#include "devices/iPodDevice.h"
#include "platform/NotificationCenter.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

// Reuses an application that already exists, otherwise makes one and leaves it alive until the
// process ends. QCoreApplication keeps references to argc and argv, which is why they are static.
QCoreApplication& app()
{
    static int argc = 1;
    static char name[] = "test_devices";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* a =
        QCoreApplication::instance() ? QCoreApplication::instance() : new QCoreApplication(argc, argv);
    return *a;
}

// Runs events on the calling thread until the condition holds or the time is up, and returns the
// condition's last answer. Posts from worker threads reach the delegate only while something like
// this runs.
bool spinUntil(const std::function<bool()>& pred, int ms = 5000)
{
    QElapsedTimer t;
    t.start();
    while (!pred() && t.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return pred();
}

// The main thread is the one that owns the application, so app() must first be called there. If a
// worker called it first, the application would belong to that worker.
bool onMainThread() { return QThread::currentThread() == app().thread(); }

// One line of a mountinfo table; blanks and backslashes in the mount point are escaped the way
// the kernel writes them.
struct Mount {
    // The order of the members matters, since the tests fill them by position: {71, volume, 8,
    // "vfat", "/dev/sdc1"}. With just an id and a path the row describes a FAT volume on a block
    // device.
    int id;
    QString mountPoint;
    unsigned major = 8;
    QString fsType = "vfat";
    QString source = "/dev/sdb1";
};

QByteArray escapeField(const QString& s)
{
    QByteArray out;
    // Works on UTF-8 bytes: "My iPod" becomes "My\040iPod", and the bytes of accented letters pass
    // through unchanged.
    for (char c : s.toUtf8()) {
        if (c == ' ')
            out += "\\040";
        else if (c == '\\')
            out += "\\134";
        else
            out += c;
    }
    return out;
}

QByteArray mountInfoText(const std::vector<Mount>& mounts)
{
    // Every table begins with these two rows, one virtual and one on a disk. The monitor therefore
    // lists the root mount with id 28 even for an empty argument.
    QByteArray text = "22 28 0:21 / /proc rw,relatime - proc proc rw\n"
                      "28 1 254:0 / / rw,relatime shared:1 - ext4 /dev/vda rw\n";
    for (const Mount& m : mounts) {
        // Mount {40, "/x"} becomes "40 28 8:17 / /x rw,nosuid,relatime shared:7 - vfat /dev/sdb1
        // rw,uid=1000". The minor number is 17 in every row, so rows differ by id, path and
        // source.
        text += QByteArray::number(m.id) + " 28 " + QByteArray::number(m.major) + ":17 / " + escapeField(m.mountPoint) +
                " rw,nosuid,relatime shared:7 - " + m.fsType.toUtf8() + " " + m.source.toUtf8() + " rw,uid=1000\n";
    }
    return text;
}

// Records what the registry tells it, and on which thread.
class RecordingDelegate : public DeviceManagerDelegate {
public:
    explicit RecordingDelegate(bool handlesRemoval = true) : handlesRemoval_(handlesRemoval) {}

    void DeviceAdded(const iMobileDevicePtr& d) override
    {
        added.push_back(d);
        // Once false it stays false, so one call on another thread is enough to fail the check at
        // the end.
        allOnMain = allOnMain && onMainThread();
    }
    void DeviceRemoved(const iMobileDevicePtr& d) override
    {
        removed.push_back(d);
        allOnMain = allOnMain && onMainThread();
    }
    // With false the registry is expected to drop the device without calling DeviceRemoved.
    bool implementsDeviceRemoved() const override { return handlesRemoval_; }

    std::vector<iMobileDevicePtr> added;
    std::vector<iMobileDevicePtr> removed;
    bool allOnMain = true;

private:
    bool handlesRemoval_;
};

// Counts the announcements on a centre and remembers the threads they were posted on.
// Runs onRemoval, once, inside the removal it is told of: as the window does when it loads the next
// device behind a modal window, whose event loop reads the mount table again.
class NestedRescanDelegate : public RecordingDelegate {
public:
    std::function<void()> onRemoval;
    void DeviceRemoved(const iMobileDevicePtr& d) override
    {
        // Recorded first, so that the removal already stands in the list when the nested reading
        // adds its own events.
        RecordingDelegate::DeviceRemoved(d);
        // The member is emptied before the call, so a removal told during the nested reading does
        // not run it a second time. The callable itself lives on in the temporary until it
        // returns.
        if (onRemoval)
            std::exchange(onRemoval, nullptr)();
    }
};

class AnnouncementLog {
public:
    explicit AnnouncementLog(platform::NotificationCenter& center)
    {
        for (const QString& name : {DeviceNotifications::NewPodConnected, DeviceNotifications::PodDisconnected}) {
            guards_.emplace_back(center, center.addObserver(name, [this](const platform::Notification& n) {
                // Announcements are posted from worker threads as well, so both lists are changed
                // and read under the lock.
                std::lock_guard<std::mutex> g(lock_);
                names_.append(n.name);
                postedOnMain_.push_back(onMainThread());
            }));
        }
    }
    // Returns a copy made under the lock, which the caller can compare while posts go on.
    QStringList names() const
    {
        std::lock_guard<std::mutex> g(lock_);
        return names_;
    }
    std::vector<bool> postedOnMain() const
    {
        std::lock_guard<std::mutex> g(lock_);
        return postedOnMain_;
    }

private:
    mutable std::mutex lock_;
    QStringList names_;
    // Runs parallel to names_: entry i tells where announcement i was posted.
    std::vector<bool> postedOnMain_;
    // Declared last and so destroyed first: the observers are gone before the lock and the lists
    // they write to.
    std::vector<platform::ObserverGuard> guards_;
};

// A mount table file, volumes below a temporary folder and an environment that points at them.
class DetectionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Makes the application on the test's own thread before any worker can ask for it.
        app();
        ASSERT_TRUE(dir_.isValid());
        table_ = dir_.filePath("mountinfo");
        // The table, the sysfs root and the preferences all lie below the temporary folder, which
        // keeps the machine's real volumes out of the tests.
        env_.mountInfoPath = table_;
        env_.sysfsRoot = dir_.filePath("sys");
        env_.preferencesFolder = dir_.filePath("prefs");
        QDir().mkpath(env_.sysfsRoot);
        QDir().mkpath(*env_.preferencesFolder);
        // The table must exist before a manager starts, because starting reads it. An empty
        // argument still leaves the two fixed rows.
        writeTable({});
    }

    // A volume folder; with control it holds an "iPod_Control" folder.
    QString makeVolume(const QString& name, bool control = true)
    {
        const QString path = dir_.filePath(name);
        // One mkpath call makes both the volume and the folders below it. Tests about odd
        // "iPod_Control" entries ask for a plain volume and add the entry themselves.
        QDir().mkpath(control ? path + "/iPod_Control/iTunes" : path);
        return path;
    }

    void writeTable(const std::vector<Mount>& mounts)
    {
        // The file is closed when the function returns, so a rescan that follows reads the
        // complete table.
        QFile f(table_);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(mountInfoText(mounts));
    }

    std::unique_ptr<DeviceManager> startManager(int32_t mask, std::shared_ptr<RecordingDelegate> delegate)
    {
        auto manager = std::make_unique<DeviceManager>(center_, env_);
        manager->setDeviceSupport(mask);
        // The delegate is in place before start(), so it also hears of volumes that are mounted
        // already.
        manager->setDelegate(delegate);
        manager->start();
        return manager;
    }

    // Reads the table on the calling thread and reports before it returns. That is why the tests
    // can check the delegate straight after it, without spinning.
    void rescan(DeviceManager& manager) { manager.podDetector()->monitor()->rescan(); }

    static QString mountPathOf(const iMobileDevicePtr& d)
    {
        // Any other kind of device yields an empty string, which equals none of the volume paths.
        auto pod = std::dynamic_pointer_cast<iPodDevice>(d);
        return pod ? pod->mountPath() : QString();
    }

    QTemporaryDir dir_;
    QString table_;
    iPodEnvironment env_;
    // The managers are locals of the tests, so they are destroyed before the centre they were
    // given.
    platform::NotificationCenter center_;
};

}   // namespace

// ---------------------------------------------------------------------------------------------
// Mount monitor

TEST(MountMonitorStatic, BlockDeviceMountsAreThoseOnADevice)
{
    // One sign is enough in these rows: either a major number other than zero or a source below
    // /dev.
    struct Case {
        unsigned major;
        const char* source;
        bool block;
    } cases[] = {
        {8, "/dev/sdb1", true},    // a USB disk
        {254, "/dev/vda", true},   // a virtual disk
        {0, "/dev/sda2", true},    // a btrfs subvolume: anonymous number, device source
        {0, "proc", false},        // virtual file systems
        {0, "tmpfs", false},     {0, "overlay", false},
    };
    for (const Case& c : cases) {
        MountEntry e;
        e.major = c.major;
        e.source = c.source;
        EXPECT_EQ(MountMonitor::isBlockDeviceMount(e), c.block) << c.major << " " << c.source;
    }
}

TEST(MountTable, FieldsAreDecodedFromTheKernelsOctalEscapes)
{
    // An escape is a backslash and three octal digits that fit into a byte: \040 is 32, a blank,
    // while \400 would be 256 and stays as text. The bytes have to be joined before they are read
    // as UTF-8, since \303\251 is 0xC3 0xA9, a single letter.
    const std::pair<QByteArray, QString> cases[] = {
        {"/media/u/My\\040iPod", "/media/u/My iPod"},
        {"/a\\011b\\012c\\134d", "/a\tb\nc\\d"},
        {"\\040\\040", "  "},
        {"/media/u/Jos\xc3\xa9", QString::fromUtf8("/media/u/Jos\xc3\xa9")},
        {"/media/u/Jos\\303\\251", QString::fromUtf8("/media/u/Jos\xc3\xa9")},   // escaped bytes of UTF-8
        {"/x\\9ab", "/x\\9ab"},                                                  // not octal: kept as written
        {"/x\\400", "/x\\400"},                                                  // above a byte: kept
        {"/x\\04", "/x\\04"},                                                    // cut short at the end
        {"/x\\", "/x\\"},
        {"", ""},
    };
    for (const auto& [field, decoded] : cases)
        EXPECT_EQ(decodeMountField(field), decoded) << field.constData();
}

TEST(MountTable, LinesAreParsedAndMalformedOnesSkipped)
{
    // The good rows carry no optional field, one or four of them, so the file system type can be
    // found only by looking for the lone "-" and not by counting. Each bad row breaks one thing,
    // and none may stop the rows after it from being read.
    const QByteArray text =
        "36 35 98:0 /mnt1 /mnt/a\\040b rw,noatime master:1 - ext3 /dev/root rw,errors=continue\n"
        "\n"
        "37 35 8:17 / /media/u/IPOD rw - vfat /dev/sdb1 rw\n"   // no optional fields
        "38 35 8:33 /sub /media/u/x rw shared:1 master:2 propagate_from:3 unbindable - vfat /dev/sdc1 rw\n"
        "39 35 8:49 / /too/short rw - vfat\n"   // no source
        "40 35 8:49 / /no/separator rw shared:1 vfat /dev/sdd1 rw\n"
        "x1 35 8:49 / /bad/id rw - vfat /dev/sdd1 rw\n"
        "41 3y 8:49 / /bad/parent rw - vfat /dev/sdd1 rw\n"
        "42 35 8-49 / /bad/device rw - vfat /dev/sdd1 rw\n"
        "43 35 8:4x / /bad/minor rw - vfat /dev/sdd1 rw\n"
        "44 35 8:49:1 / /bad/colons rw - vfat /dev/sdd1 rw\n"
        "45 35 8:49\n"
        "garbage\n"
        "46 35 0:50 / /run/user tmpfs-like - tmpfs tmpfs rw";   // last line without newline
    struct Expected {
        int id, parent;
        unsigned major, minor;
        QString root, mountPoint, fsType, source;
    };
    const Expected expected[] = {
        {36, 35, 98, 0, "/mnt1", "/mnt/a b", "ext3", "/dev/root"},
        {37, 35, 8, 17, "/", "/media/u/IPOD", "vfat", "/dev/sdb1"},
        {38, 35, 8, 33, "/sub", "/media/u/x", "vfat", "/dev/sdc1"},
        {46, 35, 0, 50, "/", "/run/user", "tmpfs", "tmpfs"},
    };
    const std::vector<MountEntry> entries = parseMountInfo(text);
    // Fatal on a mismatch, because the loop indexes both lists with the same counter.
    ASSERT_EQ(entries.size(), std::size(expected));
    for (size_t i = 0; i < entries.size(); ++i) {
        SCOPED_TRACE(i);
        const MountEntry& e = entries[i];
        const Expected& x = expected[i];
        EXPECT_EQ(e.mountId, x.id);
        EXPECT_EQ(e.parentId, x.parent);
        EXPECT_EQ(e.major, x.major);
        EXPECT_EQ(e.minor, x.minor);
        EXPECT_EQ(e.root, x.root);
        EXPECT_EQ(e.mountPoint, x.mountPoint);
        EXPECT_EQ(e.fsType, x.fsType);
        EXPECT_EQ(e.source, x.source);
    }
    // A table that cannot be opened reads as one without mounts.
    EXPECT_TRUE(readMountInfo(QStringLiteral("/nonexistent/mountinfo")).empty());
}

TEST_F(DetectionTest, MonitorReportsMountsAndUnmountsOfBlockDevicesOnly)
{
    const QString blank = dir_.filePath("My iPod");
    // Mount 41 has major 0 and the source "tmpfs", so it is the row that must stay out of the
    // monitor's list.
    writeTable({{40, blank}, {41, dir_.filePath("ram"), 0, "tmpfs", "tmpfs"}});
    MountMonitor monitor(table_);
    // The start state is the table as read, without the virtual file systems.
    std::vector<MountEntry> now = monitor.mounts();
    ASSERT_EQ(now.size(), 2u);   // "/" and the iPod volume
    EXPECT_EQ(now[1].mountPoint, blank);

    QStringList events;
    QObject::connect(&monitor, &MountMonitor::mounted,
                     [&](const MountEntry& e) { events << QString("mount %1 %2").arg(e.mountId).arg(e.mountPoint); });
    QObject::connect(&monitor, &MountMonitor::unmounted,
                     [&](const MountEntry& e) { events << QString("unmount %1 %2").arg(e.mountId).arg(e.mountPoint); });

    // The table has not changed since the monitor was made, so a second reading has nothing to
    // report.
    monitor.rescan();
    EXPECT_TRUE(events.isEmpty()) << events.join("; ").toStdString();

    // A second volume arrives, a tmpfs goes: only the volume is reported.
    const QString other = dir_.filePath("Other");
    // Id 41 disappears in the same step as 42 appears. Being virtual, its going must not show up
    // as an event.
    writeTable({{40, blank}, {42, other}});
    monitor.rescan();
    EXPECT_EQ(events, QStringList({"mount 42 " + other}));

    // Unplugged and plugged in again between two readings: a new id at the same place.
    events.clear();
    // Going by the path alone, this replug would pass unnoticed. The changed id turns it into two
    // events, with the unmount first.
    writeTable({{43, blank}, {42, other}});
    monitor.rescan();
    EXPECT_EQ(events, QStringList({"unmount 40 " + blank, "mount 43 " + blank}));

    // A recycled id at another mount point is another mount.
    events.clear();
    // The counterpart: going by the id alone, 43 would look unchanged. A mount is the same only if
    // both id and mount point agree.
    writeTable({{43, other + "2"}, {42, other}});
    monitor.rescan();
    EXPECT_EQ(events, QStringList({"unmount 43 " + blank, "mount 43 " + other + "2"}));
}

// A receiver that runs an event loop may see the table read again while a reading is still being
// reported; the events told, in order, must describe the tables as they came.
TEST_F(DetectionTest, MonitorReadingMadeWhileReportingTakesOver)
{
    // The events list is the expected order across both readings. In the first case 41 is gone
    // from the table that the outer reading saw, so its unmount must still come before 42 and 43.
    // In the second case 40 was announced and has to be taken back, while 41 was not yet told and
    // so appears in neither direction.
    const QString a = dir_.filePath("A"), b = dir_.filePath("B");
    struct Case {
        const char* what;
        std::vector<Mount> before, after, duringFirstEvent;
        QStringList events;
    } cases[] = {
        {"both go, both come back during the first removal",
         {{40, a}, {41, b}},
         {},
         {{42, a}, {43, b}},
         {"unmount 40", "unmount 41", "mount 42", "mount 43"}},
        {"both come, both go during the first arrival", {}, {{40, a}, {41, b}}, {}, {"mount 40", "unmount 40"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writeTable(c.before);
        MountMonitor monitor(table_);
        QStringList events;
        bool nested = false;
        auto record = [&](const char* kind, const MountEntry& e) {
            events << QString("%1 %2").arg(kind).arg(e.mountId);
            // exchange returns the old value, so the table is rewritten and read again just on the
            // first event of a case. Setting the flag before the rescan keeps the events of the
            // inner reading from starting another one.
            if (!std::exchange(nested, true)) {
                writeTable(c.duringFirstEvent);
                monitor.rescan();
            }
        };
        // A lambda connected without a receiver object runs directly in the emitting call, so the
        // nested rescan really happens in the middle of the report.
        QObject::connect(&monitor, &MountMonitor::mounted, [&](const MountEntry& e) { record("mount", e); });
        QObject::connect(&monitor, &MountMonitor::unmounted, [&](const MountEntry& e) { record("unmount", e); });
        writeTable(c.after);
        monitor.rescan();
        EXPECT_EQ(events, c.events);

        // What was told last is what the next reading is compared with.
        events.clear();
        // The file still holds the rows written during the first event. Silence here shows that
        // the monitor kept the inner reading and did not fall back to the outer one.
        monitor.rescan();
        EXPECT_TRUE(events.isEmpty()) << events.join("; ").toStdString();
        QStringList now;
        for (const MountEntry& e : monitor.mounts())
            now << QString::number(e.mountId);
        // The root row from mountInfoText comes first in every table.
        QStringList expected{"28"};
        for (const Mount& m : c.duringFirstEvent)
            expected << QString::number(m.id);
        EXPECT_EQ(now, expected);
    }
}

// ---------------------------------------------------------------------------------------------
// Disk-mode detector

TEST_F(DetectionTest, PodDevicePathNeedsAnIPodControlFolder)
{
    const QString folder = makeVolume("pod");
    const QString plain = makeVolume("plain", false);
    const QString withFile = makeVolume("file", false);
    // A plain file with the right name, which must not pass for the folder.
    QFile f(withFile + "/iPod_Control");
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.close();
    // A link counts if it leads to a folder. The dangling one below leads nowhere and must be
    // refused.
    const QString linked = makeVolume("linked", false);
    ASSERT_TRUE(QFile::link(folder + "/iPod_Control", linked + "/iPod_Control"));
    const QString dangling = makeVolume("dangling", false);
    ASSERT_TRUE(QFile::link(dir_.filePath("nowhere"), dangling + "/iPod_Control"));

    EXPECT_TRUE(iPodDetector::IsPodDevicePath(folder));
    // A trailing slash makes no difference.
    EXPECT_TRUE(iPodDetector::IsPodDevicePath(folder + "/"));
    EXPECT_TRUE(iPodDetector::IsPodDevicePath(linked));
    EXPECT_FALSE(iPodDetector::IsPodDevicePath(plain));
    EXPECT_FALSE(iPodDetector::IsPodDevicePath(withFile));
    EXPECT_FALSE(iPodDetector::IsPodDevicePath(dangling));
    EXPECT_FALSE(iPodDetector::IsPodDevicePath(dir_.filePath("missing")));
}

TEST_F(DetectionTest, IPodVolumeArrivesAndLeaves)
{
    // Made before the manager, so no announcement can be missed.
    AnnouncementLog log(center_);
    auto delegate = std::make_shared<RecordingDelegate>();
    auto manager = startManager(DeviceSupportPods, delegate);
    EXPECT_TRUE(delegate->added.empty());

    // The apostrophe and the blanks take the path through escaping and decoding, and the device
    // must come back with the same text.
    const QString volume = makeVolume("Jo's iPod Nano");
    writeTable({{50, volume}});
    rescan(*manager);
    // Fatal, as the next lines use the first element.
    ASSERT_EQ(delegate->added.size(), 1u);
    EXPECT_EQ(mountPathOf(delegate->added[0]), volume);
    EXPECT_EQ(delegate->added[0]->deviceType(), iMobileDeviceTypeDiskPod);
    ASSERT_EQ(manager->devices().size(), 1u);
    // Compares pointers: the registry lists the very object that the delegate was given.
    EXPECT_EQ(manager->devices()[0], delegate->added[0]);
    EXPECT_EQ(manager->podDetector()->mountPaths(), QStringList({volume}));

    writeTable({});
    rescan(*manager);
    ASSERT_EQ(delegate->removed.size(), 1u);
    EXPECT_EQ(delegate->removed[0], delegate->added[0]);
    EXPECT_TRUE(manager->devices().empty());
    // The detector keeps a list of its own next to the registry's, and both have to be emptied.
    EXPECT_TRUE(manager->podDetector()->mountPaths().isEmpty());
    EXPECT_TRUE(manager->podDetector()->devices().empty());
    EXPECT_EQ(log.names(), QStringList({"msgNewPodConnected", "msgPodDisconnected"}));
    EXPECT_TRUE(delegate->allOnMain);
}

TEST_F(DetectionTest, VolumeWithoutIPodControlIsIgnoredComingAndGoing)
{
    AnnouncementLog log(center_);
    auto delegate = std::make_shared<RecordingDelegate>();
    auto manager = startManager(DeviceSupportPods, delegate);

    // Exists as a folder and sits on a block device, so the missing "iPod_Control" is the one
    // reason to pass it over.
    const QString stick = makeVolume("USB STICK", false);
    writeTable({{51, stick}});
    rescan(*manager);
    // A volume that was not announced must go silently too, without a disconnect notice for
    // something nobody heard of.
    writeTable({});
    rescan(*manager);

    EXPECT_TRUE(log.names().isEmpty());
    EXPECT_TRUE(delegate->added.empty());
    EXPECT_TRUE(delegate->removed.empty());
    EXPECT_TRUE(manager->podDetector()->mountPaths().isEmpty());
}

TEST_F(DetectionTest, CoalescedReplugIsARemovalAndANewDevice)
{
    auto delegate = std::make_shared<RecordingDelegate>();
    auto manager = startManager(DeviceSupportPods, delegate);
    const QString volume = makeVolume("IPOD");
    writeTable({{60, volume}});
    rescan(*manager);
    ASSERT_EQ(delegate->added.size(), 1u);

    // The same path under a new id in a single reading. The removal has to be handled first,
    // otherwise the path would still count as known and the new volume would be dropped.
    writeTable({{61, volume}});
    rescan(*manager);
    ASSERT_EQ(delegate->removed.size(), 1u);
    ASSERT_EQ(delegate->added.size(), 2u);
    EXPECT_EQ(delegate->removed[0], delegate->added[0]);
    // The old object is not used again, even though the path is the same.
    EXPECT_NE(delegate->added[1], delegate->added[0]);
    ASSERT_EQ(manager->devices().size(), 1u);
    EXPECT_EQ(manager->devices()[0], delegate->added[1]);
    EXPECT_EQ(manager->podDetector()->mountPaths(), QStringList({volume}));
}

// The removal of the shown iPod makes the window load another device behind a modal window, whose
// event loop delivers the mount table's next change before the removal's post returns: an iPod
// mounted there at the path of the one that went is a new device.
TEST_F(DetectionTest, AVolumeMountedAtTheSamePathDuringTheRemovalIsANewDevice)
{
    auto delegate = std::make_shared<NestedRescanDelegate>();
    auto manager = startManager(DeviceSupportPods, delegate);
    const QString volume = makeVolume("IPOD");
    writeTable({{70, volume}});
    rescan(*manager);
    ASSERT_EQ(delegate->added.size(), 1u);

    // Runs inside the removal of mount 70, before that post returns. By then the detector must
    // have forgotten the path, or mount 71 would be taken for a volume it already has.
    delegate->onRemoval = [&] {
        writeTable({{71, volume}});
        rescan(*manager);
    };
    writeTable({});
    rescan(*manager);

    // One removal: the outer reading, when it resumes, must not take the new device away.
    ASSERT_EQ(delegate->removed.size(), 1u);
    EXPECT_EQ(delegate->removed[0], delegate->added[0]);
    ASSERT_EQ(delegate->added.size(), 2u);
    EXPECT_NE(delegate->added[1], delegate->added[0]);
    ASSERT_EQ(manager->devices().size(), 1u);
    EXPECT_EQ(manager->devices()[0], delegate->added[1]);
    EXPECT_EQ(manager->podDetector()->mountPaths(), QStringList({volume}));
    // The detector and the registry must agree on the new device, and the old one must be in
    // neither list.
    ASSERT_EQ(manager->podDetector()->devices().size(), 1u);
    EXPECT_EQ(manager->podDetector()->devices()[0], delegate->added[1]);
}

// Two iPods go in one reading (their hub was unplugged) and come back while the removal of the
// first is being handled: the second is back at its path before its own removal has been told,
// and the old reading must not take the new volume away.
TEST_F(DetectionTest, VolumesBackDuringTheRemovalOfAnotherAreListedAfterTheRemovals)
{
    auto delegate = std::make_shared<NestedRescanDelegate>();
    auto manager = startManager(DeviceSupportPods, delegate);
    const QString first = makeVolume("First"), second = makeVolume("Second");
    writeTable({{70, first}, {71, second}});
    rescan(*manager);
    ASSERT_EQ(delegate->added.size(), 2u);
    // A copy, because the delegate's own list grows when the volumes come back.
    const std::vector<iMobileDevicePtr> before = delegate->added;

    // Both volumes return under new ids while just the first removal has been told. The detector
    // still has the old Second at that moment, so its removal must come before its new arrival.
    delegate->onRemoval = [&] {
        writeTable({{72, first}, {73, second}});
        rescan(*manager);
    };
    writeTable({});
    rescan(*manager);

    // Both old devices are reported gone, once each and in the order in which they were added.
    EXPECT_EQ(delegate->removed, before);
    ASSERT_EQ(delegate->added.size(), 4u);
    QStringList listed;
    for (const auto& d : manager->devices()) {
        EXPECT_TRUE(std::find(before.begin(), before.end(), d) == before.end()) << mountPathOf(d).toStdString();
        listed << mountPathOf(d);
    }
    // Sorted on both sides of the check, so the test does not depend on which volume was listed
    // first.
    listed.sort();
    EXPECT_EQ(listed, QStringList({first, second}));
    QStringList known = manager->podDetector()->mountPaths();
    known.sort();
    EXPECT_EQ(known, QStringList({first, second}));

    // The table as it stands now is the one the next reading is compared with.
    rescan(*manager);
    // Four arrivals and two removals, as before: reading the unchanged table again adds nothing.
    EXPECT_EQ(delegate->added.size(), 4u);
    EXPECT_EQ(delegate->removed.size(), 2u);
}

TEST_F(DetectionTest, VolumesMountedBeforeStartAreAnnouncedFromWorkerThreads)
{
    const QString first = makeVolume("First iPod");
    const QString second = makeVolume("Second");
    const QString stick = makeVolume("Stick", false);
    // Written before the manager exists, so the volumes are found by the scan in start() and not
    // by a change. The stick in the middle must be left out.
    writeTable({{70, first}, {71, stick}, {72, second}});

    AnnouncementLog log(center_);
    auto delegate = std::make_shared<RecordingDelegate>();
    auto manager = startManager(DeviceSupportPods, delegate);
    // Both were found during start(); their announcements run on threads of their own.
    EXPECT_EQ(manager->podDetector()->mountPaths(), QStringList({first, second}));

    // Each worker's post is handed to the main thread, so events have to run here before the
    // delegate hears of anything.
    ASSERT_TRUE(spinUntil([&] { return delegate->added.size() == 2; }));
    EXPECT_TRUE(delegate->allOnMain);
    // Separates two things: the posts come from workers, while the delegate is called on the main
    // thread.
    const std::vector<bool> postedOnMain = log.postedOnMain();
    ASSERT_EQ(postedOnMain.size(), 2u);
    EXPECT_FALSE(postedOnMain[0]);
    EXPECT_FALSE(postedOnMain[1]);
    QStringList paths;
    for (const auto& d : manager->devices())
        paths << mountPathOf(d);
    // The two announcements run on separate threads and may arrive in either order.
    paths.sort();
    EXPECT_EQ(paths, QStringList({first, second}));

    // A mount notice for a path the scan found already changes nothing.
    manager->podDetector()->OnNewPodMounted(first);
    // The path with a trailing slash has to be recognised as the one that is already known.
    manager->podDetector()->OnNewPodMounted(first + "/");
    QCoreApplication::processEvents();
    EXPECT_EQ(delegate->added.size(), 2u);
    // Still the two announcements of the start, so the repeated notices were dropped before
    // posting and not merely ignored by the registry.
    EXPECT_EQ(log.names().size(), 2);
}

// A volume mounted twice on one point (the second mount hides the first) is one device.
TEST_F(DetectionTest, AVolumeMountedTwiceOnOnePointBeforeStartIsListedOnce)
{
    const QString volume = makeVolume("IPOD");
    // Two rows with the same path but different ids and sources. To the monitor they are two
    // mounts, to the detector a single place.
    writeTable({{70, volume}, {71, volume, 8, "vfat", "/dev/sdc1"}});

    AnnouncementLog log(center_);
    auto delegate = std::make_shared<RecordingDelegate>();
    auto manager = startManager(DeviceSupportPods, delegate);
    EXPECT_EQ(manager->podDetector()->mountPaths(), QStringList({volume}));
    ASSERT_TRUE(spinUntil([&] { return delegate->added.size() == 1; }));
    EXPECT_EQ(manager->podDetector()->devices().size(), 1u);
    ASSERT_EQ(manager->devices().size(), 1u);
    EXPECT_EQ(mountPathOf(manager->devices()[0]), volume);
}

TEST_F(DetectionTest, StartReplacesTheDetectorAndStopEndsObserving)
{
    auto delegate = std::make_shared<RecordingDelegate>();
    auto manager = startManager(DeviceSupportPods, delegate);
    // Holding the first detector keeps it alive, so the second cannot be made at the same address
    // and the comparison below means something.
    auto firstDetector = manager->podDetector();
    // Ends the registry's part only: the detector stays reachable and can still be told to rescan.
    manager->stop();

    const QString volume = makeVolume("Later");
    writeTable({{80, volume}});
    rescan(*manager);
    // The detector still follows the table, but the registry no longer listens.
    EXPECT_EQ(manager->podDetector()->mountPaths(), QStringList({volume}));
    EXPECT_TRUE(delegate->added.empty());

    // The volume is in the table already, so the new detector finds it in its start scan and
    // announces it from a thread. Hence the spin below.
    manager->start();
    EXPECT_NE(manager->podDetector(), firstDetector);
    ASSERT_TRUE(spinUntil([&] { return delegate->added.size() == 1; }));
    EXPECT_EQ(mountPathOf(delegate->added[0]), volume);
}

// ---------------------------------------------------------------------------------------------
// Registry: kinds, order, removal

namespace {

// One post to make: the notification's name and the kind of device it carries. The two can
// disagree, which one of the rows uses on purpose.
struct Announce {
    const char* name;   // notification
    int32_t type;
};

}   // namespace

TEST_F(DetectionTest, KindMaskDecidesWhatIsListed)
{
    const Announce all[] = {
        {"msgNewPhoneConnected", iMobileDeviceTypeiPad},
        {"msgNewPhoneConnected", iMobileDeviceTypeiPhone},
        {"msgNewPhoneConnected", iMobileDeviceTypeiPodTouch},
        {"msgNewPhoneConnected", iMobileDeviceTypeUnknown},
        {"msgNewPodConnected", iMobileDeviceTypeDiskPod},
        {"msgNewPodConnected", iMobileDeviceTypeiPhone},   // no disk-mode iPod: refused under bit 1
    };
    // In mask 11 (8 + 2 + 1) bit 1 admits disk iPods, bit 2 phones and iPod touches, and bit 8
    // iPads. An unknown type passes under 2 or 8. The posts come as iPad, iPhone, touch, unknown,
    // and iOS devices are put in front, so mask 2 lists unknown, touch, iPhone.
    struct Case {
        int32_t mask;
        std::vector<int32_t> listed;   // types, in list order
    } cases[] = {
        {11,
         {iMobileDeviceTypeUnknown, iMobileDeviceTypeiPodTouch, iMobileDeviceTypeiPhone, iMobileDeviceTypeiPad,
          iMobileDeviceTypeDiskPod}},
        {1, {iMobileDeviceTypeDiskPod}},
        {2, {iMobileDeviceTypeUnknown, iMobileDeviceTypeiPodTouch, iMobileDeviceTypeiPhone}},
        {8, {iMobileDeviceTypeUnknown, iMobileDeviceTypeiPad}},
        {4, {}},   // bit 4 means nothing: not even the iOS announcements are observed
        {0, {}},
    };
    for (const Case& c : cases) {
        auto delegate = std::make_shared<RecordingDelegate>();
        // Each mask gets a manager of its own, destroyed at the end of the pass, so the next round
        // of posts meets a fresh one.
        auto manager = startManager(c.mask, delegate);
        for (const Announce& a : all)
            center_.post(a.name, {},
                         DeviceNotifications::userInfoForDevice(
                             testsupport::FolderDevice::create(dir_.filePath("dev"), a.type)));
        std::vector<int32_t> listed;
        for (const auto& d : manager->devices())
            listed.push_back(d->deviceType());
        EXPECT_EQ(listed, c.listed) << "mask " << c.mask;
        // The delegate must hear of the listed devices and of no refused one.
        EXPECT_EQ(delegate->added.size(), c.listed.size()) << "mask " << c.mask;
    }
}

TEST_F(DetectionTest, IOSDevicesComeFirstNewestFirstThenIPodsInArrivalOrder)
{
    auto delegate = std::make_shared<RecordingDelegate>();
    auto manager = startManager(11, delegate);
    // The conversion to the base pointer lets the results be compared directly with the registry's
    // lists.
    auto device = [&](const QString& name, int32_t type) {
        auto d = testsupport::FolderDevice::create(dir_.filePath(name), type);
        d->deviceName = name;
        return iMobileDevicePtr(d);
    };
    auto pod1 = device("pod1", iMobileDeviceTypeDiskPod);
    auto phone1 = device("phone1", iMobileDeviceTypeiPhone);
    auto phone2 = device("phone2", iMobileDeviceTypeiPhone);
    auto pod2 = device("pod2", iMobileDeviceTypeDiskPod);
    // The kinds are posted interleaved, so the expected order cannot come from arrival alone.
    // phone2 goes in front of phone1, while pod2 goes behind pod1.
    center_.post("msgNewPodConnected", {}, DeviceNotifications::userInfoForDevice(pod1));
    center_.post("msgNewPhoneConnected", {}, DeviceNotifications::userInfoForDevice(phone1));
    center_.post("msgNewPhoneConnected", {}, DeviceNotifications::userInfoForDevice(phone2));
    center_.post("msgNewPodConnected", {}, DeviceNotifications::userInfoForDevice(pod2));
    EXPECT_EQ(manager->devices(), std::vector<iMobileDevicePtr>({phone2, phone1, pod1, pod2}));

    center_.post("msgPhoneDisconnected", {}, DeviceNotifications::userInfoForDevice(phone2));
    center_.post("msgPodDisconnected", {}, DeviceNotifications::userInfoForDevice(pod1));
    // What remains keeps its order when one device of each kind leaves.
    EXPECT_EQ(manager->devices(), std::vector<iMobileDevicePtr>({phone1, pod2}));
    EXPECT_EQ(delegate->removed, std::vector<iMobileDevicePtr>({phone2, pod1}));
}

TEST_F(DetectionTest, RemovalOfAnUnlistedDeviceChangesNothing)
{
    auto delegate = std::make_shared<RecordingDelegate>();
    // The iPad bit is missing from this mask, so the pad is turned away on arrival and its later
    // removal concerns a device that was not listed.
    auto manager = startManager(DeviceSupportPods | DeviceSupportPhones, delegate);
    auto pad = iMobileDevicePtr(testsupport::FolderDevice::create(dir_.filePath("pad"), iMobileDeviceTypeiPad));
    auto phone = iMobileDevicePtr(testsupport::FolderDevice::create(dir_.filePath("phone")));
    auto pod = iMobileDevicePtr(testsupport::FolderDevice::create(dir_.filePath("pod"), iMobileDeviceTypeDiskPod));
    center_.post("msgNewPhoneConnected", {}, DeviceNotifications::userInfoForDevice(pad));   // refused
    center_.post("msgNewPhoneConnected", {}, DeviceNotifications::userInfoForDevice(phone));
    center_.post("msgPhoneDisconnected", {}, DeviceNotifications::userInfoForDevice(pad));
    center_.post("msgPodDisconnected", {}, DeviceNotifications::userInfoForDevice(pod));
    // A notice without user info has to be survived as well.
    center_.post("msgPodDisconnected", {});   // no device at all
    EXPECT_EQ(manager->devices(), std::vector<iMobileDevicePtr>({phone}));
    EXPECT_TRUE(delegate->removed.empty());
}

TEST_F(DetectionTest, ARemovalHandledBeforeTheArrivalCancelsIt)
{
    auto delegate = std::make_shared<RecordingDelegate>();
    auto manager = startManager(11, delegate);
    auto device = [&](const QString& name) {
        return iMobileDevicePtr(testsupport::FolderDevice::create(dir_.filePath(name), iMobileDeviceTypeDiskPod));
    };
    auto gone = device("gone");
    auto other = device("other");
    // The registry has to remember this device although it does not list it, since its arrival is
    // still to come. The remembered removal applies to that one object, so the other iPod posted
    // in between is listed.
    center_.post("msgPodDisconnected", {}, DeviceNotifications::userInfoForDevice(gone));
    center_.post("msgNewPodConnected", {}, DeviceNotifications::userInfoForDevice(other));
    center_.post("msgNewPodConnected", {}, DeviceNotifications::userInfoForDevice(gone));   // late
    EXPECT_EQ(manager->devices(), std::vector<iMobileDevicePtr>({other}));
    EXPECT_EQ(delegate->added, std::vector<iMobileDevicePtr>({other}));
    // The delegate was not told of the arrival, so it must not hear of a removal either.
    EXPECT_TRUE(delegate->removed.empty());
}

TEST_F(DetectionTest, AVolumeUnmountedBeforeItsStartUpAnnouncementIsHandledIsNotListed)
{
    const QString volume = makeVolume("Quick iPod");
    writeTable({{90, volume}});
    auto delegate = std::make_shared<RecordingDelegate>();
    auto manager = startManager(DeviceSupportPods, delegate);
    // A second reference to the detector, whose use count serves below as a sign that the worker
    // has finished.
    const std::shared_ptr<iPodDetector> detector = manager->podDetector();
    ASSERT_EQ(detector->mountPaths(), QStringList({volume}));

    // The volume goes before the main thread has taken the announcement from its thread.
    writeTable({});
    // Called without running events in between, so the worker's announcement is still waiting when
    // the volume goes.
    detector->monitor()->rescan();
    // The announcing thread holds the detector until the registry has handled its post.
    ASSERT_TRUE(spinUntil([&] { return detector.use_count() == 2; }));
    // Handles whatever is still queued, so that the empty lists are not simply checked too early.
    QCoreApplication::processEvents();
    EXPECT_TRUE(manager->devices().empty());
    EXPECT_TRUE(delegate->added.empty());
    EXPECT_TRUE(detector->mountPaths().isEmpty());
}

TEST_F(DetectionTest, DelegateWithoutRemovalStillLosesTheDevice)
{
    // This delegate declares that it does not take removals.
    auto delegate = std::make_shared<RecordingDelegate>(false);
    auto manager = startManager(11, delegate);
    auto phone = iMobileDevicePtr(testsupport::FolderDevice::create(dir_.filePath("phone")));
    center_.post("msgNewPhoneConnected", {}, DeviceNotifications::userInfoForDevice(phone));
    ASSERT_EQ(delegate->added.size(), 1u);
    center_.post("msgPhoneDisconnected", {}, DeviceNotifications::userInfoForDevice(phone));
    EXPECT_TRUE(manager->devices().empty());
    // The registry dropped the device without making the call.
    EXPECT_TRUE(delegate->removed.empty());

    // A registry without any delegate works the same.
    manager->setDelegate(nullptr);
    // The same object comes back after a removal that was carried out. Unlike a removal that came
    // ahead of its arrival, that one must not cancel the new arrival.
    center_.post("msgNewPhoneConnected", {}, DeviceNotifications::userInfoForDevice(phone));
    EXPECT_EQ(manager->devices().size(), 1u);
}

TEST_F(DetectionTest, AnnouncementFromAWorkerIsHandledOnTheMainThreadBeforeThePostReturns)
{
    auto delegate = std::make_shared<RecordingDelegate>();
    auto manager = startManager(11, delegate);
    auto phone = iMobileDevicePtr(testsupport::FolderDevice::create(dir_.filePath("phone")));
    // Written by the worker and read here, hence atomic.
    std::atomic<bool> posted{false};
    std::atomic<size_t> listedWhenPostReturned{0};
    std::thread worker([&] {
        center_.post("msgNewPhoneConnected", {}, DeviceNotifications::userInfoForDevice(phone));
        // Read straight after the post, without waiting: a count of 1 shows that the main thread
        // had handled the arrival before post returned.
        listedWhenPostReturned = delegate->added.size();
        posted = true;
    });
    // The events must run before the join. A main thread blocked in join could not handle the post
    // that the worker is waiting for.
    ASSERT_TRUE(spinUntil([&] { return posted.load(); }));
    worker.join();
    EXPECT_EQ(listedWhenPostReturned.load(), 1u);
    EXPECT_TRUE(delegate->allOnMain);
    EXPECT_EQ(manager->devices(), std::vector<iMobileDevicePtr>({phone}));
}

TEST_F(DetectionTest, LogLinesOfStartArrivalsAndRemovals)
{
    auto delegate = std::make_shared<RecordingDelegate>();
    std::unique_ptr<DeviceManager> manager;
    auto phone = testsupport::FolderDevice::create(dir_.filePath("phone"));
    phone->deviceName = "Anna's iPhone";
    auto pad = testsupport::FolderDevice::create(dir_.filePath("pad"), iMobileDeviceTypeiPad);
    auto strayPod = testsupport::FolderDevice::create(dir_.filePath("stray"), iMobileDeviceTypeDiskPod);
    const QString volume = makeVolume("Jo's iPod");
    const QString stick = makeVolume("STICK", false);
    auto post = [&](const QString& name, const iMobileDevicePtr& d) {
        center_.post(name, {}, DeviceNotifications::userInfoForDevice(d));
    };

    struct Step {
        const char* what;
        std::function<void()> act;
        QStringList lines;
    };
    // The steps build on each other and have to run in this order: the first one makes the
    // manager, and each later one starts from the mounts and devices left by those before it.
    const Step steps[] = {
        {"start", [&] { manager = startManager(DeviceSupportPods | DeviceSupportPhones, delegate); }, {"Started"}},
        {"iPod mounted",
         [&] {
             // The volume holds nothing but empty folders, and the log gives "Unknown iPod" rather
             // than the folder's name.
             writeTable({{90, volume}});
             rescan(*manager);
         },
         {"new pod connected:Unknown iPod"}},
        {"other volume mounted and unmounted",
         [&] {
             writeTable({{90, volume}, {91, stick}});
             rescan(*manager);
             writeTable({{90, volume}});
             rescan(*manager);
         },
         {}},
        {"iPod unmounted",
         [&] {
             writeTable({});
             rescan(*manager);
         },
         {"pod disconnected"}},
        {"removal of an iPod that was never listed",
         [&] { post("msgPodDisconnected", strayPod); },
         {"pod disconnected"}},
        {"phone arrives", [&] { post("msgNewPhoneConnected", phone); }, {"new phone connected:Anna's iPhone"}},
        {"phone leaves", [&] { post("msgPhoneDisconnected", phone); }, {"phone disconnected"}},
        {"iPad outside the mask comes and goes",
         [&] {
             post("msgNewPhoneConnected", pad);
             post("msgPhoneDisconnected", pad);
         },
         {}},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        // Captured for each step separately, so a line is matched with the action that wrote it.
        testing::internal::CaptureStderr();
        s.act();
        const QString captured = QString::fromStdString(testing::internal::GetCapturedStderr());
        QStringList lines;
        // Other output on the error stream is ignored. The prefix "Tavrel: " has eight characters,
        // which mid(8) cuts off.
        for (const QString& line : captured.split('\n'))
            if (line.startsWith("Tavrel: "))
                lines << line.mid(8);
        EXPECT_EQ(lines, s.lines);
    }
    // The iPod and the phone. The stray iPod produced a log line but no call to the delegate, and
    // the iPad produced neither.
    EXPECT_EQ(delegate->added.size(), 2u);
    EXPECT_EQ(delegate->removed.size(), 2u);
}

TEST_F(DetectionTest, PhoneDetectorFactoryRunsAtEachStart)
{
    int made = 0;
    // A weak pointer does not keep the detector alive, so its expiry shows when the manager has
    // let go.
    std::weak_ptr<void> last;
    DeviceManager manager(center_, env_);
    manager.setDeviceSupport(11);
    manager.setPhoneDetectorFactory([&]() -> std::shared_ptr<void> {
        ++made;
        auto detector = std::make_shared<int>(made);
        last = detector;
        return detector;
    });
    manager.start();
    // Saved before the second start, where the factory points last at the new detector.
    std::weak_ptr<void> first = last;
    EXPECT_FALSE(first.expired());
    manager.start();
    EXPECT_EQ(made, 2);
    EXPECT_TRUE(first.expired());   // the previous detector is let go
    EXPECT_FALSE(last.expired());
}

// ---------------------------------------------------------------------------------------------
// The real monitor in a private mount namespace (root only)

// Runs this test program again inside `unshare -m --propagation private`, where the test below
// bind-mounts a folder that holds "iPod_Control" and waits for the registry to hear of it.
TEST(MountNamespace, RealMonitorSeesABindMountArriveAndLeave)
{
    app();
    // Checked first, so an ordinary user gets a skipped test and not a failed one.
    if (geteuid() != 0)
        GTEST_SKIP() << "mounting needs root; running as uid " << geteuid();
    const testsupport::NamespaceRun run =
        testsupport::runInMountNamespace("MountNamespaceChild.DISABLED_BindMountIsAnnounced", false);
    if (!run.skipped.isEmpty())
        GTEST_SKIP() << run.skipped.toStdString();
    const QString& out = run.output;
    ASSERT_TRUE(run.finished) << "the namespace child did not finish: " << out.toStdString();
    EXPECT_EQ(run.exitCode, 0) << out.toStdString();
    // An exit code of 0 is not enough, because a run whose filter matches no test also ends with
    // 0. The summary line shows that the child's test really ran.
    EXPECT_TRUE(out.contains("[  PASSED  ] 1 test")) << out.toStdString();

    // Nothing of the child's mounts is visible here.
    const QString mountPoint = out.section("MOUNTPOINT=", 1, 1).section('\n', 0, 0);
    ASSERT_FALSE(mountPoint.isEmpty()) << out.toStdString();
    for (const MountEntry& e : readMountInfo("/proc/self/mountinfo"))
        EXPECT_NE(e.mountPoint, mountPoint) << "a mount leaked into this namespace";
}

// Started only by the test above. It refuses to mount anything unless it runs in a mount
// namespace of its own whose mounts do not propagate back.
TEST(MountNamespaceChild, DISABLED_BindMountIsAnnounced)
{
    app();
    QString why;
    // Fatal and placed before anything is mounted, so a run started by hand in the ordinary
    // namespace ends here.
    ASSERT_TRUE(testsupport::mountsStayInThisNamespace(&why)) << why.toStdString() << "; refusing to mount";

    // A folder on a disk-backed file system: its bind mount keeps the block device number.
    QTemporaryDir base(QCoreApplication::applicationDirPath() + "/mountns-XXXXXX");
    ASSERT_TRUE(base.isValid());
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(base.path()).constData(), &st), 0);
    // Major 0 is an anonymous device, as tmpfs has. A bind mount keeps that number, so the monitor
    // could take it for a virtual file system.
    if (major(st.st_dev) == 0)
        GTEST_SKIP() << "SKIP: " << base.path().toStdString() << " is not on a block device";
    const QString source = base.filePath("source volume");
    const QString target = base.filePath("My iPod");
    ASSERT_TRUE(QDir().mkpath(source + "/iPod_Control/iTunes"));
    ASSERT_TRUE(QDir().mkpath(target));

    platform::NotificationCenter center;
    // Only the preferences are redirected. The table path keeps its default, unlike in the
    // fixture.
    iPodEnvironment env;
    env.preferencesFolder = base.filePath("prefs");
    DeviceManager manager(center, env);
    auto delegate = std::make_shared<RecordingDelegate>();
    manager.setDeviceSupport(DeviceSupportPods);
    manager.setDelegate(delegate);
    manager.start();
    // Without a working watch the wait below would merely run into its time limit.
    ASSERT_TRUE(manager.podDetector()->monitor()->isWatching());

    // Named variables keep the encoded paths alive while the system calls use their pointers.
    const QByteArray src = QFile::encodeName(source), dst = QFile::encodeName(target);
    ASSERT_EQ(::mount(src.constData(), dst.constData(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
    // Read by the parent test, which then looks for this path in its own mount table. The flush
    // puts it out before a later step can fail.
    std::printf("MOUNTPOINT=%s\n", dst.constData());
    std::fflush(stdout);
    // Takes the mount away if an assertion leaves the test early. Declared after base, it runs
    // before the temporary folder is deleted, which a mounted target would obstruct. MNT_DETACH
    // works even while the mount is in use.
    struct Unmount {
        QByteArray path;
        bool done = false;
        ~Unmount()
        {
            if (!done)
                ::umount2(path.constData(), MNT_DETACH);
        }
    } guard{dst};

    // The kernel's change notice, not a rescan, brings the volume in.
    ASSERT_TRUE(spinUntil([&] { return !delegate->added.empty(); }, 10000));
    auto pod = std::dynamic_pointer_cast<iPodDevice>(delegate->added[0]);
    ASSERT_TRUE(pod);
    // The device is known by the target of the bind mount, not by the folder behind it.
    EXPECT_EQ(pod->mountPath(), target);

    // A plain unmount, without detaching: it fails if anything still holds a file or folder open
    // on the volume, so it also checks that the manager does not.
    ASSERT_EQ(::umount2(dst.constData(), 0), 0) << std::strerror(errno);
    // Keeps the guard from unmounting the same path again.
    guard.done = true;
    ASSERT_TRUE(spinUntil([&] { return !delegate->removed.empty(); }, 10000));
    EXPECT_EQ(delegate->removed[0], delegate->added[0]);
    EXPECT_TRUE(manager.devices().empty());
    EXPECT_TRUE(delegate->allOnMain);
}
