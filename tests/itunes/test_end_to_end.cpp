/*
 * Runs imports into a real library folder and judges them by the files left on disk. The first
 * test imports a track, adds it to a playlist, closes the library so that it is written, and lets
 * Python's plistlib read the result; it then reopens the library, adds more and reads again. The
 * second test imports on a worker thread with saves held and checks that releasing them writes the
 * file while the main thread is idle. The fixture closes the library around each test, so that an
 * open one isn't carried from one temporary folder to the next.
 */
#include "ItunesTestSupport.h"
#include "TestEnvironment.h"
#include "itunes/iTunesLibrary.h"
#include "itunes/iTunesWrapper.h"
#include "settings/Settings.h"

#include <QDeadlineTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

// Reads the library file with Python's own property-list reader and prints what it found of
// one track and one playlist as JSON.
const char* const kReader = R"PY(
import json, plistlib, sys, urllib.parse
library_path, persistent_id, playlist_name = sys.argv[1:4]
with open(library_path, 'rb') as f:
    library = plistlib.load(f)
track = None
for key, t in library['Tracks'].items():
    if t.get('Persistent ID') == persistent_id:
        track = dict(t)
        track['key'] = key
        loc = t.get('Location', '')
        track['path'] = urllib.parse.unquote(loc[len('file://localhost'):]) if loc.startswith('file://localhost/') else None
        track.pop('Date Added', None)
playlist = None
for p in library['Playlists']:
    if p.get('Name') == playlist_name:
        playlist = {'members': [i['Track ID'] for i in p.get('Playlist Items', [])],
                    'persistent': p.get('Playlist Persistent ID')}
master = [p for p in library['Playlists'] if p.get('Master')]
print(json.dumps({'track': track, 'playlist': playlist, 'tracks': len(library['Tracks']),
                  'master_visible': master[0].get('Visible') if master else None,
                  'music_folder': library.get('Music Folder')}))
)PY";

// Returns an empty object when the process or the parsing fails, since the expectations here don't
// stop the test. Callers therefore assert that the part they need isn't empty before they look at
// its values.
QJsonObject readWithPython(const QString& libraryPath, const QString& persistentID, const QString& playlist)
{
    QProcess python;
    // With -c, Python puts "-c" itself in sys.argv[0], so the three arguments after the script
    // land in argv[1:4] in this order.
    python.start("python3", {"-c", kReader, libraryPath, persistentID, playlist});
    EXPECT_TRUE(python.waitForFinished(30000));
    EXPECT_EQ(python.exitCode(), 0) << python.readAllStandardError().toStdString();
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(python.readAllStandardOutput(), &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError);
    return doc.object();
}

struct EndToEnd : ::testing::Test {
    testsupport::TempFolders folders;
    // The body runs after folders is constructed, so the next use of the library opens it in the
    // new folder. The destructor body runs before folders is destroyed, so pending changes are
    // written while their folder still exists.
    EndToEnd() { iTunesWrapper::closeMusicLibrary(); }
    ~EndToEnd() override { iTunesWrapper::closeMusicLibrary(); }
};

}   // namespace

