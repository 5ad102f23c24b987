// The file service of the simulated framework, as the file-service classes and the iOS device
// rely on it: statuses as a device gives them, open modes, information, confinement to the
// served folder, the app-sandbox vend.

#include "DeviceServicesTestSupport.h"

#include "device_services/ServiceFraming.h"
#include "platform/Plist.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <sys/stat.h>
#include <unistd.h>

#include <thread>

namespace {

using dstest::readHostFile;
using dstest::writeHostFile;

// Runs the whole device handshake for one service and hangs up again before returning, so the
// connection handed back has to work without the session that started it. Only the status of
// AMDeviceStartService is reported, through the optional pointer; a refused service also comes
// back as a null pointer, as the afc2 test checks.
std::shared_ptr<ServiceConnection> startService(SimulatedFramework& sim, const am_device& handle, const QString& name,
                                                int32_t* status = nullptr)
{
    std::shared_ptr<ServiceConnection> service;
    sim.AMDeviceConnect(handle);
    sim.AMDeviceStartSession(handle);
    // The status is kept aside because the session is stopped and the device disconnected after a
    // refused start as well as after a good one.
    const int32_t s = sim.AMDeviceStartService(handle, name, service);
    sim.AMDeviceStopSession(handle);
    sim.AMDeviceDisconnect(handle);
    if (status)
        *status = s;
    return service;
}

// One file-service connection to a device's media folder (or another served folder).
struct AFCFixture {
    // gtest's ASSERT macros return from the function and cannot be used in a constructor, so a
    // failed setup is recorded by EXPECT and the test body still runs.
    explicit AFCFixture(const QString& serviceName = "com.apple.afc")
    {
        dstest::app();
        sim = std::make_shared<SimulatedFramework>();
        handle = sim->attachDevice("dev1");
        root = sim->mediaFolder("dev1");
        // The whole file system has to be enabled before the service is started, or the start is
        // refused with InvalidService. From here on root names that folder instead of the media
        // folder.
        if (serviceName == "com.apple.afc2")
            root = sim->enableWholeFileSystem("dev1");
        service = startService(*sim, handle, serviceName);
        EXPECT_TRUE(service);
        EXPECT_EQ(sim->AFCConnectionOpen(service, afc), 0);
    }

    // The names of a folder, or the failing status.
    std::pair<int32_t, QStringList> list(const QString& path)
    {
        afc_directory folder;
        const int32_t status = sim->AFCDirectoryOpen(afc, path, folder);
        QStringList names;
        if (status != 0)
            return {status, names};
        const char* name = nullptr;
        // A null name or a non-zero status ends the loop. The status returned to the test is that
        // of the open.
        while (sim->AFCDirectoryRead(afc, folder, &name) == 0 && name)
            names.append(QString::fromUtf8(name));
        // The handle is handed over with the close, so nothing may use it afterwards.
        sim->AFCDirectoryClose(afc, std::move(folder));
        return {0, names};
    }

    // The information pairs of a path in order, or the failing status.
    std::pair<int32_t, QList<QPair<QString, QString>>> info(const QString& path)
    {
        afc_dictionary list;
        const int32_t status = sim->AFCFileInfoOpen(afc, path, list);
        // A list of pairs rather than a map, so that the order and any repeated keys stay visible
        // to the tests.
        QList<QPair<QString, QString>> pairs;
        if (status != 0)
            return {status, pairs};
        const char* key = nullptr;
        const char* value = nullptr;
        while (sim->AFCKeyValueRead(list, &key, &value) == 0 && key && value)
            pairs.append({QString::fromUtf8(key), QString::fromUtf8(value)});
        sim->AFCKeyValueClose(std::move(list));
        return {0, pairs};
    }

    // Scans the pairs to the end, so with a repeated key the last value wins. A missing key and a
    // path whose information cannot be opened both give an empty string.
    QString value(const QString& path, const QString& key)
    {
        QString found;
        for (const auto& p : info(path).second) {
            if (p.first == key)
                found = p.second;
        }
        return found;
    }

    // Opens, writes once and closes, and returns the first status that is not 0. The mode is
    // passed on as it is, so a test can also open for reading and see the write itself refused.
    int32_t writeFile(const QString& path, const QByteArray& bytes, int64_t mode = AFC_OPEN_WRITE)
    {
        afc_file_ref f = 0;
        int32_t status = sim->AFCFileRefOpen(afc, path, mode, f);
        if (status != 0)
            return status;
        status = sim->AFCFileRefWrite(afc, f, bytes.constData(), static_cast<uint32_t>(bytes.size()));
        // The file is closed even when the write failed, otherwise it would still count in
        // openFileCount().
        const int32_t closed = sim->AFCFileRefClose(afc, f);
        return status != 0 ? status : closed;
    }

    // Reads piece by piece until a read gives 0 bytes or fails. 30 bytes with a chunk of 10 take
    // four reads: 10, 10, 10 and 0. On a failure the bytes read so far come back with the failing
    // status.
    std::pair<int32_t, QByteArray> readFile(const QString& path, uint64_t chunk = 7)
    {
        afc_file_ref f = 0;
        int32_t status = sim->AFCFileRefOpen(afc, path, AFC_OPEN_READ, f);
        QByteArray out;
        if (status != 0)
            return {status, out};
        QByteArray buffer(static_cast<qsizetype>(chunk), '\0');
        for (;;) {
            // The count goes in as the room in the buffer and comes out as the bytes read, so it
            // has to be set again on each pass.
            uint64_t n = chunk;
            status = sim->AFCFileRefRead(afc, f, buffer.data(), n);
            if (status != 0 || n == 0)
                break;
            out.append(buffer.constData(), static_cast<qsizetype>(n));
        }
        sim->AFCFileRefClose(afc, f);
        return {status, out};
    }

