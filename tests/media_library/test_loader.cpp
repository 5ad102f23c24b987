// The library loader: staging of the device databases, the worker and its notices, the iTunes
// match, clean-up, sizes, temporary copies and the camera-folder walk.

#include "ArtworkDBWriter.h"
#include "FolderDevice.h"
#include "ITunesDBWriter.h"
#include "LogCapture.h"
#include "SqliteLibraryFixture.h"
#include "TestEnvironment.h"

#include "devices/iPodDevice.h"
#include "media_library/MediaLoader.h"
#include "platform/Folders.h"
#include "platform/NotificationCenter.h"
#include "settings/SqliteCursor.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>

using namespace testsupport;

namespace {

// The loader hands notices and its clean-up to the main thread: the tests run an application
// object on theirs.
void ensureApplication()
{
    static int argc = 1;
    static char name[] = "test_media_library";
    static char* argv[] = {name, nullptr};
    if (!QCoreApplication::instance())
        new QCoreApplication(argc, argv);   // lives for the process, like the application's
}

bool waitFor(const std::function<bool()>& done, int timeoutMs = 20000)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

QStringList tempFolderEntries()
{
    return QDir(platform::privateTempFolder()).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
}

bool isGuidName(const QString& path)
{
    static const QRegularExpression guid("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$");
    return guid.match(QFileInfo(path).fileName()).hasMatch();
}

QStringList names(const PlaylistList& list)
{
    QStringList out;
    for (const auto& p : list)
        out.append(p->name());
    return out;
}

TrackRecordPtr trackTitled(const MediaLoader& loader, const QString& title)
{
    for (const auto& t : loader.allTracks())
        if (t->stringValue("title") == title)
            return t;
    return nullptr;
}

// One observed step of a load, in the order it happened.
struct Event {
    QString what;   // notice name, "delegate" or "match"
    QString text;   // the progress text of "msgTaskMessage"
    std::thread::id thread;
};

class Journal {
public:
    void add(const QString& what, const QString& text = QString())
    {
        std::lock_guard<std::mutex> g(lock_);
        events_.push_back({what, text, std::this_thread::get_id()});
    }
    std::vector<Event> events() const
    {
        std::lock_guard<std::mutex> g(lock_);
        return events_;
    }
    bool has(const QString& what) const
    {
        for (const Event& e : events())
            if (e.what == what)
                return true;
        return false;
    }

private:
    mutable std::mutex lock_;
    std::vector<Event> events_;
};

class RecordingDelegate : public MediaLoaderDelegate {
public:
    explicit RecordingDelegate(Journal& journal) : journal_(journal) {}
    void beforeLoadingTracks() override
    {
        journal_.add("delegate");
        if (hold) {
            entered.set_value();
            release.get_future().wait();
        }
    }
    bool hold = false;
    std::promise<void> entered, release;

private:
    Journal& journal_;
};

class LoaderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ensureApplication();
        device = FolderDevice::create(dir.filePath("device"));
        auto& center = platform::NotificationCenter::defaultCenter();
        for (const char* name : {"msgTaskMessage", "msgFinishLoadingContents"}) {
            guards.emplace_back(center, center.addObserver(name, [this](const platform::Notification& n) {
                journal.add(n.name, n.objectAs<QString>());
            }));
        }
    }
    void put(const QString& devicePath, const QByteArray& bytes)
    {
        ASSERT_TRUE(writeFile(device->localPath(devicePath), bytes)) << devicePath.toStdString();
    }

    // Starts a full load and waits for its end notice.
    void runLoad(const MediaLoaderPtr& loader)
    {
        loader->load(false);
        ASSERT_TRUE(waitFor([&] { return journal.has("msgFinishLoadingContents"); })) << "the load did not end";
    }

    QStringList progressTexts() const
    {
        QStringList out;
        for (const Event& e : journal.events())
            if (e.what == "msgTaskMessage")
                out.append(e.text);
        return out;
    }

    QTemporaryDir dir;
    std::shared_ptr<FolderDevice> device;
    Journal journal;
    std::vector<platform::ObserverGuard> guards;
};

// A local file's bytes; empty for no path or no file.
QByteArray contents(const QString& path) { return path.isEmpty() ? QByteArray() : readFile(path); }

ITunesDBWriter twoTrackDatabase()
{
    ITunesDBWriter db;
    db.addTrack(42)
        .title("Known Song")
        .artist("A")
        .location(":iPod_Control:Music:F00:A.mp3")
        .fileType("MPEG audio file");
    db.addTrack(43).title("New Song").artist("B").location(":iPod_Control:Music:F01:B.mp3").fileType("MPEG audio file");
    db.addPlaylist("Mix", {42, 43});
    return db;
}

}   // namespace

