/*
 * Checks the zip archives that DiagnosticArchive::write makes by reading them back with separate
 * programs, python3's zipfile and, where installed, unzip. A fixture stages two files in a
 * temporary folder of its own; a test writes an archive from them, then starts a reader as a child
 * process and compares its exit code and output with the staged bytes. Names, contents,
 * encryption, compression and dates are covered, and so are failed writes, which need no reader.
 * Later tests also pass std::nullopt for a source that was not staged.
 */
#include "TestEnvironment.h"
#include "app/main_window/DiagnosticArchive.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

struct Run {
    int exitCode;
    QByteArray out;
    QByteArray err;
};

// Blocks until the program ends, for at most 30 seconds, and collects both output streams as raw
// bytes, so binary entries can be compared exactly.
Run run(const QString& program, const QStringList& args)
{
    QProcess p;
    p.start(program, args);
    p.waitForFinished(30000);
    // A crash becomes -1, which no check for 0 can mistake for success.
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, p.readAllStandardOutput(),
            p.readAllStandardError()};
}

// Python's zipfile reads an entry with a password; prints the entry names and the bytes as hex.
Run pythonRead(const QString& archive, const QString& entry, const QString& password)
{
    // An uncaught Python exception, such as one for a refused password, ends the script with a
    // nonzero exit code. An empty password becomes None, so the entry is read with no password at
    // all.
    const char* script = "import sys, zipfile\n"
                         "z = zipfile.ZipFile(sys.argv[1])\n"
                         "print(','.join(z.namelist()))\n"
                         "print(z.read(sys.argv[2], pwd=sys.argv[3].encode() or None).hex())\n";
    return run("python3", {"-c", script, archive, entry, password});
}

bool setModified(const QString& path, const QDateTime& when)
{
    // The time can be set only on an open file, and ReadWrite opens it without truncating;
    // WriteOnly alone would empty the staged file.
    QFile f(path);
    return f.open(QIODevice::ReadWrite) && f.setFileTime(when, QFileDevice::FileModificationTime);
}

// dir is declared first because the path members are initialised from it.
struct ArchiveFixture : ::testing::Test {
    QTemporaryDir dir;
    // The explicit length of 16 keeps the closing zero byte, which a plain C string would lose;
    // the whole is 16 + 70000 = 70016 bytes.
    QByteArray library = QByteArray("SQLite format 3\0", 16) + QByteArray(70000, 'L');
    QByteArray dynamic = QByteArray(1234, '\x07');
    QString libPath = dir.filePath("staged-lib");
    QString dynPath = dir.filePath("staged-dyn");
    QString zipPath = dir.filePath("diag.zip");

    void SetUp() override
    {
        ASSERT_TRUE(testsupport::writeFile(libPath, library));
        ASSERT_TRUE(testsupport::writeFile(dynPath, dynamic));
    }
};

}   // namespace

TEST_F(ArchiveFixture, EntriesOpenOnlyWithThePasswordInUnzipAndPython)
{
    // The third source is a path where no file exists: the write must still succeed and just omit
    // that entry.
    DiagnosticArchive::Sources s{libPath, dynPath, dir.filePath("no-such-location-file")};
    ASSERT_TRUE(DiagnosticArchive::write(zipPath, s, "ZephyrLanternCove"));

    auto py = pythonRead(zipPath, "DeviceLibraryFile", "ZephyrLanternCove");
    ASSERT_EQ(py.exitCode, 0) << py.err.toStdString();
    const QList<QByteArray> lines = py.out.trimmed().split('\n');
    ASSERT_EQ(lines.size(), 2);
    EXPECT_EQ(lines[0], "DeviceLibraryFile,DeviceDynamicFile") << "in order, the missing file left out";
    EXPECT_EQ(QByteArray::fromHex(lines[1]), library) << "byte-exact";

    EXPECT_NE(pythonRead(zipPath, "DeviceDynamicFile", "wrong password").exitCode, 0);
    EXPECT_NE(pythonRead(zipPath, "DeviceDynamicFile", "").exitCode, 0) << "entries are encrypted";

    // The skip ends the test here, after the Python checks have already run.
    if (QStandardPaths::findExecutable("unzip").isEmpty())
        GTEST_SKIP() << "unzip is not installed";
    // With -p unzip sends only the entry's bytes to standard output, so they can be compared
    // directly; -t further down checks every entry without extracting.
    auto ok = run("unzip", {"-P", "ZephyrLanternCove", "-p", zipPath, "DeviceDynamicFile"});
    EXPECT_EQ(ok.exitCode, 0) << ok.err.toStdString();
    EXPECT_EQ(ok.out, dynamic);
    auto bad = run("unzip", {"-P", "nope", "-p", zipPath, "DeviceDynamicFile"});
    EXPECT_NE(bad.out, dynamic);
    auto test = run("unzip", {"-P", "ZephyrLanternCove", "-t", zipPath});
    EXPECT_EQ(test.exitCode, 0) << test.out.toStdString();
}