    // Declared first and so destroyed last, after the handle and the connections that came from
    // it.
    std::shared_ptr<SimulatedFramework> sim;
    am_device handle;
    // The host folder that the connection shows as "/". Tests put files here directly and then
    // look at them through device paths, or the other way round.
    QString root;
    // Kept next to the file-service connection so that a test can see whether closing the one
    // closes the other.
    std::shared_ptr<ServiceConnection> service;
    afc_connection afc;
};

}   // namespace

// The cases share one fixture and run in order, so each has to leave the folder as it found it.
// All of them are refused, and the checks after the loop make sure that nothing was created or
// truncated on the way.
TEST(SimulatedAFC, StatusesAreTheDevicesOwn)
{
    AFCFixture f;
    writeHostFile(f.root + "/file.txt", "hello world");
    writeHostFile(f.root + "/full/inner.txt", "x");
    QDir().mkpath(f.root + "/empty");
    struct Case {
        const char* name;
        // The call is stored and made later, inside the loop, so that a failure is reported under
        // the name of its case.
        std::function<int32_t()> call;
        int32_t status;
    };
    // Shared targets for the calls below. Each open that uses them is expected to fail, so there
    // is nothing to close afterwards.
    afc_file_ref file = 0;
    afc_directory folder;
    afc_dictionary list;
    const std::vector<Case> cases = {
        {"listing a file", [&] { return f.sim->AFCDirectoryOpen(f.afc, "/file.txt", folder); }, AFCStatus::ReadError},
        {"listing a missing path", [&] { return f.sim->AFCDirectoryOpen(f.afc, "/nope", folder); },
         AFCStatus::NotFound},
        {"information of a missing path", [&] { return f.sim->AFCFileInfoOpen(f.afc, "/nope", list); },
         AFCStatus::NotFound},
        {"a path through a file", [&] { return f.sim->AFCFileInfoOpen(f.afc, "/file.txt/x", list); },
         AFCStatus::NotFound},
        {"removing a folder that is not empty", [&] { return f.sim->AFCRemovePath(f.afc, "/full"); },
         AFCStatus::DirectoryNotEmpty},
        {"removing a missing path", [&] { return f.sim->AFCRemovePath(f.afc, "/nope"); }, AFCStatus::NotFound},
        {"removing the root", [&] { return f.sim->AFCRemovePath(f.afc, "/"); }, AFCStatus::PermissionDenied},
        {"opening a folder for reading", [&] { return f.sim->AFCFileRefOpen(f.afc, "/empty", AFC_OPEN_READ, file); },
         AFCStatus::IsDirectory},
        {"opening a missing file for reading",
         [&] { return f.sim->AFCFileRefOpen(f.afc, "/nope", AFC_OPEN_READ, file); }, AFCStatus::NotFound},
        {"opening a missing file for both",
         [&] { return f.sim->AFCFileRefOpen(f.afc, "/nope", AFC_OPEN_READWRITE, file); }, AFCStatus::NotFound},
        {"an unknown open mode", [&] { return f.sim->AFCFileRefOpen(f.afc, "/file.txt", 7, file); },
         AFCStatus::InvalidArgument},
        {"renaming a missing path", [&] { return f.sim->AFCRenamePath(f.afc, "/nope", "/other"); },
         AFCStatus::NotFound},
        {"a folder where a file stands", [&] { return f.sim->AFCDirectoryCreate(f.afc, "/file.txt"); },
         AFCStatus::Exists},
        {"a link onto an existing name",
         [&] { return f.sim->AFCLinkPath(f.afc, AFC_LINK_SYMBOLIC, "/empty", "/file.txt"); }, AFCStatus::Exists},
        {"a file number never opened", [&] { return f.sim->AFCFileRefClose(f.afc, 99); }, AFCStatus::InvalidArgument},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.call(), c.status);
    }
    // Neither the opens for reading or for both nor the rename may have created the missing path.
    EXPECT_FALSE(QFileInfo::exists(f.root + "/nope"));
    // The open with the unknown mode 7 must be refused before it touches the file's content.
    EXPECT_EQ(readHostFile(f.root + "/file.txt"), "hello world");
}

// The files are written as b, a, .hidden, so a listing in order of creation would not pass. Hidden
// names are listed like the others.
TEST(SimulatedAFC, ListingsHoldTheDotsThenTheNamesInOrder)
{
    AFCFixture f;
    writeHostFile(f.root + "/Music/b.mp3", "b");
    writeHostFile(f.root + "/Music/a.mp3", "a");
    writeHostFile(f.root + "/Music/.hidden", "h");
    QDir().mkpath(f.root + "/Empty");
    EXPECT_EQ(f.list("/Music"), (std::pair<int32_t, QStringList>{0, {".", "..", ".hidden", "a.mp3", "b.mp3"}}));
    EXPECT_EQ(f.list("/Empty"), (std::pair<int32_t, QStringList>{0, {".", ".."}}));
    // Doubled and trailing slashes do not change which folder is meant.
    EXPECT_EQ(f.list("//Music/"), f.list("/Music"));
    // The root lists ".." too, although there is nothing above it to reach.
    EXPECT_EQ(f.list("/").second, (QStringList{".", "..", "Empty", "Music"}));
}

