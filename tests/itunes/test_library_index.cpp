/*
 * Checks the index that matches device tracks to library tracks by artist, album and title. Most
 * tests write a library file, load the index from it, and pass device records to the matching
 * calls, which report a hit by filling in fields of the record. Later tests import tracks after
 * the load and use learnTracks to bring the index up to date without a full walk. The index and
 * the open library are process-wide, so the fixture resets both before and after each test.
 */
#include "ItunesTestSupport.h"
#include "TestEnvironment.h"
#include "itunes/MusicLibrary.h"
#include "itunes/iTunesLibrary.h"
#include "itunes/iTunesWrapper.h"

#include <gtest/gtest.h>

#include <thread>

using itunestest::fileTrack;
using itunestest::writeLibraryFile;

namespace {

// The index over a library file of the test's own music folder, read through the default
// dispatcher as the application reads it.
struct IndexFixture : ::testing::Test {
    // Declared in the base part of each test, so the folders exist before the constructor body
    // runs and remain until the destructor body has closed the library.
    testsupport::TempFolders folders;

    IndexFixture()
    {
        iTunesWrapper::closeMusicLibrary();
        iTunesLibrary::itLibrary().resetForTesting();
    }
    ~IndexFixture() override
    {
        iTunesLibrary::itLibrary().resetForTesting();
        iTunesWrapper::closeMusicLibrary();
    }

    // A null string leaves the field out, while "" stores an empty one. The cases below use both,
    // since a device record can lack an artist or carry a blank one.
    static TrackRecordPtr device(const QString& artist, const QString& album, const QString& title)
    {
        auto t = TrackRecord::create();
        if (!artist.isNull())
            t->setString("artist", artist);
        if (!album.isNull())
            t->setString("album", album);
        if (!title.isNull())
            t->setString("title", title);
        return t;
    }
    // The file has to be in place before loadTracks walks the library; records matched afterwards
    // see exactly these tracks.
    void load(const std::map<qint64, QVariantMap>& tracks, const QVariantList& playlists = {})
    {
        writeLibraryFile(folders.music(), tracks, playlists);
        iTunesLibrary::itLibrary().loadTracks();
    }
};

QVariantMap playlist(const QString& name, qint64 id, const QVariantMap& extra = {})
{
    // The persistent ID is the decimal playlist ID padded to 16 digits: 5 gives
    // "0000000000000005", which a child playlist can name as its parent.
    QVariantMap p{{"Name", name},
                  {"Playlist ID", id},
                  {"Playlist Persistent ID", QString("%1").arg(id, 16, 10, QChar('0'))},
                  {"Playlist Items", QVariantList{}}};
    // Inserted last, so an entry in extra replaces a default of the same key.
    for (auto it = extra.constBegin(); it != extra.constEnd(); ++it)
        p.insert(it.key(), it.value());
    return p;
}

}   // namespace

