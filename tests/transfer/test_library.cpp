/*
 * Checks whether a transfer copies a track from the device or settles for a file already on disk,
 * and which playlist the track then joins in the music library. Both table tests set up a track
 * per case, make one call, and compare its result, the track's keys and the calls that the test
 * library and device recorded. Expected paths are written as tokens, which resolve() turns into
 * real ones at run time. The last two tests need no fixture: they cover the final status icon and
 * the thread a table reload runs on.
 */
#include "TransferFixture.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QFileInfo>
#include <QThread>

#include <atomic>
#include <thread>

using testsupport::writeFile;
using transfertest::makeTrack;
using transfertest::TransferTest;

namespace {

const QString kPID = "0123456789ABCDEF";
// Nothing here creates a file at this path, so a case that succeeds and keeps this value shows
// that the transfer did not look for the file.
const QString kURL = "file://localhost/Music/iTunes/AC%20DC/Thunder.mp3";
const QVariantMap kThunder{
    {"artist", "AC/DC"}, {"album", "Live: 1991"}, {"title", "Thunder"},
    {"trackNumber", 3},  {"pid", 4242},           {"location", "iTunes_Control/Music/F00/ABCD.mp3"},
};
// What the naming makes of kThunder: the slash and the colon are dropped, 3 is padded to 03 and
// the extension comes from the location. The leading slash is left to resolve(), which joins this
// to the destination folder.
const char* const kThunderName = "ACDC/Live 1991/03 Thunder.mp3";

// Stand-ins for paths that exist only once the fixture has made its folders.
const char* const kExisting = "@existing";          // a file that exists
const char* const kMissing = "@missing";            // a path with no file
const char* const kLibraryFile = "@library";        // the file the music library holds for kPID
const char* const kNewCopy = "@copy";               // the engine's copy in the destination folder
const char* const kExistingURL = "@existing-url";   // kExisting as the library match writes it, a file URL

class LibraryTest : public TransferTest {
protected:
    void SetUp() override
    {
        TransferTest::SetUp();
        libraryFile_ = work_.path() + "/library/Thunder.mp3";
        existing_ = work_.path() + "/elsewhere/Thunder.mp3";
        ASSERT_TRUE(writeFile(libraryFile_, "library bytes"));
        ASSERT_TRUE(writeFile(existing_, "other bytes"));
    }

    QString resolve(const QString& token) const
    {
        if (token == kExisting)
            return existing_;
        // Slashes are exempt from the encoding, so the folders stay apart while a blank in a name
        // becomes %20.
        if (token == kExistingURL)
            return "file://localhost" + QString::fromUtf8(QUrl::toPercentEncoding(existing_, "/"));
        if (token == kMissing)
            return work_.path() + "/nowhere/Thunder.mp3";
        if (token == kLibraryFile)
            return libraryFile_;
        if (token == kNewCopy)
            return destination_ + "/" + kThunderName;
        return token;
    }

    // The track with the keys given; "macpath" values may be stand-ins.
    TrackRecordPtr track(const QVariantMap& keys)
    {
        // kThunder has neither a macpath nor a persistentID, so a track has these only if the case
        // gives them.
        TrackRecordPtr t = deviceTrack(kThunder);
        for (auto it = keys.begin(); it != keys.end(); ++it)
            t->setValue(it.key(), it.key() == "macpath" ? QVariant(resolve(it.value().toString())) : it.value());
        return t;
    }

    QString libraryFile_, existing_;
};

}   // namespace

