// The disk-mode iPod beyond the shared device contract: paths, listings, copies, identity and name.
#include "ITunesDBWriter.h"
#include "LogCapture.h"
#include "MountNamespace.h"
#include "QtPrinters.h"
#include "SqliteLibraryFixture.h"
#include "TestEnvironment.h"

#include "devices/iPodDevice.h"
#include "platform/Plist.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QStorageInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <plist/plist.h>

#include <atomic>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <cerrno>
#include <cstring>

#include <dirent.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using testsupport::FixtureDatabase;
using testsupport::ITunesDBWriter;
using testsupport::LibrarySchema;
using testsupport::readFile;
using testsupport::schemaText;
using testsupport::writeFile;

// A device that reads no system identity: no mount table, sysfs or preferences.
iPodEnvironment nowhere(const QString& base)
{
    // These paths are names that no test here creates, so each lookup ends at a file or folder
    // that is not there. The copy clock is left at its default; the progress test takes this
    // environment and sets copyClock itself.
    iPodEnvironment env;
    env.mountInfoPath = base + "/no-mountinfo";
    env.sysfsRoot = base + "/no-sys";
    env.preferencesFolder = base + "/no-preferences";
    return env;
}

// A temporary folder holding a volume folder and room around it.
class VolumeTest : public ::testing::Test {
public:
    // IPOD is a plain folder on the computer's own file system, not a mount, so tests that need a
    // volume that can vanish use VolumeUnmountedChild. The helpers are public because the cases in
    // NameByPrecedence reach them through a VolumeTest reference from inside lambdas.
    void SetUp() override
    {
        ASSERT_TRUE(temp_.isValid());
        ASSERT_TRUE(QDir().mkpath(mount()));
        ASSERT_TRUE(QDir().mkpath(local()));
    }
    QString base() const { return temp_.path(); }
    QString mount() const { return base() + "/IPOD"; }
    QString local() const { return base() + "/local"; }
    QString onVolume(const QString& relative) const { return mount() + "/" + relative; }
    // Each call builds a new device over the same folder. Tests that rewrite the volume between
    // checks depend on this, because a device keeps the name it has once read.
    std::unique_ptr<iPodDevice> device() const { return std::make_unique<iPodDevice>(mount(), nowhere(base())); }

    // Removed with its contents when the fixture goes. Tests also put files beside IPOD in here,
    // which gives them a place that is outside the volume but still cleaned up.
    QTemporaryDir temp_;
};

class Recorder : public iMobileDeviceCopyDelegate {
public:
    // The clock is optional: without one, each report carries the time 0. A clock given here must
    // only be read and not moved on, or the recorder itself would change the timing it measures.
    explicit Recorder(std::function<int64_t()> now = {}) : now_(std::move(now)) {}
    void transferBytes(int64_t done, int64_t total) override
    {
        // The lock covers appending, whichever thread the copy reports from. The tests read the
        // reports without it, which holds because they look after the copy call has returned.
        std::lock_guard<std::mutex> g(lock);
        reports.push_back({done, total, now_ ? now_() : 0});
    }
    bool shouldContinue() override
    {
        // Counted so that a test can prove the question was not put: the progress test expects 0
        // after a whole download.
        ++asked;
        return false;   // a disk-mode copy never asks, so this never stops one
    }
    struct Report {
        int64_t done, total, atMs;
    };
    std::mutex lock;
    std::vector<Report> reports;
    std::atomic<int> asked{0};

private:
    std::function<int64_t()> now_;
};

// ---- paths -------------------------------------------------------------------------------------

TEST(iPodDevicePaths, FullPathJoinsByWholeComponents)
{
    // One mount path, one path handed to the device, and the full path that must come out. An
    // empty result is the answer for a refused path, so an empty input must not give it: that one
    // stands for the volume's own folder.
    struct Case {
        const char* mount;
        const char* path;
        const char* expected;   // "" for a path that leaves the volume
    };
    // A path is taken as already full only when the mount path ends at a component border.
    // "/media/u/IPOD/x" is kept, while in "/media/u/IPOD2/x" the text goes on with a "2", so the
    // whole of it is appended below the mount. Dots are resolved after that:
    // "Music/F00/../F01/a.mp3" stays inside, while "/../../etc/passwd" climbs above the mount and
    // gives an empty string.
    const Case cases[] = {
        {"/iPod", "/iPod_Control/Music/F00/X.mp3", "/iPod/iPod_Control/Music/F00/X.mp3"},
        {"/iPod", "iPod_Control", "/iPod/iPod_Control"},
        {"/iPod", "/iPod/iPod_Control", "/iPod/iPod_Control"},
        {"/iPod", "/iPod", "/iPod"},
        {"/iPod", "/iPod/", "/iPod"},
        {"/iPod", "", "/iPod"},
        {"/media/u/IPOD", "/media/u/IPOD2/x", "/media/u/IPOD/media/u/IPOD2/x"},
        {"/media/u/IPOD", "/media/u/IPOD/x", "/media/u/IPOD/x"},
        {"/media/u/IPOD", "x/media/u/IPOD", "/media/u/IPOD/x/media/u/IPOD"},
        {"/media/u/IPOD", "/Music//F00/./a.mp3", "/media/u/IPOD/Music/F00/a.mp3"},
        {"/media/u/IPOD", "Music/F00/../F01/a.mp3", "/media/u/IPOD/Music/F01/a.mp3"},
        {"/media/u/IPOD/", "Music", "/media/u/IPOD/Music"},
        {"/media/u/IPOD", "/../../etc/passwd", ""},
        {"/media/u/IPOD", "iPod_Control/../../IPOD2/x", ""},
        {"/media/u/IPOD", "/media/u/IPOD/../IPOD2/x", ""},
        {"/media/u/IPOD", "..", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.mount) + " + " + c.path);
        iPodDevice device(c.mount, nowhere("/nonexistent"));
        const QString full = device.fullPath(c.path);
        EXPECT_EQ(full, QString(c.expected));
        // Resolving a full path again must change nothing, so callers can pass either form.
        // Refused paths are left out because their empty result would itself resolve to the mount
        // folder.
        if (!full.isEmpty()) {
            EXPECT_EQ(device.fullPath(full), full);
        }
    }
    // The trailing slash has to be dropped from the stored mount path, or joining would double it
    // and the comparison by components would fail.
    iPodDevice device("/media/u/IPOD/", nowhere("/nonexistent"));
    EXPECT_EQ(device.mountPath(), "/media/u/IPOD");
    EXPECT_EQ(device.fullPath(QString("Music") + QChar(0) + "/../../x"), QString());
    // Cut at the NUL by the system call, this would name the folder "Music" instead.
    EXPECT_EQ(device.fullPath(QString("Music") + QChar(0) + ".mp3"), QString());
}

TEST_F(VolumeTest, ASiblingVolumeWithTheSamePrefixIsNotInside)
{
    // "<base>/IPOD_Control/secret" starts with the mount path's text but lies beside the volume.
    ASSERT_TRUE(writeFile(base() + "/IPOD_Control/secret", "sibling"));
    auto d = device();
    const QString sibling = base() + "/IPOD_Control/secret";
    // The sibling path is read as one relative to the volume, so it lands at
    // <base>/IPOD/<base>/IPOD_Control/secret. Nothing exists there, which is why the read, the
    // existence check and the deletion below all answer no.
    EXPECT_TRUE(d->fullPath(sibling).startsWith(mount() + "/"));
    EXPECT_FALSE(d->contentsOfFileAtPath(sibling).has_value());
    EXPECT_FALSE(d->itemExistsAtPath(sibling, nullptr));
    EXPECT_FALSE(d->deleteItemAtPath(sibling));
    EXPECT_EQ(readFile(sibling), QByteArray("sibling"));
}