TEST_F(IndexFixture, MatchesByArtistAlbumAndTitleWithoutRegardToCase)
{
    // Track 3 has no Artist entry and track 4 no Name, because fileTrack drops empty values; they
    // are matched through the substitute texts. Track 5 spells é as e plus a combining accent,
    // while its case below uses the single letter É, so keys need normalizing as well as case
    // folding. Tracks 6 and 7 cover Greek sigma: letter by letter, Σ lowers to σ, but a final ς
    // stays as it is, so lowercasing alone would keep the two spellings apart.
    load({{1, fileTrack(1, "ABBA", "Arrival", "Dancing Queen", "0000000000000001")},
          {2, fileTrack(2, "Été Indien", "ÉTÉ", "L'ÉTÉ", "0000000000000002")},
          {3, fileTrack(3, "", "Demos", "Take One", "0000000000000003")},
          {4, fileTrack(4, "Unknown Artist", "Unknown Album", "", "0000000000000004")},
          {5, fileTrack(5, QString::fromUtf8("Cafe\xCC\x81"), "Live", "Intro", "0000000000000005")},
          {6, fileTrack(6, "ΜΙΚΗΣ", "ΟΔΟΣ", "ΓΗΣ", "0000000000000006")},
          {7, fileTrack(7, "Μικης", "Οδος", "Της γης", "0000000000000007")},
          {8, fileTrack(8, "Band", "Demos", QString("Take") + QChar(0xFFFD) + "Two", "0000000000000008")}});

    // Each row is one device record. QString() means the field is absent and "" that it is present
    // but empty; both must find track 3. The row with a trailing blank expects no match, so names
    // are compared without trimming.
    const struct {
        const char* what;
        QString artist, album, title;
        QString pid;   // empty: no match
    } cases[] = {
        {"other case", "Abba", "ARRIVAL", "dancing queen", "0000000000000001"},
        {"non-ASCII case", "été indien", "été", "l'été", "0000000000000002"},
        {"empty library artist, no device artist", QString(), "Demos", "Take One", "0000000000000003"},
        {"empty device artist", "", "Demos", "Take One", "0000000000000003"},
        {"substitute text on the device", "UNKNOWN ARTIST", "Demos", "Take One", "0000000000000003"},
        {"substitutes on both sides", "", QString(), "unknown title", "0000000000000004"},
        {"composed and decomposed accents", QString::fromUtf8("CAF\xC3\x89"), "Live", "Intro", "0000000000000005"},
        {"final sigma against capitals", "Μικης", "Οδος", "Γης", "0000000000000006"},
        {"capitals against final sigma", "ΜΙΚΗΣ", "ΟΔΟΣ", "ΤΗΣ ΓΗΣ", "0000000000000007"},
        {"a control character, which the file holds replaced", "Band", "Demos", QString("Take") + QChar(1) + "Two",
         "0000000000000008"},
        {"trailing blank", "ABBA ", "Arrival", "Dancing Queen", ""},
        {"other album", "ABBA", "Voulez-Vous", "Dancing Queen", ""},
        {"unknown artist", "Nobody", "Arrival", "Dancing Queen", ""},
    };
    for (const auto& c : cases) {
        // A match writes into the record, so each case needs a new one; a reused record would
        // carry the previous hit into the rows that expect none.
        auto track = device(c.artist, c.album, c.title);
        iTunesLibrary::isTracksInITunes({track});
        if (c.pid.isEmpty()) {
            // A miss must leave the record untouched, so all three fields are checked for absence
            // and not just for an empty value.
            EXPECT_FALSE(track->contains("persistentID")) << c.what;
            EXPECT_FALSE(track->contains("macpath")) << c.what;
            EXPECT_FALSE(track->contains("iconStatus")) << c.what;
            continue;
        }
        EXPECT_EQ(track->stringValue("persistentID"), c.pid) << c.what;
        EXPECT_EQ(track->stringValue("iconStatus"), "already-in-itunes") << c.what;
        EXPECT_EQ(track->stringValue("status"), "copied") << c.what;
        EXPECT_TRUE(track->stringValue("macpath").startsWith("file://localhost/")) << "the URL as the library gives it";
    }
}

TEST_F(IndexFixture, EntriesKeepTheLibrarysValuesAndTheLastTrackWins)
{
    // Track 10 comes after track 9, although "10" sorts before "9" as text.
    QVariantMap nine = fileTrack(9, "Band", "Album", "Song", "0000000000000009");
    // Differs from track 9 only in case, so both fall on the key band/album/song and compete for
    // one slot. The file lists "10" before "9", so a walk in text order would leave track 9 as the
    // winner.
    QVariantMap ten = fileTrack(10, "band", "ALBUM", "song", "000000000000000A");
    load({{9, nine}, {10, ten}});

    auto track = device("Band", "Album", "Song");
    iTunesLibrary::isTrackInITunes(track);
    EXPECT_EQ(track->stringValue("persistentID"), "000000000000000A");
    EXPECT_EQ(track->stringValue("macpath"), ten.value("Location").toString());

    // The index nests artist, album and title. Its keys are lowercase, while the entry at the
    // bottom keeps the library's own spelling, such as "ALBUM".
    const QVariantMap entry =
        iTunesLibrary::itLibrary().allTracks().value("band").toMap().value("album").toMap().value("song").toMap();
    EXPECT_EQ(entry.value("pid").toString(), "000000000000000A");
    EXPECT_EQ(entry.value("artist").toString(), "band");
    EXPECT_EQ(entry.value("album").toString(), "ALBUM");
    EXPECT_EQ(entry.value("name").toString(), "song");
    EXPECT_EQ(entry.value("location").toString(), ten.value("Location").toString());
}