// Each case writes once to /file.txt in the given mode, with or without "hello world" in it
// beforehand, and compares the status and what is left on the host.
TEST(SimulatedAFC, OpenModes)
{
    struct Case {
        const char* name;
        int64_t mode;
        bool exists;
        QByteArray written;
        int32_t status;
        std::optional<QByteArray> after;   // nullopt: no file
    };
    // Opening for both starts at offset 0 and keeps the rest: "XY" over "hello world" replaces the
    // first two bytes and gives "XYllo world". In the reading case the open succeeds, and the
    // IOError comes from the write.
    const std::vector<Case> cases = {
        {"write truncates", AFC_OPEN_WRITE, true, "12345", 0, QByteArray("12345")},
        {"write creates", AFC_OPEN_WRITE, false, "12345", 0, QByteArray("12345")},
        {"both neither truncates", AFC_OPEN_READWRITE, true, "XY", 0, QByteArray("XYllo world")},
        {"nor creates", AFC_OPEN_READWRITE, false, "XY", AFCStatus::NotFound, std::nullopt},
        {"read does not write", AFC_OPEN_READ, true, "XY", AFCStatus::IOError, QByteArray("hello world")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new fixture for each case, since a file left by the case before would spoil those that
        // start without one.
        AFCFixture f;
        if (c.exists)
            writeHostFile(f.root + "/file.txt", "hello world");
        EXPECT_EQ(f.writeFile("/file.txt", c.written, c.mode), c.status);
        EXPECT_EQ(QFileInfo::exists(f.root + "/file.txt"), c.after.has_value());
        if (c.after) {
            EXPECT_EQ(readHostFile(f.root + "/file.txt"), *c.after);
        }
        // Holds for the failing cases too: a refused open leaves no file number behind, and a
        // refused write is followed by a close.
        EXPECT_EQ(f.sim->openFileCount(), 0);
    }
}

// One open file goes through all the steps, so each position depends on the calls before it. The
// last argument of a seek is the origin: 0 counts from the start, 1 from the current position, 2
// from the end.
TEST(SimulatedAFC, ReadingSeekingAndSizing)
{
    AFCFixture f;
    writeHostFile(f.root + "/data.bin", "0123456789");
    afc_file_ref file = 0;
    ASSERT_EQ(f.sim->AFCFileRefOpen(f.afc, "/data.bin", AFC_OPEN_READWRITE, file), 0);
    EXPECT_NE(file, 0u);
    char buffer[16] = {};
    uint64_t n = 4;
    ASSERT_EQ(f.sim->AFCFileRefRead(f.afc, file, buffer, n), 0);
    EXPECT_EQ(QByteArray(buffer, static_cast<qsizetype>(n)), "0123");
    uint64_t at = 0;
    EXPECT_EQ(f.sim->AFCFileRefTell(f.afc, file, at), 0);
    EXPECT_EQ(at, 4u);
    // Two before the end of ten bytes is offset 8, so the next read has room for 16 but gives only
    // "89".
    EXPECT_EQ(f.sim->AFCFileRefSeek(f.afc, file, -2, 2), 0);
    n = sizeof buffer;
    ASSERT_EQ(f.sim->AFCFileRefRead(f.afc, file, buffer, n), 0);
    EXPECT_EQ(QByteArray(buffer, static_cast<qsizetype>(n)), "89");
    n = sizeof buffer;
    // Reading at the end is no error: the status stays 0 and only the count tells that nothing is
    // left.
    EXPECT_EQ(f.sim->AFCFileRefRead(f.afc, file, buffer, n), 0);
    EXPECT_EQ(n, 0u);   // the end
    EXPECT_EQ(f.sim->AFCFileRefSeek(f.afc, file, 3, 0), 0);
    // Three from the start and then two further on gives offset 5.
    EXPECT_EQ(f.sim->AFCFileRefSeek(f.afc, file, 2, 1), 0);
    EXPECT_EQ(f.sim->AFCFileRefTell(f.afc, file, at), 0);
    EXPECT_EQ(at, 5u);
    // A position before the start and an unknown origin are refused; the test asks only for a
    // failure, not for a certain status.
    EXPECT_NE(f.sim->AFCFileRefSeek(f.afc, file, -20, 0), 0);
    EXPECT_NE(f.sim->AFCFileRefSeek(f.afc, file, 0, 9), 0);
    EXPECT_EQ(f.sim->AFCFileRefSetFileSize(f.afc, file, 3), 0);
    EXPECT_EQ(readHostFile(f.root + "/data.bin"), "012");
    EXPECT_EQ(f.sim->AFCFileRefSetFileSize(f.afc, file, 5), 0);
    // Growing from 3 to 5 bytes fills the gap with zeros. The length is given because the literal
    // would otherwise be cut at its first zero byte.
    EXPECT_EQ(readHostFile(f.root + "/data.bin"), QByteArray("012\0\0", 5));
    EXPECT_EQ(f.sim->AFCFileRefClose(f.afc, file), 0);
    // A file number is dead once closed, so a second close is answered like a number that was
    // never opened.
    EXPECT_EQ(f.sim->AFCFileRefClose(f.afc, file), AFCStatus::InvalidArgument);
}

TEST(SimulatedAFC, LargeFilesWrittenInChunksReadBackWhole)
{
    AFCFixture f;
    QByteArray data(600 * 1024, '\0');
    // The first term alone would repeat every 256 bytes. Adding i / 1024 raises each 1 KiB block
    // by one against the block before it, so content shifted by a block does not compare equal.
    for (qsizetype i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>((i * 7 + i / 1024) & 0xFF);
    afc_file_ref file = 0;
    ASSERT_EQ(f.sim->AFCFileRefOpen(f.afc, "/big.bin", AFC_OPEN_WRITE, file), 0);
    // 600 KiB make three writes: two of 262144 bytes and a last one of 90112, since mid() stops at
    // the end of the data.
    for (qsizetype at = 0; at < data.size(); at += 256 * 1024) {
        const QByteArray chunk = data.mid(at, 256 * 1024);
        ASSERT_EQ(f.sim->AFCFileRefWrite(f.afc, file, chunk.constData(), static_cast<uint32_t>(chunk.size())), 0);
    }
    ASSERT_EQ(f.sim->AFCFileRefClose(f.afc, file), 0);
    EXPECT_EQ(f.readFile("/big.bin", 256 * 1024), (std::pair<int32_t, QByteArray>{0, data}));
}

TEST(SimulatedAFC, FileInformationIsWhatLstatSays)
{
    AFCFixture f;
    writeHostFile(f.root + "/Music/song.mp3", "12345");
    // The target is a path as the device sees it, not a host path, and has to be reported exactly
    // as stored.
    ASSERT_EQ(::symlink("/Music/song.mp3", QFile::encodeName(f.root + "/link").constData()), 0);
    struct stat st;
    ASSERT_EQ(::stat(QFile::encodeName(f.root + "/Music/song.mp3").constData(), &st), 0);

    EXPECT_EQ(f.value("/Music/song.mp3", "st_ifmt"), "S_IFREG");
    EXPECT_EQ(f.value("/Music/song.mp3", "st_size"), "5");
    // The time is one decimal number of nanoseconds: 2 seconds and 5 nanoseconds would read
    // "2000000005".
    EXPECT_EQ(f.value("/Music/song.mp3", "st_mtime"),
              QString::number(static_cast<qlonglong>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec));
    EXPECT_EQ(f.value("/Music", "st_ifmt"), "S_IFDIR");
    EXPECT_EQ(f.value("/", "st_ifmt"), "S_IFDIR");
    // The link itself is described and not followed, otherwise this would be S_IFREG.
    EXPECT_EQ(f.value("/link", "st_ifmt"), "S_IFLNK");
    EXPECT_EQ(f.value("/link", "LinkTarget"), "/Music/song.mp3");
    EXPECT_EQ(f.value("/Music/song.mp3", "LinkTarget"), "");

    // Pairs a test adds come after lstat's, in order, repeated keys included.
    f.sim->addFileInfoPairs(f.root + "/Music/song.mp3", {{"st_size", "007"}, {"st_birthtime", ""}, {"st_size", "12a"}});
    const auto pairs = f.info("/Music/song.mp3").second;
    // Asserted first because the position computed below from size() - 3 needs at least three
    // pairs.
    ASSERT_GE(pairs.size(), 3);
    EXPECT_EQ(pairs.mid(pairs.size() - 3),
              (QList<QPair<QString, QString>>{{"st_size", "007"}, {"st_birthtime", ""}, {"st_size", "12a"}}));
    // The added st_size pairs do not replace the real one, which still comes first. A reader that
    // takes the first match and one that takes the last therefore see different values.
    EXPECT_EQ(pairs.first(), (QPair<QString, QString>{"st_size", "5"}));
}

// Tries to leave the served folder through ".." and through links, for reading and then for
// writing. A ".." at the root stays at the root, and link targets are resolved from the served
// folder, so such paths name something inside.
TEST(SimulatedAFC, PathsStayInsideTheServedFolder)
{
    AFCFixture f;
    // Stands beside the served folder on the host, where a path that climbed out could reach it.
    const QString outside = QFileInfo(f.root).path() + "/outside";
    writeHostFile(outside + "/secret.txt", "secret");
    writeHostFile(f.root + "/inside.txt", "inside");
    QDir().mkpath(f.root + "/outside");   // what the links name, seen from inside
    const QByteArray root = QFile::encodeName(f.root);
    // From inside, this target and the next one both come down to /outside. That folder has no
    // secret.txt, so the reads below give NotFound rather than the host file's content.
    ASSERT_EQ(::symlink("/../../outside", (root + "/absolute").constData()), 0);
    ASSERT_EQ(::symlink("../../../outside", (root + "/relative").constData()), 0);
    // A link to "/" leads back to the served root, so /top/top/inside.txt passes through it twice
    // and still finds /inside.txt.
    ASSERT_EQ(::symlink("/", (root + "/top").constData()), 0);
    // Two links that name each other. Following them has to end in an error instead of going round
    // forever; which error is left open.
    ASSERT_EQ(::symlink("loop2", (root + "/loop1").constData()), 0);
    ASSERT_EQ(::symlink("loop1", (root + "/loop2").constData()), 0);

    EXPECT_EQ(f.readFile("../outside/secret.txt").first, AFCStatus::NotFound);
    EXPECT_EQ(f.readFile("/absolute/secret.txt").first, AFCStatus::NotFound);
    EXPECT_EQ(f.readFile("/relative/secret.txt").first, AFCStatus::NotFound);
    EXPECT_EQ(f.readFile("/../../../inside.txt"), (std::pair<int32_t, QByteArray>{0, "inside"}));
    EXPECT_EQ(f.readFile("/top/top/inside.txt"), (std::pair<int32_t, QByteArray>{0, "inside"}));
    EXPECT_NE(f.readFile("/loop1").first, 0);
    EXPECT_NE(f.list("/loop1/x").first, 0);

    // What is made through such paths lands inside.
    EXPECT_EQ(f.writeFile("../../made.txt", "m"), 0);
    EXPECT_EQ(f.writeFile("/absolute/written.txt", "w"), 0);
    EXPECT_EQ(f.sim->AFCDirectoryCreate(f.afc, "../newdir"), 0);
    EXPECT_EQ(f.sim->AFCRenamePath(f.afc, "/inside.txt", "../../moved.txt"), 0);
    EXPECT_EQ(readHostFile(f.root + "/made.txt"), "m");
    EXPECT_EQ(readHostFile(f.root + "/outside/written.txt"), "w");
    EXPECT_TRUE(QFileInfo(f.root + "/newdir").isDir());
    EXPECT_EQ(readHostFile(f.root + "/moved.txt"), "inside");
    // A file or folder that escaped by one level would show up in this listing of the parent.
    EXPECT_EQ(QDir(QFileInfo(f.root).path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
              (QStringList{"crashes", "media", "outside"}));
    EXPECT_EQ(QDir(outside).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{"secret.txt"});
    EXPECT_EQ(readHostFile(outside + "/secret.txt"), "secret");
}

TEST(SimulatedAFC, FoldersLinksRenamesAndRemovals)
{
    AFCFixture f;
    EXPECT_EQ(f.sim->AFCDirectoryCreate(f.afc, "/a/b/c"), 0);   // the missing folders on the way too
    EXPECT_TRUE(QFileInfo(f.root + "/a/b/c").isDir());
    EXPECT_EQ(f.sim->AFCDirectoryCreate(f.afc, "/a/b"), 0);   // there already
    EXPECT_EQ(f.writeFile("/a/file.txt", "data"), 0);
    // A symbolic target is stored as given, here relative to the folder of the link, while the
    // hard link below names its file by a device path.
    EXPECT_EQ(f.sim->AFCLinkPath(f.afc, AFC_LINK_SYMBOLIC, "file.txt", "/a/soft"), 0);
    EXPECT_EQ(f.sim->AFCLinkPath(f.afc, AFC_LINK_HARD, "/a/file.txt", "/a/hard"), 0);
    EXPECT_EQ(f.sim->AFCLinkPath(f.afc, 3, "/a/file.txt", "/a/other"), AFCStatus::InvalidArgument);
    EXPECT_EQ(QFileInfo(f.root + "/a/soft").symLinkTarget(), f.root + "/a/file.txt");
    EXPECT_EQ(readHostFile(f.root + "/a/hard"), "data");
    EXPECT_EQ(f.value("/a/soft", "LinkTarget"), "file.txt");
    // From here on /a/soft names nothing, while /a/hard still holds the data under a name of its
    // own.
    EXPECT_EQ(f.sim->AFCRenamePath(f.afc, "/a/file.txt", "/a/b/renamed.txt"), 0);
    EXPECT_EQ(readHostFile(f.root + "/a/b/renamed.txt"), "data");
    // The target has just been renamed away, so this works only if the link is removed without
    // being followed.
    EXPECT_EQ(f.sim->AFCRemovePath(f.afc, "/a/soft"), 0);   // the link, not what it names
    EXPECT_EQ(f.sim->AFCRemovePath(f.afc, "/a/b/c"), 0);
    EXPECT_EQ(f.sim->AFCRemovePath(f.afc, "/a/b/renamed.txt"), 0);
    // Removing renamed.txt took away one name of the file; the hard link keeps its own.
    EXPECT_EQ(f.list("/a").second, (QStringList{".", "..", "b", "hard"}));
}

TEST(SimulatedAFC, DeviceInformationIsSettable)
{
    AFCFixture f;
    // Opens the information anew on each call, so the second reading shows the values set in
    // between.
    const auto read = [&] {
        afc_dictionary list;
        QList<QPair<QString, QString>> pairs;
        EXPECT_EQ(f.sim->AFCDeviceInfoOpen(f.afc, list), 0);
        const char* k = nullptr;
        const char* v = nullptr;
        while (f.sim->AFCKeyValueRead(list, &k, &v) == 0 && k && v)
            pairs.append(QPair<QString, QString>(k, v));
        f.sim->AFCKeyValueClose(std::move(list));
        return pairs;
    };
    EXPECT_EQ(read(), (QList<QPair<QString, QString>>{{"Model", "iPhone"},
                                                      {"FSTotalBytes", "64000000000"},
                                                      {"FSFreeBytes", "32000000000"},
                                                      {"FSBlockSize", "4096"}}));
    // Set in the opposite order to the listing: a changed value has to keep the place of its key.
    f.sim->setDeviceInfo("dev1", "FSFreeBytes", "1024");
    f.sim->setDeviceInfo("dev1", "FSTotalBytes", "2048");
    EXPECT_EQ(read().mid(1, 2), (QList<QPair<QString, QString>>{{"FSTotalBytes", "2048"}, {"FSFreeBytes", "1024"}}));
}

// An operation has two statuses: that of processing it and its own result. A failure to set the
// time shows only in the second, with its details in the connection's last error information.
TEST(SimulatedAFC, SettingTheModificationTime)
{
    AFCFixture f;
    writeHostFile(f.root + "/song.mp3", "x");
    // 1500000000 whole seconds and 250 nanoseconds, which stat gives back as two separate fields.
    // The small remainder shows that the time is not rounded to seconds.
    const uint64_t ns = 1500000000ULL * 1000000000ULL + 250;
    {
        afc_operation op = f.sim->AFCOperationCreateSetModTime("/song.mp3", ns);
        ASSERT_TRUE(op);
        EXPECT_EQ(f.sim->AFCConnectionProcessOperation(f.afc, op, f.sim->AFCConnectionGetIOTimeout(f.afc)), 0);
        EXPECT_EQ(f.sim->AFCOperationGetResultStatus(op), 0);
        struct stat st;
        ASSERT_EQ(::stat(QFile::encodeName(f.root + "/song.mp3").constData(), &st), 0);
        EXPECT_EQ(st.st_mtim.tv_sec, 1500000000);
        EXPECT_EQ(st.st_mtim.tv_nsec, 250);
    }
    {
        afc_operation op = f.sim->AFCOperationCreateSetModTime("/missing.mp3", ns);
        // Processing succeeds although the file is missing; only the result below tells of it.
        EXPECT_EQ(f.sim->AFCConnectionProcessOperation(f.afc, op, 60), 0);
        EXPECT_EQ(f.sim->AFCOperationGetResultStatus(op), AFCStatus::NotFound);
        EXPECT_EQ(f.sim->AFCConnectionCopyLastErrorInfo(f.afc),
                  (QVariantMap{{"NSLocalizedDescription", "No such file or directory"}}));
    }
    using EI = SimulatedFramework::Failure::ErrorInfo;
    struct Case {
        EI info;
        std::optional<QVariantMap> expected;
    };
    // The three shapes of error information a caller may meet: with a description, with only a
    // code, and none. The last must come back as no map at all, not as the one left by the round
    // before.
    for (const Case& c : {Case{EI::Described, QVariantMap{{"NSLocalizedDescription", "Disk full"}}},
                          Case{EI::WithoutDescription, QVariantMap{{"Code", 18}}}, Case{EI::None, std::nullopt}}) {
        SimulatedFramework::Failure failure;
        failure.call = "AFCOperationGetResultStatus";
        failure.status = AFCStatus::NoSpaceLeft;
        // Used up by this round's own call, so it cannot spill over into the next round.
        failure.times = 1;
        failure.errorInfo = c.info;
        failure.description = "Disk full";
        f.sim->injectFailure(failure);
        afc_operation op = f.sim->AFCOperationCreateSetModTime("/song.mp3", ns);
        EXPECT_EQ(f.sim->AFCConnectionProcessOperation(f.afc, op, 60), 0);
        EXPECT_EQ(f.sim->AFCOperationGetResultStatus(op), AFCStatus::NoSpaceLeft);
        EXPECT_EQ(f.sim->AFCConnectionCopyLastErrorInfo(f.afc), c.expected);
    }
    SimulatedFramework::Failure noOperation;
    noOperation.call = "AFCOperationCreateSetModTime";
    f.sim->injectFailure(noOperation);
    // The failure names only the call, and the creation then gives a null operation instead of a
    // status.
    EXPECT_EQ(f.sim->AFCOperationCreateSetModTime("/song.mp3", ns), nullptr);
}

// The same device is asked twice, before and after enabling, so the offer depends on the setting
// and not on how the device was attached.
TEST(SimulatedAFC, TheWholeFileSystemIsOfferedOnlyWhenEnabled)
{
    dstest::app();
    SimulatedFramework sim;
    const am_device handle = sim.attachDevice("dev1");
    int32_t status = 0;
    EXPECT_EQ(startService(sim, handle, "com.apple.afc2", &status), nullptr);
    EXPECT_EQ(status, AMDStatus::InvalidService);

    const QString root = sim.enableWholeFileSystem("dev1");
    writeHostFile(root + "/etc/fstab", "fs");
    std::shared_ptr<ServiceConnection> service = startService(sim, handle, "com.apple.afc2", &status);
    ASSERT_TRUE(service);
    afc_connection afc;
    ASSERT_EQ(sim.AFCConnectionOpen(service, afc), 0);
    afc_dictionary info;
    EXPECT_EQ(sim.AFCFileInfoOpen(afc, "/etc/fstab", info), 0);
    EXPECT_EQ(sim.AFCFileInfoOpen(afc, "/Music", info), AFCStatus::NotFound);   // not the media folder
}

// Each case sends one request over the new service connection, compares the reply, and then tries
// to open the file service on that same connection. The open must succeed just when the request
// was granted.
TEST(SimulatedAFC, TheAppSandboxVendsThenServesTheFileServiceOnTheSameConnection)
{
    struct Case {
        const char* name;
        QVariantMap request;
        QVariantMap reply;
        QString served;   // below the container; empty: no file service
    };
    const std::vector<Case> cases = {
        {"a container",
         {{"Command", "VendContainer"}, {"Identifier", "com.example.shared"}},
         {{"Status", "Complete"}},
         "/"},
        {"documents",
         {{"Command", "VendDocuments"}, {"Identifier", "com.example.shared"}},
         {{"Status", "Complete"}},
         "/"},
        {"documents of an app without file sharing",
         {{"Command", "VendDocuments"}, {"Identifier", "com.example.private"}},
         {{"Error", "InstallationLookupFailed"}},
         ""},
        {"the container of that app",
         {{"Command", "VendContainer"}, {"Identifier", "com.example.private"}},
         {{"Status", "Complete"}},
         "/"},
        {"an unknown app",
         {{"Command", "VendContainer"}, {"Identifier", "com.example.none"}},
         {{"Error", "ApplicationLookupFailed"}},
         ""},
        {"an unknown command",
         {{"Command", "Vend"}, {"Identifier", "com.example.shared"}},
         {{"Error", "UnknownCommand"}},
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dstest::app();
        SimulatedFramework sim;
        const am_device handle = sim.attachDevice("dev1");
        // The two apps differ in UIFileSharingEnabled, which decides whether documents are vended;
        // a container is vended for both.
        const QString shared =
            sim.addApp("dev1", "com.example.shared", {{"ApplicationType", "User"}, {"UIFileSharingEnabled", true}});
        const QString priv = sim.addApp("dev1", "com.example.private", {{"ApplicationType", "User"}});
        writeHostFile(shared + "/Documents/doc.txt", "d");
        writeHostFile(shared + "/Library/pref.plist", "p");
        writeHostFile(priv + "/Library/pref.plist", "p");
        std::shared_ptr<ServiceConnection> service = startService(sim, handle, "com.apple.mobile.house_arrest");
        ASSERT_TRUE(service);
        afc_connection afc;
        // The same connection is used for the request below, so this refused open must not close
        // it or spoil it for framing.
        EXPECT_EQ(sim.AFCConnectionOpen(service, afc), AFCStatus::NotConnected);   // nothing vended yet

        ASSERT_FALSE(serviceframing::writeFrame(*service, *serviceframing::requestToXml(c.request)));
        const serviceframing::FrameRead r = serviceframing::readFrame(*service, 1000, 1000);
        ASSERT_EQ(r.kind, serviceframing::FrameRead::Kind::Frame);
        EXPECT_EQ(platform::plist::fromData(r.body), QVariant(c.reply));

        const int32_t opened = sim.AFCConnectionOpen(service, afc);
        // Ties the two outcomes together: after a reply with an Error the open has to fail, after
        // Complete it has to give 0.
        EXPECT_EQ(opened == 0, !c.served.isEmpty());
        if (opened != 0)
            continue;
        const QString container = c.request.value("Identifier") == "com.example.shared" ? shared : priv;
        EXPECT_EQ(sim.AFCDirectoryCreate(afc, "/NewFolder"), 0);
        // The folder must appear directly in the container, for the documents request as well. The
        // served path "/" and "/NewFolder" join to a double slash, which cleanPath reduces to one.
        EXPECT_TRUE(QFileInfo(QDir::cleanPath(container + c.served + "/NewFolder")).isDir());
    }
}

// A failure can be narrowed to a call, a path and a stretch of calls, or left open to act on
// whatever touches a path.
TEST(SimulatedAFC, FailuresOnAPath)
{
    AFCFixture f;
    writeHostFile(f.root + "/song.mp3", QByteArray(30, 's'));
    writeHostFile(f.root + "/other.mp3", QByteArray(30, 'o'));
    SimulatedFramework::Failure failure;
    failure.call = "AFCFileRefRead";
    // Written with two slashes on purpose: it has to match the file opened as /song.mp3.
    failure.path = "//song.mp3";
    failure.status = AFCStatus::NotEnoughData;
    // One matching call passes and the next one fails. With times at 1 the failure is then spent,
    // so three reads give 0, NotEnoughData, 0.
    failure.after = 1;
    failure.times = 1;
    f.sim->injectFailure(failure);

    afc_file_ref file = 0;
    ASSERT_EQ(f.sim->AFCFileRefOpen(f.afc, "/song.mp3", AFC_OPEN_READ, file), 0);
    char buffer[10];
    std::vector<int32_t> statuses;
    for (int i = 0; i < 3; ++i) {
        uint64_t n = sizeof buffer;
        statuses.push_back(f.sim->AFCFileRefRead(f.afc, file, buffer, n));
    }
    EXPECT_EQ(statuses, (std::vector<int32_t>{0, AFCStatus::NotEnoughData, 0}));
    EXPECT_EQ(f.readFile("/other.mp3", 10), (std::pair<int32_t, QByteArray>{0, QByteArray(30, 'o')}));

    // Names no call and sets no number of times, so it stops both the folder creation and the file
    // write below.
    SimulatedFramework::Failure anyCall;
    anyCall.path = "/locked";
    anyCall.status = AFCStatus::PermissionDenied;
    f.sim->injectFailure(anyCall);
    EXPECT_EQ(f.sim->AFCDirectoryCreate(f.afc, "/locked"), AFCStatus::PermissionDenied);
    EXPECT_EQ(f.writeFile("/locked", "x"), AFCStatus::PermissionDenied);
    EXPECT_EQ(f.sim->AFCConnectionCopyLastErrorInfo(f.afc),
              (QVariantMap{{"NSLocalizedDescription", "Simulated failure"}}));
    // Both calls were stopped before they made anything on the host.
    EXPECT_FALSE(QFileInfo::exists(f.root + "/locked"));
}

TEST(SimulatedAFC, ClosingTheConnectionClosesItsFilesAndItsServiceConnection)
{
    AFCFixture f;
    afc_file_ref file = 0;
    ASSERT_EQ(f.sim->AFCFileRefOpen(f.afc, "/new.txt", AFC_OPEN_WRITE, file), 0);
    EXPECT_EQ(f.sim->openFileCount(), 1);
    EXPECT_EQ(f.sim->openAFCConnectionCount(), 1);
    EXPECT_EQ(f.sim->AFCConnectionClose(f.afc), 0);
    EXPECT_EQ(f.sim->openFileCount(), 0);
    EXPECT_EQ(f.sim->openAFCConnectionCount(), 0);
    EXPECT_TRUE(f.service->isClosed());
    // The connection is checked before the file number: the answer is NotConnected, not the
    // InvalidArgument of a closed file.
    EXPECT_EQ(f.sim->AFCFileRefWrite(f.afc, file, "x", 1), AFCStatus::NotConnected);
    EXPECT_EQ(f.sim->AFCConnectionClose(f.afc), AFCStatus::NotConnected);
    // The record of a service connection outlives the connection and is marked closed, so a test
    // can still look it up.
    const auto records = f.sim->serviceConnections("dev1");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].name, "com.apple.afc");
    EXPECT_TRUE(records[0].closed);
}

// Cuts an open file service and a plain service connection at once. The handle is still held
// afterwards, but connecting with it gives DeviceRemoved.
TEST(SimulatedAFC, ARemovedDeviceCutsItsConnections)
{
    AFCFixture f;
    auto peer = f.sim->addScriptedService("dev1", "com.example.log");
    std::shared_ptr<ServiceConnection> log = startService(*f.sim, f.handle, "com.example.log");
    ASSERT_TRUE(log);
    f.sim->detachDevice("dev1");
    dstest::drainEvents();
    afc_directory folder;
    EXPECT_EQ(f.sim->AFCDirectoryOpen(f.afc, "/", folder), AFCStatus::NotConnected);
    char byte;
    // The two directions end differently: receiving reports the connection as Closed, sending as
    // Failed.
    EXPECT_EQ(log->receive(&byte, 1, 1000).status, ServiceConnection::IOStatus::Closed);
    EXPECT_EQ(log->send("x", 1).status, ServiceConnection::IOStatus::Failed);
    EXPECT_EQ(f.sim->AMDeviceConnect(f.handle), AMDStatus::DeviceRemoved);
}

TEST(SimulatedAFC, ConnectionsAreUsableFromSeveralThreadsAtOnce)
{
    AFCFixture f;
    std::vector<afc_connection> connections(4);
    // All connections are opened before the first thread starts. An ASSERT returns from the test,
    // and returning with a thread not yet joined would end the program.
    for (auto& c : connections) {
        std::shared_ptr<ServiceConnection> s = startService(*f.sim, f.handle, "com.apple.afc");
        ASSERT_EQ(f.sim->AFCConnectionOpen(s, c), 0);
    }
    std::vector<std::thread> threads;
    // One counter per thread, so no two threads write the same element and no lock is needed. They
    // are compared only after the joins.
    std::vector<int> failures(connections.size(), 0);
    for (size_t t = 0; t < connections.size(); ++t) {
        // The index is captured by value because the loop goes on changing it; the rest is
        // captured by reference and outlives the threads, which are joined below.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 40; ++i) {
                const QString path = QString("/t%1-%2.bin").arg(t).arg(i);
                const QByteArray bytes = QByteArray::number(static_cast<qulonglong>(t * 1000 + static_cast<size_t>(i)));
                afc_file_ref file = 0;
                // The steps stop at the first failure, so one file adds at most one to the count.
                if (f.sim->AFCFileRefOpen(connections[t], path, AFC_OPEN_WRITE, file) != 0 ||
                    f.sim->AFCFileRefWrite(connections[t], file, bytes.constData(),
                                           static_cast<uint32_t>(bytes.size())) != 0 ||
                    f.sim->AFCFileRefClose(connections[t], file) != 0)
                    ++failures[t];
            }
        });
    }
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(failures, std::vector<int>(connections.size(), 0));
    // The two dots and 4 * 40 files make 162, seen through the fixture's own connection and not
    // one of the four.
    EXPECT_EQ(f.list("/").second.size(), 2 + 4 * 40);
    // Thread 3, file 39: 3 * 1000 + 39 is 3039, so the content also tells that no thread wrote
    // into another's file.
    EXPECT_EQ(readHostFile(f.root + "/t3-39.bin"), "3039");
}

