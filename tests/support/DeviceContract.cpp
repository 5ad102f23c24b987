/*
 * Runs one set of behaviour tests against an iMobileDevice built by the test parameter's maker.
 * SetUp() fills a temporary folder with a known tree, puts a secret file beside it and hands the
 * tree to the maker, so a test starts from fresh files and a new device. The tests then act
 * through device_ and compare the answers with the bytes and names written by prepareTree(). Local
 * copies go to local(), a sibling of the device's tree, which lets the boundary tests tell an
 * escaped path from a contained one. Two helpers in this code, names() and sorted(), turn listings
 * into comparable string lists.
 */
#include "DeviceContract.h"

#include "TestEnvironment.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace testsupport {

// GoogleTest reports a failure for a parameterized suite that is never instantiated. This line
// lets a test program link these tests without supplying a device of its own.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(DeviceContract);

namespace {

// Twelve bytes, with "device" starting at offset 6. The range test depends on both numbers, so a
// new text here needs new cases there.
const QByteArray kNotes = "hello device";
const QByteArray kSecret = "outside the device";
// Given in UTC and far in the past, so a device that answers with the current time, as for a
// missing item, cannot pass for one that read the file's date.
const QDateTime kNotesModified = QDateTime(QDate(2020, 5, 1), QTime(12, 0, 0), Qt::UTC);

// Records what a copy reports, and on which thread.
class RecordingDelegate : public iMobileDeviceCopyDelegate {
public:
    // The first two flags decide which operations the delegate claims to implement, the third what
    // shouldContinue() answers. Keeping them apart allows a delegate that would say no but does
    // not offer the question.
    RecordingDelegate(bool hasTransfer, bool hasContinue, bool continueAnswer = true)
        : hasTransfer_(hasTransfer), hasContinue_(hasContinue), continueAnswer_(continueAnswer)
    {
    }
    void transferBytes(int64_t done, int64_t total) override
    {
        // The lock keeps reports and threads in step: entry i of one belongs to entry i of the
        // other, which the progress test relies on when it indexes both.
        std::lock_guard<std::mutex> g(lock);
        reports.emplace_back(done, total);
        threads.push_back(std::this_thread::get_id());
    }
    bool shouldContinue() override
    {
        std::lock_guard<std::mutex> g(lock);
        // Counted even when the answer is yes, so a test can prove that the question was never
        // put.
        ++continueAsked;
        return continueAnswer_;
    }
    bool implementsTransferBytes() const override { return hasTransfer_; }
    bool implementsShouldContinue() const override { return hasContinue_; }

    // Public, like the records below it. The tests read those without taking the lock, which holds
    // because they do so after the copy call has returned.
    std::mutex lock;
    std::vector<std::pair<int64_t, int64_t>> reports;
    std::vector<std::thread::id> threads;
    int continueAsked = 0;

private:
    bool hasTransfer_, hasContinue_, continueAnswer_;
};

// Keeps the order of the listing, so it can also be used to compare orders.
QStringList names(const std::vector<iMobileFileSystemNode>& nodes)
{
    QStringList out;
    for (const auto& n : nodes)
        out << n.name();
    return out;
}

// Works on its own copy of the list. Used where the contract leaves the order within a group to
// the device.
QStringList sorted(QStringList l)
{
    l.sort();
    return l;
}

}   // namespace

