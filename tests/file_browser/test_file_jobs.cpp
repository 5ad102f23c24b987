// The file browser's copy and delete jobs: the progress frame, counting, folders made only where
// files land, the overwrite question and its answers, the upload's filter and its links, cancel
// between files, delete order and the refresh, and the jobs on a worker thread.

#include "FileBrowserTestSupport.h"

#include "file_browser/FileSystemController.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

using namespace fbtest;
using testsupport::readFile;
using testsupport::ScriptedDialogs;
using testsupport::writeFile;

namespace {

// Joins a scripted device, a local folder, scripted dialogs and the recording fakes to one
// controller. The device's files are real files under dir, so tests can prepare and inspect both
// sides directly. The order of the members matters: controller comes last and is destroyed before
// the browser and progress it is built from, while dir comes first and removes its folder after
// the others are gone.
class FileJobsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        app();
        ASSERT_TRUE(dir.isValid());
        device = std::make_shared<ScriptedListingDevice>(dir.path() + "/device");
        local = dir.path() + "/local";
        ASSERT_TRUE(QDir().mkpath(local));
        dialogs = ScriptedDialogs::install();
    }
    // The default content "new" is what the overwrite tests tell apart from "old". A failed
    // assertion leaves only this helper, and the test goes on.
    void put(const QString& devicePath, const QByteArray& bytes = "new")
    {
        ASSERT_TRUE(writeFile(device->localPath(devicePath), bytes));
    }
    // Whether the path is a folder is the caller's word, which lets tests make nodes for items
    // that do not exist, such as /gone.txt.
    FileSystemNodePtr node(const QString& path, bool isDirectory)
    {
        return FileSystemNode::initWithMobileDevice(device, path, nullptr, QStringLiteral("/"), isDirectory);
    }
    // The local files below the folder, as relative paths, sorted; folders end with "/".
    static QStringList tree(const QString& folder)
    {
        QStringList out;
        const QDir base(folder);
        // A std::function, because the lambda has to call itself by name.
        std::function<void(const QString&)> walk = [&](const QString& at) {
            // Hidden entries are included so that dot files and leftover temporary files show up
            // in the comparisons.
            for (const QFileInfo& info :
                 QDir(at).entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden)) {
                const QString rel = base.relativeFilePath(info.filePath());
                // Links are listed as plain entries and never entered; one that points back to a
                // folder above it would keep the walk going round.
                if (info.isDir() && !info.isSymLink()) {
                    out << rel + "/";
                    walk(info.filePath());
                } else {
                    out << rel;
                }
            }
        };
        walk(folder);
        // Expected lists must be in plain string order, where a folder such as "P/" comes right
        // before its contents.
        out.sort();
        return out;
    }
    // The task lines, in order.
    QStringList tasks() const { return progress.reportsStartingWith({"task "}); }
    QStringList overwriteQuestions() const
    {
        // The suppression title tells overwrite questions from other alerts. The file's name is
        // the text between the first two quotes, so An item named "a.txt" already exists gives
        // a.txt.
        QStringList names;
        for (const auto& a : dialogs->asked)
            if (a.suppressionTitle == "Apply to All")
                names << a.informative.section('"', 1, 1);
        return names;
    }

    QTemporaryDir dir;
    std::shared_ptr<ScriptedListingDevice> device;
    QString local;
    std::shared_ptr<ScriptedDialogs> dialogs;
    RecordingProgress progress;
    RecordingBrowser browser{progress};
    FileSystemController controller{browser, progress, std::chrono::milliseconds(0)};
};

}   // namespace

TEST_F(FileJobsTest, ADownloadMakesOnlyTheFoldersThatReceiveFilesInTheProgressFramesOrder)
{
    // An empty folder, which must leave no trace on the computer.
    ASSERT_TRUE(QDir().mkpath(device->localPath("/E")));
    put("/N/sub/x.txt", "x bytes");
    controller.downloadProc({{node("/E", true), node("/N", true)}, local});

    EXPECT_EQ(tree(local), (QStringList{"N/", "N/sub/", "N/sub/x.txt"})) << "no folder for E";
    EXPECT_EQ(readFile(local + "/N/sub/x.txt"), "x bytes");
    EXPECT_EQ(controller.total(), 1);
    EXPECT_EQ(controller.current(), 1);
    // Of the byte reports only the opening 0/100 is kept, so the expected frame does not depend on
    // how many steps a copy reports.
    QStringList frames;
    for (const QString& r : progress.reports())
        if (!r.startsWith("bytes ") || r == "bytes 0/100")
            frames << r;
    // "job  0" has two spaces because the job's text is empty at that point. The total is known
    // only once counting is over, so "Finish 0 of 1" follows the end of the indeterminate phase.
    EXPECT_EQ(frames, (QStringList{"wait", "cancel 0", "job  0", "task Preparing Copying...", "indeterminate 1",
                                   "indeterminate 0", "task Finish 0 of 1", "job Copying \"x.txt\" ... 1",
                                   "bytes 0/100", "task Finish 1 of 1", "tasks 1/1", "close"}));
    EXPECT_TRUE(dialogs->asked.empty()) << "nothing failed, nothing asked";

    // An empty selection counts nothing and closes at once.
    RecordingProgress quiet;
    // A separate progress and browser, because the fixture's reports are never cleared and still
    // hold the first job.
    RecordingBrowser quietBrowser{quiet};
    FileSystemController idle{quietBrowser, quiet, std::chrono::milliseconds(0)};
    idle.downloadProc({{}, local});
    EXPECT_EQ(quiet.reportsStartingWith({"task ", "close"}),
              (QStringList{"task Preparing Copying...", "task Finish 0 of 0", "close"}));
}