TEST(SimulatedAFC, AReadOrWriteCutShortMovesSomeBytesAndFails)
{
    AFCFixture f;
    writeHostFile(f.root + "/song.mp3", "0123456789");
    // With bytes set, the failing call still moves that many bytes before it reports its status.
    // Both failures act once, so the second read below goes through.
    f.sim->injectFailure({.call = "AFCFileRefRead", .status = AFCStatus::NotEnoughData, .times = 1, .bytes = 4});
    f.sim->injectFailure({.call = "AFCFileRefWrite", .status = AFCStatus::NoSpaceLeft, .times = 1, .bytes = 3});
    afc_file_ref file = 0;
    ASSERT_EQ(f.sim->AFCFileRefOpen(f.afc, "/song.mp3", AFC_OPEN_READ, file), 0);
    char buffer[16];
    uint64_t n = sizeof buffer;
    EXPECT_EQ(f.sim->AFCFileRefRead(f.afc, file, buffer, n), AFCStatus::NotEnoughData);
    // The count says 0 although the position has moved by four, so a caller cannot learn from it
    // how far the read got.
    EXPECT_EQ(n, 0u);
    n = sizeof buffer;
    ASSERT_EQ(f.sim->AFCFileRefRead(f.afc, file, buffer, n), 0);
    EXPECT_EQ(QByteArray(buffer, static_cast<qsizetype>(n)), "456789");   // the four are gone
    f.sim->AFCFileRefClose(f.afc, file);

    // Three of the six bytes reach the file before the failure, and writeFile gives the status of
    // the write although it closes the file afterwards.
    EXPECT_EQ(f.writeFile("/new.bin", "abcdef"), AFCStatus::NoSpaceLeft);
    EXPECT_EQ(readHostFile(f.root + "/new.bin"), "abc");
}

TEST(SimulatedAFC, FixedInformationReplacesWhatLstatSays)
{
    AFCFixture f;
    writeHostFile(f.root + "/song.mp3", "12345");
    // Added first to show that fixed pairs take the place of earlier additions as well as of the
    // real information.
    f.sim->addFileInfoPairs(f.root + "/song.mp3", {{"extra", "1"}});
    f.sim->setFileInfoPairs(f.root + "/song.mp3", {{"st_ifmt", "S_IFREG"}, {"st_size", "007"}});
    // The pairs come back as the text they were set to: "007" is neither turned into a number nor
    // checked against the real size of 5.
    EXPECT_EQ(f.info("/song.mp3"),
              (std::pair<int32_t, QList<QPair<QString, QString>>>{0, {{"st_ifmt", "S_IFREG"}, {"st_size", "007"}}}));
    // Pairs fixed for one path leave the others alone: a missing file is still not found.
    EXPECT_EQ(f.info("/missing").first, AFCStatus::NotFound);
}