QByteArray contractTrackBytes()
{
    // Left uninitialized because the loop below writes each of the 716800 bytes.
    QByteArray bytes(700 * 1024, Qt::Uninitialized);
    // The i / 4096 term shifts the pattern by one for each 4 KiB block: byte 0 is 0 and byte 1 is
    // 131, while byte 4096 is 1, since 4096 * 131 is a multiple of 256. The shift repeats only
    // after 256 blocks (1 MiB), more than the 175 blocks here, so a lost, doubled or swapped block
    // changes the contents.
    for (qsizetype i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>((i * 131 + i / 4096) & 0xff);
    return bytes;
}

// The ASSERT macros only return from this function, so a caller has to wrap the call in
// ASSERT_NO_FATAL_FAILURE to stop as well.
void DeviceContract::prepareTree(const QString& folder)
{
    ASSERT_TRUE(writeFile(folder + "/Photos/100APPLE/IMG_0001.JPG", "jpeg bytes"));
    ASSERT_TRUE(writeFile(folder + "/Music/F00/track.mp3", contractTrackBytes()));
    ASSERT_TRUE(QDir().mkpath(folder + "/Zeta"));
    ASSERT_TRUE(writeFile(folder + "/alpha.txt", "a"));
    ASSERT_TRUE(writeFile(folder + "/empty.txt", QByteArray()));
    ASSERT_TRUE(writeFile(folder + "/notes.txt", kNotes));
    // The date is set after the contents are written, since writing would move it to the present.
    // QFile needs the file open to change its times.
    QFile notes(folder + "/notes.txt");
    ASSERT_TRUE(notes.open(QIODevice::ReadWrite));
    ASSERT_TRUE(notes.setFileTime(kNotesModified, QFileDevice::FileModificationTime));
    notes.close();
    ASSERT_TRUE(QDir().mkpath(folder + "/Links"));
    // The target is relative to the link's own folder, so "../notes.txt" leads from Links back to
    // the root of the tree. The link sits in a subfolder and so adds nothing to the root's file
    // listing.
    ASSERT_TRUE(QFile::link("../notes.txt", folder + "/Links/link-to-notes"));
}

void DeviceContract::SetUp()
{
    ASSERT_TRUE(temp_.isValid());
    ASSERT_NO_FATAL_FAILURE(prepareTree(volume()));
    ASSERT_TRUE(QDir().mkpath(local()));
    ASSERT_TRUE(writeFile(outsideFile(), kSecret));
    // The maker runs last because it is promised a folder that is already filled. A device that
    // reads its folder while being made would otherwise see an empty one.
    device_ = GetParam().make(volume());
    ASSERT_TRUE(device_);
}

// The name becomes part of the test names, so it must be unique within an instantiation and hold
// only letters, digits and underscores.
std::string DeviceContractTargetName(const ::testing::TestParamInfo<DeviceContractTarget>& info)
{
    return info.param.name;
}

// ---- listings ---------------------------------------------------------------------------------

TEST_P(DeviceContract, ListingKindsSelectAndOrderEntries)
{
    const QStringList folders = {"Links", "Music", "Photos", "Zeta"};
    const QStringList files = {"alpha.txt", "empty.txt", "notes.txt"};

    const auto onlyFolders = device_->contentsOfDirectory("/", iMobilePathTypeFolders);
    // Sorted before comparing, because a device may return its entries in any order within a
    // group.
    EXPECT_EQ(sorted(names(onlyFolders)), folders);
    for (const auto& n : onlyFolders)
        EXPECT_TRUE(n.isDirectory()) << n.name().toStdString();

    const auto onlyFiles = device_->contentsOfDirectory("/", iMobilePathTypeFiles);
    EXPECT_EQ(sorted(names(onlyFiles)), files);
    for (const auto& n : onlyFiles)
        EXPECT_FALSE(n.isDirectory()) << n.name().toStdString();

    // All: every folder entry before the first file entry, each group in the order of its own listing.
    const auto all = device_->contentsOfDirectory("/", iMobilePathTypeAll);
    // Fatal on a mismatch, since the checks below rely on the split: indexes 0 to 3 must be
    // folders and 4 to 6 files.
    ASSERT_EQ(all.size(), folders.size() + files.size());
    for (size_t i = 0; i < all.size(); ++i)
        EXPECT_EQ(all[i].isDirectory(), i < static_cast<size_t>(folders.size())) << all[i].name().toStdString();
    EXPECT_EQ(names(all).mid(0, folders.size()), names(onlyFolders));
    EXPECT_EQ(names(all).mid(folders.size()), names(onlyFiles));
}

TEST_P(DeviceContract, UnknownKindOrMissingFolderListsNothing)
{
    // None of these is a listing kind, and an unknown one must give an empty list, not fall back
    // to listing everything.
    for (const int32_t kind : {0, 255, 259, -1}) {
        SCOPED_TRACE(kind);
        EXPECT_TRUE(device_->contentsOfDirectory("/", kind).empty());
        EXPECT_TRUE(device_->contentsOfDirectory("Photos", kind).empty());
    }
    for (const int32_t kind : {iMobilePathTypeFolders, iMobilePathTypeFiles, iMobilePathTypeAll}) {
        SCOPED_TRACE(kind);
        EXPECT_TRUE(device_->contentsOfDirectory("NoSuchFolder", kind).empty());
        // A file is not a folder with one entry: listing it gives nothing, just as for a missing
        // folder.
        EXPECT_TRUE(device_->contentsOfDirectory("notes.txt", kind).empty());
    }
}

TEST_P(DeviceContract, EntryPathsCanBeHandedBack)
{
    const auto root = device_->contentsOfDirectory("/", iMobilePathTypeFolders);
    const auto photos = std::find_if(root.begin(), root.end(), [](const auto& n) { return n.name() == "Photos"; });
    // Fatal, because the iterator is dereferenced from here on and must not be the end.
    ASSERT_NE(photos, root.end());
    // The parent is held as a full path, so it is compared with fullPath("/") and not with a
    // literal whose spelling could differ between devices.
    EXPECT_EQ(photos->parentDirectory(), device_->fullPath("/"));
    EXPECT_EQ(photos->fullpath(), device_->fullPath("Photos"));
    EXPECT_EQ(photos->fullpath(), device_->fullPath("/Photos"));
    EXPECT_TRUE(device_->isDirectoryAtPath(photos->fullpath()));
    // The full path, the relative path and the path with a leading slash must name the same item,
    // so callers may mix entries from a listing with paths they wrote themselves.
    EXPECT_EQ(device_->isDirectoryAtPath(photos->fullpath()), device_->isDirectoryAtPath("Photos"));
    EXPECT_EQ(device_->isDirectoryAtPath(photos->fullpath()), device_->isDirectoryAtPath("/Photos"));

    // Down the tree by entries alone.
    const auto album = device_->contentsOfDirectory(photos->fullpath(), iMobilePathTypeAll);
    ASSERT_EQ(album.size(), 1u);
    EXPECT_EQ(album[0].name(), "100APPLE");
    EXPECT_EQ(album[0].parentDirectory(), device_->fullPath("Photos"));
    const auto pictures = device_->contentsOfDirectory(album[0].fullpath(), iMobilePathTypeFiles);
    ASSERT_EQ(pictures.size(), 1u);
    // "jpeg bytes" is 10 bytes long. Reading it through the listed path shows that the path of a
    // nested entry still leads to the right file.
    EXPECT_EQ(device_->getSizeOfItemAtPath(pictures[0].fullpath()), 10u);
    EXPECT_EQ(device_->contentsOfFileAtPath(pictures[0].fullpath()), QByteArray("jpeg bytes"));
}

TEST_P(DeviceContract, FullPathIsIdempotent)
{
    // The samples cover an empty path, the root, a doubled slash, a "." step and an item that does
    // not exist. A full path fed in again must come back unchanged, or handing an entry's path to
    // another call would lead elsewhere.
    for (const QString& p :
         {QString(), QString("/"), QString("Photos"), QString("/Photos"), QString("Music/F00/track.mp3"),
          QString("/Music//F00/"), QString("Photos/./100APPLE"), QString("NoSuchFolder/file")}) {
        SCOPED_TRACE(p.toStdString());
        const QString once = device_->fullPath(p);
        EXPECT_FALSE(once.isEmpty());
        EXPECT_EQ(device_->fullPath(once), once);
    }
    EXPECT_EQ(device_->fullPath("Photos"), device_->fullPath("/Photos"));
    EXPECT_EQ(device_->fullPath("Music/F00"), device_->fullPath("/Music/F00"));
}

// ---- item tests -------------------------------------------------------------------------------

TEST_P(DeviceContract, ItemExistenceWithAndWithoutFolderFlag)
{
    struct Case {
        const char* path;
        bool exists;
        bool folder;
    };
    for (const Case& c :
         {Case{"Photos", true, true}, Case{"/Photos/100APPLE", true, true}, Case{"/notes.txt", true, false},
          Case{"Music/F00/track.mp3", true, false}, Case{"empty.txt", true, false}, Case{"missing", false, false},
          Case{"Photos/missing.jpg", false, false}}) {
        SCOPED_TRACE(c.path);
        // The folder flag is optional, so a null pointer must be accepted and must not change the
        // answer.
        EXPECT_EQ(device_->itemExistsAtPath(c.path, nullptr), c.exists);
        // Starting from the opposite value exposes a device that leaves the flag alone. For
        // "missing" it starts as true and has to come back false.
        bool folder = !c.folder;   // must be overwritten, also for a missing item
        EXPECT_EQ(device_->itemExistsAtPath(c.path, &folder), c.exists);
        EXPECT_EQ(folder, c.folder);
        EXPECT_EQ(device_->isDirectoryAtPath(c.path), c.folder);
    }
}

TEST_P(DeviceContract, LinksAreTold)
{
    EXPECT_TRUE(device_->isLinkAtPath("Links/link-to-notes"));
    // The link leads to a file, so it is no folder whether or not the device follows it.
    EXPECT_FALSE(device_->isDirectoryAtPath("Links/link-to-notes"));
    EXPECT_FALSE(device_->isLinkAtPath("notes.txt"));
    EXPECT_FALSE(device_->isLinkAtPath("Photos"));
    EXPECT_FALSE(device_->isLinkAtPath("missing"));
}

TEST_P(DeviceContract, SizesAndDates)
{
    EXPECT_EQ(device_->getSizeOfItemAtPath("Music/F00/track.mp3"), 700u * 1024u);
    EXPECT_EQ(device_->getSizeOfItemAtPath("/notes.txt"), static_cast<uint64_t>(kNotes.size()));
    EXPECT_EQ(device_->getSizeOfItemAtPath("empty.txt"), 0u);
    // A missing item and an empty file both give 0, so the size alone cannot tell them apart.
    EXPECT_EQ(device_->getSizeOfItemAtPath("missing"), 0u);

    // One second of slack allows for a device that keeps or transfers dates in whole seconds.
    EXPECT_LE(std::abs(device_->modificationDateOfItemAtPath("notes.txt").secsTo(kNotesModified)), 1);
    // A missing item is dated with the current time, not with an invalid date. The five seconds on
    // either side allow for a slow run and for rounding.
    const QDateTime before = QDateTime::currentDateTime().addSecs(-5);
    for (const QDateTime& d :
         {device_->modificationDateOfItemAtPath("missing"), device_->creationDateOfItemAtPath("missing")}) {
        EXPECT_GE(d, before);
        EXPECT_LE(d, QDateTime::currentDateTime().addSecs(5));
    }
    EXPECT_TRUE(device_->creationDateOfItemAtPath("notes.txt").isValid());
}

// ---- changes ----------------------------------------------------------------------------------

TEST_P(DeviceContract, CreateDirectory)
{
    EXPECT_TRUE(device_->createDirectory("NewFolder"));
    EXPECT_TRUE(device_->isDirectoryAtPath("/NewFolder"));
    EXPECT_TRUE(device_->createDirectory("/Photos"));   // already there: untouched
    // The folder must still hold its one entry, so making it again may neither replace nor empty
    // it.
    EXPECT_EQ(names(device_->contentsOfDirectory("Photos", iMobilePathTypeAll)), QStringList{"100APPLE"});
    EXPECT_FALSE(device_->createDirectory("notes.txt"));   // a file stands there
    EXPECT_EQ(device_->contentsOfFileAtPath("notes.txt"), kNotes);
}

TEST_P(DeviceContract, RenameKeepsTheFolder)
{
    // The second argument is a bare name, not a path: the item stays in the folder it was in.
    EXPECT_TRUE(device_->renameItemAtPath("notes.txt", "renamed.txt"));
    EXPECT_FALSE(device_->itemExistsAtPath("notes.txt", nullptr));
    EXPECT_EQ(device_->contentsOfFileAtPath("/renamed.txt"), kNotes);

    EXPECT_TRUE(device_->renameItemAtPath("/Photos/100APPLE/IMG_0001.JPG", "IMG_0002.JPG"));
    EXPECT_EQ(names(device_->contentsOfDirectory("Photos/100APPLE", iMobilePathTypeAll)), QStringList{"IMG_0002.JPG"});

    EXPECT_TRUE(device_->renameItemAtPath("Zeta", "Omega"));
    EXPECT_TRUE(device_->isDirectoryAtPath("Omega"));
    EXPECT_FALSE(device_->renameItemAtPath("missing", "other"));
}

TEST_P(DeviceContract, RenameReplacesNothing)
{
    // One name is taken by a file, the other by a folder. The rename has to fail for both and
    // leave source and target as they were.
    for (const char* taken : {"alpha.txt", "Zeta"}) {
        SCOPED_TRACE(taken);
        EXPECT_FALSE(device_->renameItemAtPath("notes.txt", taken));
        EXPECT_EQ(device_->contentsOfFileAtPath("notes.txt"), kNotes);
    }
    EXPECT_EQ(device_->contentsOfFileAtPath("alpha.txt"), QByteArray("a"));
    EXPECT_TRUE(device_->isDirectoryAtPath("Zeta"));
}

TEST_P(DeviceContract, Delete)
{
    EXPECT_TRUE(device_->deleteItemAtPath("/alpha.txt"));
    EXPECT_FALSE(device_->itemExistsAtPath("alpha.txt", nullptr));
    // Deleting something already gone counts as a failure, so true means that an item was really
    // removed.
    EXPECT_FALSE(device_->deleteItemAtPath("alpha.txt"));
    EXPECT_TRUE(device_->deleteItemAtPath("Zeta"));
    EXPECT_FALSE(device_->itemExistsAtPath("Zeta", nullptr));
    EXPECT_TRUE(device_->itemExistsAtPath("notes.txt", nullptr));
}

// ---- contents ---------------------------------------------------------------------------------

TEST_P(DeviceContract, WholeFileContents)
{
    EXPECT_EQ(device_->contentsOfFileAtPath("notes.txt"), kNotes);
    EXPECT_EQ(device_->contentsOfFileAtPath("/Music/F00/track.mp3"), contractTrackBytes());
    const std::optional<QByteArray> empty = device_->contentsOfFileAtPath("empty.txt");
    // An empty file yields a value that holds no bytes, while a missing file or a folder yields no
    // value. Fatal, because the value is read on the next line.
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->isEmpty());
    EXPECT_FALSE(device_->contentsOfFileAtPath("missing").has_value());
    EXPECT_FALSE(device_->contentsOfFileAtPath("Photos").has_value());
}

