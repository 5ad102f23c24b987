// The device file tree: roots and paths, listings (the disk folder, empty folders, hostile names),
// the app list and the app services, pictures, sizes and dates, delete, and listing from several
// threads.

#include "FileBrowserTestSupport.h"
#include "LogCapture.h"

#include <QBuffer>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <thread>

using namespace fbtest;
using testsupport::readFile;
using testsupport::writeFile;

namespace {

// Encodes a one-colour image as PNG in memory. PNG keeps the width and height exactly, so a test
// can put a picture of known size on the device and later compare the decoded size with it.
QByteArray pngBytes(int width, int height)
{
    QImage image(width, height, QImage::Format_ARGB32);
    image.fill(qRgba(10, 200, 30, 255));
    QByteArray bytes;
    // The buffer writes straight into bytes, which it does not own, so bytes is declared first and
    // outlives it.
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// Gives each test a new temporary folder and a device over its "device" subfolder. A test sets up
// the device in two ways: put() and folder() make real files and folders, while an entry in
// device->listings decides what a path lists, in a fixed order and even with names that do not
// exist on disk.
class FileTreeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        app();
        // A fatal failure in SetUp keeps the test body from running, so no test goes on with a
        // null device.
        ASSERT_TRUE(dir.isValid());
        device = std::make_shared<ScriptedListingDevice>(dir.path() + "/device");
    }
    // Writes a file of the device.
    void put(const QString& devicePath, const QByteArray& bytes = "x")
    {
        // A failed ASSERT leaves only this helper. The test is marked as failed but continues with
        // its next line.
        ASSERT_TRUE(writeFile(device->localPath(devicePath), bytes));
    }
    void folder(const QString& devicePath) { ASSERT_TRUE(QDir().mkpath(device->localPath(devicePath))); }
    // Counts entries equal to the whole text, so a caller must spell out the arguments too, as in
    // "size /f.bin". A part of an entry counts as 0.
    int journalCount(const QString& entry) const { return static_cast<int>(device->journal().count(entry)); }

    // Members are destroyed in reverse order, so the fixture lets go of the device before this
    // folder is removed from disk.
    QTemporaryDir dir;
    std::shared_ptr<ScriptedListingDevice> device;
};

}   // namespace