// Without avoidance a copy is tried whatever the track says; the persistentID goes even if the
// copy fails, while macpath changes only on success. With avoidance the keys decide: a
// persistentID together with a macpath is enough by itself, a macpath alone must lead to a file, a
// persistentID alone must be known to the library, and only a track with neither is copied.
TEST_F(LibraryTest, DuplicateAvoidance)
{
    struct Case {
        const char* what;
        bool avoid;
        QVariantMap keys;
        bool libraryKnows;
        bool deviceFails;
        bool result;
        bool copyTried;
        QString macpathAfter;   // "" for none
        bool persistentIDKept;
    };
    const QVariantMap matched{{"persistentID", kPID}, {"macpath", kURL}};
    const Case cases[] = {
        {"copy anew: matched track", false, matched, true, false, true, true, kNewCopy, false},
        {"copy anew: failed copy", false, matched, true, true, false, true, kURL, false},
        {"copy anew: new track", false, {}, false, false, true, true, kNewCopy, false},
        {"avoid: matched track", true, matched, true, false, true, false, kURL, true},
        {"avoid: matched track the library lost", true, matched, false, false, true, false, kURL, true},
        {"avoid: copied before, file there",
         true,
         {{"macpath", kExisting}},
         false,
         false,
         true,
         false,
         kExisting,
         false},
        {"avoid: copied before, file there, as a file URL",
         true,
         {{"macpath", kExistingURL}},
         false,
         false,
         true,
         false,
         kExistingURL,
         false},
        {"avoid: copied before, file gone", true, {{"macpath", kMissing}}, false, false, false, false, kMissing, false},
        {"avoid: imported, library knows it",
         true,
         {{"persistentID", kPID}},
         true,
         false,
         true,
         false,
         kLibraryFile,
         true},
        {"avoid: imported, library lost it", true, {{"persistentID", kPID}}, false, false, false, false, "", true},
        {"avoid: new track", true, {}, false, false, true, true, kNewCopy, false},
        {"avoid: new track, failed copy", true, {}, false, true, false, true, "", false},
    };
    for (const Case& c : cases) {
        QDir(destination_).removeRecursively();
        library_.files.clear();
        library_.calls.clear();
        if (c.libraryKnows)
            library_.files[kPID] = libraryFile_;
        const TrackRecordPtr t = track(c.keys);
        device_->clearJournal();
        device_->failingCopies.clear();
        // The failing path is absolute while location has no leading slash, so the entry becomes
        // /iTunes_Control/Music/F00/ABCD.mp3.
        if (c.deviceFails)
            device_->failingCopies.insert("/" + t->stringValue("location"));

        EXPECT_EQ(TracksTransfer::transferSingleTrack(t, device_, c.avoid), c.result) << c.what;
        EXPECT_EQ(!downloads().isEmpty(), c.copyTried) << c.what;
        EXPECT_EQ(t->stringValue("macpath"), resolve(c.macpathAfter)) << c.what;
        EXPECT_EQ(t->contains("persistentID"), c.persistentIDKept) << c.what;
        // Reusing a file succeeds without setting this status: the matched track returns true
        // under avoidance but is not marked copied.
        EXPECT_EQ(t->stringValue("status") == "copied", c.copyTried && !c.deviceFails) << c.what;
        // The library is asked only when the persistentID is all there is to go on. The matched
        // track has a macpath as well, so its journal must stay empty even when the library has
        // lost the file.
        const bool asksLibrary = c.avoid && !c.keys.contains("macpath") && c.keys.contains("persistentID");
        EXPECT_EQ(library_.journal(), asksLibrary ? QStringList{"get_track_path(" + kPID + ")"} : QStringList())
            << c.what;
    }
}