TEST_F(EndToEnd, AnImportedTrackIsReadByAnIndependentReaderBeforeAndAfterARestart)
{
    if (QStandardPaths::findExecutable("python3").isEmpty())
        GTEST_SKIP() << "python3 is not installed";
    // The blanks and the accented letter must survive the trip through a percent-encoded Location
    // URL. The 1234 bytes come back below as the track's Size.
    const QString song = folders.music() + "/Transfers/Café Band/Night Drive.mp3";
    ASSERT_TRUE(testsupport::writeFile(song, QByteArray(1234, 'x')));
    const QString libraryFile = folders.music() + "/iTunes/iTunes Music Library.xml";

    // The keys of a device record differ from those of the library: title becomes Name, stars
    // becomes Rating, and length becomes Total Time. Nearly every value is different, so two
    // swapped fields would show.
    auto track = TrackRecord::create();
    track->setString("macpath", song);
    track->setString("title", "Night Drive");
    track->setString("artist", "Café Band");
    track->setString("album", "Highways");
    track->setString("genre", "Synth");
    track->setInt("playCount", 9);
    track->setInt("stars", 80);
    track->setInt("year", 1986);
    track->setInt("trackNumber", 4);
    track->setInt("totalTracks", 10);
    track->setInt("disc_number", 1);
    track->setInt("disc_count", 2);
    track->setString("composer", "Someone");
    track->setString("comment", "From the device");
    track->setInt("length", 215400);
    ASSERT_TRUE(iTunesWrapper::importToItunes(track));
    const QString pid = track->stringValue("persistentID");
    ASSERT_TRUE(iTunesWrapper::isPersistentID(pid));
    ASSERT_TRUE(iTunesWrapper::addToITunesPlaylist(track, "Road Trip"));
    iTunesWrapper::closeMusicLibrary();   // the application quits: pending changes are written

    const QJsonObject found = readWithPython(libraryFile, pid, "Road Trip");
    // When no track has the persistent ID, the reader prints null, which toObject turns into an
    // empty object.
    const QJsonObject t = found.value("track").toObject();
    ASSERT_FALSE(t.isEmpty()) << "the track is in the file";
    EXPECT_EQ(t.value("path").toString(), song);
    EXPECT_EQ(t.value("Track Type").toString(), "File");
    EXPECT_EQ(t.value("Name").toString(), "Night Drive");
    EXPECT_EQ(t.value("Artist").toString(), "Café Band");
    EXPECT_EQ(t.value("Album").toString(), "Highways");
    EXPECT_EQ(t.value("Genre").toString(), "Synth");
    EXPECT_EQ(t.value("Play Count").toInt(), 9);
    EXPECT_EQ(t.value("Rating").toInt(), 80);
    EXPECT_EQ(t.value("Year").toInt(), 1986);
    EXPECT_EQ(t.value("Track Number").toInt(), 4);
    EXPECT_EQ(t.value("Track Count").toInt(), 10);
    EXPECT_EQ(t.value("Disc Number").toInt(), 1);
    EXPECT_EQ(t.value("Disc Count").toInt(), 2);
    EXPECT_EQ(t.value("Composer").toString(), "Someone");
    EXPECT_EQ(t.value("Comments").toString(), "From the device");
    EXPECT_EQ(t.value("Size").toInt(), 1234);
    EXPECT_EQ(t.value("Total Time").toInt(), 215400) << "the device record's duration";
    // The reader adds the dictionary key under which it found the track; it has to be the Track ID
    // written as text.
    EXPECT_EQ(t.value("key").toString(), QString::number(t.value("Track ID").toInt()));
    const QJsonObject playlist = found.value("playlist").toObject();
    ASSERT_FALSE(playlist.isEmpty()) << "the playlist is in the file";
    // Playlist items refer to Track IDs, not persistent IDs.
    EXPECT_EQ(playlist.value("members").toArray(), QJsonArray{t.value("Track ID")});
    // The default of true makes a missing master playlist or a missing Visible entry fail the
    // check too.
    EXPECT_FALSE(found.value("master_visible").toBool(true));
    // Music Folder is a URL with an encoded blank and a closing slash, whereas the setting checked
    // below is a plain path with neither.
    EXPECT_TRUE(found.value("music_folder").toString().endsWith("/iTunes/iTunes%20Media/"));

    const QString m3u = folders.music() + "/iTunes/Playlists/Road Trip.m3u8";
    // The duration is given in whole seconds: 215400 ms becomes 215.
    EXPECT_EQ(QString::fromUtf8(testsupport::readFile(m3u)),
              "#EXTM3U\n#EXTINF:215,Café Band - Night Drive\n" + song + "\n");
    EXPECT_EQ(Settings::iTunesMusicPath(), folders.music() + "/iTunes/iTunes Media");

    // After a restart the library comes from disk: the track is known and the playlist grows.
    EXPECT_EQ(iTunesWrapper::pathForTrackByPID(pid), song);
    const QString second = folders.music() + "/Transfers/Second.mp3";
    ASSERT_TRUE(testsupport::writeFile(second, "yy"));
    // Without an artist and a length, this track's playlist line becomes "-1,Second", with no dash
    // before the title.
    auto other = TrackRecord::create();
    other->setString("macpath", second);
    other->setString("title", "Second");
    ASSERT_TRUE(iTunesWrapper::importToItunes(other));
    ASSERT_TRUE(iTunesWrapper::addToITunesPlaylist(other, "Road Trip"));
    // Only the path is set, so the match can rest on nothing but the file. The rating of 80 is
    // checked again below: a record without stars must not clear it.
    auto again = TrackRecord::create();
    again->setString("macpath", song);
    ASSERT_TRUE(iTunesWrapper::importToItunes(again));
    EXPECT_EQ(again->stringValue("persistentID"), pid) << "the same file is the same track";
    iTunesWrapper::closeMusicLibrary();

    const QJsonObject reread = readWithPython(libraryFile, pid, "Road Trip");
    // Three imports, but two tracks, because the third named a file already in the library.
    EXPECT_EQ(reread.value("tracks").toInt(), 2);
    EXPECT_EQ(reread.value("track").toObject().value("Rating").toInt(), 80);
    EXPECT_EQ(reread.value("track").toObject().value("path").toString(), song);
    EXPECT_EQ(reread.value("playlist").toObject().value("members").toArray().size(), 2);
    // An unchanged ID shows that the playlist was extended and not replaced by a new one of the
    // same name.
    EXPECT_EQ(reread.value("playlist").toObject().value("persistent"), playlist.value("persistent"));
    EXPECT_EQ(QString::fromUtf8(testsupport::readFile(m3u)),
              "#EXTM3U\n#EXTINF:215,Café Band - Night Drive\n" + song + "\n#EXTINF:-1,Second\n" + second + "\n");

    // Clears the index so that the match below comes from the library just written. The reset at
    // the end is needed because this fixture, unlike the library, doesn't clear the index itself.
    iTunesLibrary::itLibrary().resetForTesting();
    iTunesLibrary::itLibrary().loadTracks();
    auto onDevice = TrackRecord::create();
    onDevice->setString("artist", "CAFÉ BAND");
    onDevice->setString("album", "highways");
    onDevice->setString("title", "Night Drive");
    iTunesLibrary::isTrackInITunes(onDevice);
    EXPECT_EQ(onDevice->stringValue("persistentID"), pid);
    iTunesLibrary::itLibrary().resetForTesting();
}