TEST(FileTreePaths, JoiningNeverDoublesASeparator)
{
    // Separators at the seam collapse into one, while one at the end of the component stays:
    // "/a//" and "b/" give "/a/b/". An empty component adds nothing, so "/" stays "/".
    struct Case {
        const char* path;
        const char* component;
        const char* joined;
    } cases[] = {
        {"/", "/", "/"},     {"/", "", "/"},        {"/", "a", "/a"},
        {"/a", "b", "/a/b"}, {"/a/", "/b", "/a/b"}, {"/a//", "b/", "/a/b/"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FileSystemNode::joinPath(c.path, c.component), c.joined) << c.path << " + " << c.component;
    // The root has no component to return and answers with itself. A separator at the end is
    // skipped, so "/a/b/" gives "b" and not an empty name.
    EXPECT_EQ(FileSystemNode::lastComponent("/"), "/");
    EXPECT_EQ(FileSystemNode::lastComponent("/a/b/"), "b");
    EXPECT_EQ(FileSystemNode::lastComponent("/Documents"), "Documents");
}

TEST_F(FileTreeTest, TheRootsHaveTheirPathsServicesAndKinds)
{
    // The table below spells the disk folder's name out, so a change of diskFolderName() fails
    // this test.
    folder("/" + FileSystemNode::diskFolderName());
    folder("/DCIM");
    // The rows build their nodes while the table is initialised, so the folders are made before
    // it. The checks after the loop pick rows by index: 0 is media, 1 the whole file system, 2 the
    // disk and 4 the camera roll. A new row belongs at the end.
    struct Case {
        const char* name;
        FileSystemNodePtr node;
        int32_t fsType;
        const char* relativePath;
        const char* fullPath;
        const char* displayPath;
        bool isAppNode;
        bool isDeviceRoot;
        bool isDirectory;
    } cases[] = {
        {"media", FileSystemNode::fileSystemRootNodeWithMobileDevice(device), FSTypeItem, "/", "/", "/", false, false,
         true},
        {"whole file system", FileSystemNode::deviceRootNodeWithMobileDevice(device), FSTypeItem, "/", "/", "/", false,
         true, true},
        {"disk", FileSystemNode::diskRootNodeWithMobileDevice(device), FSTypeItem, ".TavrelDisk", "/.TavrelDisk",
         "/.TavrelDisk", false, false, true},
        {"apps", FileSystemNode::appRootNodeWithMobileDevice(device), FSTypeAppList, "", "/", "", true, false, true},
        {"camera roll", FileSystemNode::cameraRollNodeWithMobileDevice(device), FSTypeItem, "DCIM", "/DCIM", "/DCIM",
         false, false, true},
        {"no device", FileSystemNode::fileSystemRootNodeWithMobileDevice(nullptr), FSTypeItem, "/", "", "", false,
         false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Holds for the row without a device as well: a null device still gives a node, one with
        // an empty full path that is not a directory.
        ASSERT_TRUE(c.node);
        EXPECT_EQ(c.node->fsType(), c.fsType);
        EXPECT_EQ(c.node->relativePath(), c.relativePath);
        EXPECT_EQ(c.node->fullPath(), c.fullPath);
        EXPECT_EQ(c.node->displayPath(), c.displayPath);
        EXPECT_EQ(c.node->isAppNode(), c.isAppNode);
        EXPECT_EQ(c.node->isDeviceRootNode(), c.isDeviceRoot);
        EXPECT_EQ(c.node->isDirectory(), c.isDirectory);
        EXPECT_FALSE(c.node->parent());
        // Compares two truths, so it fails both for a directory without the folder icon and for a
        // non-directory that has it.
        EXPECT_EQ(c.node->iconKey() == "folder", c.isDirectory);
    }
    EXPECT_TRUE(cases[4].node->isCameraRollNode());
    EXPECT_FALSE(cases[0].node->isCameraRollNode());
    // Equality looks at the path and not at the service behind it, so the media root and the whole
    // file system's root are equal. Code that must tell them apart needs isDeviceRootNode().
    EXPECT_TRUE(cases[0].node->isEqualTo(*cases[1].node)) << "equal full paths";
    EXPECT_FALSE(cases[0].node->isEqualTo(*cases[2].node));
}

TEST_F(FileTreeTest, TheDiskFolderIsHiddenOnlyAsAFolderAndDotNamesShow)
{
    folder("/Music");
    folder("/.TavrelDisk");
    folder("/.config");
    put("/.hidden");
    // A folder and a file of that name in one folder, as a device may list them.
    device->listings["/Music"] = {{".TavrelDisk", "Album"}, {".TavrelDisk", "song.mp3"}};
    const FileSystemNodePtr root = FileSystemNode::fileSystemRootNodeWithMobileDevice(device);

    QStringList top = namesOf(root->children());
    // This folder is listed from the disk, and the test does not rely on the order found there.
    // The scripted "/Music" below has a fixed order and is compared unsorted.
    top.sort();
    EXPECT_EQ(top, (QStringList{".config", ".hidden", "Music"}));
    const FileSystemNodePtr music = childNamed(root, "Music");
    ASSERT_TRUE(music);
    EXPECT_EQ(namesOf(music->children()), (QStringList{"Album", ".TavrelDisk", "song.mp3"}))
        << "the folder of that name is hidden, the file shown";
    // The lookup is unambiguous because the folder of the same name got no node.
    const FileSystemNodePtr file = childNamed(music, ".TavrelDisk");
    EXPECT_FALSE(file->isDirectory());
    EXPECT_EQ(file->fullPath(), "/Music/.TavrelDisk");
    EXPECT_EQ(file->parent(), music);
    EXPECT_EQ(file->rootPath(), std::optional<QString>("/"));
    // No song.mp3 exists on disk, only its name in the listing, so the icon key comes from the
    // name alone.
    EXPECT_EQ(childNamed(music, "song.mp3")->iconKey(), "audio-mpeg");
}

TEST_F(FileTreeTest, FoldersComeFirstInListingOrderThenFiles)
{
    // Both halves are deliberately out of alphabetical order: any sorting would put "alpha" before
    // "zeta" or "a.txt" before "b.txt" and fail. The first list of the pair holds folders, the
    // second files.
    device->listings["/"] = {{"zeta", "alpha"}, {"b.txt", "a.txt"}};
    const FileSystemNodePtr root = FileSystemNode::fileSystemRootNodeWithMobileDevice(device);
    const std::optional<FileSystemNodeList> children = root->children();
    EXPECT_EQ(namesOf(children), (QStringList{"zeta", "alpha", "b.txt", "a.txt"}));
    ASSERT_TRUE(children);
    EXPECT_TRUE((*children)[1]->isDirectory());
    EXPECT_FALSE((*children)[2]->isDirectory());
}

// Tells two kinds of emptiness apart. A listing with no names at all gives no list and is asked
// for again next time, while one that held only "." and ".." is an answer, kept as an empty list.
// Callers must therefore check the optional before they use the list.
TEST_F(FileTreeTest, AnEmptyFolderIsListedAgainWhileOneOfDotsOnlyStaysEmpty)
{
    folder("/empty");
    device->listings["/dots"] = {{".", ".."}, {}};
    const FileSystemNodePtr empty = FileSystemNode::initWithMobileDevice(device, "/empty", nullptr, "/", true);
    const FileSystemNodePtr dots = FileSystemNode::initWithMobileDevice(device, "/dots", nullptr, "/", true);

    // Reset here so that the count covers just the children() calls that follow.
    device->listingCalls = 0;
    EXPECT_FALSE(empty->children());
    EXPECT_FALSE(empty->children());
    // Nothing was kept after the first call, so the second asks the device again: 2 requests of 2
    // listings make 4.
    EXPECT_EQ(device->listingCalls.load(), 4) << "two listings at each request";
    EXPECT_EQ(empty->childCount(), 0);

    device->listingCalls = 0;
    const std::optional<FileSystemNodeList> listed = dots->children();
    ASSERT_TRUE(listed);
    EXPECT_TRUE(listed->empty());
    EXPECT_TRUE(dots->children());
    // The first request took 2 listings and the second added none.
    EXPECT_EQ(device->listingCalls.load(), 2) << "the empty list is kept";

    // Once something appears, refreshChildren brings it in.
    put("/empty/new.txt");
    // No refresh is needed here, because the earlier empty answers left no list behind.
    EXPECT_EQ(namesOf(empty->children()), QStringList{"new.txt"});
    put("/empty/later.txt");
    EXPECT_EQ(namesOf(empty->children()), QStringList{"new.txt"}) << "a list is kept until it is refreshed";
    empty->refreshChildren();
    // listedChildren() returns what is already held and does not ask the device, which shows that
    // refreshChildren() drops the list without making a new one.
    EXPECT_FALSE(empty->listedChildren());
    // childCount() lists the folder itself when no list is held, so both files are found.
    EXPECT_EQ(empty->childCount(), 2);
}

TEST_F(FileTreeTest, HostileNamesFromTheDeviceBecomeNoNode)
{
    // Built from parts because a plain literal "x\0y" would end at the zero character and arrive
    // as just "x".
    const QString nul = QString("x") + QChar(0) + "y";
    // Each bad name would break a path built from it: "up/../.." climbs out of the folder, "/etc"
    // looks absolute, "a/b" skips a level and an empty name means the folder itself. One good name
    // in each half shows that the rest of the listing survives.
    device->listings["/a"] = {{"..", ".", "", "up/../..", "sub", nul}, {"..", ".", "", "a/b", "/etc", nul, "ok.txt"}};
    const FileSystemNodePtr folder = FileSystemNode::initWithMobileDevice(device, "/a", nullptr, "/", true);
    testsupport::LogCapture log("tavrel.files");
    const std::optional<FileSystemNodeList> children = folder->children();
    EXPECT_EQ(namesOf(children), (QStringList{"sub", "ok.txt"}));
    // A name left out is logged with its folder, and its separator is written as %2F, so "a/b"
    // appears as "a%2Fb".
    EXPECT_TRUE(log.has({"/a", "a%2Fb", "left out"})) << log.text();
    // These two are dropped without a log line, as otherwise each folder would fill the log.
    EXPECT_FALSE(log.has({"entry .. "})) << "every listing holds \".\" and \"..\"";
    ASSERT_TRUE(children);
    for (const FileSystemNodePtr& child : *children)
        EXPECT_TRUE(child->fullPath().startsWith("/a/")) << child->fullPath().toStdString();

    // A listing of nothing but such names is an empty list.
    device->listings["/b"] = {{".."}, {"a/b"}};
    const FileSystemNodePtr b = FileSystemNode::initWithMobileDevice(device, "/b", nullptr, "/", true);
    const std::optional<FileSystemNodeList> none = b->children();
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

TEST_F(FileTreeTest, ATreeEndsAtItsDepthLimit)
{
    // A device that answers every folder with one more folder inside.
    QString path = "/";
    // Scripts more levels than the limit allows, so the walk can only stop at kMaxDepth because of
    // the limit. With a limit of 3, for example, five folders would each have a child, and an
    // unlimited walk would reach depth 5.
    for (int i = 0; i <= FileSystemNode::kMaxDepth + 1; ++i) {
        device->listings[path] = {{"d"}, {}};
        path = FileSystemNode::joinPath(path, "d");
    }
    FileSystemNodePtr node = FileSystemNode::fileSystemRootNodeWithMobileDevice(device);
    int depth = 0;
    while (true) {
        const std::optional<FileSystemNodeList> list = node->children();
        // Accepts either form of the end, no list or an empty one, since the test is about where
        // the tree stops and not how.
        if (!list || list->empty())
            break;
        node = list->front();
        ++depth;
    }
    EXPECT_EQ(depth, FileSystemNode::kMaxDepth);
}

TEST_F(FileTreeTest, TheAppListTakesRecordsWithANameAndAnId)
{
    // The fields are name, id, file sharing and start path. A record needs both a name and an id.
    // The flag does not decide, so "Old" stays although its sharing is off.
    const std::vector<AppBundleRecord> records = {
        {"Notes", "com.example.notes", true, "/Documents"},
        {"", "com.example.nameless", true, "/Documents"},
        {"No id", "", true, "/Documents"},
        {"Old", "com.example.old", false, "/"},
    };
    const FileSystemNodePtr list = FileSystemNode::initWithMobileDevice(device, records);
    const std::optional<FileSystemNodeList> entries = list->listedChildren();
    ASSERT_TRUE(entries) << "made at once, never listed";
    EXPECT_EQ(namesOf(entries), (QStringList{"Notes", "Old"}));
    const FileSystemNodePtr notes = (*entries)[0], old = (*entries)[1];
    // The id takes the place that "/" has for nodes of the media area: it names the service on
    // which the app's nodes work.
    EXPECT_EQ(notes->rootPath(), std::optional<QString>("com.example.notes"));
    EXPECT_TRUE(notes->fileSharingEnabled());
    EXPECT_FALSE(old->fileSharingEnabled());
    EXPECT_TRUE(notes->isAppEntry());
    EXPECT_TRUE(notes->isDirectory());
    EXPECT_EQ(notes->fsType(), FSTypeItem);
    EXPECT_EQ(notes->relativePath(), "Documents");
    EXPECT_EQ(notes->fullPath(), "/Documents");
    // The display path puts the app's name where the start folder stands, so "/Documents" is shown
    // as "/Notes". fullPath() keeps the real path, and that is the one to use for device calls.
    EXPECT_EQ(notes->displayPath(), "/Notes");
    EXPECT_EQ(old->relativePath(), "/");
    EXPECT_EQ(old->fullPath(), "/");
    EXPECT_EQ(old->displayPath(), "/Old");

    // An empty set of records still makes a list, so the optional holds a value and can be
    // dereferenced here.
    EXPECT_TRUE(FileSystemNode::initWithMobileDevice(device, {})->listedChildren()->empty());
    // Another kind of device has no app records: its list lists like a folder.
    EXPECT_FALSE(FileSystemNode::appRootNodeWithMobileDevice(device)->listedChildren());
}

TEST_F(FileTreeTest, PicturesAreReadOnceAndTheIconStandsOtherwise)
{
    // The two pictures differ in both sides, so a mix-up between nodes would show in the sizes.
    put("/a.png", pngBytes(3, 2));
    put("/b.png", pngBytes(5, 4));
    put("/broken.png", "not a picture");
    put("/notes.txt", "text");
    folder("/pictures.png");
    const FileSystemNodePtr root = FileSystemNode::fileSystemRootNodeWithMobileDevice(device);

    const FileSystemNodePtr a = childNamed(root, "a.png");
    // image() hands out only what the node already holds; realImage() is the call that reads from
    // the device.
    EXPECT_TRUE(a->image().isNull()) << "nothing read yet";
    const QImage picture = a->realImage();
    EXPECT_EQ(picture.size(), QSize(3, 2));
    EXPECT_EQ(a->image().size(), QSize(3, 2));
    EXPECT_EQ(a->dimension(), std::optional<QString>("3 x 2"));
    a->realImage();
    // The journal text includes offset and length: 64 * 1024 * 1024 is 67108864, plus 1 gives
    // 67108865. A change of the picture limit changes this string too.
    EXPECT_EQ(journalCount("readrange /a.png 0 67108865"), 1) << "a picture is read once, at most 64 MiB + 1";

    // A dimension asked before the picture stays none.
    const FileSystemNodePtr b = childNamed(root, "b.png");
    // The first call stores its answer, even when it is none. Code that wants the text must call
    // realImage() first, as was done for a.png above.
    EXPECT_FALSE(b->dimension());
    EXPECT_FALSE(b->realImage().isNull());
    EXPECT_FALSE(b->dimension());

    // One that does not decode is read once and keeps its icon.
    const FileSystemNodePtr broken = childNamed(root, "broken.png");
    EXPECT_TRUE(broken->realImage().isNull());
    EXPECT_TRUE(broken->realImage().isNull());
    EXPECT_EQ(journalCount("readrange /broken.png 0 67108865"), 1);

    // Only files of a picture type are read; each call up to the fourth counts.
    const FileSystemNodePtr text = childNamed(root, "notes.txt");
    // Six calls go past the limit, which shows that the version stops at kMaxImageVersion instead
    // of counting on.
    for (int i = 0; i < 6; ++i)
        EXPECT_TRUE(text->realImage().isNull());
    EXPECT_EQ(text->imageVersion(), FileSystemNode::kMaxImageVersion);
    EXPECT_EQ(journalCount("readrange /notes.txt 0 67108865"), 0);

    // A folder never reads, whatever its name.
    const FileSystemNodePtr folderNode = childNamed(root, "pictures.png");
    EXPECT_TRUE(folderNode->realImage().isNull());
    EXPECT_EQ(folderNode->imageVersion(), 1u);
    EXPECT_FALSE(folderNode->dimension());
}

// Scaling keeps the proportions and fits the longer side to kMaxPictureSide. The dimension text
// must come from the decoded picture before it is scaled, or it would report the thumbnail.
TEST_F(FileTreeTest, ALargePictureIsKeptAtTheSizeOfAThumbnailWithItsOwnDimension)
{
    // A camera photo decodes to tens of megabytes; a node keeps it for the tree's life.
    put("/wide.png", pngBytes(3000, 1000));
    put("/tall.png", pngBytes(10, 2000));
    const FileSystemNodePtr root = FileSystemNode::fileSystemRootNodeWithMobileDevice(device);
    struct Case {
        const char* name;
        QSize kept;
        const char* dimension;
    };
    // At 3000 x 1000 the height is a third of the width, hence kMaxPictureSide / 3. At 10 x 2000
    // the width is 1/200 of the height and is expected as 1 pixel; a width of 0 would leave a null
    // image.
    for (const Case& c : std::vector<Case>{
             {"wide.png", {FileSystemNode::kMaxPictureSide, FileSystemNode::kMaxPictureSide / 3}, "3000 x 1000"},
             {"tall.png", {1, FileSystemNode::kMaxPictureSide}, "10 x 2000"}}) {
        SCOPED_TRACE(c.name);
        const FileSystemNodePtr n = childNamed(root, c.name);
        EXPECT_EQ(n->realImage().size(), c.kept);
        EXPECT_EQ(n->image().size(), c.kept);
        EXPECT_EQ(n->dimension(), std::optional<QString>(c.dimension)) << "the picture's own size";
    }
}

TEST_F(FileTreeTest, APictureLargerThanTheLimitIsNotRead)
{
    put("/huge.png", pngBytes(2, 2));
    QFile f(device->localPath("/huge.png"));
    // Growing the file leaves the valid PNG at its start, so the null image below comes from the
    // size and not from a failed decode. One byte over is the smallest size that must be refused.
    ASSERT_TRUE(f.resize(static_cast<qint64>(FileSystemNode::kMaxPictureBytes) + 1)) << "a sparse file";
    const FileSystemNodePtr root = FileSystemNode::fileSystemRootNodeWithMobileDevice(device);
    EXPECT_TRUE(childNamed(root, "huge.png")->realImage().isNull());
    // Looks for both kinds of read entry, because the size has to be checked before any content is
    // transferred.
    for (const QString& entry : device->journal())
        EXPECT_FALSE(entry.startsWith("readrange") || entry.startsWith("read ")) << entry.toStdString();
}

TEST_F(FileTreeTest, SizeAndDateAreAskedOnceTheSizeTextAtEveryCall)
{
    put("/f.bin", QByteArray(2048, 'z'));
    const FileSystemNodePtr f = childNamed(FileSystemNode::fileSystemRootNodeWithMobileDevice(device), "f.bin");
    // Cleared after the lookup, so that only requests made through this node are counted.
    device->clearJournal();
    EXPECT_EQ(f->fileSize(), 2048u);
    put("/f.bin", QByteArray(10, 'z'));
    EXPECT_EQ(f->fileSize(), 2048u) << "kept";
    EXPECT_EQ(f->sizeString(), "10 bytes") << "asked again";
    EXPECT_EQ(f->sizeString(), "10 bytes");
    // The first fileSize() asks once, the second uses the kept value, and the two sizeString()
    // calls ask once each: 1 + 0 + 2 = 3.
    EXPECT_EQ(journalCount("size /f.bin"), 3);
    const QDateTime date = f->modifiedDate();
    EXPECT_TRUE(date.isValid());
    EXPECT_EQ(f->modifiedDate(), date);
}

TEST_F(FileTreeTest, DeleteRemovesAFoldersContentsDepthFirstFirst)
{
    put("/A/B/c.txt");
    put("/A/d.txt");
    // Fixes the order within "/A" for the comparison below. "/A/B" needs no script, as it holds a
    // single file.
    device->listings["/A"] = {{"B"}, {"d.txt"}};
    const FileSystemNodePtr a = FileSystemNode::initWithMobileDevice(device, "/A", nullptr, "/", true);
    device->clearJournal();
    EXPECT_TRUE(a->deleteItem());
    QStringList deletes;
    for (const QString& entry : device->journal())
        if (entry.startsWith("delete "))
            deletes << entry.mid(7);
    // Each folder follows its own contents: B is emptied and removed before d.txt is touched, and
    // "/A" goes last.
    EXPECT_EQ(deletes, (QStringList{"/A/B/c.txt", "/A/B", "/A/d.txt", "/A"}));
    EXPECT_FALSE(QFileInfo::exists(device->localPath("/A")));
    EXPECT_TRUE(a->listedChildren()) << "lists stay for the caller to refresh";

    // The app list is never deleted; an item already gone reports it.
    const FileSystemNodePtr list = FileSystemNode::initWithMobileDevice(device, {});
    device->clearJournal();
    EXPECT_FALSE(list->deleteItem());
    // The refusal happens before any request, so the journal stays empty.
    EXPECT_TRUE(device->journal().isEmpty());
    EXPECT_FALSE(FileSystemNode::initWithMobileDevice(device, "/gone.txt", nullptr, "/", false)->deleteItem());
}

TEST_F(FileTreeTest, DeletingAFolderGoesOnPastAnItemThatCannotBeDeleted)
{
    // The listing names an item that is not there: its delete fails, the next one's must not.
    put("/E/b.txt");
    device->listings["/E"] = {{}, {"ghost.txt", "b.txt"}};
    const FileSystemNodePtr e = FileSystemNode::initWithMobileDevice(device, "/E", nullptr, "/", true);
    device->clearJournal();
    // One failed part makes the whole result false, even though the remaining items and the folder
    // itself are still tried. A false result therefore does not mean that nothing was deleted.
    EXPECT_FALSE(e->deleteItem()) << "a part that stayed is reported";
    QStringList deletes;
    for (const QString& entry : device->journal())
        if (entry.startsWith("delete "))
            deletes << entry.mid(7);
    EXPECT_EQ(deletes, (QStringList{"/E/ghost.txt", "/E/b.txt", "/E"}));
}

TEST_F(FileTreeTest, ThreadsListingAFolderAtOnceGetTheSameNodes)
{
    for (int i = 0; i < 50; ++i)
        put(QString("/many/f%1.txt").arg(i));
    const FileSystemNodePtr many = FileSystemNode::initWithMobileDevice(device, "/many", nullptr, "/", true);
    // Sized before the threads start, so each thread writes its own element and the vector never
    // moves; no lock is needed for the results.
    std::vector<std::optional<FileSystemNodeList>> seen(4);
    std::vector<std::thread> threads;
    // The index is captured by value because the loop changes i while the threads run.
    for (size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&, i] { seen[i] = many->children(); });
    // All threads must be joined before seen is read.
    for (std::thread& t : threads)
        t.join();
    for (const auto& list : seen) {
        ASSERT_TRUE(list);
        ASSERT_EQ(list->size(), 50u);
        // Compares node pointers, not names: two separate listings would give equal names but
        // different objects.
        EXPECT_EQ((*list)[7], (*seen[0])[7]) << "one list for every thread";
    }
}

TEST_F(FileTreeTest, ANodeKeepsItsPathsWhenItsTreeIsGone)
{
    put("/Music/a.mp3");
    // Holds the file's node alone. A node does not keep its parent alive, so the tree goes at the
    // end of the block, and the paths must be stored in the node rather than gathered from its
    // parents.
    FileSystemNodePtr kept;
    {
        const FileSystemNodePtr root = FileSystemNode::fileSystemRootNodeWithMobileDevice(device);
        kept = childNamed(childNamed(root, "Music"), "a.mp3");
    }
    EXPECT_FALSE(kept->parent());
    EXPECT_EQ(kept->fullPath(), "/Music/a.mp3");
    EXPECT_EQ(kept->displayPath(), "/Music/a.mp3");
}

// ---- on the simulated iOS device ----------------------------------------------------------------

TEST(FileTreeOnPhone, AnAppsNodesWorkOnTheAppsServiceOnly)
{
    Phone phone("9.0");
    const QString container = phone.addApp("com.example.notes", "Notes", true);
    // The same path exists in the app and in the media area with different lengths, 10 and 25
    // bytes, so the size alone shows which service answered.
    ASSERT_TRUE(writeFile(container + "/Documents/x.txt", "in the app"));
    ASSERT_TRUE(writeFile(container + "/Documents/sub/y.txt", "deeper"));
    ASSERT_TRUE(writeFile(phone.media + "/Documents/x.txt", "on the media area, longer"));
    phone.addApp("com.example.private", "Private", false);

    const FileSystemNodePtr apps = FileSystemNode::appRootNodeWithMobileDevice(phone.device);
    EXPECT_EQ(namesOf(apps->listedChildren()), QStringList{"Notes"}) << "only apps with file sharing on 9.0";
    const FileSystemNodePtr notes = childNamed(apps, "Notes");
    ASSERT_TRUE(notes);
    QStringList names = namesOf(notes->children());
    names.sort();
    EXPECT_EQ(names, (QStringList{"sub", "x.txt"}));
    const FileSystemNodePtr x = childNamed(notes, "x.txt");
    EXPECT_EQ(x->fullPath(), "/Documents/x.txt");
    EXPECT_EQ(x->displayPath(), "/Notes/x.txt");
    EXPECT_EQ(x->rootPath(), std::optional<QString>("com.example.notes"));
    EXPECT_TRUE(x->fileSharingEnabled());
    EXPECT_EQ(x->fileSize(), 10u) << "the app's file, not the media area's";
    const FileSystemNodePtr y = childNamed(childNamed(notes, "sub"), "y.txt");
    ASSERT_TRUE(y);
    EXPECT_EQ(y->displayPath(), "/Notes/sub/y.txt");
    EXPECT_EQ(y->sizeString(), "6 bytes");

    // The node's calls run on its service whatever another thread selected meanwhile.
    EXPECT_TRUE(phone.device->changeService("/"));
    bool read = false;
    // Two things are checked: the result of device() and, through the flag, that the function ran
    // and saw the app's content. The service is the node's only inside the function, so the calls
    // belong in there.
    EXPECT_TRUE(x->device([&](iMobileDevice& d) { read = d.contentsOfFileAtPath(x->fullPath()) == "in the app"; }));
    EXPECT_TRUE(read);
    EXPECT_TRUE(y->deleteItem());
    EXPECT_FALSE(QFileInfo::exists(container + "/Documents/sub/y.txt"));
    EXPECT_EQ(readFile(phone.media + "/Documents/x.txt"), "on the media area, longer");
    EXPECT_EQ(phone.device->contentsOfFileAtPath("/Documents/x.txt"), "on the media area, longer")
        << "outside a node's call the media area serves";
}

TEST(FileTreeOnPhone, AnAppContainersPictureIsItsArtworkFileReadOnce)
{
    // On 8.2 apps with file sharing off are listed as well, and their entry starts at the
    // container's root "/", where the artwork file lies. On 9.0 such apps are left out.
    Phone phone("8.2");
    const QString container = phone.addApp("com.example.old", "Old", false);
    ASSERT_TRUE(writeFile(container + "/iTunesArtwork", "not decodable"));
    const QString good = phone.addApp("com.example.good", "Good", false);
    ASSERT_TRUE(writeFile(good + "/iTunesArtwork", pngBytes(8, 8)));

    const FileSystemNodePtr apps = FileSystemNode::appRootNodeWithMobileDevice(phone.device);
    const FileSystemNodePtr old = childNamed(apps, "Old");
    ASSERT_TRUE(old);
    EXPECT_EQ(old->fullPath(), "/");
    // Cleared after the app list is made, so the opens below come from realImage() only.
    phone.sim->clearJournal();
    EXPECT_TRUE(old->realImage().isNull());
    EXPECT_TRUE(old->realImage().isNull());
    EXPECT_EQ(phone.pathsOf("AFCFileRefOpen"), QStringList{"/iTunesArtwork"}) << "read once even though it failed";
    EXPECT_TRUE(old->image().isNull());

    const FileSystemNodePtr withPicture = childNamed(apps, "Good");
    EXPECT_EQ(withPicture->realImage().size(), QSize(8, 8));
    EXPECT_EQ(withPicture->image().size(), QSize(8, 8)) << "an app entry shows its picture";
    EXPECT_FALSE(withPicture->dimension()) << "an app entry is a folder: no dimension text";
}

TEST(FileTreeOnPhone, AnAppsDocumentsEntryLooksForNoPicture)
{
    Phone phone("9.0");
    phone.addApp("com.example.notes", "Notes", true);
    // With sharing on, the entry starts at "/Documents" and not at the container's root, so
    // realImage() opens no file at all.
    const FileSystemNodePtr notes = childNamed(FileSystemNode::appRootNodeWithMobileDevice(phone.device), "Notes");
    ASSERT_TRUE(notes);
    phone.sim->clearJournal();
    EXPECT_TRUE(notes->realImage().isNull());
    EXPECT_TRUE(phone.pathsOf("AFCFileRefOpen").isEmpty());
}

TEST(FileTreeOnPhone, ADeviceWithoutAppsHasAnEmptyAppListAndTheWholeFileSystemItsOwnService)
{
    Phone phone("9.0", [](SimulatedFramework& sim) { sim.enableWholeFileSystem(kPhoneId); });
    const std::optional<FileSystemNodeList> none =
        FileSystemNode::appRootNodeWithMobileDevice(phone.device)->listedChildren();
    // Unlike the scripted device, the phone does answer the question about apps, so a list exists
    // at once even though it is empty.
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());

    ASSERT_TRUE(writeFile(phone.media + "/only-media.txt", "m"));
    const FileSystemNodePtr whole = FileSystemNode::deviceRootNodeWithMobileDevice(phone.device);
    // Both roots have the full path "/", so only the service tells them apart: the file is missing
    // here and found through the media root on the next line.
    EXPECT_FALSE(childNamed(whole, "only-media.txt")) << "the whole file system is another folder";
    EXPECT_TRUE(childNamed(FileSystemNode::fileSystemRootNodeWithMobileDevice(phone.device), "only-media.txt"));
}