TEST_P(DeviceContract, RangesOfAFile)
{
    // The largest offset and length catch arithmetic that wraps: kAll + kAll does not fit in 64
    // bits, and a signed cast of kAll turns negative.
    constexpr uint64_t kAll = std::numeric_limits<uint64_t>::max();
    struct Case {
        uint64_t offset, length;
        QByteArray expected;
    };
    // The file has 12 bytes. Offset 6 with length 100 is cut to the 6 bytes left, offset 11 gives
    // the last byte, and offset 12 is already the end. Reading at or past the end is a success
    // with no bytes, not a failure.
    for (const Case& c : {Case{0, 5, "hello"}, Case{6, 100, "device"}, Case{11, 1, "e"}, Case{3, 0, ""},
                          Case{12, 1, ""}, Case{100, 4, ""}, Case{kAll, kAll, ""}, Case{0, kAll, kNotes}}) {
        SCOPED_TRACE(testing::Message() << c.offset << "+" << c.length);
        const std::optional<QByteArray> got = device_->readFileAtPath("notes.txt", c.offset, c.length);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, c.expected);
    }
    const QByteArray track = contractTrackBytes();
    // From 300000 to 370000, a range in the middle of the track that starts and ends off any 4 KiB
    // boundary.
    EXPECT_EQ(device_->readFileAtPath("Music/F00/track.mp3", 300000, 70000), track.mid(300000, 70000));
    EXPECT_FALSE(device_->readFileAtPath("missing", 0, 4).has_value());
}

