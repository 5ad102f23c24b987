#include "TestEnvironment.h"
#include "platform/SaveFile.h"

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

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

TEST(SaveFile, AFolderThatCannotBeWrittenInIsAFailure)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QString error;
    EXPECT_FALSE(platform::saveFile(dir.filePath("missing/library.xml"), "bytes", &error));
    EXPECT_FALSE(error.isEmpty());
}

}   // namespace
