// Local files of the copies: reading only regular files, writing beside the target, and moving
// into place without ever replacing what stands there.

#include "DeviceServicesTestSupport.h"

#include "device_services/LocalFiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <sys/stat.h>
#include <unistd.h>

namespace {

using dstest::readHostFile;
using dstest::writeHostFile;

// Hidden is needed because the temporary files begin with a dot, and System because Qt lists
// broken links only with it. Without them a leftover would go unseen. Sorting by name lets the
// tests compare whole lists.
QStringList entriesOf(const QString& folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

}   // namespace

TEST(LocalFiles, ANewFileTakesItsNameOnlyWhenCommitted)
{
    QTemporaryDir dir;
    const QString target = dir.path() + "/song.mp3";
    QString error;
    std::unique_ptr<localfiles::TemporaryFile> file = localfiles::TemporaryFile::createBeside(target, error);
    ASSERT_TRUE(file);
    // Being in the target's own folder keeps the file on the same file system, which a rename into
    // place needs.
    EXPECT_EQ(QFileInfo(file->path()).path(), dir.path());
    EXPECT_TRUE(QFileInfo(file->path()).fileName().startsWith(".song.mp3.part-"));
    EXPECT_TRUE(file->write("abc", 3, error));
    EXPECT_FALSE(QFileInfo::exists(target));
    EXPECT_EQ(file->commit(error), localfiles::MoveResult::Moved);
    EXPECT_EQ(readHostFile(target), "abc");
    // The listing includes hidden names, so it also proves that the temporary name is gone after
    // the move.
    EXPECT_EQ(entriesOf(dir.path()), QStringList{"song.mp3"});

    // One let go without a commit leaves nothing.
    file = localfiles::TemporaryFile::createBeside(dir.path() + "/other", error);
    ASSERT_TRUE(file);
    EXPECT_TRUE(file->write("x", 1, error));
    // Nothing was committed, so the destructor has to remove the file.
    file.reset();
    EXPECT_EQ(entriesOf(dir.path()), QStringList{"song.mp3"});

    // The temporary file cannot be made in a folder that does not exist; the failure already comes
    // here, with the system's own text, and not at the commit.
    EXPECT_EQ(localfiles::TemporaryFile::createBeside(dir.path() + "/missing/x", error), nullptr);
    EXPECT_EQ(error, "No such file or directory");
}

TEST(LocalFiles, WhatAppearsAtTheTargetMeanwhileStays)
{
    QTemporaryDir dir;
    struct Case {
        const char* name;
        std::function<void(const QString&)> appear;
    };
    const std::vector<Case> cases = {
        {"a file", [](const QString& t) { writeHostFile(t, "theirs"); }},
        {"a link that leads nowhere",
         [](const QString& t) { ::symlink("/nowhere", QFile::encodeName(t).constData()); }},
        {"a folder", [](const QString& t) { QDir().mkpath(t); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString target = dir.path() + "/" + c.name;
        QString error;
        std::unique_ptr<localfiles::TemporaryFile> file = localfiles::TemporaryFile::createBeside(target, error);
        ASSERT_TRUE(file);
        EXPECT_TRUE(file->write("mine", 4, error));
        // The order matters: the entry appears after the temporary file was made and before the
        // commit, so it is the commit that has to notice it.
        c.appear(target);
        const QFileInfo before(target);
        EXPECT_EQ(file->commit(error), localfiles::MoveResult::TargetExists);
        // The file object is still alive, so the refused commit itself has removed the temporary
        // file, not the destructor.
        EXPECT_FALSE(QFileInfo::exists(file->path()));
        const QFileInfo after(target);
        EXPECT_EQ(after.isSymLink(), before.isSymLink());
        EXPECT_EQ(after.isDir(), before.isDir());
    }
    EXPECT_EQ(readHostFile(dir.path() + "/a file"), "theirs");
    EXPECT_EQ(entriesOf(dir.path()), (QStringList{"a file", "a folder", "a link that leads nowhere"}));
}

TEST(LocalFiles, ACommitThatReplacesTakesTheTargetsPlaceButNeverAFolders)
{
    QTemporaryDir dir;
    // The link case leads here by a relative name, which resolves in the link's own folder. A
    // commit that wrote through the link would change this text, which is read again at the end.
    writeHostFile(dir.path() + "/elsewhere", "not to be written through");
    struct Case {
        const char* name;
        std::function<void(const QString&)> stand;
        bool replaced;
    };
    const std::vector<Case> cases = {
        {"nothing", [](const QString&) {}, true},
        {"a file", [](const QString& t) { writeHostFile(t, "the old one, longer than the new"); }, true},
        {"a link", [&](const QString& t) { ::symlink("elsewhere", QFile::encodeName(t).constData()); }, true},
        {"a folder", [](const QString& t) { QDir().mkpath(t); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString target = dir.path() + "/" + c.name;
        c.stand(target);
        QString error;
        // Unlike in the test before, the entry already stands when the temporary file is made;
        // that must not hinder its creation.
        std::unique_ptr<localfiles::TemporaryFile> file = localfiles::TemporaryFile::createBeside(target, error);
        ASSERT_TRUE(file);
        EXPECT_TRUE(file->write("mine", 4, error));
        EXPECT_EQ(file->commitReplacing(error), c.replaced);
        EXPECT_FALSE(QFileInfo::exists(file->path()));
        // Only the folder is refused, and it must still be a folder afterwards; in the other cases
        // a file now stands there.
        EXPECT_EQ(QFileInfo(target).isDir(), !c.replaced);
        if (c.replaced) {
            EXPECT_FALSE(QFileInfo(target).isSymLink());
            // The old content was longer than "mine", so writing over it in place would leave a
            // tail that this comparison shows.
            EXPECT_EQ(readHostFile(target), "mine");
        }
    }
    EXPECT_EQ(readHostFile(dir.path() + "/elsewhere"), "not to be written through");
}

TEST(LocalFiles, OnlyRegularFilesAreRead)
{
    QTemporaryDir dir;
    writeHostFile(dir.path() + "/file", "0123456789");
    ::symlink("file", QFile::encodeName(dir.path() + "/link").constData());
    // Opening a pipe for reading normally blocks until someone writes to it. The reader must
    // refuse it without such a wait, or the test would hang.
    ASSERT_EQ(::mkfifo(QFile::encodeName(dir.path() + "/pipe").constData(), 0600), 0);
    struct Case {
        // The empty name leaves a path that ends in "/", which is the folder itself.
        const char* name;
        bool opens;
        QString error;
    };
    const std::vector<Case> cases = {
        {"file", true, ""},
        {"link", true, ""},   // to a regular file
        {"pipe", false, "Not a regular file"},
        {"", false, "Is a directory"},
        {"missing", false, "No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QString error;
        std::unique_ptr<localfiles::Reader> in = localfiles::Reader::open(dir.path() + "/" + c.name, error);
        EXPECT_EQ(in != nullptr, c.opens);
        EXPECT_EQ(error, c.error);
        if (!in)
            continue;
        EXPECT_EQ(in->size(), 10);
        // Smaller than the ten bytes of the file on purpose: the reads give 8, then the remaining
        // 2, then 0 for the end.
        char buffer[8];
        EXPECT_EQ(in->read(buffer, sizeof buffer, error), 8u);
        EXPECT_EQ(in->read(buffer, sizeof buffer, error), 2u);
        EXPECT_EQ(in->read(buffer, sizeof buffer, error), 0u);
    }
    EXPECT_TRUE(localfiles::entryExists(dir.path() + "/pipe"));
    ::symlink("/nowhere", QFile::encodeName(dir.path() + "/dangling").constData());
    // The entry itself counts, not what it leads to: a link to nowhere exists here, while
    // QFileInfo::exists would follow it and answer false.
    EXPECT_TRUE(localfiles::entryExists(dir.path() + "/dangling"));
    EXPECT_FALSE(localfiles::entryExists(dir.path() + "/missing"));
}

// The temporary name is cut short for long names; cut inside a character, it would name another
// file than the one made, which would then stay behind.
TEST(LocalFiles, ALongNameInAnyScriptLeavesOnlyTheTarget)
{
    struct Case {
        const char* name;
        QString fileName;
    };
    // In UTF-8 the names take 1 + 120 * 2 = 241, 80 * 3 = 240 and 1 + 60 * 4 = 241 bytes, so
    // little room is left for the temporary name's additions and it has to be cut. The leading "a"
    // shifts the characters after it by one byte, so a cut at an even offset falls inside one.
    const std::vector<Case> cases = {
        {"two-byte letters", "a" + QString(120, QChar(0x0436))},
        {"three-byte letters", QString(80, QChar(0x6F22))},
        {"four-byte letters", "a" + QString::fromUcs4(std::u32string(60, U'\U0001F600').c_str())},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A name may take 255 bytes on the usual file systems. The target has to fit by itself, or
        // the test would fail for another reason than the cut.
        ASSERT_LE(QFile::encodeName(c.fileName).size(), 255);
        QTemporaryDir dir;
        const QString target = dir.path() + "/" + c.fileName;
        QString error;
        std::unique_ptr<localfiles::TemporaryFile> file = localfiles::TemporaryFile::createBeside(target, error);
        ASSERT_TRUE(file);
        EXPECT_TRUE(QFileInfo::exists(file->path())) << "the path given is the file made";
        EXPECT_TRUE(file->write("abc", 3, error));
        EXPECT_EQ(file->commit(error), localfiles::MoveResult::Moved);
        EXPECT_EQ(readHostFile(target), "abc");
        EXPECT_EQ(entriesOf(dir.path()), QStringList{c.fileName});

        // Let go without a commit.
        file = localfiles::TemporaryFile::createBeside(target, error);
        ASSERT_TRUE(file);
        file.reset();
        // The target from the first half still stands, so letting the second temporary file go
        // must remove that file alone.
        EXPECT_EQ(entriesOf(dir.path()), QStringList{c.fileName});
    }
}