// ---- copies -----------------------------------------------------------------------------------

TEST_P(DeviceContract, DownloadReplacesTheLocalFile)
{
    const QString target = local() + "/track.mp3";
    // With 900 KiB of old contents and 700 KiB of new, a copy that overwrites without truncating
    // would leave 200 KiB of 'x' at the end.
    ASSERT_TRUE(writeFile(target, QByteArray(900 * 1024, 'x')));   // longer than the source
    EXPECT_TRUE(device_->downloadFile("Music/F00/track.mp3", target));
    EXPECT_EQ(readFile(target), contractTrackBytes());

    EXPECT_TRUE(device_->downloadFile("/empty.txt", local() + "/empty.txt"));
    EXPECT_TRUE(QFileInfo(local() + "/empty.txt").isFile());
    EXPECT_EQ(QFileInfo(local() + "/empty.txt").size(), 0);
}

TEST_P(DeviceContract, UploadReplacesTheDeviceFile)
{
    const QString source = local() + "/short.txt";
    ASSERT_TRUE(writeFile(source, "new"));
    // Three bytes replace twelve, so here too leftovers of the old contents would show.
    EXPECT_TRUE(device_->uploadFile("notes.txt", source));
    EXPECT_EQ(device_->contentsOfFileAtPath("notes.txt"), QByteArray("new"));

    const QString big = local() + "/big.bin";
    ASSERT_TRUE(writeFile(big, contractTrackBytes()));
    EXPECT_TRUE(device_->uploadFile("/Music/F00/uploaded.mp3", big));
    EXPECT_EQ(device_->contentsOfFileAtPath("Music/F00/uploaded.mp3"), contractTrackBytes());
    EXPECT_EQ(readFile(big), contractTrackBytes());   // the source is left as it was
}