// The library is asked for the path first in every case. If it knows the track, macpath becomes
// the library's path, even if no playlist is wanted or the placement fails. If not, the result is
// whether macpath leads to a file, and no playlist is touched. Without a given name, the user
// playlists are searched before the public ones for the first that holds the track.
TEST_F(LibraryTest, PlaylistPlacement)
{
    struct Entry {
        QString name;
        QVariantList ids;
        bool master = false;   // the device's master playlist: the whole library
    };
    using Lists = std::vector<Entry>;
    struct Case {
        const char* what;
        bool libraryKnows;
        QString macpath;   // before; "" for none
        bool add;
        // With a name the track goes there even if another list already holds it; without one the
        // loader's playlists are searched.
        std::optional<QString> playlist;
        bool hasLoader;
        Lists user, pub;
        QStringList failing;
        bool result;
        QStringList playlistCalls;   // add_to_playlist names
        QString macpathAfter;
    };
    const QVariantList has{4242}, hasNot{7};
    // An empty name acts differently in the two groups. Among the user lists it ends that group
    // and the search moves on, so Mix behind it is passed by and Music is used. Among the public
    // lists it ends the whole search, so Music behind it gets nothing. Finding no playlist still
    // counts as success; a failed add does not.
    const Case cases[] = {
        {"library lost it, file there", false, kExisting, true, QString("Road"), true, {}, {}, {}, true, {}, kExisting},
        {"library lost it, file gone", false, kMissing, true, QString("Road"), true, {}, {}, {}, false, {}, kMissing},
        {"library lost it, no file", false, "", true, QString("Road"), true, {}, {}, {}, false, {}, ""},
        {"no placement", true, kURL, false, QString("Road"), true, {{"Mix", has}}, {}, {}, true, {}, kLibraryFile},
        {"named playlist",
         true,
         kURL,
         true,
         QString("Road"),
         true,
         {{"Mix", has}},
         {},
         {},
         true,
         {"Road"},
         kLibraryFile},
        {"named playlist fails",
         true,
         kURL,
         true,
         QString("Road"),
         true,
         {},
         {},
         {"Road"},
         false,
         {"Road"},
         kLibraryFile},
        {"first user playlist holding it",
         true,
         kURL,
         true,
         std::nullopt,
         true,
         {{"Other", hasNot}, {"Mix", has}, {"Later", has}},
         {{"Music", has}},
         {},
         true,
         {"Mix"},
         kLibraryFile},
        {"unnamed user playlist passes to the public ones",
         true,
         kURL,
         true,
         std::nullopt,
         true,
         {{"", has}, {"Mix", has}},
         {{"Other", hasNot}, {"Music", has}},
         {},
         true,
         {"Music"},
         kLibraryFile},
        {"unnamed public playlist ends the search",
         true,
         kURL,
         true,
         std::nullopt,
         true,
         {{"Other", hasNot}},
         {{"", has}, {"Music", has}},
         {},
         true,
         {},
         kLibraryFile},
        {"in no playlist",
         true,
         kURL,
         true,
         std::nullopt,
         true,
         {{"Mix", hasNot}},
         {{"Music", hasNot}},
         {},
         true,
         {},
         kLibraryFile},
        {"device playlist fails",
         true,
         kURL,
         true,
         std::nullopt,
         true,
         {{"Mix", has}},
         {},
         {"Mix"},
         false,
         {"Mix"},
         kLibraryFile},
        {"no device loaded", true, kURL, true, std::nullopt, false, {}, {}, {}, true, {}, kLibraryFile},
        {"the master playlist is passed over",
         true,
         kURL,
         true,
         std::nullopt,
         true,
         {{"My iPod", has, true}, {"Other", hasNot}, {"Mix", has}},
         {{"Music", has}},
         {},
         true,
         {"Mix"},
         kLibraryFile},
        {"a track only in the master playlist is in no playlist",
         true,
         kURL,
         true,
         std::nullopt,
         true,
         {{"My iPod", has, true}, {"Other", hasNot}},
         {{"Podcasts", hasNot}},
         {},
         true,
         {},
         kLibraryFile},
    };
    for (const Case& c : cases) {
        library_.files.clear();
        library_.calls.clear();
        library_.failingPlaylists = {c.failing.begin(), c.failing.end()};
        if (c.libraryKnows)
            library_.files[kPID] = libraryFile_;
        MediaLoaderPtr loader;
        if (c.hasLoader) {
            loader = std::make_shared<MediaLoader>(device_);
            PlaylistList playlists;
            for (const Entry& e : c.user) {
                // User and public entries differ in their type, which is what groupPlaylists() has
                // to tell them apart by.
                playlists.push_back(std::make_shared<iPodPlaylist>(e.name, e.ids, PlaylistTypeNormal, 100));
                playlists.back()->setIsMaster(e.master);
            }
            for (const Entry& e : c.pub)
                playlists.push_back(std::make_shared<iPodPlaylist>(e.name, e.ids, PlaylistTypeMusic, 100));
            loader->groupPlaylists(playlists);
        }
        QVariantMap keys{{"persistentID", kPID}};
        if (!c.macpath.isEmpty())
            keys.insert("macpath", c.macpath);
        const TrackRecordPtr t = track(keys);

        EXPECT_EQ(TracksTransfer::addTrackToITunes(t, device_, c.add, c.playlist, loader), c.result) << c.what;
        QStringList expected{"get_track_path(" + kPID + ")"};
        for (const QString& name : c.playlistCalls)
            expected << "add_to_playlist(" + name + ", " + kPID + ")";
        EXPECT_EQ(library_.journal(), expected) << c.what;
        EXPECT_EQ(t->stringValue("macpath"), resolve(c.macpathAfter)) << c.what;
    }
    // Checked once after the loop, which never clears the device journal, so it covers all the
    // cases: placing a track must not copy it.
    EXPECT_TRUE(downloads().isEmpty());
}

TEST(TrackStatus, FinalIcon)
{
    const TrackRecordPtr t = makeTrack({{"iconStatus", "downloading"}});
    TracksTransfer::updateStatusForTrack(t, true);
    EXPECT_EQ(t->stringValue("iconStatus"), "already-in-itunes.png");
    TracksTransfer::updateStatusForTrack(t, false);
    EXPECT_EQ(t->stringValue("iconStatus"), "error.png");
}

// The worker hands the table reload to the main thread and returns only when it has run.
TEST(TrackStatus, ReloadRunsOnTheMainThreadAndIsWaitedFor)
{
    TracksTransfer::updateStatus({});   // no table: nothing to do

    // QCoreApplication refers to argc and argv for as long as it lives, so both are declared
    // before it and outlast it.
    int argc = 1;
    char name[] = "test_transfer";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    QThread* mainThread = QThread::currentThread();

    std::atomic<bool> reloadedOnMain{false}, reloadedBeforeReturn{false}, done{false};
    std::thread worker([&] {
        TracksTransfer::updateStatus([&] { reloadedOnMain = QThread::currentThread() == mainThread; });
        // Read straight after the return: if the reload were only queued, the flag could still be
        // false here.
        reloadedBeforeReturn = reloadedOnMain.load();
        done = true;
    });
    // The main thread has to keep handling events, because the worker is blocked until the reload
    // has run. Joining first would leave each thread waiting for the other.
    while (!done)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    worker.join();
    EXPECT_TRUE(reloadedOnMain);
    EXPECT_TRUE(reloadedBeforeReturn);
}