TEST_F(VolumeTest, LinksOnTheVolumeDoNotLeadOut)
{
    // One link leads to a folder and the other straight to a file, so the loop below meets a link
    // both in the middle of a path and as its last part. A check of the last component alone would
    // miss the first case.
    ASSERT_TRUE(writeFile(base() + "/outside/secret.txt", "secret"));
    ASSERT_TRUE(QDir().mkpath(onVolume("Music")));
    ASSERT_TRUE(QFile::link(base() + "/outside", onVolume("Music/away")));
    ASSERT_TRUE(QFile::link(base() + "/outside/secret.txt", onVolume("Music/away.txt")));
    ASSERT_TRUE(writeFile(local() + "/new.txt", "new"));
    auto d = device();

    for (const char* p : {"Music/away/secret.txt", "Music/away.txt"}) {
        SCOPED_TRACE(p);
        EXPECT_FALSE(d->contentsOfFileAtPath(p).has_value());
        // Six bytes is the whole of "secret", so a read that followed the link would give the full
        // text back and fail here.
        EXPECT_FALSE(d->readFileAtPath(p, 0, 6).has_value());
        EXPECT_FALSE(d->itemExistsAtPath(p, nullptr));
        EXPECT_FALSE(d->downloadFile(p, local() + "/copy.txt"));
        EXPECT_FALSE(QFileInfo::exists(local() + "/copy.txt"));
    }
    // The changing operations must refuse as well. The local new.txt exists, so the upload cannot
    // fail merely for want of a source, and the listing of the outside folder afterwards shows
    // that nothing was added, moved or removed there.
    EXPECT_FALSE(d->deleteItemAtPath("Music/away/secret.txt"));
    EXPECT_FALSE(d->renameItemAtPath("Music/away/secret.txt", "moved.txt"));
    EXPECT_FALSE(d->uploadFile("Music/away/new.txt", local() + "/new.txt"));
    EXPECT_FALSE(d->createDirectory("Music/away/sub"));
    EXPECT_TRUE(d->contentsOfDirectory("Music/away", iMobilePathTypeAll).empty());
    EXPECT_EQ(QDir(base() + "/outside").entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{"secret.txt"});
    EXPECT_EQ(readFile(base() + "/outside/secret.txt"), QByteArray("secret"));

    // The links themselves belong to the volume: they are told and can be removed.
    EXPECT_TRUE(d->isLinkAtPath("Music/away"));
    // Deleting works on the link itself, as its last component is not followed. Were it followed,
    // the outside folder would be emptied, which the last check of the secret file would show.
    EXPECT_TRUE(d->deleteItemAtPath("Music/away"));
    EXPECT_TRUE(d->deleteItemAtPath("Music/away.txt"));
    EXPECT_EQ(readFile(base() + "/outside/secret.txt"), QByteArray("secret"));
}

// The mount point itself is checked as the volume, not as an item of the folder above it.
TEST_F(VolumeTest, TheVolumesOwnFolderIsAFolderOfTheVolume)
{
    // The first entry leaves the access time alone and the second sets the modification time to
    // 1299215167, which is 2011-03-04 05:06:07 UTC. A fixed date in the past cannot be mistaken
    // for the time at which the test made the folder.
    const struct timespec times[2] = {{0, UTIME_OMIT}, {1299215167, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(mount()).constData(), times, 0), 0);
    auto d = device();
    // The empty path, the slash and the full mount path are three spellings of the same folder and
    // must give the same answers.
    for (const QString& path : {QString(), QString("/"), mount()}) {
        SCOPED_TRACE(path.toStdString());
        EXPECT_TRUE(d->isDirectoryAtPath(path));
        EXPECT_FALSE(d->isLinkAtPath(path));
        EXPECT_EQ(d->modificationDateOfItemAtPath(path).toSecsSinceEpoch(), 1299215167);
    }
}

// ---- listings and changes ----------------------------------------------------------------------

TEST_F(VolumeTest, ListingsLeaveOutLinksAndSpecialFiles)
{
    // Runs once for the volume's own folder and once for a nested one, so that the top of the
    // volume is shown to follow the same rules as a folder further down.
    for (const QString& folder : {QString(), QString("Deep/er")}) {
        SCOPED_TRACE(folder.toStdString());
        const QString at = folder.isEmpty() ? mount() : onVolume(folder);
        ASSERT_TRUE(QDir().mkpath(at + "/Sub"));
        ASSERT_TRUE(writeFile(at + "/file.mp3", "x"));
        ASSERT_TRUE(QFile::link(at + "/file.mp3", at + "/file-link"));
        ASSERT_TRUE(QFile::link(at + "/Sub", at + "/folder-link"));
        // Opening a pipe for reading normally waits until something opens it for writing. Nothing
        // does here, so a device that opened it like a regular file would hang the test instead of
        // failing it.
        ASSERT_EQ(::mkfifo(QFile::encodeName(at + "/pipe").constData(), 0600), 0);

        auto d = device();
        const auto all = d->contentsOfDirectory(folder, iMobilePathTypeAll);
        std::vector<std::pair<QString, bool>> got;
        for (const auto& n : all)
            if (n.name() != "Deep")
                got.emplace_back(n.name(), n.isDirectory());
        // Folders come before files. With one of each left after the links and the pipe are
        // dropped, the expected order is fixed and does not depend on how the file system stores
        // names.
        EXPECT_EQ(got, (std::vector<std::pair<QString, bool>>{{"Sub", true}, {"file.mp3", false}}));
        for (const auto& n : all)
            EXPECT_EQ(n.parentDirectory(), at);
        EXPECT_FALSE(d->contentsOfFileAtPath(folder + "/pipe").has_value());   // answers, never blocks
    }
}

TEST_F(VolumeTest, ListingKeepsTheFileSystemsOrderWithinEachGroup)
{
    // Names made in an order that is neither alphabetical nor the one the folder gives back.
    const QString folder = onVolume("iPod_Control/Music/F07");
    // Folders and files are made in turn, so a listing in plain creation or directory order would
    // mix them, and the grouping has to be done by the device.
    for (const char* name : {"q2", "B7", "a1", "z0", "m5", "C3", "k9", "e4", "Y8", "g6"}) {
        ASSERT_TRUE(QDir().mkpath(folder + "/dir-" + name));
        ASSERT_TRUE(writeFile(folder + "/" + name + ".mp3", name));
    }
    ASSERT_TRUE(QFile::link(folder + "/a1.mp3", folder + "/link.mp3"));

    // The order the file system itself delivers the names in.
    std::vector<std::pair<QString, bool>> folders, files;
    // Read with readdir because QDir sorts by name unless told otherwise, which would hide the
    // order this test compares against. The folder must not change between this reading and the
    // device's listings.
    DIR* dir = ::opendir(QFile::encodeName(folder).constData());
    ASSERT_NE(dir, nullptr);
    while (const dirent* e = ::readdir(dir)) {
        const QString name = QFile::decodeName(e->d_name);
        // QFileInfo follows links when asked whether something is a folder, so links are dropped
        // before that question is put; otherwise link.mp3 would be counted as a file.
        const QFileInfo info(folder + "/" + name);
        if (name == "." || name == ".." || info.isSymLink())
            continue;
        (info.isDir() ? folders : files).emplace_back(name, info.isDir());
    }
    ::closedir(dir);
    // The expected list is the folders in the order they were read, followed by the files in
    // theirs. The device may split the entries into two groups but may not sort either of them.
    std::vector<std::pair<QString, bool>> expected = folders;
    expected.insert(expected.end(), files.begin(), files.end());

    auto d = device();
    // The same folder with and without the outer slashes: spelling must not affect the result.
    for (const QString& path : {QString("iPod_Control/Music/F07"), QString("/iPod_Control/Music/F07/")}) {
        SCOPED_TRACE(path.toStdString());
        std::vector<std::pair<QString, bool>> got;
        for (const auto& n : d->contentsOfDirectory(path, iMobilePathTypeAll))
            got.emplace_back(n.name(), n.isDirectory());
        EXPECT_EQ(got, expected);
    }
}

TEST_F(VolumeTest, CreateDirectory)
{
    ASSERT_TRUE(writeFile(onVolume("Music/keep.mp3"), "x"));
    ASSERT_TRUE(writeFile(onVolume("notes.txt"), "n"));
    auto d = device();

    // A folder that is already there counts as success and keeps what it holds, so callers need
    // not check first.
    EXPECT_TRUE(d->createDirectory("Music"));
    EXPECT_TRUE(QFileInfo::exists(onVolume("Music/keep.mp3")));
    // Missing parents are made on the way, and the leading slash means the top of the volume, not
    // of the computer.
    EXPECT_TRUE(d->createDirectory("/A/B/C"));
    EXPECT_TRUE(QFileInfo(onVolume("A/B/C")).isDir());
    // A regular file in the way is a failure both as the last part of the path and as a parent,
    // and it is not replaced by a folder.
    EXPECT_FALSE(d->createDirectory("notes.txt"));
    EXPECT_FALSE(d->createDirectory("notes.txt/sub"));
    EXPECT_TRUE(QFileInfo(onVolume("notes.txt")).isFile());
}