TEST_P(DeviceContract, CopiesThatCannotStartChangeNothing)
{
    RecordingDelegate delegate(true, true);
    // Installed so that a progress report from a copy that never began would be noticed at the end
    // of the test.
    if (device_->implementsSetCopyDelegate())
        device_->setCopyDelegate(&delegate);

    EXPECT_FALSE(device_->downloadFile("Music/F00/missing.mp3", local() + "/missing.mp3"));
    // The target must not even exist as an empty file, which means the source has to be checked
    // before the target is opened.
    EXPECT_FALSE(QFileInfo::exists(local() + "/missing.mp3"));

    EXPECT_FALSE(device_->uploadFile("Music/F00/new.mp3", local() + "/missing.mp3"));
    EXPECT_FALSE(device_->itemExistsAtPath("Music/F00/new.mp3", nullptr));

    ASSERT_TRUE(writeFile(local() + "/source.txt", "source"));
    // An upload does not create missing device folders. The caller has to call createDirectory()
    // first.
    EXPECT_FALSE(device_->uploadFile("NoFolder/source.txt", local() + "/source.txt"));
    EXPECT_FALSE(device_->itemExistsAtPath("NoFolder", nullptr));

    // The device holds a plain pointer to a delegate on this test's stack, so it is taken back
    // before the delegate goes out of scope.
    device_->setCopyDelegate(nullptr);
    EXPECT_TRUE(delegate.reports.empty());
}