TEST_F(IndexFixture, StreamsAreNotIndexed)
{
    QVariantMap stream = fileTrack(2, "Radio", "Live", "News", "0000000000000002");
    // Replaces the values fileTrack set, so the stream has complete names and differs from an
    // indexed track only in its type and location.
    stream.insert("Track Type", "URL");
    stream.insert("Location", "http://radio.example.org/stream");
    load({{1, fileTrack(1, "Band", "Album", "Song", "0000000000000001")}, {2, stream}});

    auto radio = device("Radio", "Live", "News");
    iTunesLibrary::isTrackInITunes(radio);
    EXPECT_FALSE(radio->contains("persistentID"));
    EXPECT_FALSE(iTunesLibrary::itLibrary().allTracks().contains("radio"));
    // The ordinary track must be present, or an index that stayed empty would pass the checks
    // above.
    EXPECT_TRUE(iTunesLibrary::itLibrary().allTracks().contains("band"));
}

TEST_F(IndexFixture, AFailedWalkStillCountsAsLoaded)
{
    ASSERT_TRUE(testsupport::writeFile(folders.music() + "/iTunes/iTunes Music Library.xml", "not a library"));
    // False here because the fixture has just reset the index. After loadTracks the flag says that
    // a walk has ended, not that it found anything.
    EXPECT_FALSE(iTunesLibrary::itLibrary().IsLoaded());
    iTunesLibrary::itLibrary().loadTracks();
    EXPECT_TRUE(iTunesLibrary::itLibrary().IsLoaded());
    EXPECT_TRUE(iTunesLibrary::itLibrary().allTracks().isEmpty());

    // Without any script the walk fails the same way.
    iTunesLibrary::itLibrary().resetForTesting();
    // Stays in force to the end of the test and is undone before the fixture's destructor runs, as
    // locals go first.
    const iTunesWrapper::ScopedScriptHandler noScript(nullptr);
    iTunesLibrary::itLibrary().loadTracks();
    EXPECT_TRUE(iTunesLibrary::itLibrary().IsLoaded());
}

TEST_F(IndexFixture, LoadsOnALoaderThreadAndMatchesThere)
{
    writeLibraryFile(folders.music(), {{1, fileTrack(1, "Band", "Album", "Song", "0000000000000001")}}, {});
    auto track = device("Band", "Album", "Song");
    std::atomic<bool> done{false};
    // The walk calls script handlers, which run on the main thread. That thread therefore
    // processes events until done is set; joining straight away would block the thread the loader
    // is waiting for.
    std::thread loader([&] {
        iTunesLibrary::itLibrary().loadTracks();
        iTunesLibrary::isTracksInITunes({track});
        done = true;
    });
    EXPECT_TRUE(itunestest::spinUntil([&] { return done.load(); }));
    loader.join();
    // Read only after the join, so the worker's writes to the record are complete.
    EXPECT_EQ(track->stringValue("persistentID"), "0000000000000001");
}

TEST_F(IndexFixture, UserPlaylistsArePlainPlaylistsInLibraryOrder)
{
    // One playlist of each kind: the master, a built-in one with a Distinguished Kind, a smart one
    // and a folder are left out. "In The Folder" counts because having a parent doesn't make it a
    // folder. The expected list follows the file, so "Another" comes last although it sorts first.
    writeLibraryFile(folders.music(), {},
                     {playlist("Library", 1, {{"Master", true}, {"Visible", false}}),
                      playlist("Music", 2, {{"Distinguished Kind", 4}}), playlist("Road Trip", 3),
                      playlist("Recently Added", 4, {{"Smart Info", QByteArray("\x01\x02", 2)}}),
                      playlist("Folder", 5, {{"Folder", true}}),
                      playlist("In The Folder", 6, {{"Parent Persistent ID", "0000000000000005"}}),
                      playlist("Another", 7)});
    EXPECT_EQ(iTunesLibrary::iTunesUserPlaylists(), (QStringList{"Road Trip", "In The Folder", "Another"}));

    EXPECT_TRUE(iTunesLibrary::createPlaylist("Zebra"));
    EXPECT_TRUE(iTunesLibrary::createPlaylist("Road Trip")) << "an existing playlist is no failure";
    // "Zebra" is appended at the end, and the second request for "Road Trip" succeeded without
    // adding a duplicate.
    EXPECT_EQ(iTunesLibrary::iTunesUserPlaylists(), (QStringList{"Road Trip", "In The Folder", "Another", "Zebra"}));
}