TEST_F(FileJobsTest, TheCopyDelegateShowsTheBytesOfEachFile)
{
    put("/big.bin", QByteArray(300000, 'b'));
    controller.downloadProc({{node("/big.bin", false)}, local});
    // Only the report of the full size is asked for, whatever steps came before it.
    EXPECT_TRUE(progress.reports().contains("bytes 300000/300000"));
    EXPECT_EQ(QFileInfo(local + "/big.bin").size(), 300000);
}

TEST_F(FileJobsTest, OverwriteAnswersDecideWhichExistingTargetsAreReplaced)
{
    // In listing order: a, b and "d%1.txt" stand on the computer, c does not.
    device->listings["/F"] = {{}, {"a.txt", "b.txt", "c.txt", "d%1.txt"}};
    // The scripted listing gives names only, so the files must exist as well for the copies to
    // read. The %1 in the last name would be replaced if a text holding it went through arg()
    // again, so it must come out unchanged.
    for (const char* name : {"a.txt", "b.txt", "c.txt", "d%1.txt"})
        put(QString("/F/") + name);
    struct Case {
        const char* name;
        // One entry answers one question, so a case needs as many buttons as it has names in
        // asked.
        std::deque<int> buttons;   // 0 Replace, 1 Stop, 2 Don't Replace
        std::deque<bool> applyToAll;
        QStringList asked;
        QStringList replaced;   // of a, b, d: the others keep "old"
        bool cCopied;
        // Stop still counts the file it was asked about, which gives 1 of 4. The other cases reach
        // 4, because a file that was skipped is also finished.
        int finished;
    };
    // In the third case a.txt gets Don't Replace and keeps "old", b.txt and "d%1.txt" are asked
    // about and replaced, and c.txt is copied without a question, so 4 of 4 are finished with
    // three questions.
    const std::vector<Case> cases = {
        {"Replace for each",
         {0, 0, 0},
         {false, false, false},
         {"a.txt", "b.txt", "d%1.txt"},
         {"a.txt", "b.txt", "d%1.txt"},
         true,
         4},
        {"Don't Replace, applied to all", {2}, {true}, {"a.txt"}, {}, true, 4},
        {"Don't Replace once, then Replace",
         {2, 0, 0},
         {false, false, false},
         {"a.txt", "b.txt", "d%1.txt"},
         {"b.txt", "d%1.txt"},
         true,
         4},
        {"Stop", {1}, {false}, {"a.txt"}, {}, false, 1},
        {"Replace, applied to all", {0}, {true}, {"a.txt"}, {"a.txt", "b.txt", "d%1.txt"}, true, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has its own target folder, so files copied by an earlier case do not raise
        // questions in a later one.
        const QString into = local + "/" + c.name;
        // c.txt is left out on purpose: with nothing in its way it must be copied without a
        // question, unless Stop ended the job before it.
        for (const char* name : {"a.txt", "b.txt", "d%1.txt"})
            ASSERT_TRUE(writeFile(into + "/F/" + name, "old"));
        dialogs->asked.clear();
        dialogs->alertAnswers = c.buttons;
        dialogs->suppressionAnswers = c.applyToAll;
        // The same controller runs every case, so its counters must start again with each job for
        // the totals below to hold.
        controller.downloadProc({{node("/F", true)}, into});

        EXPECT_EQ(overwriteQuestions(), c.asked);
        for (const char* name : {"a.txt", "b.txt", "d%1.txt"})
            EXPECT_EQ(readFile(into + "/F/" + name), c.replaced.contains(name) ? "new" : "old") << name;
        EXPECT_EQ(QFileInfo::exists(into + "/F/c.txt"), c.cCopied);
        EXPECT_EQ(controller.current(), c.finished) << "a skipped file counts";
        EXPECT_EQ(tasks().last(), QString("task Finish %1 of 4").arg(c.finished));
    }

    // The question itself.
    ASSERT_FALSE(dialogs->asked.empty());
    // The list is cleared at the start of each case, so this is the first question of the last
    // one.
    const ScriptedDialogs::Asked& q = dialogs->asked.front();
    EXPECT_TRUE(q.critical);
    EXPECT_TRUE(q.message.isEmpty());
    EXPECT_EQ(q.buttons, (QStringList{"Replace", "Stop", "Don't Replace"}));
    EXPECT_EQ(q.informative, "An item named \"a.txt\" already exists in this location. Do you want to replace it "
                             "with the one you're copying?");
}

TEST_F(FileJobsTest, ADownloadReplacesALinkAtItsTargetWithoutWritingThroughIt)
{
    put("/x.txt", "from the device");
    ASSERT_TRUE(writeFile(dir.path() + "/elsewhere.txt", "keep me"));
    // The link sits at the download's target. Opening x.txt for writing would follow it and
    // overwrite elsewhere.txt, so the link itself has to be replaced.
    ASSERT_TRUE(QFile::link(dir.path() + "/elsewhere.txt", local + "/x.txt"));
    dialogs->alertAnswers = {0};
    controller.downloadProc({{node("/x.txt", false)}, local});
    EXPECT_EQ(overwriteQuestions(), QStringList{"x.txt"});
    EXPECT_FALSE(QFileInfo(local + "/x.txt").isSymLink());
    EXPECT_EQ(readFile(local + "/x.txt"), "from the device");
    EXPECT_EQ(readFile(dir.path() + "/elsewhere.txt"), "keep me");
}

TEST_F(FileJobsTest, AFailedDownloadLeavesTheTargetWholeAndIsReported)
{
    put("/x.txt", "from the device");
    // The device refuses the copy of this path although the file is there.
    device->failingCopies.insert("/x.txt");
    ASSERT_TRUE(writeFile(local + "/x.txt", "old"));
    // The first answer is Replace for the overwrite question, the second closes the failure alert.
    dialogs->alertAnswers = {0, 0};
    controller.downloadProc({{node("/x.txt", false)}, local});
    // Choosing Replace must not cost the old file: it may only give way once the new content has
    // arrived in full.
    EXPECT_EQ(readFile(local + "/x.txt"), "old");
    EXPECT_EQ(tree(local), QStringList{"x.txt"}) << "no temporary file left";
    ASSERT_EQ(dialogs->asked.size(), 2u);
    EXPECT_EQ(dialogs->asked.back().message, "\"x.txt\" could not be copied.");
}

TEST_F(FileJobsTest, ADownloadReportsADeviceFolderTooDeepToList)
{
    // The folder at the last level listed holds a file; the one below it is not listed.
    QString deepest = "/D";
    // deepest ends kMaxDepth levels below /D, one more than the listing goes, and above is its
    // parent, the last folder that is listed.
    for (int i = 0; i < FileSystemNode::kMaxDepth; ++i)
        deepest += "/d";
    const QString above = QFileInfo(deepest).path();
    put(deepest + "/left.txt", "left");
    put(above + "/kept.txt", "kept");
    // The two are kept.txt and the folder that is too deep, which counts as one item. left.txt
    // inside it is never seen.
    EXPECT_EQ(controller.calcNodes({node("/D", true)}), 2);

    controller.downloadProc({{node("/D", true)}, local});
    EXPECT_EQ(readFile(local + above + "/kept.txt"), "kept");
    EXPECT_FALSE(QFileInfo::exists(local + deepest));
    // The folder left out is finished as well as counted; otherwise the progress would stop at 1
    // of 2.
    EXPECT_EQ(tasks().last(), "task Finish 2 of 2");
    ASSERT_FALSE(dialogs->asked.empty()) << "the folder left out is reported";
    EXPECT_EQ(dialogs->asked.back().message, "\"d\" could not be copied.");
}

TEST_F(FileJobsTest, CancelEndsACopyBetweenFiles)
{
    // Scripting the listing fixes the order, so it is known which file comes first.
    device->listings["/F"] = {{}, {"1.txt", "2.txt", "3.txt"}};
    for (const char* name : {"1.txt", "2.txt", "3.txt"})
        put(QString("/F/") + name);
    // The callback runs right after the line is recorded, on the thread that reports it, so Cancel
    // falls exactly between the first and the second file.
    progress.onTask = [this](const QString& message) {
        if (message == "Finish 1 of 3")
            progress.canceledFlag.store(true);
    };
    controller.downloadProc({{node("/F", true)}, local});
    EXPECT_EQ(tree(local), (QStringList{"F/", "F/1.txt"}));
    // The progress must be closed after Cancel too, because showProgress() waits for that and
    // would not return.
    EXPECT_EQ(progress.reports().last(), "close");
}

TEST_F(FileJobsTest, CancelWhileCountingListsNoFurtherAndCopiesNothing)
{
    put("/D/A/a.txt");
    put("/D/B/b.txt");
    // This line is reported before counting starts, so Cancel is already set when the first folder
    // would be listed.
    progress.onTask = [this](const QString& message) {
        if (message == "Preparing Copying...")
            progress.canceledFlag.store(true);
    };
    // Set to zero so that only listings made by the job itself are counted.
    device->listingCalls = 0;
    controller.downloadProc({{node("/D", true)}, local});
    EXPECT_EQ(device->listingCalls.load(), 0) << "the tree is not walked on after Cancel";
    EXPECT_EQ(tree(local), QStringList{});
    EXPECT_EQ(progress.reports().last(), "close");
}

TEST_F(FileJobsTest, CancelEndsAnUploadBetweenFiles)
{
    for (const char* name : {"1.txt", "2.txt", "3.txt"})
        ASSERT_TRUE(writeFile(local + "/P/" + name, name));
    ASSERT_TRUE(QDir().mkpath(device->localPath("/T")));
    progress.onTask = [this](const QString& message) {
        if (message == "Finish 1 of 3")
            progress.canceledFlag.store(true);
    };
    controller.uploadProc({{local + "/P"}, node("/T", true)});
    // That 1.txt is the file that arrived also depends on the local folder being read in name
    // order.
    EXPECT_EQ(tree(device->localPath("/T")), (QStringList{"P/", "P/1.txt"}));
    EXPECT_TRUE(dialogs->asked.empty()) << "what Cancel left out is no failure";
}

TEST_F(FileJobsTest, AnUploadLeavesOutDotNamesInsideFoldersButNotAtTheTop)
{
    // Each file holds its own relative path, so its content shows which source it came from.
    for (const char* path : {"P/.DS_Store", "P/.git/c", "P/a.txt", ".hidden"})
        ASSERT_TRUE(writeFile(local + "/" + path, path));
    ASSERT_TRUE(QDir().mkpath(device->localPath("/T")));
    // The two are P/a.txt and .hidden. The dot names inside P are left out, and the missing path
    // adds nothing.
    EXPECT_EQ(controller.calcPaths({local + "/P", local + "/.hidden", local + "/missing"}), 2);

    controller.uploadProc({{local + "/P", local + "/.hidden"}, node("/T", true)});
    // .hidden was selected by name and is copied, while .DS_Store and .git are only found inside P
    // and are skipped.
    EXPECT_EQ(tree(device->localPath("/T")), (QStringList{".hidden", "P/", "P/a.txt"}));
    EXPECT_EQ(readFile(device->localPath("/T/P/a.txt")), "P/a.txt");
    EXPECT_EQ(tasks().last(), "task Finish 2 of 2");
    EXPECT_EQ(browser.calls, QStringList{"loadColumnZero"}) << "the browser shows the upload";
}

TEST_F(FileJobsTest, AnUploadFollowsALinkToAFileButNeverOneToAFolderAndReportsThat)
{
    ASSERT_TRUE(writeFile(local + "/P/a.txt", "a"));
    // loop points to the folder that contains it, so an upload that followed it would never reach
    // an end.
    ASSERT_TRUE(QFile::link(local + "/P", local + "/P/loop"));
    ASSERT_TRUE(QFile::link(local + "/P/a.txt", local + "/P/alias.txt"));
    ASSERT_TRUE(QFile::link(local + "/P", local + "/shortcut"));
    ASSERT_TRUE(QDir().mkpath(device->localPath("/T")));
    // The four are a.txt, alias.txt, loop and shortcut. Counting the two folder links lets the job
    // finish at 4 of 4 although they are not copied.
    EXPECT_EQ(controller.calcPaths({local + "/P", local + "/shortcut"}), 4) << "each link to a folder counts once";

    controller.uploadProc({{local + "/P", local + "/shortcut"}, node("/T", true)});
    EXPECT_EQ(tree(device->localPath("/T")), (QStringList{"P/", "P/a.txt", "P/alias.txt"}));
    EXPECT_FALSE(QFileInfo(device->localPath("/T/P/alias.txt")).isSymLink()) << "the file, not the link";
    EXPECT_EQ(readFile(device->localPath("/T/P/alias.txt")), "a");
    EXPECT_EQ(tasks().last(), "task Finish 4 of 4");
    ASSERT_FALSE(dialogs->asked.empty()) << "the folders left out are reported";
    EXPECT_EQ(dialogs->asked.back().message, "2 items could not be copied.");
    // Only the start is compared, since more text follows the names in the alert.
    EXPECT_TRUE(dialogs->asked.back().informative.startsWith("loop\nshortcut\n"))
        << dialogs->asked.back().informative.toStdString();
}

TEST_F(FileJobsTest, AnUploadReportsAFolderTooDeepToCopy)
{
    // The folder at the last level copied holds a file; the one below it is left out.
    QString deepest = local + "/D";
    // The upload goes as deep as the 255th "d" below D, which holds kept.txt; the 256th is the one
    // left out.
    for (int i = 0; i < 256; ++i)
        deepest += "/d";
    ASSERT_TRUE(writeFile(deepest + "/left.txt", "left"));
    ASSERT_TRUE(writeFile(QFileInfo(deepest).path() + "/kept.txt", "kept"));
    ASSERT_TRUE(QDir().mkpath(device->localPath("/T")));
    // kept.txt and the folder left out count one each, while left.txt is never reached.
    EXPECT_EQ(controller.calcPaths({local + "/D"}), 2);

    controller.uploadProc({{local + "/D"}, node("/T", true)});
    // Cutting off the local folder's path leaves "/D/d/...", which is the same place below /T on
    // the device.
    const QString copied = device->localPath("/T") + QFileInfo(deepest).path().mid(local.size());
    EXPECT_EQ(readFile(copied + "/kept.txt"), "kept");
    EXPECT_FALSE(QFileInfo::exists(copied + "/d"));
    EXPECT_EQ(tasks().last(), "task Finish 2 of 2");
    ASSERT_FALSE(dialogs->asked.empty()) << "the folder left out is reported";
    EXPECT_EQ(dialogs->asked.back().message, "\"d\" could not be copied.");
}

TEST_F(FileJobsTest, AnUploadReportsTheFilesWhoseNamesAreNoUtf8)
{
    // A name in another encoding reads back as a different name, which names no file here.
    ASSERT_TRUE(writeFile(local + "/P/a.txt", "a"));
    // The byte 0xE9 followed by a dot is not valid UTF-8. It is added to the encoded bytes because
    // a QString could not carry it to the disk unchanged.
    const QByteArray odd = QFile::encodeName(local + "/P/") + "caf\xe9.txt";
    // Made with the system call, since QFile takes a QString and would encode the name anew.
    const int fd = ::open(odd.constData(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
    // The temporary folder's own removal reads the name back as another name and cannot remove it.
    auto removeOdd = qScopeGuard([&odd] { ::unlink(odd.constData()); });
    ASSERT_TRUE(QDir().mkpath(device->localPath("/T")));
    // The odd file counts although it cannot be opened under the name read back, so it can also be
    // finished and reported.
    EXPECT_EQ(controller.calcPaths({local + "/P"}), 2);

    controller.uploadProc({{local + "/P"}, node("/T", true)});
    EXPECT_EQ(tree(device->localPath("/T")), (QStringList{"P/", "P/a.txt"}));
    EXPECT_EQ(tasks().last(), "task Finish 2 of 2");
    ASSERT_FALSE(dialogs->asked.empty()) << "the file left out is reported";
    // U+FFFD is the replacement character that stands for the byte that could not be decoded.
    EXPECT_EQ(dialogs->asked.back().message, QString("\"caf\uFFFD.txt\" could not be copied."));
}

TEST_F(FileJobsTest, AnUploadReportsTheFoldersAndFilesItCannotRead)
{
    // Permission bits do not hold root back, so nothing would fail and the expectations would be
    // wrong.
    if (::geteuid() == 0)
        GTEST_SKIP() << "root reads every folder and file";
    // A folder that can be entered but not listed, one that can be listed but not entered, and
    // a file that cannot be opened, beside one that can: only the last is copied, and the three
    // others are named.
    ASSERT_TRUE(writeFile(local + "/P/kept.txt", "kept"));
    ASSERT_TRUE(writeFile(local + "/P/closed/hidden.txt", "hidden"));
    ASSERT_TRUE(writeFile(local + "/P/locked.txt", "locked"));
    ASSERT_TRUE(writeFile(local + "/P/shut/listed.txt", "listed"));
    // Without read permission the folder's names cannot be listed, although a file inside could be
    // opened by name.
    ASSERT_TRUE(QFile::setPermissions(local + "/P/closed", QFile::WriteOwner | QFile::ExeOwner));
    // The opposite case: the names can be read, but without the execute bit nothing inside can be
    // reached.
    ASSERT_TRUE(QFile::setPermissions(local + "/P/shut", QFile::ReadOwner | QFile::WriteOwner));
    ASSERT_TRUE(QFile::setPermissions(local + "/P/locked.txt", QFile::WriteOwner));
    ASSERT_TRUE(QDir().mkpath(device->localPath("/T")));
    // Each folder that cannot be read counts as one item beside kept.txt and locked.txt; the files
    // inside them are not counted.
    EXPECT_EQ(controller.calcPaths({local + "/P"}), 4);

    controller.uploadProc({{local + "/P"}, node("/T", true)});
    // Given back before any assertion can leave the test, because the temporary folder cannot be
    // removed while these two are closed. locked.txt needs no such step, as removing a file
    // depends on its folder's permissions.
    for (const char* folder : {"/P/closed", "/P/shut"})
        QFile::setPermissions(local + folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    EXPECT_EQ(tree(device->localPath("/T")), (QStringList{"P/", "P/kept.txt"}));
    EXPECT_EQ(tasks().last(), "task Finish 4 of 4");
    ASSERT_FALSE(dialogs->asked.empty()) << "what could not be read is reported";
    EXPECT_EQ(dialogs->asked.back().message, "3 items could not be copied.");
    EXPECT_TRUE(dialogs->asked.back().informative.startsWith("closed\nlocked.txt\nshut\n"))
        << dialogs->asked.back().informative.toStdString();
}

TEST_F(FileJobsTest, AnUploadAsksAboutExistingDeviceItems)
{
    ASSERT_TRUE(writeFile(local + "/a.txt", "new"));
    ASSERT_TRUE(writeFile(local + "/b.txt", "new"));
    put("/T/a.txt", "old");
    put("/T/b.txt", "old");
    // Don't Replace for a.txt, then Replace for b.txt. The first answer is not applied to all, so
    // the second question must still come.
    dialogs->alertAnswers = {2, 0};
    controller.uploadProc({{local + "/a.txt", local + "/b.txt"}, node("/T", true)});
    EXPECT_EQ(overwriteQuestions(), (QStringList{"a.txt", "b.txt"}));
    EXPECT_EQ(readFile(device->localPath("/T/a.txt")), "old");
    EXPECT_EQ(readFile(device->localPath("/T/b.txt")), "new");
}

TEST_F(FileJobsTest, NothingIsUploadedIntoTheListOfApps)
{
    ASSERT_TRUE(writeFile(local + "/a.txt", "a"));
    // A node without a path stands for the list of apps, which is no folder that could take files.
    const FileSystemNodePtr apps = FileSystemNode::initWithMobileDevice(device, {});
    // Whatever making the node wrote to the journal is dropped, so the check below sees only what
    // the upload did.
    device->clearJournal();
    // runUpload() has to turn the target down before it touches the device or the progress.
    controller.runUpload({{local + "/a.txt"}, apps});
    EXPECT_TRUE(device->journal().isEmpty());
    EXPECT_TRUE(progress.reports().isEmpty()) << "no job started";

    // Called directly, the job does start its progress, so it must explain the refusal and still
    // close the progress at the end.
    controller.uploadProc({{local + "/a.txt"}, apps});
    EXPECT_FALSE(device->journal().contains("upload /a.txt"));
    ASSERT_EQ(dialogs->asked.size(), 1u);
    EXPECT_EQ(dialogs->asked.front().message, "Files cannot be copied into the list of apps.");
    EXPECT_EQ(progress.reports().last(), "close");
}

TEST_F(FileJobsTest, DeleteRemovesEachItemDepthFirstAndRefreshesTheParent)
{
    put("/D/A/B/c.txt");
    put("/D/A/d.txt");
    put("/D/e.txt");
    const FileSystemNodePtr parent = node("/D", true);
    // Looking up a child makes the parent list its contents, and that list must be gone after the
    // delete.
    const FileSystemNodePtr a = childNamed(parent, "A");
    const FileSystemNodePtr e = childNamed(parent, "e.txt");
    ASSERT_TRUE(a && e);
    // With 2 as the last column, the job has to reload columns 1 and 2.
    browser.last = 2;
    device->clearJournal();
    controller.deleteProc({{a, e}, parent});

    QStringList deletes;
    for (const QString& entry : device->journal())
        if (entry.startsWith("delete "))
            deletes << entry.mid(7);
    // A folder can be removed only when it is empty, so c.txt goes before B, and B and d.txt go
    // before A. The selected items themselves keep their order.
    EXPECT_EQ(deletes, (QStringList{"/D/A/B/c.txt", "/D/A/B", "/D/A/d.txt", "/D/A", "/D/e.txt"}));
    // There is one line for each selected item, not for each file below it.
    EXPECT_EQ(tasks(), (QStringList{"task Deleting A...", "task Deleting e.txt..."}));
    EXPECT_FALSE(parent->listedChildren()) << "the parent lists again";
    EXPECT_EQ(browser.calls, (QStringList{"reload 1", "reload 2"}));
    EXPECT_TRUE(dialogs->asked.empty());

    // What could not be deleted is named.
    controller.deleteProc({{node("/gone.txt", false)}, parent});
    ASSERT_EQ(dialogs->asked.size(), 1u);
    EXPECT_EQ(dialogs->asked.front().message, "\"gone.txt\" could not be deleted.");
}

TEST_F(FileJobsTest, DeleteAsksFirstAndCancelDeletesNothing)
{
    put("/D/a.txt");
    const FileSystemNodePtr parent = node("/D", true);
    const FileSystemNodePtr a = childNamed(parent, "a.txt");
    ASSERT_TRUE(a);
    struct Case {
        const char* name;
        int button;   // 0 Delete, 1 Cancel
        bool kept;
    };
    // Cancel has to come first: the file is still there afterwards, and the Delete case then
    // removes it.
    for (const Case& c : std::vector<Case>{{"Cancel", 1, true}, {"Delete", 0, false}}) {
        SCOPED_TRACE(c.name);
        dialogs->asked.clear();
        dialogs->alertAnswers = {c.button};
        controller.OnDelete({1, {a}, parent});
        // The confirmation is the first alert, so the checks look at the front of the list.
        ASSERT_FALSE(dialogs->asked.empty());
        EXPECT_EQ(dialogs->asked.front().message, "Confirm to Delete");
        EXPECT_EQ(dialogs->asked.front().buttons, (QStringList{"Delete", "Cancel"}));
        EXPECT_EQ(QFileInfo::exists(device->localPath("/D/a.txt")), c.kept);
    }
}

TEST_F(FileJobsTest, TheFailureAlertNamesTenItemsAndCountsTheRest)
{
    const auto names = [](int n) {
        QStringList out;
        // Two digits with a leading zero give gone01 to gone13, so the names sort in the order of
        // their numbers.
        for (int i = 1; i <= n; ++i)
            out << QString("gone%1.txt").arg(i, 2, 10, QChar('0'));
        return out;
    };
    struct Case {
        int failed;
        QString message;
        // Empty for a single failure, because the message itself names that item.
        QStringList named;   // the lines above the one that points to the log
    };
    // Up to ten names are written out. With 13 failures the list shows gone01 to gone10 and then
    // "and 3 more"; with exactly 10 there is no such line.
    const std::vector<Case> cases = {
        {1, "\"gone01.txt\" could not be deleted.", {}},
        {2, "2 items could not be deleted.", names(2)},
        {10, "10 items could not be deleted.", names(10)},
        {11, "11 items could not be deleted.", names(10) << "and 1 more"},
        {13, "13 items could not be deleted.", names(10) << "and 3 more"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failed);
        FileSystemNodeList missing;
        for (const QString& name : names(c.failed))
            missing.push_back(node("/" + name, false));
        dialogs->asked.clear();
        // No parent is given, so the job must also get by without a folder to refresh.
        controller.deleteProc({missing, nullptr});
        ASSERT_EQ(dialogs->asked.size(), 1u);
        EXPECT_EQ(dialogs->asked.front().message, c.message);
        QStringList lines = c.named;
        lines << "The reasons are written to the system log.";
        EXPECT_EQ(dialogs->asked.front().informative, lines.join('\n'));
    }
}

namespace {

// Scripted answers that also note whether each question came on the main thread.
class ThreadNotingDialogs : public ScriptedDialogs {
public:
    AlertAnswer runAlertWithSuppression(const Alert& alert) override
    {
        onMainThread.push_back(platform::isMainThread());
        // The answer still comes from the script, so the test can queue its buttons as usual.
        return ScriptedDialogs::runAlertWithSuppression(alert);
    }
    std::vector<bool> onMainThread;
};

}   // namespace

TEST_F(FileJobsTest, AJobRunsOnAWorkerAndAsksOnTheMainThread)
{
    auto noting = std::make_shared<ThreadNotingDialogs>();
    // Takes the place of the fixture's dialogs while it is in scope, so this test's answers go to
    // noting and not to dialogs.
    platform::DialogsOverride installed(noting);
    put("/x.txt", "new");
    ASSERT_TRUE(writeFile(local + "/x.txt", "old"));
    noting->alertAnswers = {0};
    // The job runs on a worker while this thread serves its event loop in showProgress() until the
    // progress is closed. The worker's overwrite question is handed to that loop, so without it
    // the job would wait for an answer that cannot come.
    controller.runDownload({{node("/x.txt", false)}, local});
    EXPECT_TRUE(browser.onMainThread);
    // One entry also shows that exactly one question was asked.
    EXPECT_EQ(noting->onMainThread, std::vector<bool>{true});
    EXPECT_EQ(readFile(local + "/x.txt"), "new");
}

namespace {

// A device whose files are streams: each copy reports chunks of 1000 bytes against the size the
// device gives (1000 × chunks, or 0 for a file that never ends, as a device file or one being
// written to), asking the delegate after each whether to go on. An endless file gives up after
// kGiveUp chunks, so that a copy nothing stops fails the test instead of running on.
class StreamingDevice : public ScriptedListingDevice {
public:
    using ScriptedListingDevice::ScriptedListingDevice;
    static constexpr int kGiveUp = 10000;

    std::map<QString, int> chunksOf;    // device path -> chunks; 0: it never ends
    std::function<void(int)> onChunk;   // after each chunk, with the number of chunks sent
    int sent = 0;

    // The device keeps a bare pointer and does not own the delegate, which must be set before a
    // download and outlive it.
    void setCopyDelegate(iMobileDeviceCopyDelegate* delegate) override { delegate_ = delegate; }
    bool downloadFile(const QString& devicePath, const QString& localTarget) override
    {
        // at() throws for a path the test has not set up, so a wrong path does not pass as an
        // endless file.
        const int chunks = chunksOf.at(devicePath);
        const int64_t total = 1000 * static_cast<int64_t>(chunks);
        QFile out(localTarget);
        if (!out.open(QIODevice::WriteOnly))
            return false;
        // Counting from 1 makes sent the number of chunks written so far. After a complete file it
        // stands one higher, at 51 for 50 chunks.
        for (sent = 1; chunks == 0 ? sent <= kGiveUp : sent <= chunks; ++sent) {
            out.write(QByteArray(1000, 'z'));
            if (onChunk)
                onChunk(sent);
            // Asked before this chunk is reported, so the delegate decides on the bytes of the
            // chunks before it. The answer takes effect only after the report.
            const bool goOn = delegate_->shouldContinue();
            delegate_->transferBytes(1000 * static_cast<int64_t>(sent), total);
            if (!goOn)
                return false;
        }
        // An endless file gets here only by giving up, which counts as a failed copy.
        return chunks != 0;
    }

private:
    iMobileDeviceCopyDelegate* delegate_ = nullptr;
};

}   // namespace

TEST_F(FileJobsTest, CancelLetsAFileFinishButStopsOneThatRunsPastItsSize)
{
    auto streaming = std::make_shared<StreamingDevice>(dir.path() + "/streams");
    struct Case {
        const char* name;
        int chunks;   // 0: never ends
        bool copied;
    };
    // The large file announces 50000 bytes, so Cancel at chunk 5 finds it within its size and it
    // runs to the end. The endless one announces 0, so the bytes sent are already past its size
    // and Cancel must stop it.
    for (const Case& c : std::vector<Case>{{"a large file", 50, true}, {"an endless file", 0, false}}) {
        SCOPED_TRACE(c.name);
        streaming->chunksOf["/f.bin"] = c.chunks;
        // Each job clears the cancel flag when it starts, so the flag set in the first case does
        // not end the second one early.
        streaming->onChunk = [this](int sent) {
            if (sent == 5)
                progress.canceledFlag.store(true);
        };
        const QString into = local + "/" + c.name;
        controller.downloadProc(
            {{FileSystemNode::initWithMobileDevice(streaming, "/f.bin", nullptr, QStringLiteral("/"), false)}, into});

        EXPECT_LT(streaming->sent, StreamingDevice::kGiveUp) << "Cancel ends the copy";
        // QFileInfo gives 0 for a file that does not exist, which is the state expected after the
        // stopped copy.
        EXPECT_EQ(QFileInfo(into + "/f.bin").size(), c.copied ? 50000 : 0);
        EXPECT_EQ(tree(into), c.copied ? QStringList{"f.bin"} : QStringList{}) << "nothing half-copied is left";
    }
}

TEST_F(FileJobsTest, AnAppDownloadsIntoAFolderOfItsOwnName)
{
    struct Case {
        const char* version;   // 9.0 serves the apps' documents, 8.2 their whole containers
        QStringList expected;
    };
    for (const Case& c : std::vector<Case>{
             {"9.0", {"Notes/", "Notes/a.txt", "Scans/", "Scans/a.txt"}},
             {"8.2",
              {"Notes/", "Notes/Documents/", "Notes/Documents/a.txt", "Scans/", "Scans/Documents/",
               "Scans/Documents/a.txt"}},
         }) {
        SCOPED_TRACE(c.version);
        Phone phone(c.version);
        const bool sharing = QString(c.version) == "9.0";
        // Both apps hold a file of the same name with different content, so a mix-up shows in the
        // text as well as in the tree.
        ASSERT_TRUE(writeFile(phone.addApp("com.example.notes", "Notes", sharing) + "/Documents/a.txt", "notes"));
        ASSERT_TRUE(writeFile(phone.addApp("com.example.scans", "Scans", sharing) + "/Documents/a.txt", "scans"));
        const FileSystemNodePtr apps = FileSystemNode::appRootNodeWithMobileDevice(phone.device);
        const QString into = local + "/" + c.version;
        dialogs->asked.clear();
        controller.downloadProc({{childNamed(apps, "Notes"), childNamed(apps, "Scans")}, into});

        EXPECT_EQ(tree(into), c.expected) << "neither app's files go into the other's or the chosen folder itself";
        // Where only the documents are served, a.txt lies directly in the app's folder; with the
        // whole container it stays below Documents.
        const QString documents = sharing ? "/" : "/Documents/";
        EXPECT_EQ(readFile(into + "/Notes" + documents + "a.txt"), "notes");
        EXPECT_EQ(readFile(into + "/Scans" + documents + "a.txt"), "scans");
        // Had both apps been copied into one folder, the second a.txt would have met the first and
        // raised a question.
        EXPECT_TRUE(overwriteQuestions().isEmpty());
    }
}

TEST_F(FileJobsTest, DeletingAnAppsFilesKeepsTheListOfApps)
{
    Phone phone("9.0");
    ASSERT_TRUE(writeFile(phone.addApp("com.example.notes", "Notes", true) + "/Documents/a.txt", "notes"));
    // A photo in the media area, outside the app, which deleting the app's files must not reach.
    ASSERT_TRUE(writeFile(phone.media + "/DCIM/100APPLE/IMG_0001.JPG", "photo"));
    const FileSystemNodePtr apps = FileSystemNode::appRootNodeWithMobileDevice(phone.device);
    const FileSystemNodePtr notes = childNamed(apps, "Notes");
    ASSERT_TRUE(notes);
    dialogs->alertAnswers = {0};
    controller.deleteProc({{notes}, apps});

    // children() is asked again after the job, so the refreshed list must still be made from the
    // apps.
    EXPECT_EQ(namesOf(apps->children()), QStringList{"Notes"}) << "the apps, never the media area's folders";
    EXPECT_EQ(readFile(phone.media + "/DCIM/100APPLE/IMG_0001.JPG"), "photo");
    const FileSystemNodePtr kept = childNamed(apps, "Notes");
    ASSERT_TRUE(kept);
    // The app in the new list must still carry its bundle identifier as its root, or later
    // listings would look in the wrong place.
    EXPECT_EQ(kept->rootPath(), std::optional<QString>("com.example.notes"));
}