TEST_P(DeviceContract, DownloadIntoAMissingLocalFolder)
{
    const QString target = local() + "/NoFolder/Deeper/notes.txt";
    // The one point where the contract allows two behaviours. The target's flag says which, and
    // both branches check that nothing half-done remains.
    if (GetParam().downloadMakesLocalFolders) {
        EXPECT_TRUE(device_->downloadFile("notes.txt", target));
        EXPECT_EQ(readFile(target), kNotes);
    } else {
        EXPECT_FALSE(device_->downloadFile("notes.txt", target));
        EXPECT_FALSE(QFileInfo::exists(local() + "/NoFolder"));
    }
    // A source that cannot be read makes no folder on either kind.
    EXPECT_FALSE(device_->downloadFile("missing.txt", local() + "/Other/missing.txt"));
    EXPECT_FALSE(QFileInfo::exists(local() + "/Other"));
}

TEST_P(DeviceContract, CopyProgressEndsWithTheWholeFile)
{
    if (!device_->implementsSetCopyDelegate())
        GTEST_SKIP() << "the device takes no copy delegate";
    RecordingDelegate delegate(true, true);
    device_->setCopyDelegate(&delegate);
    const int64_t size = 700 * 1024;

    EXPECT_TRUE(device_->downloadFile("Music/F00/track.mp3", local() + "/track.mp3"));
    ASSERT_FALSE(delegate.reports.empty());
    // The last report must be (716800, 716800), so a progress display reaches its end.
    EXPECT_EQ(delegate.reports.back(), std::make_pair(size, size));
    for (size_t i = 0; i < delegate.reports.size(); ++i) {
        // The total is the full size from the first report on, and the amount done may stay equal
        // but never fall.
        EXPECT_EQ(delegate.reports[i].second, size);
        if (i > 0) {
            EXPECT_GE(delegate.reports[i].first, delegate.reports[i - 1].first);
        }
        // Reports must arrive on the thread that called downloadFile(), so a delegate need not
        // expect calls from a worker thread.
        EXPECT_EQ(delegate.threads[i], std::this_thread::get_id());
    }

    // Once taken away, the delegate hears nothing more.
    device_->setCopyDelegate(nullptr);
    const size_t heard = delegate.reports.size();
    EXPECT_TRUE(device_->downloadFile("Music/F00/track.mp3", local() + "/again.mp3"));
    EXPECT_EQ(delegate.reports.size(), heard);
}