TEST_F(EndToEnd, AWorkerThatLetsGoOfHeldSavesWritesTheLibraryWithoutTheMainThread)
{
    const QString song = folders.music() + "/Transfers/Band/Song.mp3";
    ASSERT_TRUE(testsupport::writeFile(song, QByteArray(100, 'x')));
    const QString libraryFile = folders.music() + "/iTunes/iTunes Music Library.xml";

    std::atomic<bool> imported{false}, letGo{false}, done{false};
    // A plain string is enough here: the worker writes it before it sets imported, and the main
    // thread reads it only after seeing that flag.
    QString pid;
    std::thread worker([&] {
        iTunesWrapper::holdLibrarySaves(true);
        auto track = TrackRecord::create();
        track->setString("macpath", song);
        track->setString("title", "Song");
        if (iTunesWrapper::importToItunes(track))
            pid = track->stringValue("persistentID");
        imported = true;
        while (!letGo)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        iTunesWrapper::holdLibrarySaves(false);
        done = true;
    });
    // Script handlers run on the application's thread, so the main thread has to process events
    // while the worker imports; blocking here could stall the import.
    ASSERT_TRUE(itunestest::spinUntil([&] { return imported.load(); }, 10000));
    ASSERT_TRUE(iTunesWrapper::isPersistentID(pid));
    EXPECT_FALSE(testsupport::readFile(libraryFile).contains(pid.toUtf8())) << "held: not written yet";

    // From here the main thread runs nothing until the file holds the track.
    letGo = true;
    bool written = false;
    // Sleeps instead of processing events on purpose. A write that needed the main thread would
    // then stay undone until the ten seconds are over and fail the test.
    for (QDeadlineTimer deadline(10000); !written && !deadline.hasExpired();) {
        written = testsupport::readFile(libraryFile).contains(pid.toUtf8());
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_TRUE(written) << "the worker wrote the library itself";
    // Events are processed again before the join, so anything the worker still waits for on this
    // thread can finish.
    EXPECT_TRUE(itunestest::spinUntil([&] { return done.load(); }, 10000));
    worker.join();
}
