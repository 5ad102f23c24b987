// The device file service: the connections the device makes, information, listings, path
// operations, open files and the copies in both directions, on the simulated framework.

#include "DeviceServicesTestSupport.h"

#include "device_services/AFCDirectoryAccess.h"
#include "device_services/DeviceServiceNotifications.h"
#include "platform/Log.h"
#include "platform/NotificationCenter.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <cerrno>
#include <csignal>
#include <functional>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using dstest::readHostFile;
using dstest::writeHostFile;
using Failure = SimulatedFramework::Failure;
using Pairs = QList<QPair<QString, QString>>;

// A device with its media service open, the journal cleared.
struct Phone {
    // The journal is cleared after the service is opened, so a later callCount or journalNames
    // sees just the calls a test makes itself. EXPECT stands here because GoogleTest's ASSERT
    // macros return from the function, which a constructor does not allow; a test therefore goes
    // on even when afc is null.
    Phone() : a(dstest::attachedDevice())
    {
        media = a.sim->mediaFolder("dev1");
        afc = a.device->newAFCMediaDirectory();
        EXPECT_TRUE(afc);
        a.sim->clearJournal();
    }

    // Members are destroyed from the last to the first, so afc goes while the simulated framework
    // and the device it was made from still exist.
    dstest::Attached a;
    QString media;
    std::unique_ptr<AFCDirectoryAccess> afc;
};

// Makes test data in which lost, repeated or swapped blocks show up in a comparison. Within 4096
// bytes the values repeat after 256, since 31 is odd; the i / 4096 term then shifts each following
// block by one. Byte 0 is 0, while byte 4096 is (126976 + 1) & 0xFF = 1. Blocks first repeat after
// 1 MiB, more than the 600 KiB used below.
QByteArray patterned(qsizetype size)
{
    QByteArray data(size, '\0');
    for (qsizetype i = 0; i < size; ++i)
        data[i] = static_cast<char>((i * 31 + i / 4096) & 0xFF);
    return data;
}

// Names in a host folder, sorted. Hidden and System are asked for so that a leftover temporary
// file, a pipe or a dangling link is reported too; without them a check that nothing was left
// behind could pass by overlooking it. A folder that does not exist also gives an empty list.
QStringList entriesOf(const QString& folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

// Every notification of a copy, in order, with its object and user info.
struct CopyNotices {
    // The observers capture this, so the object has to stay where it was built: neither copied nor
    // moved while they are registered.
    CopyNotices()
    {
        auto& center = platform::NotificationCenter::defaultCenter();
        for (const QString& name :
             {AFCFileCopyBeginNotification, AFCFileCopyProgressNotification, AFCFileCopyDoneNotification}) {
            guards.emplace_back(center, center.addObserver(name, [this](const platform::Notification& n) {
                names.append(n.name);
                objects.push_back(n.objectAs<AFCDirectoryAccess*>());
                infos.append(n.userInfo);
                // The hook runs after the notice has been recorded and inside the post, so a test
                // can use it to change the world in the middle of a copy.
                if (onNotice)
                    onNotice(n);
            }));
        }
    }
    QStringList names;
    std::vector<AFCDirectoryAccess*> objects;
    QList<QVariantMap> infos;
    std::function<void(const platform::Notification&)> onNotice;
    // Declared last and so destroyed first, while the lists that the observers write to are still
    // there.
    std::vector<platform::ObserverGuard> guards;
};

// Makes every later read of the local file at path fail, as a failing disk would: the descriptor
// that has it open is pointed at a folder, which cannot be read.
int breakOpenFile(const QString& path, const QString& folder)
{
    // The links in /proc/self/fd name the resolved path. A temporary folder reached through a link
    // would not match without resolving the path here as well.
    const QString target = QFileInfo(path).canonicalFilePath();
    int broken = 0;
    for (const QString& fd : QDir("/proc/self/fd").entryList(QDir::Files | QDir::System)) {
        if (QFileInfo("/proc/self/fd/" + fd).symLinkTarget() != target)
            continue;
        // dup2 puts the folder under the descriptor number the reader already holds. The reader
        // notices nothing until its next read, which fails with EISDIR, and it still closes that
        // number as usual.
        const int dir = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir >= 0 && ::dup2(dir, fd.toInt()) >= 0)
            ++broken;
        ::close(dir);
    }
    // Zero means that no descriptor had the file open at this moment; the caller uses that to try
    // again at a later notice.
    return broken;
}

// Local files may grow no larger than limit bytes while it lives; a write beyond fails.
class FileSizeLimit {
public:
    // Going over RLIMIT_FSIZE raises SIGXFSZ, which ends the process by default. The signal is
    // ignored before the limit drops, so a write that goes over fails with EFBIG instead. The
    // limit holds for the whole process, including the simulator's own writes to host files, so
    // big device files have to be written before one of these is made.
    explicit FileSizeLimit(rlim_t limit)
    {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        previous_ = std::signal(SIGXFSZ, SIG_IGN);
        // Starts from the saved values so that the hard limit stays as it was. Lowering that one
        // too could not be undone by an unprivileged process.
        rlimit l = saved_;
        l.rlim_cur = limit;
        ::setrlimit(RLIMIT_FSIZE, &l);
    }
    // Undoes the steps in reverse: the old limit comes back first, so the low limit is never in
    // force together with the default action of the signal.
    ~FileSizeLimit()
    {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, previous_);
    }

private:
    rlimit saved_{};
    void (*previous_)(int) = nullptr;
};

// A simulated framework that misbehaves on request: listings hand on extra names after the
// folder's own, file reads claim more bytes than they moved, and a hook runs before each read.
class TamperedFramework : public SimulatedFramework {
public:
    // The framework hands out pointers into these arrays, so the list must not be changed while a
    // folder is being read.
    std::vector<QByteArray> extraNames;
    uint64_t extraReadBytes = 0;
    std::function<void()> beforeRead;

    int32_t AFCDirectoryOpen(const afc_connection& connection, const QString& path, afc_directory& folder) override
    {
        // Opening a folder starts the extra names afresh, so they appear in every folder listed.
        // The position is shared by the whole framework, not kept for each folder.
        nextExtra_ = 0;
        return SimulatedFramework::AFCDirectoryOpen(connection, path, folder);
    }
    int32_t AFCDirectoryRead(const afc_connection& connection, const afc_directory& folder, const char** name) override
    {
        // Status 0 with a null name marks the end of a folder. That end is replaced by the next
        // extra name until they run out; then the null passes through and the listing ends.
        const int32_t status = SimulatedFramework::AFCDirectoryRead(connection, folder, name);
        if (status == 0 && *name == nullptr && nextExtra_ < extraNames.size())
            *name = extraNames[nextExtra_++].constData();
        return status;
    }
    int32_t AFCFileRefRead(const afc_connection& connection, afc_file_ref file, void* buffer, uint64_t& length) override
    {
        // Runs before any byte moves, so what the hook does to the local disk has happened by the
        // time the copy gets its data.
        if (beforeRead)
            beforeRead();
        const int32_t status = SimulatedFramework::AFCFileRefRead(connection, file, buffer, length);
        // On entry length is the room in the buffer, on return the bytes read. A result of 0 is
        // left alone, so the end of the file still looks like the end.
        if (status == 0 && length > 0)
            length += extraReadBytes;
        return status;
    }

private:
    size_t nextExtra_ = 0;
};

// A device on the tampered framework with its media service open.
struct TamperedPhone {
    // Built by hand because attachedDevice() makes a plain SimulatedFramework. It therefore has to
    // create the application itself, and unlike Phone it leaves the calls made while opening in
    // the journal.
    TamperedPhone()
    {
        dstest::app();
        sim = std::make_shared<TamperedFramework>();
        device = AMDevice::deviceFrom(sim, sim->attachDevice("dev1", {{"DeviceName", "Phone"}}));
        media = sim->mediaFolder("dev1");
        afc = device->newAFCMediaDirectory();
        EXPECT_TRUE(afc);
    }