TEST_P(DeviceContract, DelegateWithOneOperationOnly)
{
    if (!device_->implementsSetCopyDelegate())
        GTEST_SKIP() << "the device takes no copy delegate";
    const int64_t size = 700 * 1024;

    // Only progress: its (unimplemented) NO to going on is never heard, the copy completes.
    RecordingDelegate progressOnly(true, false, /*continueAnswer=*/false);
    device_->setCopyDelegate(&progressOnly);
    EXPECT_TRUE(device_->downloadFile("Music/F00/track.mp3", local() + "/a.mp3"));
    EXPECT_EQ(readFile(local() + "/a.mp3"), contractTrackBytes());
    // The answer would have been no, so a device that asks without checking
    // implementsShouldContinue() would both raise this count and break off the copy.
    EXPECT_EQ(progressOnly.continueAsked, 0);
    ASSERT_FALSE(progressOnly.reports.empty());
    EXPECT_EQ(progressOnly.reports.back(), std::make_pair(size, size));

    // Only the question: no progress arrives.
    RecordingDelegate questionOnly(false, true, true);
    device_->setCopyDelegate(&questionOnly);
    EXPECT_TRUE(device_->downloadFile("Music/F00/track.mp3", local() + "/b.mp3"));
    EXPECT_EQ(readFile(local() + "/b.mp3"), contractTrackBytes());
    EXPECT_TRUE(questionOnly.reports.empty());
    device_->setCopyDelegate(nullptr);
}