TEST_F(VolumeTest, RenameTakesABareNameAndReplacesNothing)
{
    ASSERT_TRUE(writeFile(onVolume("Music/a.mp3"), "a"));
    ASSERT_TRUE(writeFile(onVolume("Music/b.mp3"), "b"));
    auto d = device();
    // The first name is taken by another file; the next two hold a separator and would move the
    // item elsewhere; the dots name folders; the last two are an empty name and one with a NUL
    // inside, which a system call would cut to "a". After all of them both files must still hold
    // their own bytes.
    for (const QString& bad : {QString("b.mp3"), QString("../a.mp3"), QString("x/y.mp3"), QString("."), QString(".."),
                               QString(), QString("a") + QChar(0) + "b"}) {
        SCOPED_TRACE(bad.toStdString());
        EXPECT_FALSE(d->renameItemAtPath("Music/a.mp3", bad));
    }
    EXPECT_EQ(readFile(onVolume("Music/a.mp3")), QByteArray("a"));
    EXPECT_EQ(readFile(onVolume("Music/b.mp3")), QByteArray("b"));
    // The volume's own folder cannot be renamed in either spelling, since its name belongs to the
    // folder above the mount point.
    EXPECT_FALSE(d->renameItemAtPath("/", "Other"));
    EXPECT_FALSE(d->renameItemAtPath(mount(), "Other"));
    EXPECT_TRUE(QFileInfo(mount()).isDir());
    // The new name differs from the old one in letter case alone. It is no clash with an existing
    // file, so the rename goes through and carries the bytes along.
    EXPECT_TRUE(d->renameItemAtPath("Music/a.mp3", "A.mp3"));
    EXPECT_EQ(readFile(onVolume("Music/A.mp3")), QByteArray("a"));
}

TEST_F(VolumeTest, DeleteRemovesAFolderWithAllItHoldsButNeverTheVolume)
{
    ASSERT_TRUE(writeFile(onVolume("Music/F00/a.mp3"), "a"));
    ASSERT_TRUE(writeFile(onVolume("Music/F01/deeper/b.mp3"), "b"));
    ASSERT_TRUE(writeFile(base() + "/outside/keep.txt", "keep"));
    // A link inside the folder to be deleted, pointing outside. The recursion has to remove the
    // link as an entry and not walk into it, or keep.txt would be lost with the rest.
    ASSERT_TRUE(QFile::link(base() + "/outside", onVolume("Music/F01/away")));
    auto d = device();

    EXPECT_TRUE(d->deleteItemAtPath("Music"));
    EXPECT_FALSE(QFileInfo::exists(onVolume("Music")));
    EXPECT_EQ(readFile(base() + "/outside/keep.txt"), QByteArray("keep"));
    // Four ways to name the volume itself. "Music/.." has to be resolved before the check, because
    // its text looks like an item below the top; Music has been deleted by then, so nothing on the
    // disk helps to resolve it.
    for (const QString& root : {QString("/"), QString(), mount(), QString("Music/..")}) {
        SCOPED_TRACE(root.toStdString());
        EXPECT_FALSE(d->deleteItemAtPath(root));
        EXPECT_TRUE(QFileInfo(mount()).isDir());
    }
}

// ---- contents ----------------------------------------------------------------------------------