    std::shared_ptr<TamperedFramework> sim;
    std::shared_ptr<AMDevice> device;
    QString media;
    std::unique_ptr<AFCDirectoryAccess> afc;
};

}   // namespace

// ---- the connections ----

TEST(AFCDirectoryAccess, EachFactoryOpensItsOwnServiceOnItsOwnFolder)
{
    // The whole file system has to be enabled before the root factory is used, as the next test
    // shows. Each folder gets a file of a different name, so the listing of "/" tells which folder
    // a connection really reaches.
    auto a = dstest::attachedDevice();
    const QString root = a.sim->enableWholeFileSystem("dev1");
    writeHostFile(a.sim->mediaFolder("dev1") + "/in-media", "m");
    writeHostFile(a.sim->crashLogFolder("dev1") + "/in-crashes", "c");
    writeHostFile(root + "/in-root", "r");
    struct Case {
        const char* service;
        std::function<std::unique_ptr<AFCDirectoryAccess>()> make;
        QString seen;
    };
    const std::vector<Case> cases = {
        {"com.apple.afc", [&] { return a.device->newAFCMediaDirectory(); }, "in-media"},
        {"com.apple.crashreportcopymobile", [&] { return a.device->newAFCCrashLogDirectory(); }, "in-crashes"},
        {"com.apple.afc2", [&] { return a.device->newAFCRootDirectory(); }, "in-root"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.service);
        std::unique_ptr<AFCDirectoryAccess> afc = c.make();
        ASSERT_TRUE(afc);
        EXPECT_EQ(afc->serviceName(), c.service);
        EXPECT_EQ(afc->directoryContents("/"), QStringList{c.seen});
        // The newest record belongs to the connection just made, which ties the factory to the
        // service name it asked for on the device.
        EXPECT_EQ(a.sim->serviceConnections("dev1").back().name, c.service);
        EXPECT_FALSE(a.sim->isConnected("dev1"));   // the socket outlives the bracket
    }
    // Each connection was owned by a variable of the loop body, so by now all three have been let
    // go, and that alone must have closed both the file connection and the service connection
    // under it.
    EXPECT_EQ(a.sim->openAFCConnectionCount(), 0);
    for (const auto& record : a.sim->serviceConnections("dev1"))
        EXPECT_TRUE(record.closed);
}

TEST(AFCDirectoryAccess, AServiceThatCannotBeOpenedGivesNothingAndLeavesNothingOpen)
{
    {
        // Here the service itself does not start, so not even a connection record is made, yet the
        // session with the device must be ended again.
        SCOPED_TRACE("a device without the whole file system");
        auto a = dstest::attachedDevice();
        EXPECT_EQ(a.device->newAFCRootDirectory(), nullptr);
        EXPECT_TRUE(a.sim->serviceConnections("dev1").empty());
        EXPECT_FALSE(a.sim->isConnected("dev1"));
    }
    {
        SCOPED_TRACE("a file service that does not open on its connection");
        auto a = dstest::attachedDevice();
        // The service starts and hands over its connection, then the file protocol fails to open
        // on it. So there is one record, and the failing factory has to close it, since no object
        // exists that could do so later.
        a.sim->injectFailure({.call = "AFCConnectionOpen", .status = AFCStatus::NotConnected});
        EXPECT_EQ(a.device->newAFCMediaDirectory(), nullptr);
        const auto records = a.sim->serviceConnections("dev1");
        ASSERT_EQ(records.size(), 1u);
        EXPECT_TRUE(records[0].closed);
        EXPECT_EQ(a.sim->openAFCConnectionCount(), 0);
        EXPECT_FALSE(a.sim->isConnected("dev1"));
    }
}

TEST(AFCDirectoryAccess, CheckStatusWritesTheReturnCodeInUpperCaseHexOfAtLeastFourDigits)
{
    // The cases are 4, padded to 0x0004; 0xABCDE, whose five digits are not cut to four; and a
    // negative status, shown as its 32 bits, 0xE8000001, without sign extension. Zero comes last
    // on purpose: the error from the case before it is still set, so the empty result proves that
    // success clears it.
    Phone p;
    struct Case {
        int32_t status;
        std::optional<QString> text;
    };
    const std::vector<Case> cases = {
        {4, QString("AFCDirectoryOpen failed: Return code = 0x0004")},
        {0xABCDE, QString("AFCDirectoryOpen failed: Return code = 0xABCDE")},
        {static_cast<int32_t>(0xe8000001u), QString("AFCDirectoryOpen failed: Return code = 0xE8000001")},
        {0, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        EXPECT_EQ(p.afc->checkStatus(c.status, "AFCDirectoryOpen"), c.status == 0);
        EXPECT_EQ(p.afc->lasterror(), c.text);
    }
}

TEST(AFCDirectoryAccess, AClosedConnectionAnswersNoWithoutReachingTheDevice)
{
    Phone p;
    writeHostFile(p.media + "/file.txt", "x");
    // A second close must be harmless, because an explicit close is later followed by the one that
    // comes with destruction.
    p.afc->close();
    p.afc->close();   // twice is fine
    EXPECT_FALSE(p.afc->isOpen());
    EXPECT_EQ(p.a.sim->openAFCConnectionCount(), 0);
    // Cleared after the closing, which itself reaches the device. From here on a single journal
    // entry would mean that a call went out despite the closed connection.
    p.a.sim->clearJournal();
    // Results of different types are reduced to a bool, where true means the call claimed success.
    // The paths of the two copies do not matter: the connection is checked before the local file,
    // so the error is the same as for the other calls.
    const std::vector<std::pair<const char*, std::function<bool()>>> calls = {
        {"ensureConnectionIsOpen", [&] { return p.afc->ensureConnectionIsOpen(); }},
        {"deviceInfo", [&] { return p.afc->deviceInfo().has_value(); }},
        {"getFileInfo", [&] { return p.afc->getFileInfo("/file.txt").has_value(); }},
        {"fileExistsAtPath", [&] { return p.afc->fileExistsAtPath("/file.txt"); }},
        {"directoryContents", [&] { return p.afc->directoryContents("/").has_value(); }},
        {"recursiveDirectoryContents", [&] { return p.afc->recursiveDirectoryContents("/").has_value(); }},
        {"mkdir", [&] { return p.afc->mkdir("/new"); }},
        {"setmodtime", [&] { return p.afc->setmodtime("/file.txt", QDateTime::currentDateTimeUtc()); }},
        {"openForRead", [&] { return p.afc->openForRead("/file.txt") != nullptr; }},
        {"copyRemoteFile", [&] { return p.afc->copyRemoteFile("/file.txt", "/nonexistent/x"); }},
        {"copyLocalFileToRemoteFile", [&] { return p.afc->copyLocalFileToRemoteFile("/etc/hostname", "/h"); }},
    };
    for (const auto& [name, call] : calls) {
        SCOPED_TRACE(name);
        // Without this the text left by the call before would satisfy the check, and a method that
        // sets no error would go unnoticed.
        p.afc->clearLastError();
        EXPECT_FALSE(call());
        EXPECT_EQ(p.afc->lasterror(), QString("Connection is not open"));
    }
    EXPECT_TRUE(p.a.sim->journalNames().isEmpty());
}

TEST(AFCDirectoryAccess, AMissingArgumentIsNamedBeforeTheConnectionIsTried)
{
    Phone p;
    // The closed connection makes the order of the checks visible. A method that looked at the
    // connection first would answer "Connection is not open" instead of naming the argument.
    p.afc->close();
    const std::optional<QString> none;
    // The wording depends on the method and on the argument, so callers can tell the two paths of
    // a rename or a link apart. For the two-argument calls the other argument is a valid one,
    // which leaves a single cause for the failure.
    const std::vector<std::tuple<const char*, std::function<bool()>, QString>> cases = {
        {"getFileInfo", [&] { return p.afc->getFileInfo(none).has_value(); }, "Input path is nil"},
        {"fileExistsAtPath", [&] { return p.afc->fileExistsAtPath(none); }, "Input path is nil"},
        {"directoryContents", [&] { return p.afc->directoryContents(none).has_value(); }, "Input path is nil"},
        {"recursiveDirectoryContents", [&] { return p.afc->recursiveDirectoryContents(none).has_value(); },
         "Input path is nil"},
        {"recursiveDirectoryContentsWithoutSorting",
         [&] { return p.afc->recursiveDirectoryContentsWithoutSorting(none).has_value(); }, "Input path is nil"},
        {"...IncludeSelf", [&] { return p.afc->recursiveDirectoryContentsWithoutSorting(none, false).has_value(); },
         "Input path is nil"},
        {"mkdir", [&] { return p.afc->mkdir(none); }, "Input path is nil"},
        {"unlink", [&] { return p.afc->unlink(none); }, "Input path is nil"},
        {"rename old", [&] { return p.afc->rename(none, "/b"); }, "Old path is nil"},
        {"rename new", [&] { return p.afc->rename("/a", none); }, "New path is nil"},
        {"link path", [&] { return p.afc->link(none, "/t"); }, "Path is nil"},
        {"link target", [&] { return p.afc->link("/l", none); }, "Target is nil"},
        {"symlink path", [&] { return p.afc->symlink(none, "/t"); }, "Path is nil"},
        {"symlink target", [&] { return p.afc->symlink("/l", none); }, "Target is nil"},
        {"setmodtime path", [&] { return p.afc->setmodtime(none, QDateTime::currentDateTimeUtc()); }, "Path is nil"},
        {"setmodtime date", [&] { return p.afc->setmodtime("/a", std::nullopt); }, "timestamp is nil"},
    };
    for (const auto& [name, call, text] : cases) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(call());
        EXPECT_EQ(p.afc->lasterror(), text);
    }
}