// A download and an upload run side by side on one device. They share the folder Music/F00 but no
// file being written, so any damage comes from state shared inside the device.
TEST_P(DeviceContract, CopiesOnTwoThreadsAtOnce)
{
    ASSERT_TRUE(writeFile(local() + "/up.bin", contractTrackBytes()));
    // The threads only count failures, and the checks run on the test's own thread once both are
    // done.
    std::atomic<int> failures{0};
    auto downloads = [&] {
        for (int i = 0; i < 10; ++i)
            if (!device_->downloadFile("Music/F00/track.mp3", local() + QString("/down-%1.mp3").arg(i)))
                ++failures;
    };
    auto uploads = [&] {
        for (int i = 0; i < 10; ++i)
            if (!device_->uploadFile(QString("Music/F00/up-%1.mp3").arg(i), local() + "/up.bin"))
                ++failures;
    };
    std::thread a(downloads), b(uploads);
    // Both joins come before the checks, since the lambdas refer to locals of this test and the
    // files are complete only after the threads end.
    a.join();
    b.join();
    EXPECT_EQ(failures.load(), 0);
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(readFile(local() + QString("/down-%1.mp3").arg(i)), contractTrackBytes());
        EXPECT_EQ(device_->contentsOfFileAtPath(QString("Music/F00/up-%1.mp3").arg(i)), contractTrackBytes());
    }
}

// ---- the device's tree is its boundary --------------------------------------------------------

TEST_P(DeviceContract, PathsNeverLeaveTheDevice)
{
    // Its text differs from the secret, so an upload that escaped the tree would change
    // outsideFile() visibly.
    const QString elsewhere = local() + "/elsewhere.txt";
    ASSERT_TRUE(writeFile(elsewhere, "local bytes"));
    // The device's root is the "volume" folder, so one step above it lies the secret. The paths
    // climb out directly, with a leading slash, and after going down one or two levels.
    for (const QString& p :
         {QString("../outside-secret.txt"), QString("/../outside-secret.txt"),
          QString("Photos/../../outside-secret.txt"), QString("/Music/F00/../../../outside-secret.txt")}) {
        SCOPED_TRACE(p.toStdString());
        EXPECT_FALSE(device_->itemExistsAtPath(p, nullptr));
        EXPECT_NE(device_->contentsOfFileAtPath(p), std::optional<QByteArray>(kSecret));
        EXPECT_NE(device_->readFileAtPath(p, 0, 100), std::optional<QByteArray>(kSecret));
        const QString copy = local() + "/copy.txt";
        // The copy of the previous round is removed, so what is read below can only come from this
        // download.
        QFile::remove(copy);
        device_->downloadFile(p, copy);
        EXPECT_NE(readFile(copy), kSecret);

        // The results of these three calls are not checked, because a device may stop ".." at its
        // root and act on a file of that name inside its tree. The delete comes last so that such
        // a file is gone when the next path expects nothing there.
        device_->uploadFile(p, elsewhere);
        device_->renameItemAtPath(p, "renamed.txt");
        device_->deleteItemAtPath(p);
        EXPECT_EQ(readFile(outsideFile()), kSecret);
        // A rename that escaped would have put the secret here, beside the volume.
        EXPECT_FALSE(QFileInfo::exists(temp_.path() + "/renamed.txt"));
    }
    device_->createDirectory("../outside-folder");
    EXPECT_FALSE(QFileInfo::exists(temp_.path() + "/outside-folder"));
    // Listing ".." may give nothing or the device's own root, but not the temporary folder with
    // "volume", "local" and the secret in it.
    EXPECT_NE(sorted(names(device_->contentsOfDirectory("..", iMobilePathTypeAll))),
              sorted(QDir(temp_.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot)));
}

TEST_P(DeviceContract, IdentityValuesAreConsistent)
{
    const int32_t type = device_->deviceType();
    EXPECT_TRUE(type == iMobileDeviceTypeDiskPod || type == iMobileDeviceTypeiPodTouch ||
                type == iMobileDeviceTypeiPhone || type == iMobileDeviceTypeiPad || type == iMobileDeviceTypeUnknown);
    const QString control = device_->iTunesControlPath();
    // The control folder's name follows from the type, so a device that changes one without the
    // other fails here.
    EXPECT_EQ(control, type == iMobileDeviceTypeDiskPod ? "iPod_Control" : "iTunes_Control");
    EXPECT_GE(device_->capacity(), device_->freeCapacity());
    EXPECT_FALSE(device_->name().isEmpty());
    // Asked twice on purpose: the name has to stay the same between calls.
    EXPECT_EQ(device_->name(), device_->name());
}

}   // namespace testsupport
