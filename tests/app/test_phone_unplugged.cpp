// An iPhone pulled out while the application works with it, over the real libimobiledevice
// framework and the usbmuxd stand-in: the stand-in closes the phone's connections (in the middle
// of a reply, or between two requests) and announces its removal. The application says what
// failed, keeps what it already copied whole, and takes the phone back when it comes again.

#include "AppTestSupport.h"
#include "BrowserTestSupport.h"
#include "LogCapture.h"
#include "PodFixture.h"
#include "QtPrinters.h"
#include "SqliteLibraryFixture.h"
#include "TestEnvironment.h"

#include "app/file_browser/FileBrowserModel.h"
#include "app/file_browser/FileSystemBrowserPage.h"
#include "app/main_window/AppController.h"
#include "app/main_window/TavrelAppDelegate.h"
#include "app/main_window/TracksController.h"
#include "device_services/Kestrova.h"
#include "device_services/LibimobiledeviceFramework.h"
#include "devices/DeviceManager.h"
#include "devices/iPhoneDetector.h"
#include "file_browser/FileSystemController.h"
#include "file_browser/FileSystemNode.h"
#include "itunes/MusicLibrary.h"
#include "itunes/iTunesLibrary.h"
#include "itunes/iTunesWrapper.h"
#include "platform/Folders.h"
#include "platform/NotificationCenter.h"
#include "platform/Plist.h"
#include "player/MusicPlayer.h"
#include "player/PlayTracksInfo.h"
#include "settings/Settings.h"

#include <QComboBox>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QProcess>
#include <QStackedWidget>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <thread>

namespace {

using apptest::spinFor;
using apptest::spinUntil;

const QString kPhone = "00008020-000A1B2C3D4E5F60";

// One request to the stand-in's control socket from any thread, without Qt; its reply line.
std::string controlRequest(const std::string& socketPath, const std::string& line)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0)
        return {};
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socketPath.c_str(), sizeof(addr.sun_path) - 1);
    std::string reply;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
        const std::string out = line + "\n";
        if (::write(fd, out.data(), out.size()) == static_cast<ssize_t>(out.size())) {
            char c;
            while (::read(fd, &c, 1) == 1 && c != '\n')
                reply += c;
        }
    }
    ::close(fd);
    return reply;
}

// A phone of a real device's library generation: tracks whose files take more than one read.
struct Song {
    const char* title;
    const char* file;
    int number;
};
const Song kSongs[] = {
    {"Highway Song", "HighwaySong.wav", 1},
    {"Night Drive", "NightDrive.wav", 2},
    {"Rest Stop", "RestStop.wav", 3},
    {"Last Exit", "LastExit.wav", 4},
};
// 20 s of 8 kHz mono: 320 000 bytes, more than one 256 KiB read.
const int kSongMs = 20000;

void writePhoneMedia(const QString& media)
{
    testsupport::FixtureLibrary lib;
    qint64 pid = -6917529027641081800LL;
    for (const Song& s : kSongs) {
        testsupport::FixtureTrack t;
        t.pid = ++pid;
        t.title = s.title;
        t.artist = t.albumArtist = "The Drivers";
        t.album = "Long Roads";
        t.genre = "Rock";
        t.trackNumber = s.number;
        t.lengthMs = kSongMs;
        t.kind = "WAV audio file";
        t.fileName = s.file;
        const QByteArray bytes = testsupport::PodFixture::wavBytes(kSongMs);
        t.fileSize = bytes.size();
        ASSERT_TRUE(testsupport::writeFile(media + "/" + t.folder + "/" + t.fileName, bytes));
        lib.tracks.push_back(t);
    }
    const qint64 first = lib.tracks.front().pid;
    lib.playlists.push_back({1001, "Road Trip", false, false, false, {first, first + 1, first + 2, first + 3}});
    QString error;
    ASSERT_TRUE(testsupport::writeMediaLibrary(media + "/iTunes_Control/iTunes/MediaLibrary.sqlitedb",
                                               testsupport::LibrarySchema::MediaLibrary1150090, lib, &error))
        << error.toStdString();
}