// ---- information ----

TEST(AFCDirectoryAccess, InformationValuesAreNumbersOnlyWhenMadeOfDigitsThatFit)
{
    Phone p;
    writeHostFile(p.media + "/f", "x");
    struct Case {
        const char* value;
        QVariant expected;
    };
    // The rule is about the characters, not about what a number parser would accept. "007" becomes
    // 7 and the empty text 0, while a sign, a letter or a point keeps the value as text.
    // 9223372036854775807 is the largest signed 64-bit number; one more no longer fits and stays
    // text instead of wrapping round or being clamped.
    const std::vector<Case> cases = {
        {"007", 7LL},
        {"", 0LL},
        {"-5", QString("-5")},
        {"12a", QString("12a")},
        {"1.5", QString("1.5")},
        {"9223372036854775807", 9223372036854775807LL},
        {"9223372036854775808", QString("9223372036854775808")},
        {"99999999999999999999999", QString("99999999999999999999999")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        p.a.sim->setFileInfoPairs(p.media + "/f", {{"st_ifmt", "S_IFREG"}, {"st_blocks", c.value}});
        p.a.sim->setDeviceInfoPairs("dev1", {{"FSFreeBytes", c.value}});
        const std::optional<AFCFileInfo> info = p.afc->getFileInfo("/f");
        ASSERT_TRUE(info);
        EXPECT_EQ(info->value("st_blocks"), c.expected);
        // QVariant compares numbers of different types by value, so an int 7 would equal a 64-bit
        // 7. The type is therefore checked on its own.
        EXPECT_EQ(info->value("st_blocks").typeId(), c.expected.typeId());
        const std::optional<QVariantMap> device = p.afc->deviceInfo();
        ASSERT_TRUE(device);
        // Device information goes through the same conversion as file information, so both are
        // held to one table.
        EXPECT_EQ(device->value("FSFreeBytes"), c.expected);
    }
}

TEST(AFCDirectoryAccess, FileInformationAndItsAccessors)
{
    Phone p;
    writeHostFile(p.media + "/song.mp3", "12345");
    QDir().mkpath(p.media + "/Music");
    ::symlink("007", QFile::encodeName(p.media + "/link").constData());
    // Just short of three seconds, and a repeated key (the last one counts).
    p.a.sim->setFileInfoPairs(p.media + "/song.mp3", {{"st_size", "1"},
                                                      {"st_ifmt", "S_IFREG"},
                                                      {"st_mtime", "2999999999"},
                                                      {"st_birthtime", "1000000000"},
                                                      {"st_ctime", "5000000000"},
                                                      {"st_size", "5"}});
    p.a.sim->setFileInfoPairs(p.media + "/Music", {{"st_ifmt", "S_IFDIR"}, {"st_size", "4096"}});

    const std::optional<AFCFileInfo> song = p.afc->getFileInfo("/song.mp3");
    ASSERT_TRUE(song);
    // The path is not among the pairs the device sends; getFileInfo adds it to the result.
    EXPECT_EQ(song->value("path"), QString("/song.mp3"));
    EXPECT_TRUE(song->isRegularFile());
    EXPECT_FALSE(song->isDirectory());
    EXPECT_EQ(song->fileSize(), 5);
    // The times arrive as nanoseconds since 1970 and are cut down to whole seconds, not rounded:
    // 2999999999 gives second 2, not 3.
    EXPECT_EQ(song->modification(), QDateTime::fromSecsSinceEpoch(2, Qt::UTC));
    EXPECT_EQ(song->creation(), QDateTime::fromSecsSinceEpoch(1, Qt::UTC));
    EXPECT_EQ(song->value("st_ctime"), 5000000000LL);   // left a number
    EXPECT_EQ(song->symLinkTarget(), std::nullopt);

    // The device reports a size of 4096 here, so an empty fileSize() shows that the accessor looks
    // at the type of the entry first. Times the device did not send come back empty and not as
    // 1970.
    const std::optional<AFCFileInfo> folder = p.afc->getFileInfo("/Music");
    ASSERT_TRUE(folder);
    EXPECT_TRUE(folder->isDirectory());
    EXPECT_EQ(folder->fileSize(), std::nullopt);   // whatever the device says
    EXPECT_EQ(folder->creation(), std::nullopt);   // no "st_birthtime"
    EXPECT_EQ(folder->modification(), std::nullopt);

    const std::optional<AFCFileInfo> link = p.afc->getFileInfo("/link");
    ASSERT_TRUE(link);
    EXPECT_TRUE(link->isSymLink());
    EXPECT_EQ(link->symLinkTarget(), QString("007"));   // the text, not a number

    EXPECT_EQ(p.afc->getFileInfo("/missing"), std::nullopt);
    EXPECT_EQ(p.afc->lasterror(), QString("AFCFileInfoOpen failed: Return code = 0x0008"));

    // This success follows the failed lookup of "/missing", so the empty error at the end shows
    // that a good call clears what an earlier one left.
    const std::optional<QVariantMap> device = p.afc->deviceInfo();
    ASSERT_TRUE(device);
    EXPECT_EQ(device->value("FSTotalBytes"), 64000000000LL);
    EXPECT_EQ(device->value("Model"), QString("iPhone"));
    EXPECT_EQ(p.afc->lasterror(), std::nullopt);
}

TEST(AFCDirectoryAccess, AListThatBreaksOffIsAFailureNotAShortAnswer)
{
    Phone p;
    writeHostFile(p.media + "/f", "x");
    // Two reads succeed and the third fails. The pairs already read must not be returned as if
    // they were the whole answer, and the list still has to be closed on this way out.
    p.a.sim->injectFailure({.call = "AFCKeyValueRead", .status = AFCStatus::NotConnected, .after = 2});
    EXPECT_EQ(p.afc->getFileInfo("/f"), std::nullopt);
    EXPECT_EQ(p.afc->lasterror(), QString("AFCKeyValueRead failed: Return code = 0x000B"));
    EXPECT_EQ(p.a.sim->callCount("AFCKeyValueClose"), 1);
}

TEST(AFCDirectoryAccess, ExistenceLeavesTheLastErrorForAMissingPath)
{
    Phone p;
    writeHostFile(p.media + "/here", "x");
    // A missing path is an ordinary answer for this method, so it returns false and leaves the
    // earlier text alone. A path that exists counts as a success and clears it.
    p.afc->setLastError("earlier");
    EXPECT_FALSE(p.afc->fileExistsAtPath("/missing"));
    EXPECT_EQ(p.afc->lasterror(), QString("earlier"));
    EXPECT_TRUE(p.afc->fileExistsAtPath("/here"));
    EXPECT_EQ(p.afc->lasterror(), std::nullopt);
}

// ---- listings ----

TEST(AFCDirectoryAccess, DirectoryContents)
{
    Phone p;
    QDir().mkpath(p.media + "/Empty");
    writeHostFile(p.media + "/Music/b.mp3", "b");
    writeHostFile(p.media + "/Music/.a", "a");
    writeHostFile(p.media + "/file.txt", "f");
    struct Case {
        const char* path;
        std::optional<QStringList> names;
        std::optional<QString> error;
    };
    // Status 4 comes from opening a file as a folder, status 8 from a path that is not there. An
    // empty folder gives an empty list, which callers must keep apart from the missing value of a
    // failure.
    const std::vector<Case> cases = {
        {"/Empty", QStringList{}, std::nullopt},
        {"/Music", QStringList{".a", "b.mp3"}, std::nullopt},
        {"/file.txt", std::nullopt, QString("AFCDirectoryOpen failed: Return code = 0x0004")},
        {"/missing", std::nullopt, QString("AFCDirectoryOpen failed: Return code = 0x0008")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(p.afc->directoryContents(c.path), c.names);
        EXPECT_EQ(p.afc->lasterror(), c.error);
    }

    // Three reads pass and the next one fails, so the listing breaks off inside the folder. The
    // part already gathered is dropped.
    p.a.sim->injectFailure({.call = "AFCDirectoryRead", .status = AFCStatus::NotConnected, .after = 3});
    EXPECT_EQ(p.afc->directoryContents("/Music"), std::nullopt);
    EXPECT_EQ(p.afc->lasterror(), QString("AFCDirectoryRead failed: Return code = 0x000B"));
    // Each folder that opened was closed again, the one whose reading broke off too.
    EXPECT_EQ(p.a.sim->callCount("AFCDirectoryClose"), 3);
}

TEST(AFCDirectoryAccess, ANameThatIsNoEntryOfTheFolderIsLeftOutOfItsListing)
{
    TamperedPhone p;
    writeHostFile(p.media + "/Music/song.mp3", "s");
    // An entry name must be non-empty and hold no slash. Joined to a folder path, "../../escape"
    // would lead out of the folder, and an empty name would lead back to the folder itself. Such
    // names are skipped without an error, and reading goes on: "kept" comes after them and is
    // still listed.
    p.sim->extraNames = {"", "../../escape", "a/b", "/", "kept"};
    EXPECT_EQ(p.afc->directoryContents("/Music"), (QStringList{"song.mp3", "kept"}));
    EXPECT_EQ(p.afc->lasterror(), std::nullopt);
}

TEST(AFCDirectoryAccess, RecursiveListingsListChildrenFirstThenTheFolder)
{
    Phone p;
    writeHostFile(p.media + "/one.txt", "1");
    writeHostFile(p.media + "/F/f", "f");
    writeHostFile(p.media + "/T/a/x", "x");
    writeHostFile(p.media + "/T/b", "b");
    QDir().mkpath(p.media + "/T/a/empty");
    struct Case {
        const char* name;
        std::function<std::optional<QStringList>()> list;
        std::optional<QStringList> expected;
    };
    // Folders carry a trailing slash, files and links do not. In walk order a folder follows its
    // contents, the order needed for deleting: "/T/a/empty/" and "/T/a/x" come before "/T/a/".
    // Sorting turns this round, since "/T/" is a prefix of the paths below it. Passing false
    // leaves out the line of every folder in the tree, not just that of the starting one.
    const std::vector<Case> cases = {
        {"a file", [&] { return p.afc->recursiveDirectoryContents("/one.txt"); }, QStringList{"/one.txt"}},
        {"a folder with one file", [&] { return p.afc->recursiveDirectoryContentsWithoutSorting("/F"); },
         QStringList{"/F/f", "/F/"}},
        {"walk order", [&] { return p.afc->recursiveDirectoryContentsWithoutSorting("/T"); },
         QStringList{"/T/a/empty/", "/T/a/x", "/T/a/", "/T/b", "/T/"}},
        {"sorted", [&] { return p.afc->recursiveDirectoryContents("/T"); },
         QStringList{"/T/", "/T/a/", "/T/a/empty/", "/T/a/x", "/T/b"}},
        {"files only", [&] { return p.afc->recursiveDirectoryContentsWithoutSorting("/T", false); },
         QStringList{"/T/a/x", "/T/b"}},
        {"a missing path", [&] { return p.afc->recursiveDirectoryContents("/missing"); }, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.list(), c.expected);
    }
    // Left by the last case, the missing path; the successful listing below must clear it.
    EXPECT_EQ(p.afc->lasterror(), QString("AFCDirectoryOpen failed: Return code = 0x0008"));
    const std::optional<QStringList> all = p.afc->recursiveDirectoryContentsWithoutSorting("/");
    ASSERT_TRUE(all);
    // A child's path is the folder's path, a slash and the name. For "/" this gives a double
    // slash, and the line of the root itself becomes "//". The test fixes this form, so code that
    // takes such paths apart has to expect it.
    EXPECT_EQ(all->first(), "//F/f");
    EXPECT_EQ(all->last(), "//");
    EXPECT_EQ(p.afc->lasterror(), std::nullopt);
}

TEST(AFCDirectoryAccess, ARecursiveListingOfTheWholeFileSystemDoesNotFollowLinks)
{
    auto a = dstest::attachedDevice();
    const QString root = a.sim->enableWholeFileSystem("dev1");
    writeHostFile(root + "/a/f1", "1");
    writeHostFile(root + "/a/b/f2", "2");
    const QByteArray r = QFile::encodeName(root);
    // The links cover a way back to an ancestor, "..", the root, two links that point at each
    // other and a target that does not exist. Following the first three could make the walk go
    // round in circles, and resolving the last ones would fail.
    for (const auto& [target, link] : std::vector<std::pair<QByteArray, QByteArray>>{
             {"/a", "/a/loop"}, {"..", "/a/b/up"}, {"/", "/top"}, {"c2", "/c1"}, {"c1", "/c2"}, {"/nope", "/dangling"}})
        ASSERT_EQ(::symlink(target.constData(), (r + link).constData()), 0);
    std::unique_ptr<AFCRootDirectory> afc = a.device->newAFCRootDirectory();
    ASSERT_TRUE(afc);
    // Each link is listed once under its own name and without a trailing slash, so it is treated
    // like a file even where its target is a folder.
    EXPECT_EQ(afc->recursiveDirectoryContentsWithoutSorting("/"),
              (QStringList{"//a/b/f2", "//a/b/up", "//a/b/", "//a/f1", "//a/loop", "//a/", "//c1", "//c2", "//dangling",
                           "//top", "//"}));
    EXPECT_EQ(afc->lasterror(), std::nullopt);
}

TEST(AFCDirectoryAccess, AFolderTreeDeeperThanTheBoundFailsTheListing)
{
    Phone p;
    // "/d" plus kMaxListingDepth + 2 further levels: with the bound of 256 that is 258 folders
    // below the starting one, which is beyond it.
    QString deep = p.media + "/d";
    for (int i = 0; i < AFCDirectoryAccess::kMaxListingDepth + 2; ++i)
        deep += "/d";
    ASSERT_TRUE(QDir().mkpath(deep));
    EXPECT_EQ(p.afc->recursiveDirectoryContents("/d"), std::nullopt);
    ASSERT_TRUE(p.afc->lasterror());
    // The message gives the place where the walk stopped; its beginning is enough here, as the
    // rest is a very long path.
    EXPECT_TRUE(p.afc->lasterror()->startsWith("Folders nested deeper than 256 levels at /d/d/d/"));

    // A tree exactly as deep as the bound is listed whole.
    QString bound = "/e";
    // The levels are counted below the starting folder, so "/e" with exactly 256 folders under it
    // still passes. Together with the tree above this fixes the edge of the bound from both sides.
    for (int i = 0; i < AFCDirectoryAccess::kMaxListingDepth; ++i)
        bound += "/d";
    ASSERT_TRUE(QDir().mkpath(p.media + bound));
    const std::optional<QStringList> listed = p.afc->recursiveDirectoryContentsWithoutSorting("/e");
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->first(), bound + "/");
    EXPECT_EQ(listed->last(), "/e/");
    EXPECT_EQ(p.afc->lasterror(), std::nullopt);
}

TEST(AFCDirectoryAccess, AFolderInsideTheWalkThatCannotBeOpenedFailsTheWholeListing)
{
    Phone p;
    writeHostFile(p.media + "/T/a/x", "x");
    writeHostFile(p.media + "/T/b", "b");
    // The failure is tied to one path, so "/T" itself opens and the walk is under way when it
    // meets the folder it cannot read.
    p.a.sim->injectFailure({.call = "AFCDirectoryOpen", .status = AFCStatus::PermissionDenied, .path = "/T/a"});
    // With false the folder would not be listed anyway, but what is inside it would be missing
    // without a word, so the whole listing must fail in that form too.
    for (const bool includeSelf : {true, false}) {
        SCOPED_TRACE(includeSelf);
        p.afc->clearLastError();
        EXPECT_EQ(p.afc->recursiveDirectoryContentsWithoutSorting("/T", includeSelf), std::nullopt);
        EXPECT_EQ(p.afc->lasterror(), QString("AFCDirectoryOpen failed: Return code = 0x000A"));
    }
}

// ---- path operations ----

TEST(AFCDirectoryAccess, FoldersRemovalRenamesAndLinks)
{
    Phone p;
    writeHostFile(p.media + "/file.txt", "data");
    writeHostFile(p.media + "/full/x", "x");
    struct Case {
        const char* name;
        std::function<bool()> call;
        std::optional<QString> error;
    };
    // The cases build on each other and must keep this order. The first mkdir makes "/New" along
    // with "/New/Inner", the rename moves "/file.txt" there, and for that reason the next rename
    // finds nothing. The hard link then occupies the name on which the following link fails.
    const std::vector<Case> cases = {
        {"mkdir", [&] { return p.afc->mkdir("/New/Inner"); }, std::nullopt},
        {"mkdir where a file stands", [&] { return p.afc->mkdir("/file.txt"); },
         QString("AFCDirectoryCreate failed: Return code = 0x0010")},
        {"rename", [&] { return p.afc->rename("/file.txt", "/New/moved.txt"); }, std::nullopt},
        {"rename a missing path", [&] { return p.afc->rename("/file.txt", "/x"); },
         QString("AFCRenamePath failed: Return code = 0x0008")},
        {"symlink", [&] { return p.afc->symlink("/New/soft", "moved.txt"); }, std::nullopt},
        {"hard link", [&] { return p.afc->link("/New/hard", "/New/moved.txt"); }, std::nullopt},
        {"a link onto an existing name", [&] { return p.afc->symlink("/New/hard", "/x"); },
         QString("AFCLinkPath failed: Return code = 0x0010")},
        {"unlink a folder that is not empty", [&] { return p.afc->unlink("/full"); },
         QString("AFCRemovePath failed: Return code = 0x0021")},
        {"unlink", [&] { return p.afc->unlink("/full/x"); }, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.call(), !c.error.has_value());
        EXPECT_EQ(p.afc->lasterror(), c.error);
    }
    EXPECT_EQ(readHostFile(p.media + "/New/moved.txt"), "data");
    EXPECT_EQ(readHostFile(p.media + "/New/hard"), "data");
    // The link holds the relative text "moved.txt"; QFileInfo gives the target as an absolute
    // path, resolved against the folder of the link.
    EXPECT_EQ(QFileInfo(p.media + "/New/soft").symLinkTarget(), p.media + "/New/moved.txt");
    EXPECT_TRUE(QFileInfo(p.media + "/New/Inner").isDir());
    // The folder is still there but empty: the refused removal changed nothing, and the later
    // unlink took just the file.
    EXPECT_EQ(entriesOf(p.media + "/full"), QStringList{});
}

TEST(AFCDirectoryAccess, SetModTime)
{
    Phone p;
    writeHostFile(p.media + "/song.mp3", "x");
    using EI = Failure::ErrorInfo;
    // The quarter of a second is there to show that the fraction reaches the device and is not cut
    // off to whole seconds.
    const QDateTime when = QDateTime::fromMSecsSinceEpoch(1500000000250LL, Qt::UTC);
    struct Case {
        const char* name;
        std::optional<Failure> failure;
        QString path;
        QDateTime date;
        std::optional<QString> error;
    };
    // The cases follow the steps of the method. The date is checked first, where an invalid
    // QDateTime counts as missing. Then the operation is created, run and asked for its result,
    // and each step has its own error text. The text of the result prefers the device's message
    // and falls back to the bare number when the message or the whole error info is absent.
    const std::vector<Case> cases = {
        {"it is set", std::nullopt, "/song.mp3", when, std::nullopt},
        {"the device says why", std::nullopt, "/missing", when, QString("No such file or directory")},
        {"error info without a message",
         Failure{.call = "AFCOperationGetResultStatus", .status = 18, .errorInfo = EI::WithoutDescription}, "/song.mp3",
         when, QString("Error 18 occurred, no message")},
        {"no error info", Failure{.call = "AFCOperationGetResultStatus", .status = 18, .errorInfo = EI::None},
         "/song.mp3", when, QString("Error 18 occurred, no error info")},
        {"no operation", Failure{.call = "AFCOperationCreateSetModTime"}, "/song.mp3", when,
         QString("AFCOperationCreateSetModTime() failed")},
        {"the operation cannot run", Failure{.call = "AFCConnectionProcessOperation", .status = 11}, "/song.mp3", when,
         QString("AFCConnectionProcessOperation failed: Return code = 0x000B")},
        {"a date before 1970", std::nullopt, "/song.mp3", QDateTime::fromSecsSinceEpoch(-10, Qt::UTC),
         QString("timestamp is out of range")},
        {"no valid date", std::nullopt, "/song.mp3", QDateTime(), QString("timestamp is nil")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A failure set for one case would otherwise still be there for the next and hide its own
        // cause.
        p.a.sim->clearFailures();
        if (c.failure)
            p.a.sim->injectFailure(*c.failure);
        EXPECT_EQ(p.afc->setmodtime(c.path, c.date), !c.error.has_value());
        EXPECT_EQ(p.afc->lasterror(), c.error);
    }
    struct stat st;
    ASSERT_EQ(::stat(QFile::encodeName(p.media + "/song.mp3").constData(), &st), 0);
    // Just the first case may change the file, so its time must have outlived the failed ones:
    // 1500000000250 ms is 1500000000 s and 250000000 ns.
    EXPECT_EQ(st.st_mtim.tv_sec, 1500000000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 250000000);
}

// ---- open files ----

TEST(AFCFileReference, ReadingWritingSeekingAndSizing)
{
    Phone p;
    writeHostFile(p.media + "/data.bin", "0123456789");
    // One file goes through all the steps. Reading four bytes leaves the position at 4, where "ab"
    // overwrites "45" to give "0123ab6789". Two back from the end is 8, so "89" is read. Cutting
    // to 7 bytes leaves "0123ab6".
    std::unique_ptr<AFCFileReference> f = p.afc->openForReadWrite("/data.bin");
    ASSERT_TRUE(f);
    char buffer[16] = {};
    EXPECT_EQ(f->readN(4, buffer), 4u);
    EXPECT_EQ(QByteArray(buffer, 4), "0123");
    uint64_t at = 0;
    EXPECT_TRUE(f->tell(at));
    EXPECT_EQ(at, 4u);
    EXPECT_TRUE(f->writeNSData("ab"));
    EXPECT_TRUE(f->seek(-2, 2));
    EXPECT_EQ(f->readN(sizeof buffer, buffer), 2u);
    EXPECT_EQ(QByteArray(buffer, 2), "89");
    EXPECT_EQ(f->readN(sizeof buffer, buffer), 0u);
    EXPECT_FALSE(f->lastReadFailed());   // the end
    EXPECT_TRUE(f->setFileSize(7));
    // 9 is no valid origin for a seek. An open file reports the status in decimal, unlike the hex
    // return codes of the directory calls.
    EXPECT_FALSE(f->seek(0, 9));
    EXPECT_EQ(f->lasterror(), QString("AFCFileRefSeek failed: 7"));
    EXPECT_TRUE(f->closeFile());
    // The successful close has cleared the error left by the seek.
    EXPECT_EQ(f->lasterror(), std::nullopt);
    EXPECT_EQ(readHostFile(p.media + "/data.bin"), "0123ab6");

    // Opening for writing empties the file first: three bytes replace seven with nothing of the
    // old content behind them.
    std::unique_ptr<AFCFileReference> w = p.afc->openForWrite("/data.bin");
    ASSERT_TRUE(w);
    EXPECT_TRUE(w->writeNSData("new"));
    w.reset();   // letting it go closes it
    EXPECT_EQ(p.a.sim->openFileCount(), 0);
    EXPECT_EQ(readHostFile(p.media + "/data.bin"), "new");

    EXPECT_EQ(p.afc->openForRead("/missing"), nullptr);
    EXPECT_EQ(p.afc->lasterror(), QString("AFCFileRefOpen failed: Return code = 0x0008"));
    // Opening for both reading and writing needs an existing file and must not create one, which
    // the next check confirms on the host.
    EXPECT_EQ(p.afc->openForReadWrite("/missing"), nullptr);
    EXPECT_FALSE(QFileInfo::exists(p.media + "/missing"));
}

TEST(AFCFileReference, AClosedFileAndACountOfZero)
{
    Phone p;
    std::unique_ptr<AFCFileReference> f = p.afc->openForWrite("/f");
    ASSERT_TRUE(f);
    p.a.sim->clearJournal();
    // Nothing to write is a success on an open file and costs no call to the device, so the null
    // pointer is not looked at.
    EXPECT_TRUE(f->writeN(0, nullptr));
    EXPECT_EQ(p.a.sim->callCount("AFCFileRefWrite"), 0);
    EXPECT_TRUE(f->closeFile());
    // The same empty write fails once the file is closed, so the check for an open file comes
    // before the shortcut for a count of 0.
    const std::vector<std::pair<const char*, std::function<bool()>>> calls = {
        {"closeFile", [&] { return f->closeFile(); }},
        {"writeN of 0", [&] { return f->writeN(0, nullptr); }},
        {"writeNSData", [&] { return f->writeNSData("x"); }},
        {"readN",
         [&] {
             char b[4];
             // readN returns a count, and 0 would also mean the end of the file. The lambda gives
             // the expected false just when nothing was read and the failure flag is set.
             return f->readN(4, b) != 0 || !f->lastReadFailed();
         }},
        {"seek", [&] { return f->seek(0, 0); }},
        {"tell",
         [&] {
             uint64_t at = 0;
             return f->tell(at);
         }},
        {"setFileSize", [&] { return f->setFileSize(0); }},
    };
    // closeFile() above did reach the device, so the journal starts afresh before the calls that
    // must stay away from it.
    p.a.sim->clearJournal();
    for (const auto& [name, call] : calls) {
        SCOPED_TRACE(name);
        f->clearLastError();
        EXPECT_FALSE(call());
        EXPECT_EQ(f->lasterror(), QString("File is not open"));
    }
    EXPECT_TRUE(p.a.sim->journalNames().isEmpty());
}

TEST(AFCFileReference, AFailedReadIsToldApartFromTheEnd)
{
    Phone p;
    writeHostFile(p.media + "/song.mp3", QByteArray(30, 's'));
    // The first read passes, the second fails once and the third works again. A failure and the
    // end of the file both return 0, so a caller that loops until 0 has to ask lastReadFailed() or
    // it would take a broken file for a complete one.
    p.a.sim->injectFailure({.call = "AFCFileRefRead", .status = AFCStatus::NotEnoughData, .times = 1, .after = 1});
    std::unique_ptr<AFCFileReference> f = p.afc->openForRead("/song.mp3");
    ASSERT_TRUE(f);
    char buffer[10];
    EXPECT_EQ(f->readN(sizeof buffer, buffer), 10u);
    EXPECT_FALSE(f->lastReadFailed());
    EXPECT_EQ(f->readN(sizeof buffer, buffer), 0u);
    EXPECT_TRUE(f->lastReadFailed());
    EXPECT_EQ(f->lasterror(), QString("AFCFileRefRead failed: 32"));
    // The flag and the error describe the latest read, so a good read resets both.
    EXPECT_EQ(f->readN(sizeof buffer, buffer), 10u);
    EXPECT_FALSE(f->lastReadFailed());
    EXPECT_EQ(f->lasterror(), std::nullopt);
}

TEST(AFCFileReference, AnOpenFileKeepsItsConnectionUntilItIsClosed)
{
    Phone p;
    writeHostFile(p.media + "/song.mp3", "content");
    std::unique_ptr<AFCFileReference> f = p.afc->openForRead("/song.mp3");
    ASSERT_TRUE(f);
    // The open file shares the connection and holds it open past the life of the directory object.
    // Otherwise the file would be left with a connection that is closed.
    p.afc.reset();   // the connection object is gone, the file is not
    EXPECT_EQ(p.a.sim->openAFCConnectionCount(), 1);
    char buffer[16];
    EXPECT_EQ(f->readN(sizeof buffer, buffer), 7u);
    EXPECT_TRUE(f->closeFile());
    EXPECT_EQ(p.a.sim->openAFCConnectionCount(), 0);
    EXPECT_TRUE(p.a.sim->serviceConnections("dev1").back().closed);
    // The order matters: the file is closed on the device while its connection is still there, and
    // the connection goes last.
    EXPECT_EQ(p.a.sim->journalNames().mid(p.a.sim->journalNames().size() - 2),
              (QStringList{"AFCFileRefClose", "AFCConnectionClose"}));
}

// ---- copies from this computer ----

TEST(AFCDirectoryAccess, CopyToTheDevicePostsItsProgress)
{
    Phone p;
    QTemporaryDir local;
    // 600 KiB is no multiple of the 256 KiB step, so the copy ends with a shorter piece.
    const QByteArray data = patterned(600 * 1024);
    writeHostFile(local.path() + "/song.mp3", data);
    CopyNotices notices;
    EXPECT_TRUE(p.afc->copyLocalFileToRemoteFile(local.path() + "/song.mp3", "/song.mp3"));
    EXPECT_EQ(p.afc->lasterror(), std::nullopt);
    EXPECT_EQ(readHostFile(p.media + "/song.mp3"), data);
    EXPECT_EQ(notices.names, (QStringList{"AFCFileCopyBegin", "AFCFileCopyProgress", "AFCFileCopyProgress",
                                          "AFCFileCopyProgress", "AFCFileCopyProgress", "AFCFileCopyDone"}));
    QList<QVariant> done;
    for (const QVariantMap& info : notices.infos.mid(1, 4))
        done.append(info.value("Done"));
    // The first progress notice comes before any data has moved, with 0. Then follow 262144,
    // 524288 and the total of 614400, the last step being 90112 bytes.
    EXPECT_EQ(done, (QList<QVariant>{0LL, 262144LL, 524288LL, 614400LL}));
    const QVariantMap begin{{"Source", local.path() + "/song.mp3"}, {"Target", "/song.mp3"}, {"Size", 614400LL}};
    EXPECT_EQ(notices.infos.first(), begin);
    EXPECT_EQ(notices.infos.last().value("Done"), 614400LL);
    for (AFCDirectoryAccess* object : notices.objects)
        EXPECT_EQ(object, p.afc.get());
}

TEST(AFCDirectoryAccess, ACopyToTheDeviceThatStopsHalfwayLeavesNoPartialFile)
{
    // The application sets the process's locale, whose language the system's error texts follow.
    dstest::app();
    struct Case {
        const char* name;
        std::function<void(Phone&, CopyNotices&, const QString& local)> arrange;
        QString error;
        int filesLeftOpen = 0;   // a close the device refused leaves its file open there
    };
    // Each case lets the copy get under way before something fails, at a different place: reading
    // the local file, writing to the device and closing the device file, where an error can still
    // mean lost data.
    const std::vector<Case> cases = {
        {"the local file cannot be read further",
         [](Phone&, CopyNotices& notices, const QString& local) {
             // Waits for a progress notice above 0, which shows that the first piece has been
             // moved and the local file is open. The flag is set once a descriptor has really been
             // replaced, so the attempt is repeated if none was found.
             notices.onNotice = [local, once = false](const platform::Notification& n) mutable {
                 if (!once && n.userInfo.value("Done").toLongLong() > 0)
                     once = breakOpenFile(local, QFileInfo(local).path()) > 0;
             };
         },
         "Can't read input file: " + platform::systemErrorText(EISDIR)},
        {"the device takes part of a write and fails",
         [](Phone& p, CopyNotices&, const QString&) {
             // The first write passes; the second stores 1000 bytes and then fails, so a partial
             // file really exists on the device and has to be removed.
             p.a.sim->injectFailure(
                 {.call = "AFCFileRefWrite", .status = AFCStatus::NoSpaceLeft, .after = 1, .bytes = 1000});
         },
         "AFCFileRefWrite failed: 18"},
        {"the device cannot close the file",
         [](Phone& p, CopyNotices&, const QString&) {
             // By now all the data has arrived, yet a refused close still makes the copy a
             // failure, and the device file is removed.
             p.a.sim->injectFailure({.call = "AFCFileRefClose", .status = AFCStatus::IOError});
         },
         "AFCFileRefClose failed: 20", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Phone p;
        QTemporaryDir folder;
        const QString local = folder.path() + "/song.mp3";
        writeHostFile(local, patterned(600 * 1024));
        CopyNotices notices;
        c.arrange(p, notices, local);
        EXPECT_FALSE(p.afc->copyLocalFileToRemoteFile(local, "/song.mp3"));
        EXPECT_EQ(p.afc->lasterror(), c.error);
        EXPECT_FALSE(QFileInfo::exists(p.media + "/song.mp3"));
        ASSERT_FALSE(notices.names.isEmpty());
        // Whoever shows the progress relies on the done notice to stop, so it follows a begin even
        // when the copy broke off on the way.
        EXPECT_EQ(notices.names.last(), "AFCFileCopyDone");
        EXPECT_GT(notices.names.count("AFCFileCopyProgress"), 1);   // it stopped halfway, not before
        EXPECT_EQ(p.a.sim->openFileCount(), c.filesLeftOpen);
    }
}

TEST(AFCDirectoryAccess, ACopyToTheDeviceThatCannotStart)
{
    Phone p;
    QTemporaryDir local;
    writeHostFile(local.path() + "/song.mp3", "new");
    writeHostFile(p.media + "/song.mp3", "old");
    // Opening a pipe for reading waits until somebody opens it for writing, and nobody does here.
    // The copy has to see that it is no regular file before it opens it, or this test would hang.
    ASSERT_EQ(::mkfifo(QFile::encodeName(local.path() + "/pipe").constData(), 0600), 0);
    struct Case {
        const char* name;
        QString local;
        QString remote;
        QString error;
    };
    const std::vector<Case> cases = {
        {"the device file exists", local.path() + "/song.mp3", "/song.mp3", "Won't overwrite existing file"},
        {"no local file", local.path() + "/missing", "/new.mp3", "Can't open input file"},
        {"a local folder", local.path(), "/new.mp3", "Can't open input file"},
        {"a pipe", local.path() + "/pipe", "/new.mp3", "Can't open input file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CopyNotices notices;
        EXPECT_FALSE(p.afc->copyLocalFileToRemoteFile(c.local, c.remote));
        EXPECT_EQ(p.afc->lasterror(), c.error);
        // The checks come before the begin notice, so an observer hears nothing of a copy that
        // could not start.
        EXPECT_TRUE(notices.names.isEmpty());
    }
    EXPECT_EQ(readHostFile(p.media + "/song.mp3"), "old");
    // No empty "/new.mp3" is left either: the local file is examined before the device file is
    // created.
    EXPECT_EQ(entriesOf(p.media), QStringList{"song.mp3"});
}

TEST(AFCDirectoryAccess, CopySizesAboveTwoGigabytesAreShownWhole)
{
    Phone p;
    QTemporaryDir local;
    const QString big = local.path() + "/big.mov";
    {
        QFile f(big);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // 3221225472 bytes lie above 2147483647, the largest signed 32-bit number, so a size that
        // passed through an int would come out wrong. The file takes next to no space because
        // nothing is written to it.
        ASSERT_TRUE(f.resize(3LL * 1024 * 1024 * 1024));   // sparse
    }
    // The device cannot take it: the copy ends before any byte moves.
    p.a.sim->injectFailure({.call = "AFCFileRefOpen", .status = AFCStatus::NoSpaceLeft});
    CopyNotices notices;
    EXPECT_FALSE(p.afc->copyLocalFileToRemoteFile(big, "/big.mov"));
    EXPECT_EQ(p.afc->lasterror(), QString("AFCFileRefOpen failed: Return code = 0x0012"));
    // The begin notice is posted before the device file is opened, which is why the size can be
    // checked here. As the device file did not open, no done notice follows in this case.
    ASSERT_EQ(notices.names, QStringList{"AFCFileCopyBegin"});
    EXPECT_EQ(notices.infos.first().value("Size"), 3221225472LL);
}

TEST(AFCDirectoryAccess, CopyIntoADeviceFolderCopiesTreesAndLinksAsLinks)
{
    Phone p;
    QTemporaryDir local;
    const QString src = local.path() + "/Album";
    writeHostFile(src + "/song.mp3", "song");
    writeHostFile(src + "/Sub/deep.txt", "deep");
    ::symlink("song.mp3", QFile::encodeName(src + "/link").constData());
    ::symlink("/nowhere", QFile::encodeName(src + "/dangling").constData());

    // The folder goes under its own name into the destination, "/Dest/Album", and "/Dest" is made
    // on the way, as it did not exist.
    EXPECT_TRUE(p.afc->copyLocalFileToRemoteDir(src, "/Dest"));
    EXPECT_EQ(p.afc->lasterror(), std::nullopt);
    EXPECT_EQ(readHostFile(p.media + "/Dest/Album/song.mp3"), "song");
    EXPECT_EQ(readHostFile(p.media + "/Dest/Album/Sub/deep.txt"), "deep");
    // Links are made anew with their text unchanged, not replaced by what they point at. That
    // keeps the relative link working inside the copied tree and lets a dangling one be copied at
    // all.
    EXPECT_EQ(p.afc->getFileInfo("/Dest/Album/link")->symLinkTarget(), QString("song.mp3"));
    EXPECT_EQ(p.afc->getFileInfo("/Dest/Album/dangling")->symLinkTarget(), QString("/nowhere"));
    EXPECT_TRUE(p.afc->copyLocalFileToRemoteDir(src + "/song.mp3", "/"));
    EXPECT_EQ(readHostFile(p.media + "/song.mp3"), "song");

    p.afc->clearLastError();
    EXPECT_FALSE(p.afc->copyLocalFileToRemoteDir(local.path() + "/missing", "/Dest"));
    // A missing source gives a plain false with no error text, so callers cannot rely on
    // lasterror() being set after this method fails.
    EXPECT_EQ(p.afc->lasterror(), std::nullopt);

    // The first failure ends the copy: entries after it are not copied.
    ASSERT_EQ(::mkfifo(QFile::encodeName(src + "/b.pipe").constData(), 0600), 0);
    writeHostFile(src + "/c.txt", "c");
    EXPECT_FALSE(p.afc->copyLocalFileToRemoteDir(src, "/Again"));
    EXPECT_EQ(p.afc->lasterror(), QString("Can't open input file"));
    // "Sub" is copied before the pipe stops everything; the other entries come after it. What was
    // copied before the failure stays on the device, so a failed folder copy is not undone.
    EXPECT_EQ(entriesOf(p.media + "/Again/Album"), (QStringList{"Sub"}));

    // A device file where the folder would go stays, and nothing is copied into it.
    writeHostFile(p.media + "/File/Album", "a file");
    // Status 0x0010 says that the name is taken. The copy stops there, before any entry of the
    // folder is sent.
    EXPECT_FALSE(p.afc->copyLocalFileToRemoteDir(src, "/File"));
    EXPECT_EQ(p.afc->lasterror(), QString("AFCDirectoryCreate failed: Return code = 0x0010"));
    EXPECT_EQ(readHostFile(p.media + "/File/Album"), "a file");
    EXPECT_EQ(entriesOf(p.media + "/File"), QStringList{"Album"});
}

// ---- copies from the device ----

TEST(AFCDirectoryAccess, CopyFromTheDeviceWritesTheTargetWholeAndNothingElse)
{
    Phone p;
    const QByteArray data = patterned(600 * 1024);
    writeHostFile(p.media + "/big.bin", data);
    writeHostFile(p.media + "/empty.bin", "");
    QTemporaryDir local;
    EXPECT_TRUE(p.afc->copyRemoteFile("/big.bin", local.path() + "/big.bin"));
    // An empty device file brings no data at all, yet the target still has to be created.
    EXPECT_TRUE(p.afc->copyRemoteFile("/empty.bin", local.path() + "/empty.bin"));
    EXPECT_EQ(p.afc->lasterror(), std::nullopt);
    EXPECT_EQ(readHostFile(local.path() + "/big.bin"), data);
    EXPECT_EQ(QFileInfo(local.path() + "/empty.bin").size(), 0);
    // The listing includes hidden names, so a working file left beside the targets would be seen
    // here.
    EXPECT_EQ(entriesOf(local.path()), (QStringList{"big.bin", "empty.bin"}));
    EXPECT_EQ(p.a.sim->openFileCount(), 0);
}

TEST(AFCDirectoryAccess, ACopyFromTheDeviceThatStopsHalfwayLeavesNothingBehind)
{
    // The application sets the process's locale, whose language the system's error texts follow.
    dstest::app();
    struct Case {
        const char* name;
        std::optional<Failure> failure;
        rlim_t localLimit;   // 0: none
        QString error;
    };
    // The first case breaks in the second read after 1000 bytes. In the second the local limit is
    // 300 KiB, half of the 600 KiB to be copied, so part of the data is already on the disk when
    // the write fails with EFBIG.
    const std::vector<Case> cases = {
        {"the device read fails halfway",
         Failure{.call = "AFCFileRefRead", .status = AFCStatus::NotEnoughData, .after = 1, .bytes = 1000}, 0,
         "AFCFileRefRead failed: 32"},
        {"the local disk takes no more", std::nullopt, 300 * 1024,
         "Can't write output file: " + platform::systemErrorText(EFBIG)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Phone p;
        // Written before the limit is set, because the limit would also stop the test from writing
        // this file.
        writeHostFile(p.media + "/big.bin", patterned(600 * 1024));
        QTemporaryDir local;
        writeHostFile(local.path() + "/other.txt", "kept");
        if (c.failure)
            p.a.sim->injectFailure(*c.failure);
        bool copied = true;
        {
            // The inner block ends the limit right after the copy, so the checks and the next case
            // write under normal conditions.
            std::optional<FileSizeLimit> limit;
            if (c.localLimit)
                limit.emplace(c.localLimit);
            copied = p.afc->copyRemoteFile("/big.bin", local.path() + "/big.bin");
        }
        EXPECT_FALSE(copied);
        EXPECT_EQ(p.afc->lasterror(), c.error);
        // The partial target is gone, and the neighbour that was there before has not been
        // touched.
        EXPECT_EQ(entriesOf(local.path()), QStringList{"other.txt"});
        EXPECT_EQ(p.a.sim->openFileCount(), 0);
    }
}

TEST(AFCDirectoryAccess, ACopyFromTheDeviceKeepsAFileThatAppearedAtTheTargetMeanwhile)
{
    TamperedPhone p;
    writeHostFile(p.media + "/song.mp3", "device");
    QTemporaryDir local;
    const QString target = local.path() + "/song.mp3";
    // The copy has already found the target free when its first read starts; the hook then puts a
    // file there. If the copy wrote straight to the target, the name would be taken at this point,
    // the hook would do nothing and "arrived" would not be found below. So the data must be
    // gathered elsewhere and the name checked again when it is put in place.
    p.sim->beforeRead = [&] {
        if (!QFileInfo::exists(target))
            writeHostFile(target, "arrived");
    };
    EXPECT_FALSE(p.afc->copyRemoteFile("/song.mp3", target));
    EXPECT_EQ(p.afc->lasterror(), QString("Won't overwrite existing file"));
    EXPECT_EQ(readHostFile(target), "arrived");
    EXPECT_EQ(entriesOf(local.path()), QStringList{"song.mp3"});
    EXPECT_EQ(p.sim->openFileCount(), 0);
}

TEST(AFCDirectoryAccess, AReadThatClaimsMoreBytesThanItHadRoomForFails)
{
    TamperedPhone p;
    writeHostFile(p.media + "/song.mp3", QByteArray(30, 's'));
    // Ten bytes fit and ten are read, but eleven are reported. Believing the count would make the
    // caller use memory beyond its buffer, so the read gives 0 and counts as failed.
    p.sim->extraReadBytes = 1;
    std::unique_ptr<AFCFileReference> f = p.afc->openForRead("/song.mp3");
    ASSERT_TRUE(f);
    char buffer[10];
    EXPECT_EQ(f->readN(sizeof buffer, buffer), 0u);
    EXPECT_TRUE(f->lastReadFailed());
    EXPECT_EQ(f->lasterror(), QString("AFCFileRefRead failed: 11 bytes reported for 10"));
    f.reset();

    // A copy takes nothing from beyond its buffer: it fails and leaves no file.
    p.sim->extraReadBytes = AFCDirectoryAccess::kCopyBufferSize;
    QTemporaryDir local;
    EXPECT_FALSE(p.afc->copyRemoteFile("/song.mp3", local.path() + "/song.mp3"));
    EXPECT_EQ(entriesOf(local.path()), QStringList{});
}

TEST(AFCDirectoryAccess, ACopyFromTheDeviceThatCannotStart)
{
    Phone p;
    writeHostFile(p.media + "/song.mp3", "device");
    QTemporaryDir local;
    writeHostFile(local.path() + "/song.mp3", "local");
    ::symlink("/nowhere", QFile::encodeName(local.path() + "/dangling").constData());
    struct Case {
        const char* name;
        QString remote;
        QString local;
        QString error;
    };
    // The dangling link counts as taken although following it finds no file; writing through it
    // would create a file somewhere else. The last two cases fail on the device side and on the
    // local side in turn, each with its own text.
    const std::vector<Case> cases = {
        {"the local file exists", "/song.mp3", local.path() + "/song.mp3", "Won't overwrite existing file"},
        {"a link stands there", "/song.mp3", local.path() + "/dangling", "Won't overwrite existing file"},
        {"no device file", "/missing", local.path() + "/new", "AFCFileRefOpen failed: Return code = 0x0008"},
        {"no local folder", "/song.mp3", local.path() + "/none/new", "Can't open output file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(p.afc->copyRemoteFile(c.remote, c.local));
        EXPECT_EQ(p.afc->lasterror(), c.error);
    }
    EXPECT_EQ(readHostFile(local.path() + "/song.mp3"), "local");
    EXPECT_EQ(QFileInfo(local.path() + "/dangling").symLinkTarget(), "/nowhere");
    // Neither "new" nor a working file was created, not even in the case where the device file was
    // the one missing.
    EXPECT_EQ(entriesOf(local.path()), (QStringList{"dangling", "song.mp3"}));
    // When the local output could not be opened, the device file must not be left open.
    EXPECT_EQ(p.a.sim->openFileCount(), 0);
}