TEST_F(ArchiveFixture, APasswordBeyondAsciiOpensWithTheBytesTypedForIt)
{
    // A password is typed into an unzip tool as UTF-8; characters outside Latin-1 must not
    // collapse into '?', which would let every such password of one length open the archive.
    for (const QString& password : {QStringLiteral("Z\u00e9phyr"), QStringLiteral("\u5bc6\u7801")}) {
        // The first password fits Latin-1 but has other bytes in UTF-8, so it catches a Latin-1
        // conversion; the second lies outside Latin-1 and catches the collapse into '?'.
        ASSERT_TRUE(DiagnosticArchive::write(zipPath, {libPath, std::nullopt, std::nullopt}, password));
        const auto py = pythonRead(zipPath, "DeviceLibraryFile", password);
        ASSERT_EQ(py.exitCode, 0) << password.toStdString() << ": " << py.err.toStdString();
        // value(1) gives an empty array when the line is absent, so the comparison fails instead
        // of the test crashing.
        EXPECT_EQ(QByteArray::fromHex(py.out.trimmed().split('\n').value(1)), library);
        // The wrong password has as many '?' as the right one has UTF-16 units: six for the first,
        // two for the second.
        EXPECT_NE(pythonRead(zipPath, "DeviceLibraryFile", QString(password.size(), '?')).exitCode, 0)
            << password.toStdString();
    }
}

TEST_F(ArchiveFixture, EntriesAreDeflatedAndDatedWithTheFilesModificationTime)
{
    // Local calendar fields, as the archive stores them (two-second steps).
    const QDateTime libTime(QDate(2021, 3, 4), QTime(5, 6, 8));
    // The last even second of a year: any shift forward would change the date as well as the time.
    const QDateTime dynTime(QDate(2019, 12, 31), QTime(23, 59, 58));
    ASSERT_TRUE(setModified(libPath, libTime));
    ASSERT_TRUE(setModified(dynPath, dynTime));
    ASSERT_TRUE(DiagnosticArchive::write(zipPath, {libPath, dynPath, std::nullopt}, "ZephyrLanternCove"));

    const char* script =
        "import sys, zipfile\n"
        "for i in zipfile.ZipFile(sys.argv[1]).infolist():\n"
        "    print(i.filename, i.compress_type, i.flag_bits & 1, '%04d-%02d-%02d %02d:%02d:%02d' % i.date_time,"
        " len(i.comment), len(i.extra))\n";
    const auto info = run("python3", {"-c", script, zipPath});
    ASSERT_EQ(info.exitCode, 0) << info.err.toStdString();
    // Name, method 8 (deflate), encrypted, date and time, no comment, no extra field.
    EXPECT_EQ(info.out.trimmed().toStdString(), "DeviceLibraryFile 8 1 2021-03-04 05:06:08 0 0\n"
                                                "DeviceDynamicFile 8 1 2019-12-31 23:59:58 0 0");
    // The limit is 70016 / 10 = 7001 bytes for the whole archive, both entries included.
    EXPECT_LT(QFileInfo(zipPath).size(), library.size() / 10) << "the repetitive library shrinks";
}

TEST_F(ArchiveFixture, EmptyPasswordWritesPlainEntries)
{
    ASSERT_TRUE(DiagnosticArchive::write(zipPath, {libPath, std::nullopt, std::nullopt}, ""));
    // Read without a password, so an entry still marked as encrypted would make Python fail.
    auto py = pythonRead(zipPath, "DeviceLibraryFile", "");
    ASSERT_EQ(py.exitCode, 0) << py.err.toStdString();
    EXPECT_EQ(QByteArray::fromHex(py.out.trimmed().split('\n').value(1)), library);
}

TEST_F(ArchiveFixture, NoStagedFilesStillMakesAnEmptyArchiveAndReplacesAnOldOne)
{
    // This text is no zip, so Python could not open the file if it were left in place.
    ASSERT_TRUE(testsupport::writeFile(zipPath, "old content"));
    ASSERT_TRUE(DiagnosticArchive::write(zipPath, {std::nullopt, std::nullopt, std::nullopt}, "pw"));
    auto py =
        run("python3", {"-c", "import sys, zipfile; print(len(zipfile.ZipFile(sys.argv[1]).namelist()))", zipPath});
    EXPECT_EQ(py.exitCode, 0) << py.err.toStdString();
    EXPECT_EQ(py.out.trimmed(), "0");
}

TEST_F(ArchiveFixture, UnwritablePlaceFails)
{
    EXPECT_FALSE(
        DiagnosticArchive::write(dir.filePath("no/such/folder/diag.zip"), {libPath, dynPath, std::nullopt}, "pw"));
    // With no sources there is no entry to write, so the failure has to come from creating the
    // archive itself.
    EXPECT_FALSE(DiagnosticArchive::write(dir.filePath("no/such/folder/empty.zip"), {}, "pw"));
}

TEST_F(ArchiveFixture, AFullDiskFailsAndKeepsTheArchiveThatWasThere)
{
    // The archive made without staged files is 22 bytes: its one write fails only when the
    // file is flushed.
    const struct {
        const char* what;
        DiagnosticArchive::Sources sources;
    } cases[] = {
        {"no staged files", {}},
        {"staged files", {libPath, dynPath, std::nullopt}},
    };
    for (const auto& c : cases) {
        // Written afresh for each case and outside the size limit, which its 24 bytes would
        // exceed.
        ASSERT_TRUE(testsupport::writeFile(zipPath, "the archive saved before"));
        // A limit of 10 is below even the 22 bytes of an empty archive, so neither case can be
        // written whole.
        const bool written =
            testsupport::underFileSizeLimit(10, [&] { return DiagnosticArchive::write(zipPath, c.sources, "pw"); });
        EXPECT_FALSE(written) << c.what;
        EXPECT_EQ(testsupport::readFile(zipPath), "the archive saved before") << c.what;
    }
}