TEST_F(IndexFixture, UnreadableLibraryHasNoPlaylists)
{
    // The length is given because the data starts with a zero byte, at which a plain string
    // literal would end: two bytes and the seven letters of "garbage" make 9.
    ASSERT_TRUE(
        testsupport::writeFile(folders.music() + "/iTunes/iTunes Music Library.xml", QByteArray("\x00\x01garbage", 9)));
    // nullopt sets an unreadable library apart from a readable one without playlists. The plain
    // call can't tell them apart and returns an empty list for both.
    EXPECT_EQ(iTunesLibrary::iTunesUserPlaylistsIfReadable(), std::nullopt);
    EXPECT_TRUE(iTunesLibrary::iTunesUserPlaylists().isEmpty());
    EXPECT_FALSE(iTunesLibrary::createPlaylist("Road Trip"));
}

TEST_F(IndexFixture, LearnedTracksJoinTheIndexAsTheLibraryHoldsThem)
{
    load({{1, fileTrack(1, "Band", "Album", "Song", "0000000000000001")}});
    // Two imports after the index was built; only the first is learned.
    const auto import = [&](const QString& title) {
        // The title names the file, so each import brings a new file and with it a new track.
        const QString file = folders.music() + "/Transfers/" + title + ".mp3";
        EXPECT_TRUE(testsupport::writeFile(file, QByteArray(100, 'x')));
        auto t = device("New Band", "Disc", title);
        t->setString("macpath", file);
        EXPECT_TRUE(iTunesWrapper::importToItunes(t));
        return t->stringValue("persistentID");
    };
    const QString first = import("First");
    const QString second = import("Second");
    ASSERT_FALSE(first.isEmpty());
    ASSERT_FALSE(second.isEmpty());
    // Builds a new record for each query and returns an empty string when nothing matched.
    const auto matched = [](const QString& artist, const QString& album, const QString& title) {
        auto t = device(artist, album, title);
        iTunesLibrary::isTrackInITunes(t);
        return t->stringValue("persistentID");
    };

    // The unknown ID comes first to show that it is passed over and the one after it is still
    // learned.
    iTunesLibrary::itLibrary().learnTracks({"FFFFFFFFFFFFFFFF", first});
    EXPECT_EQ(matched("new band", "DISC", "first"), first) << "by the library's values, as a load keys them";
    EXPECT_EQ(matched("Band", "Album", "Song"), "0000000000000001") << "the index keeps what it had";
    // "Second" is in the library but was not named. A match here would mean that learnTracks had
    // walked the whole library again.
    EXPECT_EQ(matched("New Band", "Disc", "Second"), "") << "only the tracks named are read";
    const QVariantMap entry =
        iTunesLibrary::itLibrary().allTracks().value("new band").toMap().value("disc").toMap().value("first").toMap();
    EXPECT_TRUE(entry.value("location").toString().startsWith("file://localhost/"));
    EXPECT_TRUE(entry.value("location").toString().endsWith("/Transfers/First.mp3"));

    // An index never loaded is loaded whole.
    iTunesLibrary::itLibrary().resetForTesting();
    // Only the second track is named, yet the checks below find all three, because an index that
    // isn't loaded has nothing to add to and reads everything.
    iTunesLibrary::itLibrary().learnTracks({second});
    EXPECT_TRUE(iTunesLibrary::itLibrary().IsLoaded());
    EXPECT_EQ(matched("New Band", "Disc", "First"), first);
    EXPECT_EQ(matched("New Band", "Disc", "Second"), second);
    EXPECT_EQ(matched("Band", "Album", "Song"), "0000000000000001");
}