// ---- Staging ------------------------------------------------------------------------------------

TEST_F(LoaderTest, StagingPrecedence)
{
    const QString itlp = "iTunes_Control/iTunes/iTunes Library.itlp/";
    struct Case {
        const char* what;
        QString controlFolder;
        std::vector<std::pair<QString, QByteArray>> files;
        bool sqlite, iOS5;
        QByteArray library;   // expected content of the library copy; empty: no copy
        QByteArray dynamic, locations, ringtones;
        bool dynamicPathRecorded;
    } cases[] = {
        {"both SQLite generations",
         "iTunes_Control",
         {{itlp + "Library.itdb", "itdb-library"},
          {itlp + "Dynamic.itdb", "itdb-dynamic"},
          {itlp + "Locations.itdb", "itdb-locations"},
          {"iTunes_Control/iTunes/MediaLibrary.sqlitedb", "media-library"},
          {"iTunes_Control/iTunes/Ringtones.plist", "ringtones"}},
         true,
         false,
         "itdb-library",
         "itdb-dynamic",
         "itdb-locations",
         "",
         true},
        {"MediaLibrary.sqlitedb only",
         "iTunes_Control",
         {{"iTunes_Control/iTunes/MediaLibrary.sqlitedb", "media-library"},
          {"iTunes_Control/iTunes/Ringtones.plist", "ringtones"}},
         true,
         true,
         "media-library",
         "",
         "",
         "ringtones",
         false},
        {"only iPod_Control/iTunesDB",
         "iPod_Control",
         {{"iPod_Control/iTunesDB", "root-itunesdb"}},
         false,
         false,
         "root-itunesdb",
         "",
         "",
         "",
         true},
        {"both binary libraries",
         "iPod_Control",
         {{"iPod_Control/iTunesDB", "root-itunesdb"}, {"iPod_Control/iTunes/iTunesDB", "itunes-itunesdb"}},
         false,
         false,
         "itunes-itunesdb",
         "",
         "",
         "",
         true},
        {"nothing", "iTunes_Control", {}, false, false, "", "", "", "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QTemporaryDir root;
        auto dev = FolderDevice::create(root.path());
        dev->controlFolder = c.controlFolder;
        for (const auto& [path, bytes] : c.files)
            ASSERT_TRUE(writeFile(dev->localPath(path), bytes));
        Journal seen;
        RecordingDelegate delegate(seen);
        auto loader = std::make_shared<MediaLoader>(dev);
        loader->setDelegate(&delegate);

        loader->load(true);
        QCoreApplication::processEvents();

        EXPECT_EQ(loader->isDBSqlite(), c.sqlite);
        EXPECT_EQ(loader->iOS5(), c.iOS5);
        const QString lib = loader->libraryFilePath();
        ASSERT_FALSE(lib.isEmpty());   // recorded even when nothing was copied
        EXPECT_EQ(QFileInfo(lib).absolutePath(), QFileInfo(platform::privateTempFolder()).absoluteFilePath());
        if (c.iOS5) {
            EXPECT_EQ(QFileInfo(lib).fileName(), "iTunesDB.sqlite");
        } else {
            EXPECT_TRUE(isGuidName(lib)) << lib.toStdString();
        }
        EXPECT_EQ(QFileInfo::exists(lib), !c.library.isEmpty());
        EXPECT_EQ(contents(lib), c.library);
        EXPECT_EQ(!loader->dynamicFilePath().isEmpty(), c.dynamicPathRecorded);
        EXPECT_EQ(!loader->locationFilePath().isEmpty(), c.dynamicPathRecorded);
        EXPECT_EQ(contents(loader->dynamicFilePath()), c.dynamic);
        EXPECT_EQ(contents(loader->locationFilePath()), c.locations);
        EXPECT_EQ(contents(loader->ringtonesFilePath()), c.ringtones);
        if (!c.ringtones.isEmpty()) {
            EXPECT_TRUE(isGuidName(loader->ringtonesFilePath()));
        }

        // Stage only: nothing else happens, the copies stay.
        EXPECT_TRUE(loader->busy());
        EXPECT_TRUE(loader->allPlaylists().empty());
        EXPECT_TRUE(seen.events().empty());
        EXPECT_TRUE(journal.events().empty());

        for (const QString& p :
             {lib, loader->dynamicFilePath(), loader->locationFilePath(), loader->ringtonesFilePath()})
            if (!p.isEmpty())
                QFile::remove(p);
    }
    // The copies live in a folder of this process that no one else can enter.
    const QFile::Permissions others =
        QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther | QFile::WriteOther | QFile::ExeOther;
    EXPECT_EQ(QFileInfo(platform::privateTempFolder()).permissions() & others, QFile::Permissions());
}

// A library left in a stage-only load is replaced whole by the next one: no log of the old copy
// is applied to the new one.
TEST_F(LoaderTest, StagingReplacesAnEarlierCopyAndItsLog)
{
    const QString stale = platform::privateTempFolder() + "/iTunesDB.sqlite";
    ASSERT_TRUE(writeFile(stale + "-wal", "stale log"));
    ASSERT_TRUE(writeFile(stale + "-shm", "stale index"));
    put("iTunes_Control/iTunes/MediaLibrary.sqlitedb", "media-library");
    auto loader = std::make_shared<MediaLoader>(device);
    loader->load(true);
    EXPECT_EQ(readFile(loader->libraryFilePath()), "media-library");
    EXPECT_FALSE(QFileInfo::exists(stale + "-wal"));
    EXPECT_FALSE(QFileInfo::exists(stale + "-shm"));
    QFile::remove(loader->libraryFilePath());
    QFile::remove(loader->ringtonesFilePath());
}

// ---- Full loads ---------------------------------------------------------------------------------

TEST_F(LoaderTest, BinaryLibraryLoadInOrder)
{
    device->controlFolder = "iPod_Control";
    ASSERT_TRUE(QDir().mkpath(device->localPath("iPod_Control/iTunes")));
    ASSERT_TRUE(twoTrackDatabase().write(device->localPath("iPod_Control/iTunes/iTunesDB")));
    MediaLoaderServices services;
    services.trackMatcher = [this](const TrackList& tracks) {
        journal.add("match");
        for (const auto& t : tracks)
            if (t->stringValue("title") == "Known Song") {
                t->setString("iconStatus", "already-in-itunes");
                t->setString("persistentID", "0123456789ABCDEF");
            }
    };
    const QStringList before = tempFolderEntries();
    RecordingDelegate delegate(journal);
    auto loader = std::make_shared<MediaLoader>(device, services);
    loader->setDelegate(&delegate);

    runLoad(loader);

    const std::vector<Event> events = journal.events();
    QStringList order;
    for (const Event& e : events)
        order.append(e.what == "msgTaskMessage" ? e.text : e.what);
    EXPECT_EQ(order, (QStringList{"delegate", "Loading Playlists & Tracks...", "Matching tracks to iTunes...", "match",
                                  "msgFinishLoadingContents"}));
    // The delegate, the progress texts and the match run on the loader thread; the end notice
    // arrives on the main thread.
    ASSERT_EQ(events.size(), 5u);
    const std::thread::id loaderThread = events[0].thread;
    EXPECT_NE(loaderThread, std::this_thread::get_id());
    for (size_t i = 1; i < 4; ++i)
        EXPECT_EQ(events[i].thread, loaderThread) << order[static_cast<int>(i)].toStdString();
    EXPECT_EQ(events[4].thread, std::this_thread::get_id());

    EXPECT_FALSE(loader->busy());
    ASSERT_EQ(loader->allTracks().size(), 2u);
    EXPECT_EQ(trackTitled(*loader, "Known Song")->stringValue("iconStatus"), "already-in-itunes");
    EXPECT_NE(trackTitled(*loader, "New Song")->stringValue("iconStatus"), "already-in-itunes");
    EXPECT_EQ(names(loader->allPlaylists()),
              (QStringList{"Library", "Music", "Movies", "Ringtons", "Podcasts", "Mix"}));
    EXPECT_EQ(loader->artworkFolder(), "iPod_Control/Artwork");
    EXPECT_EQ(tempFolderEntries(), before);   // no staged copy left
}

TEST_F(LoaderTest, SqliteLibraryLoadInOrder)
{
    QString error;
    ASSERT_TRUE(writeMediaLibrary(device->localPath("iTunes_Control/iTunes/MediaLibrary.sqlitedb"),
                                  LibrarySchema::MediaLibraryRecent, generatedLibrary(3, 1), &error))
        << error.toStdString();
    ASSERT_TRUE(writeRingtonesPlist(device->localPath("iTunes_Control/iTunes/Ringtones.plist"), {}));
    const QStringList before = tempFolderEntries();
    auto loader = std::make_shared<MediaLoader>(device);

    runLoad(loader);

    EXPECT_EQ(progressTexts(),
              (QStringList{"Loading Playlists...", "Loading Tracks...", "Matching tracks to iTunes..."}));
    // The device keeps no log beside its library: nothing is missing.
    EXPECT_EQ(loader->loadFailure(), std::nullopt);
    EXPECT_EQ(loader->allTracks().size(), 3u);
    EXPECT_TRUE(loader->iOS5());
    // The newest generation keeps its artwork below the iTunes folder.
    EXPECT_TRUE(loader->iOS7());
    EXPECT_EQ(loader->artworkFolder(), "iTunes_Control/iTunes/Artwork");
    EXPECT_EQ(tempFolderEntries(), before);
}

// A full load also stages the artwork and photo databases; their copies go too.
TEST_F(LoaderTest, FullLoadReadsArtworkAndPhotosAndLeavesNoCopy)
{
    namespace adb = testsupport::artworkdb;
    device->controlFolder = "iPod_Control";
    ASSERT_TRUE(QDir().mkpath(device->localPath("iPod_Control/iTunes")));
    ASSERT_TRUE(twoTrackDatabase().write(device->localPath("iPod_Control/iTunes/iTunesDB")));
    adb::Image artwork;
    artwork.id = 77;
    put("iPod_Control/Artwork/ArtworkDB", adb::database({adb::imageSection({artwork})}));
    put("Photos/Photo Database", adb::database({adb::albumSection({{"Trip", {1}}})}));
    const QStringList before = tempFolderEntries();
    auto loader = std::make_shared<MediaLoader>(device);

    runLoad(loader);

    EXPECT_EQ(loader->allArtworks().value("ImageList").toMap().keys(), QStringList{"77"});
    ASSERT_EQ(loader->allAlbums().size(), 1);
    EXPECT_EQ(loader->allAlbums()[0].toMap().value("name").toString(), "Trip");
    EXPECT_EQ(tempFolderEntries(), before);
}

TEST_F(LoaderTest, DeviceWithoutLibraryEndsWithBuiltInsOnly)
{
    const QStringList before = tempFolderEntries();
    auto loader = std::make_shared<MediaLoader>(device);
    runLoad(loader);
    EXPECT_EQ(progressTexts(), (QStringList{"Loading Playlists & Tracks...", "Matching tracks to iTunes..."}));
    // A file the device does not have is an answer, not a copy that failed.
    EXPECT_EQ(loader->loadFailure(), std::nullopt);
    EXPECT_TRUE(loader->allTracks().empty());
    EXPECT_EQ(loader->allPlaylists().size(), 5u);
    EXPECT_TRUE(loader->allPublicPlaylists().empty());
    EXPECT_TRUE(loader->allUserPlaylists().empty());
    EXPECT_EQ(tempFolderEntries(), before);
}

// The loader asks for every database an iPod may hold; those it does not hold are answers, not
// failures, and no library writes a line about them.
TEST_F(LoaderTest, AnIPodWithoutDatabasesLoadsWithoutAFailureLine)
{
    const QString mount = dir.filePath("IPOD");
    ASSERT_TRUE(QDir().mkpath(mount + "/iPod_Control/iTunes"));
    iPodEnvironment env;
    env.mountInfoPath = dir.filePath("mountinfo");
    ASSERT_TRUE(writeFile(env.mountInfoPath, QByteArray()));
    env.sysfsRoot = dir.filePath("sys");
    env.preferencesFolder = dir.filePath("preferences");
    auto pod = std::make_shared<iPodDevice>(mount, env);

    LogCapture log("tavrel.*");
    auto loader = std::make_shared<MediaLoader>(pod);
    runLoad(loader);
    EXPECT_TRUE(loader->allTracks().empty());
    EXPECT_TRUE(log.lines().isEmpty()) << log.text();
}

// The built-ins are there when load() returns, before the worker reads anything; the worker
// keeps the loader alive after its owner let it go.
TEST_F(LoaderTest, BuiltInsBeforeTheWorkerAndWorkerKeepsLoaderAlive)
{
    device->controlFolder = "iPod_Control";
    ASSERT_TRUE(QDir().mkpath(device->localPath("iPod_Control/iTunes")));
    ASSERT_TRUE(twoTrackDatabase().write(device->localPath("iPod_Control/iTunes/iTunesDB")));
    RecordingDelegate delegate(journal);
    delegate.hold = true;
    auto loader = std::make_shared<MediaLoader>(device);
    loader->setDelegate(&delegate);

    loader->load(false);
    ASSERT_EQ(delegate.entered.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_TRUE(loader->busy());
    EXPECT_EQ(names(loader->allPlaylists()), (QStringList{"Library", "Music", "Movies", "Ringtons", "Podcasts"}));
    ASSERT_NE(loader->ringtonesPlaylist(), nullptr);
    EXPECT_EQ(loader->ringtonesPlaylist()->name(), "Ringtons");
    EXPECT_TRUE(loader->allTracks().empty());

    std::weak_ptr<MediaLoader> weak = loader;
    loader.reset();
    EXPECT_FALSE(weak.expired());
    delegate.release.set_value();
    ASSERT_TRUE(waitFor([&] { return journal.has("msgFinishLoadingContents"); }));
    EXPECT_TRUE(waitFor([&] { return weak.expired(); }));
}

// Devices keep MediaLibrary.sqlitedb in write-ahead-log mode: the newest tracks may be in the
// "-wal" file alone.
TEST_F(LoaderTest, TracksOnlyInTheWriteAheadLogAreLoaded)
{
    QString error;
    const QString older = dir.filePath("older.sqlitedb"), newer = dir.filePath("newer.sqlitedb");
    ASSERT_TRUE(writeMediaLibrary(older, LibrarySchema::MediaLibraryRecent, generatedLibrary(2), &error))
        << error.toStdString();
    ASSERT_TRUE(writeMediaLibrary(newer, LibrarySchema::MediaLibraryRecent, generatedLibrary(3), &error))
        << error.toStdString();

    // The device's main file holds the older library; its log brings it to the newer one.
    const QString onDevice = device->localPath("iTunes_Control/iTunes/MediaLibrary.sqlitedb");
    QDir().mkpath(QFileInfo(onDevice).path());
    ASSERT_TRUE(QFile::copy(older, onDevice));
    sqlite3* db = nullptr;
    sqlite3* source = nullptr;
    ASSERT_EQ(sqlite3_open(onDevice.toUtf8().constData(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_open(newer.toUtf8().constData(), &source), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;", nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_backup* backup = sqlite3_backup_init(db, "main", source, "main");
    ASSERT_NE(backup, nullptr);
    EXPECT_EQ(sqlite3_backup_step(backup, -1), SQLITE_DONE);
    EXPECT_EQ(sqlite3_backup_finish(backup), SQLITE_OK);
    sqlite3_close(source);
    // Snapshot the three files while the writer is still open (closing would fold the log in).
    QTemporaryDir snapshot;
    for (const char* suffix : {"", "-wal", "-shm"})
        ASSERT_TRUE(QFile::copy(onDevice + suffix, snapshot.filePath(QString("lib") + suffix))) << suffix;
    sqlite3_close(db);
    for (const char* suffix : {"", "-wal", "-shm"}) {
        QFile::remove(onDevice + suffix);
        ASSERT_TRUE(QFile::copy(snapshot.filePath(QString("lib") + suffix), onDevice + suffix)) << suffix;
    }
    {
        // The fixture is as intended: without its log the main file has the two older tracks.
        QTemporaryDir mainOnly;
        ASSERT_TRUE(QFile::copy(onDevice, mainOnly.filePath("lib")));
        SqliteCursor cursor;
        ASSERT_TRUE(cursor.open(mainOnly.filePath("lib"), true));
        ASSERT_TRUE(cursor.query("SELECT COUNT(*) AS n FROM item"));
        ASSERT_TRUE(cursor.next());
        EXPECT_EQ(cursor.intForColumn("n"), 2);
    }

    const QStringList before = tempFolderEntries();
    auto loader = std::make_shared<MediaLoader>(device);
    runLoad(loader);

    EXPECT_EQ(loader->allTracks().size(), 3u);
    EXPECT_NE(trackTitled(*loader, "Track 2"), nullptr);
    EXPECT_EQ(tempFolderEntries(), before);   // the staged log and index are gone too

    // A diagnose-mode copy, which the archive takes without its log, holds the newest library.
    auto staging = std::make_shared<MediaLoader>(device);
    staging->load(true);
    QTemporaryDir mainOnly;
    ASSERT_TRUE(QFile::copy(staging->libraryFilePath(), mainOnly.filePath("lib")));
    staging->discardStagedCopies();
    SqliteCursor cursor;
    ASSERT_TRUE(cursor.open(mainOnly.filePath("lib"), true));
    ASSERT_TRUE(cursor.query("SELECT COUNT(*) AS n FROM item"));
    ASSERT_TRUE(cursor.next());
    EXPECT_EQ(cursor.intForColumn("n"), 3);
}

// Diagnose mode keeps its copies for the archive until the next device's load discards them.
TEST_F(LoaderTest, ADiagnoseLoadKeepsItsCopiesUntilDiscarded)
{
    const QString itlp = "iTunes_Control/iTunes/iTunes Library.itlp";
    ASSERT_TRUE(QDir().mkpath(device->localPath(itlp)));
    QString error;
    ASSERT_TRUE(writeItdbLibrary(device->localPath(itlp), generatedLibrary(2), nullptr, &error)) << error.toStdString();
    const QStringList before = tempFolderEntries();
    auto loader = std::make_shared<MediaLoader>(device);
    loader->load(true);
    const QStringList staged = {loader->libraryFilePath(), loader->dynamicFilePath(), loader->locationFilePath()};
    for (const QString& path : staged)
        EXPECT_TRUE(QFileInfo::exists(path)) << path.toStdString();

    loader->discardStagedCopies();
    EXPECT_EQ(tempFolderEntries(), before);
}

// Each fault of a load is said, and once: a copy that failed, and a library that is no database,
// which both load steps find.
TEST_F(LoaderTest, EachFaultOfALoadIsSaidOnce)
{
    put("iTunes_Control/iTunes/MediaLibrary.sqlitedb", QByteArray(8192, 'x'));
    put("iTunes_Control/iTunes/Ringtones.plist", QByteArray(300000, '\0'));
    device->failingCopies.insert(device->fullPath("iTunes_Control/iTunes/Ringtones.plist"));
    auto loader = std::make_shared<MediaLoader>(device);
    runLoad(loader);
    const QString failure = loader->loadFailure().value_or(QString());
    EXPECT_TRUE(failure.contains("Ringtones.plist")) << failure.toStdString();
    EXPECT_TRUE(failure.contains("iTunesDB.sqlite")) << failure.toStdString();
    const QStringList lines = failure.split('\n');
    EXPECT_EQ(QSet<QString>(lines.begin(), lines.end()).size(), lines.size()) << failure.toStdString();
}

// A library file the device has whose copy is cut short is no empty library: the load says the
// library could not be read, and leaves no part of any copy behind. Only the index beside a log
// may fail unsaid: it is rebuilt from the log.
TEST_F(LoaderTest, ALibraryCopyCutShortIsAFailure)
{
    enum class Library { Binary, Media, Itdb };
    struct Case {
        const char* name;
        Library library;
        const char* cutShort;   // device path whose copy fails after its first chunk
        bool said;              // the load's failure names it
    };
    const QString itlp = "iPod_Control/iTunes/iTunes Library.itlp/";
    const Case cases[] = {
        {"binary library", Library::Binary, "iPod_Control/iTunes/iTunesDB", true},
        {"media library", Library::Media, "iPod_Control/iTunes/MediaLibrary.sqlitedb", true},
        {"its log", Library::Media, "iPod_Control/iTunes/MediaLibrary.sqlitedb-wal", true},
        {"its index", Library::Media, "iPod_Control/iTunes/MediaLibrary.sqlitedb-shm", false},
        {"the ringtones list", Library::Media, "iPod_Control/iTunes/Ringtones.plist", true},
        {"the older library's play counts", Library::Itdb, "iPod_Control/iTunes/iTunes Library.itlp/Dynamic.itdb",
         true},
        {"the older library's locations", Library::Itdb, "iPod_Control/iTunes/iTunes Library.itlp/Locations.itdb",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir root;
        auto pod = FolderDevice::create(root.filePath("device"));
        pod->controlFolder = "iPod_Control";
        ASSERT_TRUE(QDir().mkpath(pod->localPath("iPod_Control/iTunes")));
        QString error;
        if (c.library == Library::Media) {
            const QString library = pod->localPath("iPod_Control/iTunes/MediaLibrary.sqlitedb");
            ASSERT_TRUE(writeMediaLibrary(library, LibrarySchema::MediaLibraryRecent, generatedLibrary(2), &error))
                << error.toStdString();
            ASSERT_TRUE(writeFile(library + "-wal", QByteArray(300000, '\0')));
            ASSERT_TRUE(writeFile(library + "-shm", QByteArray(32768, '\0')));
            ASSERT_TRUE(writeRingtonesPlist(pod->localPath("iPod_Control/iTunes/Ringtones.plist"), {}));
        } else if (c.library == Library::Itdb) {
            ASSERT_TRUE(QDir().mkpath(pod->localPath(itlp)));
            ASSERT_TRUE(writeItdbLibrary(pod->localPath(itlp), generatedLibrary(2), nullptr, &error))
                << error.toStdString();
        } else {
            ASSERT_TRUE(twoTrackDatabase().write(pod->localPath(c.cutShort)));
        }
        // Past the first chunk, so that a part of the file is copied before the failure.
        QFile file(pod->localPath(c.cutShort));
        ASSERT_TRUE(file.open(QIODevice::Append));
        file.write(QByteArray(300000, '\0'));
        file.close();
        pod->failingCopies.insert(pod->fullPath(c.cutShort));

        const QStringList before = tempFolderEntries();
        auto loader = std::make_shared<MediaLoader>(pod);
        loader->load(false);
        ASSERT_TRUE(waitFor([&] { return !loader->busy(); })) << "the load did not end";

        const QString failure = loader->loadFailure().value_or(QString());
        EXPECT_EQ(failure.contains(c.cutShort), c.said) << failure.toStdString();
        EXPECT_EQ(tempFolderEntries(), before);
    }
}

// Without a private temporary folder (TMPDIR names a file, so none can be made in it) nothing is
// copied off the device, and the failure names the folder, not the device's copies. Run in a
// fresh process: the folder is made once.
TEST(LoaderDeathTest, WithoutATemporaryFolderTheFailureSaysSo)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            // The child ends by exit(), which runs no destructor: the folder is removed first.
            QTemporaryDir root;
            const int code = [&root] {
                const QString notAFolder = root.filePath("tmp");
                if (!writeFile(notAFolder, "a file"))
                    return 2;
                qputenv("TMPDIR", QFile::encodeName(notAFolder));
                ensureApplication();
                auto pod = FolderDevice::create(root.filePath("device"));
                pod->controlFolder = "iPod_Control";
                if (!QDir().mkpath(pod->localPath("iPod_Control/iTunes")) ||
                    !twoTrackDatabase().write(pod->localPath("iPod_Control/iTunes/iTunesDB")))
                    return 2;
                auto loader = std::make_shared<MediaLoader>(pod);
                loader->load(false);
                if (!waitFor([&] { return !loader->busy(); }))
                    return 3;
                const QString failure = loader->loadFailure().value_or(QString());
                std::fprintf(stderr, "failure: %s\n", qPrintable(failure));
                return failure.contains("no temporary folder") && !failure.contains("from the device") ? 0 : 1;
            }();
            root.remove();
            std::exit(code);
        },
        ::testing::ExitedWithCode(0), "failure: The device's library could not be read: no temporary folder");
}

// ---- Sizes and temporary copies -----------------------------------------------------------------

TEST_F(LoaderTest, SizeOfSongsAndVideos)
{
    ITunesDBWriter db;
    auto add = [&](uint32_t id, const char* type, uint32_t size, uint32_t mediaType, uint8_t videoFlag,
                   const char* location) -> ITunesDBWriter::Track& {
        ITunesDBWriter::Track& t = db.addTrack(id).title(QString::number(id)).fileType(type).location(location);
        t.size = size;
        t.mediaType = mediaType;
        t.videoFlag = videoFlag;
        return t;
    };
    add(1, "MPEG audio file", 4000000, 1, 0, ":Music:a.m4a");         // song
    add(2, "MPEG-4 video file", 3000000000u, 2, 1, ":Music:b.m4v");   // 3 GB movie
    add(3, "MPEG-4 video file", 1000, 2, 1, ":Music:c.mp3");          // song and movie: a song
    add(4, "MPEG-4 video file", 2000, 64, 1, ":Music:d.m4v");         // TV show
    add(5, "MPEG audio file", 300, 4, 0, ":Music:e.m4a");             // podcast
    add(6, "MPEG-4 video file", 50, 2, 0, ":Music:f.m4v");            // music video: neither
    const QString path = dir.filePath("iTunesDB");
    ASSERT_TRUE(db.write(path));
    MediaLoader loader(device);
    loader.loadDB(path);
    ASSERT_EQ(loader.allTracks().size(), 6u);

    uint64_t songs = 0, videos = 0;
    loader.sizeOfSongs(&songs, &videos);
    EXPECT_EQ(songs, 4001000u);
    EXPECT_EQ(videos, 3000002300u);
    uint64_t onlyVideos = 0;
    loader.sizeOfSongs(nullptr, &onlyVideos);
    EXPECT_EQ(onlyVideos, 3000002300u);

    // A damaged library's negative size adds nothing, not the most an unsigned sum can hold.
    FixtureLibrary damaged;
    for (const qint64 size : {qint64(-1), qint64(10)}) {
        FixtureTrack song;
        song.pid = 100 + size;
        song.title = QString::number(size);
        song.fileName = song.title + ".mp3";
        song.fileSize = size;
        damaged.tracks.push_back(song);
    }
    const QString library = dir.filePath("iTunesDB.sqlite");
    QString error;
    ASSERT_TRUE(writeMediaLibrary(library, LibrarySchema::MediaLibraryRecent, damaged, &error)) << error.toStdString();
    MediaLoader sqlite(nullptr);
    sqlite.setStagedPathsForTesting(library, "", "", "", true, true);
    sqlite.loadTracks();
    ASSERT_EQ(sqlite.allTracks().size(), 2u);
    sqlite.sizeOfSongs(&songs, &videos);
    EXPECT_EQ(songs, 10u);
    EXPECT_EQ(videos, 0u);
}

TEST_F(LoaderTest, LocalTemporaryCopies)
{
    const QString track = "iTunes_Control/Music/F00/ABCD.m4a";
    put(track, "first");
    MediaLoader loader(device);
    const QString temp = QFileInfo(platform::privateTempFolder()).absoluteFilePath();

    const QString named = loader.localTempFromDevicePath(track, QString("TavrelPreviewMusic"));
    EXPECT_EQ(named, temp + "/TavrelPreviewMusic.m4a");
    EXPECT_EQ(readFile(named), "first");
    put(track, "second, longer");
    EXPECT_EQ(loader.localTempFromDevicePath(track, QString("TavrelPreviewMusic")), named);
    EXPECT_EQ(readFile(named), "second, longer");

    const QString a = loader.localTempFromDevicePath(track, std::nullopt);
    const QString b = loader.localTempFromDevicePath(track, std::nullopt);
    EXPECT_NE(a, b);
    EXPECT_TRUE(a.endsWith(".m4a"));
    EXPECT_EQ(QFileInfo(a).absolutePath(), temp);
    EXPECT_EQ(readFile(b), "second, longer");

    // A name never leads out of the temporary folder; a missing file still gives its path.
    const QString escaped = loader.localTempFromDevicePath(track, QString("../../escape"));
    EXPECT_EQ(QFileInfo(escaped).absolutePath(), temp);
    const QString missing = loader.localTempFromDevicePath("iTunes_Control/Music/F00/none.mp3", QString("Missing"));
    EXPECT_EQ(missing, temp + "/Missing.mp3");
    EXPECT_FALSE(QFileInfo::exists(missing));
    // A file the device no longer has leaves no older copy of that name to play instead.
    EXPECT_EQ(loader.localTempFromDevicePath("iTunes_Control/Music/F00/gone.m4a", QString("TavrelPreviewMusic")),
              named);
    EXPECT_FALSE(QFileInfo::exists(named));

    for (const QString& p : {named, a, b, escaped})
        QFile::remove(p);
}

// ---- Photos -------------------------------------------------------------------------------------

TEST_F(LoaderTest, CameraFolderWalkAndAlbums)
{
    for (const char* p : {"DCIM/100APPLE/IMG_0001.JPG", "DCIM/100APPLE/IMG_0002.png", "DCIM/101APPLE/sub/IMG_0005.tiff",
                          "DCIM/100APPLE/notes.txt", "DCIM/100APPLE/.IMG_0006.jpg", "DCIM/100APPLE/_IMG_0007.jpg",
                          "DCIM/.thumbs/IMG_0003.jpg", "DCIM/_tmp/IMG_0004.jpg"})
        put(p, "picture");
    namespace adb = testsupport::artworkdb;
    put("Photos/Photo Database", adb::database({adb::albumSection({{"Trip", {1, 2}}, {"Home", {3}}})}));
    MediaLoader loader(device);
    loader.loadPhotos();

    const QStringList found = loader.allDCIMPhotos();
    EXPECT_EQ(std::set<QString>(found.begin(), found.end()),
              (std::set<QString>{"/DCIM/100APPLE/IMG_0001.JPG", "/DCIM/100APPLE/IMG_0002.png",
                                 "/DCIM/101APPLE/sub/IMG_0005.tiff"}));
    const QVariantList albums = loader.allAlbums();
    ASSERT_EQ(albums.size(), 3);
    EXPECT_EQ(albums[0].toMap().value("name").toString(), "Trip");
    EXPECT_EQ(albums[0].toMap().value("images").toList(), (QVariantList{1u, 2u}));
    EXPECT_FALSE(albums[0].toMap().value("dcim").toBool());
    EXPECT_EQ(albums[1].toMap().value("name").toString(), "Home");
    EXPECT_EQ(albums[2].toMap().value("name").toString(), "DCIM");
    EXPECT_TRUE(albums[2].toMap().value("dcim").toBool());

    // Without albums or camera pictures: one "Photos" album of the image ids, no "DCIM" album.
    QTemporaryDir other;
    auto bare = FolderDevice::create(other.path());
    adb::Image image;
    image.id = 8;
    ASSERT_TRUE(writeFile(bare->localPath("Photos/Photo Database"), adb::database({adb::imageSection({image})})));
    MediaLoader plain(bare);
    plain.loadPhotos();
    EXPECT_TRUE(plain.allDCIMPhotos().isEmpty());
    ASSERT_EQ(plain.allAlbums().size(), 1);
    EXPECT_EQ(plain.allAlbums()[0].toMap().value("name").toString(), "Photos");
    EXPECT_EQ(plain.allAlbums()[0].toMap().value("images").toStringList(), QStringList{"8"});
}
