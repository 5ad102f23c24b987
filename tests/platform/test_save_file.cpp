#include "TestEnvironment.h"
#include "platform/SaveFile.h"

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <dlfcn.h>

namespace {

// While set, rename(2) fails as it does when the name is a mount point or the folder stopped
// taking changes; otherwise it is the system's.
std::atomic<bool> renameFails{false};

}   // namespace

extern "C" int rename(const char* from, const char* to)
{
    if (renameFails.load()) {
        errno = EBUSY;
        return -1;
    }
    using Rename = int (*)(const char*, const char*);
    static const Rename real = reinterpret_cast<Rename>(::dlsym(RTLD_NEXT, "rename"));
    if (!real) {
        errno = ENOSYS;
        return -1;
    }
    return real(from, to);
}

namespace {

// A save that the disk cannot take whole (a file-size limit stands in for a full disk) leaves the
// file that was there as it was, and nothing beside it; small files pass through Qt's write
// buffer and large ones do not, so both sizes are tried.
TEST(SaveFile, ASaveThatDoesNotFitLeavesTheOldFileWhole)
{
    const struct {
        const char* what;
        qsizetype bytes;
    } cases[] = {
        {"smaller than the write buffer", 2000},
        {"larger than the write buffer", 200000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        const QString path = dir.filePath("library.xml");
        ASSERT_TRUE(testsupport::writeFile(path, "the old contents"));
        const QByteArray bytes(c.bytes, 'n');
        QString error;
        const bool saved =
            testsupport::underFileSizeLimit(c.bytes / 2, [&] { return platform::saveFile(path, bytes, &error); });
        EXPECT_FALSE(saved);
        EXPECT_FALSE(error.isEmpty());
        EXPECT_EQ(testsupport::readFile(path), "the old contents");
        EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"library.xml"});

        // With room, the new contents take the old ones' place.
        EXPECT_TRUE(platform::saveFile(path, bytes, &error)) << error.toStdString();
        EXPECT_EQ(testsupport::readFile(path), bytes);
        EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"library.xml"});
    }
}

// Every byte written, and then the new file cannot take the old one's name: that is a failure too,
// and the old file stays as it was.
TEST(SaveFile, ANewFileThatCannotTakeTheNameIsAFailure)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath("library.xml");
    ASSERT_TRUE(testsupport::writeFile(path, "the old contents"));
    QString error;
    renameFails = true;
    const bool saved = platform::saveFile(path, "the new contents", &error);
    renameFails = false;
    EXPECT_FALSE(saved);
    EXPECT_FALSE(error.isEmpty());
    EXPECT_EQ(testsupport::readFile(path), "the old contents");
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"library.xml"});
}

TEST(SaveFile, AFolderThatCannotBeWrittenInIsAFailure)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QString error;
    EXPECT_FALSE(platform::saveFile(dir.filePath("missing/library.xml"), "bytes", &error));
    EXPECT_FALSE(error.isEmpty());
}

}   // namespace