struct UnpluggedPhone : ::testing::Test {
    QTemporaryDir dir{"/tmp/tavrel-unplug-XXXXXX"};   // the socket path must stay short
    std::unique_ptr<testsupport::TempFolders> folders;
    std::shared_ptr<testsupport::ScriptedDialogs> dialogs;
    QProcess standin;
    std::unique_ptr<Kestrova> registry;
    std::unique_ptr<DeviceManager> manager;
    std::unique_ptr<TavrelAppDelegate> delegate;
    std::thread watcher;
    std::atomic<bool> stopWatching{false};
    std::atomic<bool> detachedByWatcher{false};

    QString media() const { return dir.filePath("media"); }
    QString control() const { return dir.filePath("control"); }
    QString requestLog() const { return dir.filePath("requests.jsonl"); }

    void SetUp() override
    {
        // libusbmuxd keeps its connection to the first stand-in for the rest of the process.
        static int started = 0;
        if (started++ > 0)
            GTEST_SKIP() << "needs a process of its own (ctest runs each test alone)";
        apptest::testApp();
        ASSERT_TRUE(dir.isValid());
        folders = std::make_unique<testsupport::TempFolders>();
        iTunesWrapper::closeMusicLibrary();
        iTunesLibrary::itLibrary().resetForTesting();
        Settings::settings().RestoreDefaults();
        Settings::settings().setTrackOrganized(true);
        Settings::settings().setDefaultPlaylistName(QString("Tavrel"));
        ASSERT_NO_FATAL_FAILURE(writePhoneMedia(media()));

        const QJsonObject phone{
            {"udid", kPhone},
            {"name", "Road Phone"},
            {"product_type", "iPhone10,3"},
            {"product_version", "12.4"},
            {"media_folder", media()},
            {"attached", false},
            {"lockdown", QJsonObject{{"", QJsonObject{{"SerialNumber", "F2LXK0ABJCL8"}}},
                                     {"com.apple.disk_usage", QJsonObject{{"TotalDiskCapacity", 64000000000.0},
                                                                          {"AmountDataAvailable", 24000000000.0}}}}},
        };
        ASSERT_TRUE(testsupport::writeFile(dir.filePath("config.json"),
                                           QJsonDocument(QJsonObject{{"devices", QJsonArray{phone}}}).toJson()));
        const QString socket = dir.filePath("mux");
        standin.start(TAVREL_PYTHON3, {TAVREL_USBMUXD_STANDIN, "serve", "--socket", "UNIX:" + socket, "--config",
                                       dir.filePath("config.json"), "--log", requestLog(), "--control", control()});
        ASSERT_TRUE(standin.waitForStarted(10000));
        ASSERT_TRUE(standin.waitForReadyRead(20000)) << standin.readAllStandardError().toStdString();
        ASSERT_TRUE(standin.readLine().startsWith("ready")) << standin.readAllStandardError().toStdString();
        // Read at every connect of this process's libusbmuxd, and by nothing else.
        qputenv("USBMUXD_SOCKET_ADDRESS", ("UNIX:" + socket).toUtf8());

        testsupport::writeFile(dir.filePath("empty-mountinfo"), "");
        iPodEnvironment env;
        env.mountInfoPath = dir.filePath("empty-mountinfo");
        registry = std::make_unique<Kestrova>(std::make_shared<LibimobiledeviceFramework>());
        manager = std::make_unique<DeviceManager>(platform::NotificationCenter::defaultCenter(), env);
        manager->setPhoneDetectorFactory(iPhoneDetector::factoryFor(*registry));
        delegate = std::make_unique<TavrelAppDelegate>(Qt::NoModifier);
        delegate->awakeFromNib();
        dialogs = testsupport::ScriptedDialogs::install();
        delegate->applicationDidFinishLaunching(manager.get());
        delegate->window()->resize(1100, 680);
        ASSERT_TRUE(spinUntil(
            [&] {
                return ctl({{"cmd", "wait_listeners"}, {"count", 1}, {"timeout", 0}});
            },
            10000))
            << "the application did not subscribe to the stand-in";
    }

    void TearDown() override
    {
        if (!registry)
            return;
        stopWatching = true;
        if (watcher.joinable())
            watcher.join();
        ctl({{"cmd", "detach"}, {"udid", kPhone}});
        spinFor(200);
        if (manager)
            manager->stop();
        delegate.reset();
        manager.reset();
        registry.reset();
        iTunesWrapper::closeMusicLibrary();
        iTunesLibrary::itLibrary().resetForTesting();
        standin.terminate();
        standin.waitForFinished(10000);
        EXPECT_EQ(standin.readAllStandardError(), QByteArray()) << "the stand-in failed";
        qunsetenv("USBMUXD_SOCKET_ADDRESS");
    }