TEST_F(VolumeTest, RangesAreReadWithoutTheWholeFile)
{
    // A sparse file far larger than any read the device would hold in memory.
    const qint64 size = 8ll << 30;
    {
        // Growing the file by resize stores no data, so the 8 GiB take almost no room, and the
        // unwritten part reads as zeros. The inner scope closes the file, so the tail is on disk
        // before the device reads it.
        QFile f(onVolume("huge.ithmb"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        ASSERT_TRUE(f.resize(size));
        ASSERT_TRUE(f.seek(size - 4));
        ASSERT_EQ(f.write("TAIL"), 4);
    }
    auto d = device();
    EXPECT_EQ(d->readFileAtPath("huge.ithmb", size - 4, 4), QByteArray("TAIL"));
    // The length is cut to what is left in the file. Adding offset and length would not do: size -
    // 4 plus the largest 64-bit value wraps round to size - 5, which lies before the offset.
    EXPECT_EQ(d->readFileAtPath("huge.ithmb", size - 4, std::numeric_limits<uint64_t>::max()), QByteArray("TAIL"));
    EXPECT_EQ(d->readFileAtPath("huge.ithmb", 1 << 20, 8), QByteArray(8, '\0'));
    // Reading from exactly the end is an empty result that still counts as a value, unlike the
    // failures below, which have none.
    EXPECT_EQ(d->readFileAtPath("huge.ithmb", size, 4), QByteArray());
    // Asked for more than it holds in memory: a clear failure, not an allocation of it.
    EXPECT_FALSE(d->readFileAtPath("huge.ithmb", 0, std::numeric_limits<uint64_t>::max()).has_value());
    EXPECT_FALSE(d->contentsOfFileAtPath("huge.ithmb").has_value());
}

TEST_F(VolumeTest, CapacityOfTheMountedFileSystem)
{
    auto d = device();
    // IPOD is a plain folder here, so the expected figures are those of the file system that holds
    // the temporary folder.
    const QStorageInfo storage(mount());
    EXPECT_EQ(d->capacity(), static_cast<uint64_t>(storage.bytesTotal()));
    EXPECT_GT(d->capacity(), 0u);
    EXPECT_LE(d->freeCapacity(), d->capacity());

    // A device can be built for a folder that does not exist. Its sizes are then 0, and its type,
    // control path and name fall back to fixed answers instead of failing.
    iPodDevice gone(base() + "/not-mounted", nowhere(base()));
    EXPECT_EQ(gone.capacity(), 0u);
    EXPECT_EQ(gone.freeCapacity(), 0u);
    EXPECT_EQ(gone.deviceType(), iMobileDeviceTypeDiskPod);
    EXPECT_EQ(gone.iTunesControlPath(), "iPod_Control");
    EXPECT_EQ(gone.name(), "Unknown iPod");

    // Read anew at each request: once the volume is there, so are its sizes.
    ASSERT_TRUE(QDir().mkpath(gone.mountPath()));
    // This is the same object that answered 0 above, so a remembered size would show. Only the
    // total is compared exactly; free space can move between two readings while other programs
    // write.
    EXPECT_EQ(gone.capacity(), static_cast<uint64_t>(QStorageInfo(gone.mountPath()).bytesTotal()));
    EXPECT_GT(gone.freeCapacity(), 0u);
}

// Runs `child`, a disabled test below, again inside a private mount namespace (a user namespace
// of its own when not root), where it mounts a small volume and unmounts it under the device.
void expectPassesInAMountNamespace(const char* child)
{
    // A skip reported by the child becomes a skip here, so a system that allows no namespaces does
    // not count as a failure. The other checks run only if the child really ran to its end.
    const testsupport::NamespaceRun run = testsupport::runInMountNamespace(child, true);
    if (!run.skipped.isEmpty())
        GTEST_SKIP() << run.skipped.toStdString();
    ASSERT_TRUE(run.finished) << "the namespace child did not finish: " << run.output.toStdString();
    EXPECT_EQ(run.exitCode, 0) << run.output.toStdString();
    // Exit code 0 is not enough: GoogleTest also returns it when the filter matches no test. The
    // line naming one passed test proves that the child was found and run.
    EXPECT_TRUE(run.output.contains("[  PASSED  ] 1 test")) << run.output.toStdString();
}

TEST(VolumeUnmounted, CapacityOfAnUnmountedVolumeIsNotTheComputersDisk)
{
    // The text must match the suite and test names below, DISABLED_ prefix included. Renaming the
    // test without changing this string leaves the child with nothing to run.
    expectPassesInAMountNamespace("VolumeUnmountedChild.DISABLED_MeasuresNothing");
}

TEST(VolumeUnmounted, NothingIsWrittenIntoTheFolderAnUnmountedVolumeLeftBehind)
{
    expectPassesInAMountNamespace("VolumeUnmountedChild.DISABLED_WritesNothing");
}

// The tests started by the ones above: a volume of 4 MiB mounted at point, with an iTunesDB.
// They mount only in a mount namespace of their own.
class VolumeUnmountedChild : public ::testing::Test {
protected:
    void SetUp() override
    {
        QString why;
        // This must stay ahead of the mount call. The fatal assertion leaves SetUp at once, so
        // someone who starts the disabled tests by hand does not mount anything in the computer's
        // own namespace.
        ASSERT_TRUE(testsupport::mountsStayInThisNamespace(&why)) << why.toStdString() << "; refusing to mount";
        ASSERT_TRUE(base.isValid());
        ASSERT_TRUE(QDir().mkpath(point));
        // The limit of 4 MiB gives the volume a known size, 4 << 20 = 4194304 bytes, which cannot
        // be confused with the disk around it. The capacity test counts on this figure.
        if (::mount("tavrel-test", target.constData(), "tmpfs", 0, "size=4m") != 0)
            GTEST_SKIP() << "SKIP: cannot mount a tmpfs: " << std::strerror(errno);
        // Written after the mount, so the file lives on the small volume and disappears with it.
        // Written earlier, it would be hidden by the mount and come back to view after pull().
        ASSERT_TRUE(writeFile(point + "/iPod_Control/iTunes/iTunesDB", "x"));
    }
    // Detaches the volume before the temporary folder is removed. The result is ignored because
    // after pull() there is nothing left to unmount and the call simply fails.
    void TearDown() override { ::umount2(target.constData(), MNT_DETACH); }

    // Pulled out: the kernel detaches the volume and its folder is left empty on the disk
    // around it.
    void pull()
    {
        // MNT_DETACH takes the volume out of the folder tree at once, even while something still
        // has a file open on it, which comes closest to a cable being pulled.
        ASSERT_EQ(::umount2(target.constData(), MNT_DETACH), 0) << std::strerror(errno);
        ASSERT_TRUE(QFileInfo(point).isDir());
    }

    // The order of these three matters: members are initialised as they are declared, point is
    // made from base, and target from point.
    QTemporaryDir base;
    const QString point = base.filePath("IPOD");
    const QByteArray target = QFile::encodeName(point);
};

TEST_F(VolumeUnmountedChild, DISABLED_MeasuresNothing)
{
    iPodDevice pod(point, nowhere(base.path()));
    // Read while the volume is mounted, so the zeros further down can be put down to the
    // unmounting and not to a device that measured nothing from the start.
    EXPECT_EQ(pod.capacity(), 4u << 20);
    EXPECT_GT(pod.freeCapacity(), 0u);
    // An ASSERT inside pull() leaves pull() alone, so the macro is needed to end the test when the
    // unmount fails; otherwise the checks below would run against a volume still in place.
    ASSERT_NO_FATAL_FAILURE(pull());
    // The disk's figures are not the iPod's.
    testsupport::LogCapture log("tavrel.devices");
    // The folder still exists and a question about its size would be answered with the disk's
    // figures. VolumeTest expects just that for a plain folder; here the device was built on a
    // mounted volume and must notice that it has gone.
    EXPECT_EQ(pod.capacity(), 0u);
    EXPECT_EQ(pod.freeCapacity(), 0u);
    EXPECT_TRUE(log.has({point, "no longer mounted"})) << log.text();
}

TEST_F(VolumeUnmountedChild, DISABLED_WritesNothing)
{
    // Kept beside the mount point, so it outlives the unmounting and the later uploads cannot fail
    // for lack of a source.
    const QString song = base.filePath("song.mp3");
    ASSERT_TRUE(writeFile(song, "bytes"));
    iPodDevice pod(point, nowhere(base.path()));
    // Both writes succeed first, which shows that the refusals after pull() come from the missing
    // volume and not from the paths or the song.
    ASSERT_TRUE(pod.createDirectory("Music"));
    ASSERT_TRUE(pod.uploadFile("Music/first.mp3", song));
    // Pulled out in the middle of a folder upload: the rest must not land in the folder the
    // volume leaves on the computer's disk, where the iPod would hide it when mounted again.
    ASSERT_NO_FATAL_FAILURE(pull());
    // What the computer itself keeps in that folder stays as it is.
    ASSERT_TRUE(writeFile(point + "/own.txt", "the computer's"));

    testsupport::LogCapture log("tavrel.devices");
    EXPECT_FALSE(pod.createDirectory("Music"));
    // The folder Music went away with the volume, so this upload could also fail for that reason.
    // The next one goes straight into the folder that is still there, where a plain copy would
    // succeed.
    EXPECT_FALSE(pod.uploadFile("Music/second.mp3", song));
    EXPECT_FALSE(pod.uploadFile("second.mp3", song));
    EXPECT_FALSE(pod.renameItemAtPath("own.txt", "renamed.txt"));
    EXPECT_FALSE(pod.deleteItemAtPath("own.txt"));
    // Hidden entries are listed too, so a temporary file left by an upload begun in the wrong
    // place would show up as well.
    EXPECT_EQ(QDir(point).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList{"own.txt"});
    EXPECT_EQ(readFile(point + "/own.txt"), "the computer's");
    EXPECT_TRUE(log.has({point, "no longer mounted"})) << log.text();
}

// ---- copies ------------------------------------------------------------------------------------

TEST_F(VolumeTest, ProgressComesEveryTenthOfASecondAndOnceAtTheEnd)
{
    // 20983865 bytes, which is not a whole number of KiB, so the copy ends on a partial block and
    // a total rounded to blocks would be caught.
    const int64_t size = 20 * 1024 * 1024 + 12345;
    QByteArray bytes(size, Qt::Uninitialized);
    // The low byte of i * 7 passes through 256 different values before it repeats, so neighbouring
    // bytes differ and a shifted or swapped stretch is likely to show in the comparison.
    for (int64_t i = 0; i < size; ++i)
        bytes[static_cast<qsizetype>(i)] = static_cast<char>(i * 7);
    ASSERT_TRUE(writeFile(onVolume("Music/F00/long.m4v"), bytes));

    // A clock that moves on 25 ms each time the copy looks at it.
    std::atomic<int64_t> nowMs{0};
    iPodEnvironment env = nowhere(base());
    // The copy sees time pass only by asking for it, so the spacing of the reports follows from
    // the number of looks and not from the speed of the disk. The counter is captured by reference
    // and is declared before the device, so it outlives it.
    env.copyClock = [&] {
        nowMs += 25;
        return std::chrono::steady_clock::time_point(std::chrono::milliseconds(nowMs.load()));
    };
    auto d = std::make_unique<iPodDevice>(mount(), env);
    // The recorder reads the counter without advancing it. Time in the reports is therefore the
    // time of the copy's latest look.
    Recorder recorder([&] { return nowMs.load(); });
    d->setCopyDelegate(&recorder);

    ASSERT_TRUE(d->downloadFile("Music/F00/long.m4v", local() + "/long.m4v"));
    EXPECT_EQ(readFile(local() + "/long.m4v"), bytes);
    EXPECT_EQ(recorder.asked.load(), 0);
    // The final report and at least two on the way, so that the spacing between two reports is
    // really tested and the loop below is not empty.
    ASSERT_GE(recorder.reports.size(), 3u);
    const auto& last = recorder.reports.back();
    EXPECT_EQ(last.done, size);
    EXPECT_EQ(last.total, size);
    // With the start at 25, the looks at 50, 75 and 100 come too early and the one at 125 is the
    // first with 100 ms behind it; the next report is then due at 225.
    int64_t previousAt = 25;   // the copy's first look at the clock is its start
    int64_t previousDone = 0;
    // Stops before the last report, which is sent when the copy ends and may follow the one before
    // it after less than a tenth of a second.
    for (size_t i = 0; i + 1 < recorder.reports.size(); ++i) {
        const auto& r = recorder.reports[i];
        SCOPED_TRACE(i);
        EXPECT_GE(r.atMs - previousAt, 100);   // never more often than every 0.1 s
        EXPECT_LT(r.atMs - previousAt, 125);   // and not later than the first look after it
        // Each report on the way must show progress and stay below the size, so the full count is
        // told once, by the final report.
        EXPECT_GT(r.done, previousDone);
        EXPECT_LT(r.done, size);
        EXPECT_EQ(r.total, size);
        previousAt = r.atMs;
        previousDone = r.done;
    }
}

TEST_F(VolumeTest, CopiesReplaceTheDestinationAndKeepTheDate)
{
    ASSERT_TRUE(writeFile(onVolume("Music/a.mp3"), "short"));
    const QDateTime modified(QDate(2011, 3, 4), QTime(5, 6, 7), Qt::UTC);
    {
        // Opened for reading and writing because write-only would empty the file. The scope closes
        // it before the download reads the date.
        QFile f(onVolume("Music/a.mp3"));
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        ASSERT_TRUE(f.setFileTime(modified, QFileDevice::FileModificationTime));
    }
    // The old destination has 24 bytes and the new content 5. Writing over it without cutting the
    // file would leave 19 bytes of the old text at the end.
    ASSERT_TRUE(writeFile(local() + "/a.mp3", "a much longer local file"));
    auto d = device();
    EXPECT_TRUE(d->downloadFile("Music/a.mp3", local() + "/a.mp3"));
    EXPECT_EQ(readFile(local() + "/a.mp3"), QByteArray("short"));
    EXPECT_EQ(QFileInfo(local() + "/a.mp3").lastModified(), modified);

    // A link standing at the destination is replaced; what it pointed to stays as it was.
    ASSERT_TRUE(writeFile(base() + "/outside.txt", "outside"));
    ASSERT_TRUE(QFile::link(base() + "/outside.txt", onVolume("Music/b.mp3")));
    // Uploads the local a.mp3 that the download above has just filled, so the text to expect on
    // the volume is "short". Writing through the link would put it into outside.txt instead.
    EXPECT_TRUE(d->uploadFile("Music/b.mp3", local() + "/a.mp3"));
    EXPECT_FALSE(QFileInfo(onVolume("Music/b.mp3")).isSymLink());
    EXPECT_EQ(readFile(onVolume("Music/b.mp3")), QByteArray("short"));
    EXPECT_EQ(readFile(base() + "/outside.txt"), QByteArray("outside"));

    // The same for a link standing at a download's destination.
    ASSERT_TRUE(QFile::link(base() + "/outside.txt", local() + "/b.mp3"));
    EXPECT_TRUE(d->downloadFile("Music/a.mp3", local() + "/b.mp3"));
    EXPECT_FALSE(QFileInfo(local() + "/b.mp3").isSymLink());
    EXPECT_EQ(readFile(local() + "/b.mp3"), QByteArray("short"));
    EXPECT_EQ(readFile(base() + "/outside.txt"), QByteArray("outside"));
}

TEST_F(VolumeTest, CopiesThatCannotStartAnswerAtOnceWithoutProgress)
{
    ASSERT_TRUE(writeFile(onVolume("Music/a.mp3"), "a"));
    ASSERT_TRUE(QDir().mkpath(local() + "/folder/inside"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(onVolume("Music/pipe")).constData(), 0600), 0);
    auto d = device();
    Recorder recorder;
    d->setCopyDelegate(&recorder);

    EXPECT_FALSE(d->downloadFile("Music", local() + "/Music"));          // a folder is no source
    EXPECT_FALSE(d->downloadFile("Music/pipe", local() + "/pipe"));      // nor a special file
    EXPECT_FALSE(d->downloadFile("Music/a.mp3", local() + "/folder"));   // a folder is not replaced
    EXPECT_TRUE(QFileInfo::exists(local() + "/folder/inside"));
    // Source and destination are one file here. Opening the destination in the usual way empties
    // it, so the copy has to notice this beforehand or the song would be gone; the next check
    // reads it back.
    EXPECT_FALSE(d->downloadFile("Music/a.mp3", onVolume("Music/a.mp3")));   // onto itself
    EXPECT_EQ(readFile(onVolume("Music/a.mp3")), QByteArray("a"));
    EXPECT_FALSE(d->uploadFile("/", local() + "/folder"));
    // A copy that never began sends no report at all, not even a final one. This differs from a
    // copy that breaks off part of the way, which still ends with the total.
    EXPECT_TRUE(recorder.reports.empty());
    EXPECT_FALSE(QFileInfo::exists(local() + "/Music"));
    EXPECT_FALSE(QFileInfo::exists(local() + "/pipe"));
}

// A failed copy says in the devices log what failed and why; a file the volume does not have is
// an answer, and says nothing.
TEST_F(VolumeTest, FailedCopiesSayWhyAndAbsentFilesSayNothing)
{
    ASSERT_TRUE(writeFile(onVolume("Music/a.mp3"), "a"));
    ASSERT_TRUE(QDir().mkpath(local() + "/folder"));
    auto d = device();
    // Each case holds a copy that must fail and the texts its log line must contain: the step that
    // failed, the path as the message gives it, and the reason. The refused path is logged as it
    // was asked for, since it has no full form on the volume.
    struct {
        const char* what;
        std::function<bool()> copy;
        QStringList line;   // the texts of the line the failure writes
    } const cases[] = {
        {"into a folder that is not there",
         [&] { return d->downloadFile("Music/a.mp3", local() + "/none/a.mp3"); },
         {"cannot open the copy's destination", local() + "/none/a.mp3", "No such file or directory"}},
        {"onto a folder",
         [&] { return d->downloadFile("Music/a.mp3", local() + "/folder"); },
         {"cannot open the copy's destination", local() + "/folder", "Is a directory"}},
        {"from a folder",
         [&] { return d->downloadFile("Music", local() + "/Music"); },
         {"cannot open", onVolume("Music"), "not a regular file"}},
        {"from a file that is not there",
         [&] { return d->uploadFile("Music/b.mp3", local() + "/none.mp3"); },
         {"cannot open the file to upload", local() + "/none.mp3", "No such file or directory"}},
        {"out of the volume",
         [&] { return d->downloadFile("../outside.txt", local() + "/outside.txt"); },
         {"refused", "../outside.txt", "leads out of the volume"}},
    };
    for (const auto& c : cases) {
        // A new capture for each case, so a line written by an earlier failure cannot satisfy a
        // later one.
        testsupport::LogCapture log("tavrel.devices");
        EXPECT_FALSE(c.copy()) << c.what;
        EXPECT_TRUE(log.has(c.line)) << c.what << ":\n" << log.text();
    }

    // Listens to a wider group of categories than the cases above, so a message from any part
    // below "tavrel." would also break the silence.
    testsupport::LogCapture log("tavrel.*");
    EXPECT_FALSE(d->downloadFile("iPod_Control/iTunes/iTunesDB", local() + "/db"));
    EXPECT_FALSE(d->contentsOfFileAtPath("iPod_Control/iTunes/iTunesDB").has_value());
    EXPECT_TRUE(d->contentsOfDirectory("iPod_Control/Artwork", iMobilePathTypeAll).empty());
    EXPECT_TRUE(log.lines().isEmpty()) << log.text();
}

TEST_F(VolumeTest, ACopyCutShortAnswersNoKeepsWhatWasWrittenAndEndsWithTheTotal)
{
    // 716800 bytes against a limit of 262144, so the copy is well under way when a write fails.
    const QByteArray bytes(700 * 1024, 'm');
    ASSERT_TRUE(writeFile(onVolume("Music/a.mp3"), bytes));
    auto d = device();
    Recorder recorder;
    d->setCopyDelegate(&recorder);

    // A file-size limit makes the writes fail part of the way through.
    const bool copied =
        testsupport::underFileSizeLimit(256 * 1024, [&] { return d->downloadFile("Music/a.mp3", local() + "/a.mp3"); });

    EXPECT_FALSE(copied);
    // A download writes straight into its destination, so the first 256 KiB remain there after the
    // failure. An upload must leave nothing, as the next test shows.
    EXPECT_EQ(readFile(local() + "/a.mp3"), bytes.left(256 * 1024));
    ASSERT_FALSE(recorder.reports.empty());
    // The last report gives 716800 of 716800 although 262144 bytes were written. A listener can
    // take it as the end of the copy but not as success; only the returned value tells that.
    EXPECT_EQ(recorder.reports.back().done, bytes.size());
    EXPECT_EQ(recorder.reports.back().total, bytes.size());
}

// An upload that the volume cannot take whole (it is full) leaves the volume's folder as it was:
// a file there keeps its bytes, and no part of the new one stays under its name or beside it.
TEST_F(VolumeTest, AnUploadCutShortLeavesTheVolumesFolderAsItWas)
{
    const QByteArray bytes(700 * 1024, 'n');
    ASSERT_TRUE(writeFile(local() + "/new.mp3", bytes));
    ASSERT_TRUE(writeFile(onVolume("Music/old.mp3"), "the iPod's song"));
    auto d = device();
    // The first name is already taken and the second is free, so both replacing a file and adding
    // a new one are cut short.
    for (const char* name : {"old.mp3", "other.mp3"}) {
        SCOPED_TRACE(name);
        const bool copied = testsupport::underFileSizeLimit(256 * 1024, [&] {
            return d->uploadFile(QString("Music/") + name, local() + "/new.mp3");
        });

        EXPECT_FALSE(copied);
        // With hidden entries included, this also finds a partly written file under a temporary
        // name. The listing is the same for both names: old.mp3 and nothing else.
        EXPECT_EQ(QDir(onVolume("Music")).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                  QStringList{"old.mp3"});
        EXPECT_EQ(readFile(onVolume("Music/old.mp3")), QByteArray("the iPod's song"));
    }
    // A whole copy takes the old file's place, and nothing stays beside it.
    EXPECT_TRUE(d->uploadFile("Music/old.mp3", local() + "/new.mp3"));
    // The size limit applied only inside underFileSizeLimit, so the same upload now runs to its
    // end and replaces the old song.
    EXPECT_EQ(readFile(onVolume("Music/old.mp3")), bytes);
    EXPECT_EQ(QDir(onVolume("Music")).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{"old.mp3"});
}

// ---- identity ----------------------------------------------------------------------------------

// A fake system around a volume whose mount point holds a blank: a mount table, a sysfs tree
// from the block device up to its USB device, and a preferences folder.
class IdentityTest : public ::testing::Test {
public:
    // Serves twice: as the serial in the USB device's folder and as the key of this iPod's entry
    // under Devices. The two must be the same text for the preferences to be found.
    static constexpr const char* kUsbSerial = "000A27001A2B3C4D";

    // The number 8:17 joins the two halves: the mount table names it for this mount point, and
    // buildSysfs makes the link of that name. MissingPiecesLeaveNoValues calls SetUp again for
    // each case, so every step here must bear repeating over the files of an earlier run.
    void SetUp() override
    {
        ASSERT_TRUE(temp_.isValid());
        ASSERT_TRUE(QDir().mkpath(mount()));
        ASSERT_TRUE(QDir().mkpath(prefs()));
        writeMountInfo("8:17");
        buildSysfs(true, QByteArray(kUsbSerial) + "\n");
    }

    QString mount() const { return temp_.path() + "/media/IPOD NANO"; }
    QString sys() const { return temp_.path() + "/sys"; }
    QString prefs() const { return temp_.path() + "/Preferences"; }
    // Filled by position, so the order must follow the fields of iPodEnvironment; the empty last
    // one leaves the copy clock unset.
    iPodEnvironment env() const { return {temp_.path() + "/mountinfo", sys(), prefs(), {}}; }
    std::unique_ptr<iPodDevice> device() const { return std::make_unique<iPodDevice>(mount(), env()); }

    void writeMountInfo(const QByteArray& deviceNumber, bool listed = true)
    {
        // A mount table separates its fields by blanks, so a blank inside a path is written as a
        // backslash and its octal code, 040. A reader that does not turn it back would never match
        // "IPOD NANO".
        QByteArray escaped = QFile::encodeName(mount()).replace(" ", "\\040");
        QByteArray text = "22 1 0:21 / /proc rw,nosuid - proc proc rw\n";
        // A volume whose name begins like this one's is a different volume.
        text += "40 22 8:33 / " + escaped + "2 rw - vfat /dev/sdc1 rw\n";
        // An earlier mount on the same point is hidden by the later one.
        text += "39 22 8:49 / " + escaped + " rw - vfat /dev/sdd1 rw\n";
        // This line comes last in the table, so it is the one that counts for the mount point. It
        // has an optional field, "shared:9", which the others lack, so what follows the lone
        // hyphen cannot be found by counting fields. When it is left out, the point is still
        // listed with 8:49, a number for which buildSysfs makes no link, and no identity results.
        if (listed)
            text +=
                "41 22 " + deviceNumber + " / " + escaped + " rw,nosuid,nodev shared:9 - vfat /dev/sdb1 rw,uid=1000\n";
        ASSERT_TRUE(writeFile(temp_.path() + "/mountinfo", text));
    }

    // devices/.../usb1 (root hub) / 1-3 (the iPod) / 1-3:1.0 (interface) / host6 / ... / sdb / sdb1
    void buildSysfs(bool usbDevice, const std::optional<QByteArray>& serial)
    {
        // Starts from nothing, so a serial file from an earlier call cannot survive into a case
        // that is meant to have none.
        QDir(sys()).removeRecursively();
        const QString hub = sys() + "/devices/pci0000:00/0000:00:14.0/usb1";
        const QString ipod = hub + "/1-3";
        const QString block = ipod + "/1-3:1.0/host6/target6:0:0/6:0:0:0/block/sdb";
        // The root hub is a USB device too and has a serial of its own. A walk upwards from the
        // disk must stop at the nearest USB device, or it would report the hub's.
        ASSERT_TRUE(writeFile(hub + "/uevent", usbDevice
                                                   ? "MAJOR=189\nMINOR=0\nDEVNAME=bus/usb/001/001\nDEVTYPE=usb_device\n"
                                                   : "DEVTYPE=something_else\n"));
        ASSERT_TRUE(writeFile(hub + "/serial", "0000:00:14.0\n"));
        ASSERT_TRUE(writeFile(ipod + "/uevent", usbDevice
                                                    ? "MAJOR=189\nMINOR=2\nDEVTYPE=usb_device\nPRODUCT=5ac/1267/1\n"
                                                    : "DEVTYPE=something_else\n"));
        // Without a value there is no serial file at all, which differs from a file holding just a
        // line end. In both cases the search must not go on to the hub, whose serial is still
        // there.
        if (serial) {
            ASSERT_TRUE(writeFile(ipod + "/serial", *serial));
        }
        // The interface lies between the disk and the USB device. Its type also begins with
        // "usb_", so the type has to be compared as a whole for the walk to pass it by.
        ASSERT_TRUE(writeFile(ipod + "/1-3:1.0/uevent", "DEVTYPE=usb_interface\nDRIVER=usb-storage\n"));
        ASSERT_TRUE(writeFile(block + "/uevent", "MAJOR=8\nMINOR=16\nDEVNAME=sdb\nDEVTYPE=disk\n"));
        ASSERT_TRUE(writeFile(block + "/sdb1/uevent", "MAJOR=8\nMINOR=17\nDEVNAME=sdb1\nDEVTYPE=partition\n"));
        ASSERT_TRUE(QDir().mkpath(sys() + "/dev/block"));
        // Relative, as in a real sysfs: from dev/block, two steps up lead to the top of the tree.
        // The walk has to start from the place the link leads to, because the folders above the
        // link itself belong to no device.
        ASSERT_TRUE(QFile::link("../../devices/pci0000:00/0000:00:14.0/usb1/1-3/1-3:1.0/host6/target6:0:0/6:0:0:0/"
                                "block/sdb/sdb1",
                                sys() + "/dev/block/8:17"));
    }

    static QVariantMap entry(const QVariant& family)
    {
        // The family is added only when a valid one is given; an invalid QVariant makes an entry
        // that lacks the key, which is the first case of PodTypeByFamily.
        QVariantMap e{{"Serial Number", "8K1234ABCDE"}, {"Firmware Version String", "1.1.2"}};
        if (family.isValid())
            e.insert("Family ID", family);
        return e;
    }
    static QVariantMap preferences(const QVariantMap& devices) { return {{"Devices", devices}}; }

    void writePreferences(const QVariant& root, bool binary)
    {
        const QByteArray xml = platform::plist::toXml(root);
        QByteArray bytes = xml;
        // The binary form is made by reading the XML back with libplist, so both forms hold the
        // same values. The node can be freed once the bytes exist; the bytes are copied into the
        // array and then released through libplist, which allocated them.
        if (binary) {
            plist_t node = nullptr;
            plist_from_xml(xml.constData(), static_cast<uint32_t>(xml.size()), &node);
            ASSERT_NE(node, nullptr);
            char* bin = nullptr;
            uint32_t length = 0;
            plist_to_bin(node, &bin, &length);
            plist_free(node);
            ASSERT_NE(bin, nullptr);
            bytes = QByteArray(bin, length);
            plist_to_bin_free(bin);
            // Makes sure that the second round of the test is really given the binary form and
            // does not read XML twice.
            ASSERT_TRUE(bytes.startsWith("bplist00"));
        }
        ASSERT_TRUE(writeFile(prefs() + "/com.apple.iPod.plist", bytes));
    }

    QTemporaryDir temp_;
};

TEST_F(IdentityTest, UsbSerialAndPreferencesEntry)
{
    for (const bool binary : {false, true}) {
        SCOPED_TRACE(binary ? "binary" : "XML");
        // The entry of another device comes with family 11, which would give type 2. Taking the
        // wrong entry therefore shows in both the family and the type.
        writePreferences(preferences({{"FFFF000000000000", entry(11)}, {kUsbSerial, entry(qlonglong(7))}}), binary);
        auto d = device();
        EXPECT_EQ(d->uuid(), QString(kUsbSerial));
        EXPECT_EQ(d->serialNumber(), QString("8K1234ABCDE"));
        EXPECT_EQ(d->firmwareVersion(), QString("1.1.2"));
        EXPECT_EQ(d->familyId(), 7);
        EXPECT_EQ(d->PodType(), 3);
        EXPECT_EQ(d->mountPath(), mount());
        // These values have no source in the USB serial or the preferences entry, so they must
        // stay without a value and not be filled with something similar.
        EXPECT_FALSE(d->phoneNumber() || d->modelNumber() || d->osVersion() || d->buildVersion());
    }
}

TEST_F(IdentityTest, PodTypeByFamily)
{
    // The values sit on the borders: up to 6 gives 1, 7 gives 3, 11 gives 2, 12 to 20 give 3, 21
    // and 100 give 0, 101 to 199 give 4, and 200 gives 0 again. A missing family counts like 0.
    // The fraction 20.9 is cut to 20 and gives 3, where rounding to 21 would give 0. Text is not
    // read as a number, so "11" gives 1. 4294967307 is 2^32 + 11.
    const std::pair<QVariant, int> cases[] = {
        {QVariant(), 1},     {qlonglong(0), 1},          {qlonglong(6), 1},   {qlonglong(7), 3},   {qlonglong(11), 2},
        {qlonglong(12), 3},  {qlonglong(20), 3},         {qlonglong(21), 0},  {qlonglong(100), 0}, {qlonglong(101), 4},
        {qlonglong(150), 4}, {qlonglong(199), 4},        {qlonglong(200), 0}, {qlonglong(-3), 1},  {20.9, 3},
        {QVariant("11"), 1}, {qlonglong(4294967307), 2},   // read as a 32-bit integer: 11
    };
    for (const auto& [family, type] : cases) {
        SCOPED_TRACE(family.toString().toStdString());
        writePreferences(preferences({{kUsbSerial, entry(family)}}), false);
        EXPECT_EQ(device()->PodType(), type);
    }
}

TEST_F(IdentityTest, MissingPiecesLeaveNoValues)
{
    // Each case spoils one piece of a complete setup. The first five break the way to the USB
    // serial, so there is no uuid; the rest damage the preferences, which must not cost the device
    // its uuid.
    struct Case {
        const char* what;
        std::function<void(IdentityTest&)> arrange;
        bool hasUuid;
    };
    const Case cases[] = {
        {"mount point not in the mount table", [](IdentityTest& t) { t.writeMountInfo("8:17", false); }, false},
        {"device number unknown to sysfs", [](IdentityTest& t) { t.writeMountInfo("8:99"); }, false},
        {"no USB device above the disk", [](IdentityTest& t) { t.buildSysfs(false, QByteArray(kUsbSerial)); }, false},
        {"USB device without a serial", [](IdentityTest& t) { t.buildSysfs(true, std::nullopt); }, false},
        {"empty serial", [](IdentityTest& t) { t.buildSysfs(true, QByteArray("\n")); }, false},
        {"no preferences file", [](IdentityTest& t) { QFile::remove(t.prefs() + "/com.apple.iPod.plist"); }, true},
        {"preferences not a property list",
         [](IdentityTest& t) { writeFile(t.prefs() + "/com.apple.iPod.plist", "garbage"); }, true},
        {"no Devices",
         [](IdentityTest& t) {
             t.writePreferences(QVariantMap{{"Other", 1}}, false);
         },
         true},
        {"Devices not a dictionary",
         [](IdentityTest& t) {
             t.writePreferences(QVariantMap{{"Devices", QVariantList{1}}}, false);
         },
         true},
        {"no entry for this iPod",
         [](IdentityTest& t) {
             t.writePreferences(preferences({{"OTHER", entry(qlonglong(11))}}), false);
         },
         true},
        {"entry not a dictionary",
         [](IdentityTest& t) {
             t.writePreferences(preferences({{kUsbSerial, "11"}}), false);
         },
         true},
        {"values of other types",
         [](IdentityTest& t) {
             // Every value is there but of the wrong kind: a number and a list where text belongs,
             // and text where a number belongs. None may be converted.
             t.writePreferences(preferences({{kUsbSerial, QVariantMap{{"Serial Number", 42},
                                                                      {"Firmware Version String", QVariantList{}},
                                                                      {"Family ID", "11"}}}}),
                                false);
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Restores the mount table and the device tree that the previous case may have changed;
        // without it the damage would add up from case to case.
        SetUp();
        // Complete preferences are written before the case does its damage. With family 11 the
        // type would be 2, so the 1 expected below shows that the entry was not used, also where
        // only the uuid is missing.
        writePreferences(preferences({{kUsbSerial, entry(qlonglong(11))}}), false);
        c.arrange(*this);
        auto d = device();
        EXPECT_EQ(d->uuid().has_value(), c.hasUuid);
        EXPECT_FALSE(d->serialNumber().has_value());
        EXPECT_FALSE(d->firmwareVersion().has_value());
        EXPECT_EQ(d->PodType(), 1);
    }
}

// ---- name --------------------------------------------------------------------------------------

// A binary iTunesDB of sections of the given types; the playlist list (type 2) holds playlists
// each with its title, one object of another type, and `items` members.
struct DbPlaylist {
    QString title;
    bool master = false;
    int items = 0;
};

ITunesDBWriter nameDb(std::vector<uint32_t> sectionTypes, const std::vector<DbPlaylist>& playlists = {})
{
    ITunesDBWriter db;
    db.sections.assign(sectionTypes.begin(), sectionTypes.end());
    for (const DbPlaylist& p : playlists) {
        std::vector<uint32_t> members;
        // The track numbers are arbitrary; what matters is that each member adds a record the
        // reader has to step over to reach the next playlist.
        for (int i = 0; i < p.items; ++i)
            members.push_back(static_cast<uint32_t>(1000 + i));
        ITunesDBWriter::Playlist& playlist = db.addPlaylist(p.title, members);
        playlist.master = p.master;
        ITunesDBWriter::DataObject other;
        // An object that is no text, placed after the title. A reader has to skip it by its
        // length, and its start marks where the title ends, which recordsOf relies on.
        other.type = 100;
        other.isString = false;
        other.raw = QByteArray(28, 'p');
        playlist.extraObjects.push_back(other);
    }
    return db;
}

const QString kMasterName = QString::fromUtf8("Anna\u2019s iPod \u266b");

// Lists of other types first, then the playlists, the master second.
ITunesDBWriter typicalDb()
{
    // Two lists come before the playlists and one playlist before the master, so a reader must
    // step over whole records to reach the name. The record names in the hostile cases depend on
    // this shape: "mhip0.1" exists because the first playlist has two items, and "mhod1.0" is the
    // title because the master is second.
    return nameDb({1, 3, 2}, {{"Road Trip", false, 2}, {kMasterName, true, 3}, {"Later", false, 1}});
}

// Where each record of typicalDb() starts: "mhsd<list>", "mhlp", "mhyp<playlist>",
// "mhod<playlist>.<object>", "mhip<playlist>.<item>"; "titleEnd" is where the master's title ends.
std::map<std::string, qint64> recordsOf(const ITunesDBWriter::Layout& layout)
{
    // Lets the tests name a record instead of counting bytes. They look names up with at(), which
    // throws for a name that does not exist, so a change in typicalDb() cannot quietly damage the
    // wrong place.
    std::map<std::string, qint64> at{{"mhbd", 0}, {"mhlp", layout.playlistList}};
    for (size_t l = 0; l < layout.sections.size(); ++l)
        at["mhsd" + std::to_string(l)] = layout.sections[l];
    for (size_t p = 0; p < layout.playlists.size(); ++p) {
        const std::string n = std::to_string(p);
        at["mhyp" + n] = layout.playlists[p];
        for (size_t o = 0; o < layout.playlistObjects[p].size(); ++o)
            at["mhod" + n + "." + std::to_string(o)] = layout.playlistObjects[p][o];
        for (size_t i = 0; i < layout.playlistItems[p].size(); ++i)
            at["mhip" + n + "." + std::to_string(i)] = layout.playlistItems[p][i];
    }
    at["titleEnd"] = at.at("mhod1.1");   // the master's title is followed by its other object
    return at;
}

// A Library.itdb with the device's table definitions and the given rows.
using TableRow = std::pair<QString, FixtureDatabase::Row>;
bool writeLibraryItdb(const QString& path, const std::vector<TableRow>& rows, bool wal = false)
{
    QString error;
    auto db = FixtureDatabase::create(path, schemaText(LibrarySchema::LibraryItdb, "Library.itdb"), wal, &error);
    EXPECT_TRUE(db) << error.toStdString();
    if (!db)
        return false;
    for (const auto& [table, row] : rows)
        if (!db->insert(table, row)) {
            // Reported this way because the ASSERT macros return without a value and cannot be
            // used in a function that returns bool. The caller learns of the failure from the
            // result.
            ADD_FAILURE() << db->lastError().toStdString();
            return false;
        }
    return db->close();
}

const QString kItdb = "iPod_Control/iTunes/iTunes Library.itlp/Library.itdb";
// The container to be found is not the first one, so the name has to be looked up through
// primary_container_pid. That number is too large for 32 bits, so a shortened one would miss its
// row.
const std::vector<TableRow> kItdbRows = {
    {"db_info", {{"pid", 1}, {"primary_container_pid", qlonglong(4242424242424)}}},
    {"container", {{"pid", 7}, {"name", "Other"}}},
    {"container", {{"pid", qlonglong(4242424242424)}, {"name", "Library Name"}}},
};

TEST_F(VolumeTest, NameByPrecedence)
{
    struct Case {
        const char* what;
        std::function<bool(VolumeTest&)> arrange;
        QString expected;
    };
    // Builds the bytes of a small database. The cases below capture it by reference, so it has to
    // live as long as they do.
    auto db = [](std::vector<uint32_t> sections, const std::vector<DbPlaylist>& playlists = {}) {
        return nameDb(std::move(sections), playlists).bytes();
    };
    // The order is Library.itdb, then iTunesDB in iTunes, then the older place. Once Library.itdb
    // is there it decides alone: when it gives no name the answer is "iPod", even with a good
    // iTunesDB beside it. "Unknown iPod" is the answer when there is no Library.itdb and no master
    // playlist is found.
    const Case cases[] = {
        {"nothing on the volume", [](VolumeTest&) { return true; }, "Unknown iPod"},
        {"iTunesDB: playlists after other lists, master second",
         [](VolumeTest& t) { return writeFile(t.onVolume("iPod_Control/iTunes/iTunesDB"), typicalDb().bytes()); },
         kMasterName},
        {"iTunesDB: master first",
         [&](VolumeTest& t) {
             return writeFile(t.onVolume("iPod_Control/iTunes/iTunesDB"), db({2}, {{"Mine", true, 0}}));
         },
         "Mine"},
        {"iTunesDB without a master",
         [&](VolumeTest& t) {
             return writeFile(t.onVolume("iPod_Control/iTunes/iTunesDB"), db({2}, {{"A", false, 1}}));
         },
         "Unknown iPod"},
        {"iTunesDB without playlists",
         [&](VolumeTest& t) {
             return writeFile(t.onVolume("iPod_Control/iTunes/iTunesDB"), db({1, 3}));
         },
         "Unknown iPod"},
        {"iTunesDB in the older place",
         [](VolumeTest& t) { return writeFile(t.onVolume("iPod_Control/iTunesDB"), typicalDb().bytes()); },
         kMasterName},
        {"iTunesDB in both places",
         [&](VolumeTest& t) {
             return writeFile(t.onVolume("iPod_Control/iTunesDB"), db({2}, {{"Old", true, 0}})) &&
                    writeFile(t.onVolume("iPod_Control/iTunes/iTunesDB"), db({2}, {{"New", true, 0}}));
         },
         "New"},
        {"Library.itdb before iTunesDB",
         [](VolumeTest& t) {
             return writeLibraryItdb(t.onVolume(kItdb), kItdbRows) &&
                    writeFile(t.onVolume("iPod_Control/iTunes/iTunesDB"), typicalDb().bytes());
         },
         "Library Name"},
        {"Library.itdb without a primary container",
         [](VolumeTest& t) {
             return writeLibraryItdb(t.onVolume(kItdb), {{"db_info", {{"pid", 1}}}}) &&
                    writeFile(t.onVolume("iPod_Control/iTunes/iTunesDB"), typicalDb().bytes());
         },
         "iPod"},
        {"Library.itdb without db_info rows", [](VolumeTest& t) { return writeLibraryItdb(t.onVolume(kItdb), {}); },
         "iPod"},
        {"Library.itdb whose primary container is missing",
         [](VolumeTest& t) {
             return writeLibraryItdb(t.onVolume(kItdb), {{"db_info", {{"pid", 1}, {"primary_container_pid", 9}}}});
         },
         "iPod"},
        {"Library.itdb whose container has no name",
         [](VolumeTest& t) {
             return writeLibraryItdb(t.onVolume(kItdb), {{"db_info", {{"pid", 1}, {"primary_container_pid", 9}}},
                                                         {"container", {{"pid", 9}}}});
         },
         "iPod"},
        {"Library.itdb whose db_info is a view that never gives a row",
         [](VolumeTest& t) {
             if (!writeLibraryItdb(t.onVolume(kItdb), kItdbRows))
                 return false;
             // Replaces the table by a view that counts upwards for ever and lets no row through.
             // A query on it would not come back by itself, so the device has to give up on it and
             // answer as for a library without a name.
             auto db = FixtureDatabase::open(t.onVolume(kItdb));
             return db &&
                    db->exec("DROP TABLE db_info; CREATE VIEW db_info AS WITH RECURSIVE r(x) AS (SELECT 1 UNION ALL "
                             "SELECT x + 1 FROM r) SELECT x AS pid, 4242424242424 AS primary_container_pid FROM r "
                             "WHERE x < 0;") &&
                    db->close();
         },
         "iPod"},
        {"Library.itdb that is no database",
         [](VolumeTest& t) {
             return writeFile(t.onVolume(kItdb), QByteArray(4096, 'z')) &&
                    writeFile(t.onVolume("iPod_Control/iTunes/iTunesDB"), typicalDb().bytes());
         },
         "iPod"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from an empty volume, and device() below is new each time, so neither
        // files nor a remembered name carry over.
        ASSERT_TRUE(QDir(mount()).removeRecursively() && QDir().mkpath(mount()));
        ASSERT_TRUE(c.arrange(*this));
        EXPECT_EQ(device()->name(), c.expected);
    }
}

TEST_F(VolumeTest, NameIsReadOnceAndTheDatabaseIsLeftUntouched)
{
    // A WAL database: an ordinary open would leave "-wal" and "-shm" files beside it.
    ASSERT_TRUE(writeLibraryItdb(onVolume(kItdb), kItdbRows, /*wal=*/true));
    const QString folder = QFileInfo(onVolume(kItdb)).path();
    const QByteArray before = readFile(onVolume(kItdb));
    // Byte 18 of an SQLite file is its write version, and 2 stands for write-ahead logging.
    // Without this check the test could pass on an ordinary database, which makes no side files to
    // find.
    ASSERT_EQ(before.at(18), 2);   // the file says WAL
    // Read-only from here on, so reading the name must not depend on being able to write to the
    // file.
    ASSERT_TRUE(QFile::setPermissions(onVolume(kItdb), QFile::ReadOwner));

    auto d = device();
    EXPECT_EQ(d->name(), "Library Name");
    EXPECT_EQ(QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
              QStringList{"Library.itdb"});
    EXPECT_EQ(readFile(onVolume(kItdb)), before);

    ASSERT_TRUE(QFile::setPermissions(onVolume(kItdb), QFile::ReadOwner | QFile::WriteOwner));
    ASSERT_TRUE(QFile::remove(onVolume(kItdb)));
    // The file is gone, yet the same object still gives the name: it was kept from the first call.
    // A new device would find no database here.
    EXPECT_EQ(d->name(), "Library Name");
}

TEST_F(VolumeTest, ITunesDBCutAnywhereGivesNoNameUntilTheMasterTitleIsWhole)
{
    ITunesDBWriter::Layout layout;
    const QByteArray bytes = typicalDb().bytes(&layout);
    // The title ends where the master's next object begins. Up to that byte the name is
    // incomplete; what follows, such as the items and the last playlist, is not needed for it.
    const qint64 titleEnd = recordsOf(layout).at("titleEnd");
    for (qsizetype cut = 0; cut < bytes.size(); ++cut) {
        ASSERT_TRUE(writeFile(onVolume("iPod_Control/iTunes/iTunesDB"), bytes.left(cut)));
        // Past the title the name must be found although the lengths stored in the enclosing
        // records still reach beyond the shortened file. An answer is due as soon as the title is
        // whole, not when the file is.
        const QString expected = cut >= titleEnd ? kMasterName : QString("Unknown iPod");
        ASSERT_EQ(device()->name(), expected) << "cut at " << cut;
    }
}

TEST_F(VolumeTest, ITunesDBWithHostileLengthsAndCounts)
{
    // One 32-bit field to overwrite: the record by its name in recordsOf, the distance from the
    // record's start, and the new value, with the name the device must then give.
    struct Case {
        const char* chunk;
        int offset;
        uint32_t value;
        QString expected;
    };
    const QString none = "Unknown iPod";
    // A record before the master that cannot be stepped over costs the name, since the way to the
    // master leads through it. Counts that are too large do no harm where the master is met before
    // they run out, as with 0xffffffff playlists; a count of 1 ends after "Road Trip" and never
    // reaches it.
    const Case cases[] = {
        {"mhbd", 4, 0, none},                    // header shorter than what was read
        {"mhbd", 4, 0xffffffff, none},           // header past the end
        {"mhbd", 20, 0, none},                   // no lists
        {"mhbd", 20, 0xffffffff, kMasterName},   // the playlist list ends the walk anyway
        {"mhsd0", 4, 8, none},
        {"mhsd0", 4, 0xfffffff0, none},
        {"mhsd0", 8, 0, none},   // total below the header: would wrap
        {"mhsd0", 8, 0xffffffff, none},
        {"mhlp", 4, 4, none},
        {"mhlp", 8, 1, none},   // the master is not among the playlists counted
        {"mhlp", 8, 0xffffffff, kMasterName},
        {"mhyp0", 4, 0, none},
        {"mhyp0", 12, 0xffffffff, none},
        {"mhyp0", 16, 0xffffffff, none},
        {"mhyp0", 20, 1, "Road Trip"},   // the first playlist made master
        {"mhyp1", 20, 0, none},          // the master made ordinary
        {"mhod0.0", 8, 0, none},
        {"mhod0.0", 8, 15, none},
        {"mhod0.0", 8, 39, none},   // a title object shorter than its header
        {"mhod0.0", 8, 0xffffffff, none},
        {"mhod0.1", 8, 3, none},
        {"mhod0.1", 8, 0xfffffff0, none},
        {"mhip0.0", 8, 27, none},
        {"mhip0.1", 8, 0xffffffff, none},
        {"mhod1.0", 8, 0xffffffff, none},
        {"mhod1.0", 8, 40, none},           // an empty master title
        {"mhod1.0", 0, 0x646f686e, none},   // not a data object where one must be
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.chunk << "+" << c.offset << " = " << c.value);
        ITunesDBWriter::Layout layout;
        // Built anew for each case, so exactly one field differs from a good database and a wrong
        // answer can be traced to it.
        QByteArray bytes = typicalDb().bytes(&layout);
        ITunesDBWriter::patchU32(bytes, recordsOf(layout).at(c.chunk) + c.offset, c.value);
        ASSERT_TRUE(writeFile(onVolume("iPod_Control/iTunes/iTunesDB"), bytes));
        EXPECT_EQ(device()->name(), c.expected);
    }
}

}   // namespace