TEST_F(IndexFixture, ALearnedTrackLeavesTheSlotOfTheNamesItHadBefore)
{
    // Two jobs copy two songs to one file (a naming pattern without the album, and existing
    // files overwritten): the library keeps one track for the file and the second job renames it.
    load({{1, fileTrack(1, "Band", "Album", "Song", "0000000000000001")}});
    const QString file = folders.music() + "/Transfers/Band/Intro.mp3";
    ASSERT_TRUE(testsupport::writeFile(file, QByteArray(100, 'x')));
    // Imports the same path under another album and tells the index about it at once, as two
    // successive jobs would.
    const auto job = [&](const QString& album) {
        auto t = device("Band", album, "Intro");
        t->setString("macpath", file);
        EXPECT_TRUE(iTunesWrapper::importToItunes(t));
        iTunesLibrary::itLibrary().learnTracks({t->stringValue("persistentID")});
        return t->stringValue("persistentID");
    };
    const QString first = job("First Album");
    ASSERT_FALSE(first.isEmpty());
    // The second job runs inside this assertion, so the rename has happened once it passes. The
    // equal ID proves that the track was renamed and not added.
    ASSERT_EQ(job("Second Album"), first) << "one file, one track";

    const auto matched = [](const QString& album, const QString& title) {
        auto t = device("Band", album, title);
        iTunesLibrary::isTrackInITunes(t);
        return t->stringValue("persistentID");
    };
    EXPECT_EQ(matched("Second Album", "Intro"), first);
    EXPECT_EQ(matched("First Album", "Intro"), "") << "the library holds no song of these names any more";
    EXPECT_EQ(matched("Album", "Song"), "0000000000000001") << "other tracks stay";
    // The album level goes with its last title; an empty "first album" map left behind would fail
    // here.
    EXPECT_FALSE(iTunesLibrary::itLibrary().allTracks().value("band").toMap().contains("first album"));
}

TEST_F(IndexFixture, NamesARenamedTrackLeavesStillMatchAnotherTrackOfThem)
{
    // The library holds one song twice; a job adds the file of one of them again under other
    // names. The other track keeps the song's names, whichever of the two held the slot.
    const QString file = folders.music() + "/Transfers/Band/Song.mp3";
    // Just one of the two library tracks is pointed at this file, so the import below renames that
    // one and leaves its twin alone.
    ASSERT_TRUE(testsupport::writeFile(file, QByteArray(100, 'x')));
    const struct {
        const char* what;
        // Track 2 is read last and so holds the shared slot after the load. Renaming track 2 means
        // the slot must pass to track 1; renaming track 1 means the slot must stay with track 2
        // and not be cleared.
        qint64 renamed;   // the Track ID at the file
        QString stays;    // the persistent ID of the other track
    } cases[] = {
        {"the renamed track held the slot", 2, "0000000000000001"},
        {"the other track held the slot", 1, "0000000000000002"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Both cases run in one test and share its folder, so the fixture's cleanup is repeated
        // here. The library is closed before load writes the new file, so that the case starts
        // from that file and not from tracks still held in memory.
        iTunesWrapper::closeMusicLibrary();
        iTunesLibrary::itLibrary().resetForTesting();
        QVariantMap one = fileTrack(1, "Band", "Album", "Song", "0000000000000001");
        QVariantMap two = fileTrack(2, "Band", "Album", "Song", "0000000000000002");
        (c.renamed == 1 ? one : two).insert("Location", MusicLibrary::fileUrlFromPath(file));
        load({{1, one}, {2, two}});

        // Only the album differs from the names in the library, so the renamed track moves from
        // band/album/song to band/live/song.
        auto imported = device("Band", "Live", "Song");
        imported->setString("macpath", file);
        ASSERT_TRUE(iTunesWrapper::importToItunes(imported));
        // Makes sure the import took the track at the file; otherwise the checks below would
        // compare the wrong pair.
        ASSERT_NE(imported->stringValue("persistentID"), c.stays) << "the file's own track";
        iTunesLibrary::itLibrary().learnTracks({imported->stringValue("persistentID")});

        auto song = device("Band", "Album", "Song");
        iTunesLibrary::isTrackInITunes(song);
        // The old names must lead to the twin, which learnTracks was not told about.
        EXPECT_EQ(song->stringValue("persistentID"), c.stays);
        auto live = device("Band", "Live", "Song");
        iTunesLibrary::isTrackInITunes(live);
        EXPECT_EQ(live->stringValue("persistentID"), imported->stringValue("persistentID"));
    }
}