    AppController* app() { return delegate->app(); }
    TracksController* tracks() { return delegate->tracks(); }

    bool ctl(const QJsonObject& request)
    {
        const std::string reply = controlRequest(control().toStdString(),
                                                 QJsonDocument(request).toJson(QJsonDocument::Compact).toStdString());
        return QJsonDocument::fromJson(QByteArray::fromStdString(reply)).object().value("ok").toBool();
    }
    void addFault(const QJsonObject& fault)
    {
        ASSERT_TRUE(ctl({{"cmd", "add_fault"}, {"udid", kPhone}, {"fault", fault}}));
    }

    // Pulls the phone out (from another thread) as soon as the stand-in logs a request that
    // matches: its connections close and its removal is announced.
    void detachWhen(std::function<bool(const QJsonObject&)> match)
    {
        const std::string log = requestLog().toStdString();
        const std::string socket = control().toStdString();
        const std::string detach = QJsonDocument(QJsonObject{{"cmd", "detach"}, {"udid", kPhone}})
                                       .toJson(QJsonDocument::Compact)
                                       .toStdString();
        // Only requests after this point count.
        std::streamoff start = 0;
        {
            std::ifstream in(log, std::ios::ate);
            if (in)
                start = in.tellg();
        }
        watcher = std::thread([this, log, socket, detach, match = std::move(match), start] {
            std::streamoff pos = start;
            std::string pending;
            while (!stopWatching) {
                std::ifstream in(log);
                in.seekg(pos);
                std::string chunk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
                pos += static_cast<std::streamoff>(chunk.size());
                pending += chunk;
                size_t nl;
                while ((nl = pending.find('\n')) != std::string::npos) {
                    const QJsonObject record =
                        QJsonDocument::fromJson(QByteArray::fromStdString(pending.substr(0, nl))).object();
                    pending.erase(0, nl + 1);
                    if (match(record)) {
                        controlRequest(socket, detach);
                        detachedByWatcher = true;
                        return;
                    }
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
    }

    void attachPhone() { ASSERT_TRUE(ctl({{"cmd", "attach"}, {"udid", kPhone}})); }

    // Attaches the phone and waits until its library is loaded and shown.
    void connectPhone()
    {
        ASSERT_NO_FATAL_FAILURE(attachPhone());
        ASSERT_TRUE(spinUntil(
            [&] {
                return app()->mediaLoader() && !app()->mediaLoader()->busy() &&
                       tracks()->loader() == app()->mediaLoader();
            },
            20000));
    }

    void waitGone()
    {
        ASSERT_TRUE(spinUntil([&] { return app()->cmbDevices()->count() == 0 && !app()->mediaLoader(); }, 5000))
            << "the phone stayed in the window";
        EXPECT_EQ(app()->tabTop()->currentWidget(), app()->welcome());
    }

    QStringList alerts() const
    {
        QStringList out;
        for (const auto& a : dialogs->asked)
            out << a.kind + ": " + a.message + " | " + a.informative;
        return out;
    }
};

bool faultFired(const QJsonObject& r) { return r.contains("fault"); }

// The files below root, by path relative to it.
QMap<QString, QByteArray> filesBelow(const QString& root)
{
    QMap<QString, QByteArray> out;
    QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        out.insert(QDir(root).relativeFilePath(path), testsupport::readFile(path));
    }
    return out;
}

FileSystemNodePtr childNamed(const FileSystemNodePtr& folder, const QString& name)
{
    for (const FileSystemNodePtr& c : folder ? folder->children().value_or(FileSystemNodeList()) : FileSystemNodeList())
        if (c->fullPath().endsWith("/" + name))
            return c;
    return nullptr;
}

}   // namespace

namespace {
// The phone back after its removal: it is listed and its whole library loads again.
void expectItComesBack(UnpluggedPhone& t)
{
    ASSERT_TRUE(t.ctl({{"cmd", "clear_faults"}, {"udid", kPhone}}));
    ASSERT_NO_FATAL_FAILURE(t.connectPhone());
    EXPECT_EQ(t.app()->cmbDevices()->count(), 1);
    EXPECT_EQ(t.app()->mediaLoader()->allTracks().size(), std::size(kSongs));
}

// Ends a case: the watcher stops, the phone comes back whole and is pulled again, ready for the
// next case's fault.
void bringItBackForTheNextCase(UnpluggedPhone& t)
{
    t.stopWatching = true;
    t.watcher.join();
    t.stopWatching = false;
    t.detachedByWatcher = false;
    ASSERT_NO_FATAL_FAILURE(expectItComesBack(t));
    ASSERT_TRUE(t.ctl({{"cmd", "detach"}, {"udid", kPhone}}));
    ASSERT_NO_FATAL_FAILURE(t.waitGone());
}
}   // namespace

// Pulled out while its library is copied (in the middle of the database) or while its capacity
// is read (the reply cut off): the window lets it go, no copy of the library stays behind, and
// the next time it loads whole.
TEST_F(UnpluggedPhone, PulledWhileItsLibraryLoadsLetsItGoAndLoadsItWhenItComesBack)
{
    struct Case {
        const char* name;
        QJsonObject fault;
    } const cases[] = {
        {"mid-database",
         {{"type", "close_during_read"},
          {"path", "/iTunes_Control/iTunes/MediaLibrary.sqlitedb"},
          {"after_bytes", 2000}}},
        {"capacity reply", {{"type", "huge_length"}, {"service", "afc"}, {"operation", "GET_DEVINFO"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::LogCapture log("tavrel.*");
        addFault(c.fault);
        detachWhen(faultFired);
        attachPhone();
        ASSERT_TRUE(spinUntil([&] { return detachedByWatcher.load(); }, 10000)) << "the fault never fired";
        ASSERT_NO_FATAL_FAILURE(waitGone());
        EXPECT_TRUE(log.has({"service connection broken"})) << log.text();
        // The loader's thread ends on its own; its staged copies go with it.
        EXPECT_TRUE(spinUntil([&] { return !QFileInfo::exists(platform::privateTempPath("iTunesDB.sqlite")); }, 5000))
            << "a library copy was left behind";
        ASSERT_NO_FATAL_FAILURE(bringItBackForTheNextCase(*this));
    }
}

// Pulled out while several tracks go into the music library, in the middle of one or between two:
// the tracks copied before stay, each whole and in the library and its playlist; no part of the
// cut one is left under its name; the library file and the playlist file stay whole.
TEST_F(UnpluggedPhone, PulledDuringATransferKeepsTheTracksCopiedBeforeIt)
{
    struct Case {
        const char* name;
        QJsonObject fault;
    } const cases[] = {
        {"mid-file",
         {{"type", "close_during_read"}, {"path", "/iTunes_Control/Music/F00/RestStop.wav"}, {"after_bytes", 300000}}},
        {"between files, the open's reply cut off",
         {{"type", "huge_length"},
          {"service", "afc"},
          {"operation", "FILE_OPEN"},
          {"path", "/iTunes_Control/Music/F00/RestStop.wav"}}},
    };
    const QString album = "The Drivers/Long Roads/";
    const QByteArray song = testsupport::readFile(media() + "/iTunes_Control/Music/F00/HighwaySong.wav");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::LogCapture log("tavrel.*");
        QDir(folders->music()).removeRecursively();
        QDir().mkpath(folders->music());
        iTunesWrapper::closeMusicLibrary();
        iTunesLibrary::itLibrary().resetForTesting();
        ASSERT_NO_FATAL_FAILURE(connectPhone());
        browsertest::chooseOutlineItem(*tracks(), "Road Trip");
        browsertest::selectTrackRows(*tracks(), {0, 1, 2, 3});
        addFault(c.fault);
        detachWhen(faultFired);
        tracks()->OnTransferSelected();
        // A reply cut off fails the job at once, which may end before the watcher pulls the phone.
        EXPECT_TRUE(spinUntil([&] { return detachedByWatcher.load(); }, 10000)) << "the fault never fired";
        ASSERT_NO_FATAL_FAILURE(waitGone());
        EXPECT_TRUE(log.has({"tavrel.transfer", "RestStop.wav", "failed"})) << log.text();

        // What is on disk: the first two tracks whole; any other track file is whole too.
        QMap<QString, QByteArray> copied;
        for (const auto& [path, bytes] : filesBelow(folders->music()).asKeyValueRange())
            if (path.endsWith(".wav") || path.contains(".part"))
                copied.insert(path, bytes);
        EXPECT_TRUE(copied.contains(album + "01 Highway Song.wav"));
        EXPECT_TRUE(copied.contains(album + "02 Night Drive.wav"));
        for (const auto& [path, bytes] : copied.asKeyValueRange()) {
            EXPECT_TRUE(path.endsWith(".wav") && !QFileInfo(path).fileName().startsWith("."))
                << "left: " << path.toStdString();
            EXPECT_EQ(bytes.size(), song.size()) << path.toStdString() << " is not whole";
        }
        // The library file and the playlist name exactly the files there are.
        const auto library = platform::plist::readFile(folders->music() + "/iTunes/iTunes Music Library.xml");
        ASSERT_TRUE(library.has_value()) << "the library file cannot be read";
        QStringList inLibrary;
        for (const QVariant& t : library->toMap().value("Tracks").toMap())
            inLibrary << QDir(folders->music())
                             .relativeFilePath(
                                 MusicLibrary::pathFromFileUrl(t.toMap().value("Location").toString()).value_or(""));
        inLibrary.sort();
        EXPECT_EQ(inLibrary, QStringList(copied.keys()));
        QStringList listed;
        for (const QByteArray& line :
             testsupport::readFile(folders->music() + "/iTunes/Playlists/Road Trip.m3u8").split('\n'))
            if (line.startsWith('/'))
                listed << QDir(folders->music()).relativeFilePath(QString::fromUtf8(line));
        listed.sort();
        EXPECT_EQ(listed, QStringList(copied.keys()));

        ASSERT_NO_FATAL_FAILURE(bringItBackForTheNextCase(*this));
    }
}

// Pulled out during each command of the file browser, in the middle of a file, between two
// requests or with a reply cut off: the command returns, says what failed, and leaves no part
// of a file under a whole file's name on either side.
TEST_F(UnpluggedPhone, PulledDuringAFileCommandSaysWhatFailedAndLeavesNoHalfFile)
{
    const QByteArray deviceBytes(320000, 'd'), localBytes(320000, 'u');
    for (const char* name : {"a.bin", "b.bin", "c.bin"})
        ASSERT_TRUE(testsupport::writeFile(media() + "/Downloads/" + name, deviceBytes));
    const QString up = dir.filePath("up/Folder");
    for (const char* name : {"x.bin", "y.bin", "z.bin"})
        ASSERT_TRUE(testsupport::writeFile(up + "/" + name, localBytes));
    const QString down = dir.filePath("down");

    struct Case {
        const char* name;
        QJsonObject fault;
        std::function<bool(const QJsonObject&)> pullWhen;
        std::function<void(FileSystemController&, const BrowserSelection&)> run;
        const char* alert;   // the start of the alert that tells the failure; none: a debug line only
    } const cases[] = {
        {"download, mid-file",
         {{"type", "close_during_read"}, {"path", "/Downloads/b.bin"}, {"after_bytes", 300000}},
         faultFired,
         [&](FileSystemController& fs, const BrowserSelection& s) {
             dialogs->folderAnswers.push_back(down);
             fs.OnDownload(s);
         },
         "2 items could not be copied"},
        {"upload, mid-file",
         {{"type", "huge_length"}, {"service", "afc"}, {"operation", "FILE_WRITE"}},
         faultFired,
         [&](FileSystemController& fs, const BrowserSelection& s) {
             dialogs->filesAnswers.push_back(QStringList{up});
             fs.OnUpload(s);
         },
         "3 items could not be copied"},
        {"delete, reply cut off",
         {{"type", "huge_length"}, {"service", "afc"}, {"operation", "REMOVE_PATH"}, {"path", "/Downloads/b.bin"}},
         faultFired,
         [&](FileSystemController& fs, const BrowserSelection& s) {
             dialogs->alertAnswers.push_back(0);
             fs.OnDelete(s);
         },
         "\"Downloads\" could not be deleted"},
        {"new folder, reply cut off",
         {{"type", "huge_length"}, {"service", "afc"}, {"operation", "MAKE_DIR"}},
         faultFired,
         [&](FileSystemController& fs, const BrowserSelection& s) {
             dialogs->textAnswers.push_back(QString("Fresh"));
             fs.OnNewFolder(s);
         },
         "Failed to create folder \"Fresh\""},
        {"listing, reply cut off",
         {{"type", "huge_length"}, {"service", "afc"}, {"operation", "READ_DIR"}},
         faultFired,
         [](FileSystemController&, const BrowserSelection& s) { s.rows.front()->children(); },
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::LogCapture log("tavrel.*");
        ASSERT_NO_FATAL_FAILURE(connectPhone());
        FileSystemBrowserPage* page = delegate->fileBrowser();
        ASSERT_TRUE(page);
        browsertest::chooseOutlineItem(*tracks(), "File System");
        const FileSystemNodePtr root = page->model()->root();
        const FileSystemNodePtr downloads = childNamed(root, "Downloads");
        ASSERT_TRUE(downloads);
        dialogs->asked.clear();
        if (!c.fault.isEmpty())
            addFault(c.fault);
        detachWhen(c.pullWhen);
        QElapsedTimer took;
        took.start();
        c.run(*page->controller(), BrowserSelection{0, {downloads}, root});
        EXPECT_LT(took.elapsed(), 10000);
        EXPECT_TRUE(spinUntil([&] { return detachedByWatcher.load(); }, 5000)) << "never pulled";
        ASSERT_NO_FATAL_FAILURE(waitGone());
        EXPECT_TRUE(log.has({"tavrel.services", "broken"}) || log.has({"tavrel.devices", "stopped after"}))
            << log.text();
        if (c.alert) {
            bool told = false;
            for (const auto& a : dialogs->asked)
                told = told || (a.kind == "alert" && a.message.startsWith(c.alert));
            EXPECT_TRUE(told) << alerts().join("\n").toStdString();
        }
        // Each file under its own name is whole, on the computer and on the phone.
        for (const auto& [path, bytes] : filesBelow(down).asKeyValueRange())
            EXPECT_EQ(bytes, deviceBytes) << "downloaded " << path.toStdString();
        for (const auto& [path, bytes] : filesBelow(media() + "/Downloads").asKeyValueRange())
            if (!QFileInfo(path).fileName().startsWith(".")) {
                EXPECT_TRUE(bytes == deviceBytes || bytes == localBytes) << "on the phone " << path.toStdString();
            }

        ASSERT_NO_FATAL_FAILURE(bringItBackForTheNextCase(*this));
        // The folder again for the next case, as the delete may have taken some of it.
        for (const char* name : {"a.bin", "b.bin", "c.bin"})
            ASSERT_TRUE(testsupport::writeFile(media() + "/Downloads/" + name, deviceBytes));
    }
}

// Pulled out while a track is copied for its preview: the player stops, and the part copied is
// removed.
TEST_F(UnpluggedPhone, PulledDuringAPreviewCopyStopsThePlayerAndLeavesNoCopy)
{
    testsupport::LogCapture log("tavrel.*");
    ASSERT_NO_FATAL_FAILURE(connectPhone());
    MusicPlayer* player = tracks()->player();
    ASSERT_TRUE(player);
    addFault(
        {{"type", "close_during_read"}, {"path", "/iTunes_Control/Music/F00/NightDrive.wav"}, {"after_bytes", 300000}});
    detachWhen(faultFired);
    PlayTracksInfo info;
    info.tracks = {PlayTrackItem{"iTunes_Control/Music/F00/NightDrive.wav", "Night Drive", 2, {}},
                   PlayTrackItem{"iTunes_Control/Music/F00/RestStop.wav", "Rest Stop", 3, {}}};
    info.loader = app()->mediaLoader();
    player->OnPlayTracks(info);
    ASSERT_NO_FATAL_FAILURE(waitGone());
    ASSERT_TRUE(spinUntil([&] { return player->copiesRunning() == 0; }, 5000));
    EXPECT_FALSE(player->isPlaying());
    EXPECT_TRUE(log.has({"tavrel.player", "no preview copy", "NightDrive.wav"})) << log.text();
    EXPECT_TRUE(
        QDir(platform::privateTempFolder()).entryList({"TavrelPreviewMusic*"}, QDir::Files | QDir::Hidden).isEmpty())
        << "a preview copy was left behind";
    stopWatching = true;
    watcher.join();
    ASSERT_NO_FATAL_FAILURE(expectItComesBack(*this));
}
