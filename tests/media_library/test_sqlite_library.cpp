// The SQLite library reader on fixtures built from the whole table definitions of real device
// databases: the older Library.itdb generation, a real device's MediaLibrary.sqlitedb
// (user_version 1150090) and the newest MediaLibrary.sqlitedb generation.

#include "media_library/MediaLoader.h"
#include "media_library/SQLiteLibraryReader.h"
#include "platform/Plist.h"

#include "FolderDevice.h"
#include "SqliteLibraryFixture.h"
#include "TestEnvironment.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace testsupport;

namespace {

// As 64 bits this is 0xA000000000000006, so code that cut it to 32 bits would see 6 and lose the
// sign as well. The podcast's id is positive and the movie's is -2, which makes the order by id
// song, movie, podcast, while the fixture stores song, podcast, movie.
constexpr qint64 kSongId = -6917529027641081850LL;   // real ids are negative 64-bit numbers
constexpr qint64 kPodcastId = 4404241113571328113LL;
constexpr qint64 kMovieId = -2;
// Cut to 32 bits this would become 0x1D4E6F80 and match no row of the kind table, so a correct
// file type on the song shows that the whole 64-bit value was used.
constexpr qint64 kKindHash = 0x7A3F5C2B1D4E6F80LL;   // a kind id that does not fit 32 bits

// Three tracks and four playlists: a song on an album rated higher than the song, a 3 GB file
// whose kind id is a 64-bit hash; an audio podcast (media kind 4) stored with its whole path
// (base location 0); a movie. Playlists: a normal one, a hidden one, a smart one, a genius one.
FixtureLibrary sampleLibrary()
{
    // The order of the tracks is part of the contract: later tests change tracks[0] as the song
    // and tracks[2] as the movie, and pair an array of artwork paths with the tracks by index.
    FixtureLibrary lib;
    FixtureTrack song;
    song.pid = kSongId;
    song.title = "Song A";
    song.artist = "Artist A";
    song.album = "Album A";
    song.albumArtist = "Album Artist A";
    song.composer = "Composer A";
    song.genre = "Rock";
    song.comment = "liner notes";
    song.folder = "iTunes_Control/Music/F07";
    song.fileName = "ABCD.mp3";
    // Above the signed 32-bit maximum of 2147483647. A size that passed through an int would come
    // back as -1294967296.
    song.fileSize = 3000000000LL;
    song.lengthMs = 215000;
    song.trackNumber = 3;
    song.trackCount = 12;
    song.year = 2009;
    song.discNumber = 1;
    song.discCount = 2;
    song.mediaKind = 1;
    song.rating = 40;
    song.albumRating = 77;
    song.playCount = 9;
    song.bitRate = 256;
    song.sampleRate = 44100;
    song.kind = "MPEG audio file";
    song.kindId = kKindHash;
    song.artworkCacheId = 5;
    lib.tracks.push_back(song);

    FixtureTrack podcast;
    podcast.pid = kPodcastId;
    podcast.title = "Episode 1";
    podcast.artist = "Host";
    podcast.album = "The Show";
    podcast.genre = "Podcast";
    podcast.folder = "";
    podcast.fileName = "iTunes_Control/Podcasts/ep1.mp3";
    podcast.fileSize = 1234;
    podcast.mediaKind = 4;
    podcast.kind = "MPEG audio file";
    // The reverse of the song, where the album has the higher rating. Taking the larger of the two
    // would give the song 77 instead of 40, and taking the smaller would give this podcast 20
    // instead of 100, so only a reader of the track's own rating passes both.
    podcast.rating = 100;
    podcast.albumRating = 20;
    lib.tracks.push_back(podcast);

    FixtureTrack movie;
    movie.pid = kMovieId;
    movie.title = "A Movie";
    movie.artist = "Director";
    movie.album = "";
    movie.genre = "Drama";
    movie.folder = "iTunes_Control/Music/F01";
    movie.fileName = "MOVI.m4v";
    movie.fileSize = 700000000;
    movie.mediaKind = 2;
    movie.kind = "MPEG-4 video file";
    lib.tracks.push_back(movie);

    // Rows come in id order (the id is the row id).
    lib.playlists.push_back({-400, "Road Trip", false, false, false, {kMovieId, kSongId, kPodcastId}});
    // The three flags are hidden, smart and genius, in that order. This row sits between two
    // visible ones on purpose of the tag check: the playlist after it must get tag 102, not 101,
    // although this one never shows up in the loader's lists.
    lib.playlists.push_back({-300, "Hidden One", true, false, false, {kSongId}});
    lib.playlists.push_back({-200, "Top Rated", false, true, false, {kPodcastId, kSongId}});
    lib.playlists.push_back({-100, "Genius Mix", false, true, true, {kSongId, kMovieId}});
    return lib;
}

// Keeps the list's order, so the tests that compare the result check the grouping order as well as
// the names.
QStringList names(const PlaylistList& list)
{
    QStringList out;
    for (const auto& p : list)
        out.append(p->name());
    return out;
}

// Makes the ids 64-bit numbers, the form in which library tracks are expected in a playlist.
// Ringtones read from the property list carry their ids as text and are therefore compared with
// QString variants instead.
QVariantList ids(std::initializer_list<qint64> values)
{
    QVariantList out;
    for (qint64 v : values)
        out.append(QVariant(static_cast<qlonglong>(v)));
    return out;
}

// Hashes the whole content with SHA-256, which gives 32 bytes. An empty result means that the file
// could not be opened.
QByteArray fileHash(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha256);
}

// The members depend on their order of declaration: the device folder lies in the temporary
// directory and the loader takes the device. They are destroyed in reverse, so the loader and this
// reference to the device go before the directory is deleted. GoogleTest builds a new fixture for
// each test, so no staged file carries over.
class SqliteLibraryTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    std::shared_ptr<FolderDevice> device = FolderDevice::create(dir.filePath("device"));
    MediaLoaderPtr loader = std::make_shared<MediaLoader>(device);

    QString path(const QString& name) const { return dir.filePath(name); }

    // Writes the library in the given generation and stages it for the loader.
    QString stage(LibrarySchema schema, const FixtureLibrary& lib, const QString& ringtones = QString())
    {
        QString error;
        // The older generation is spread over several databases, so the loader needs the library,
        // dynamic and location paths. The path returned is that of the library file, and tests
        // find its neighbours, such as Locations.itdb, in the same folder. The last argument is
        // the iOS5 switch, false here and true for the MediaLibrary generations.
        if (schema == LibrarySchema::LibraryItdb) {
            ItdbFiles files;
            EXPECT_TRUE(writeItdbLibrary(path("itdb"), lib, &files, &error)) << error.toStdString();
            loader->setStagedPathsForTesting(files.library, files.dynamic, files.locations, ringtones, true, false);
            return files.library;
        }
        // The file name matters beyond this function: a failure text expected further down starts
        // with "iTunesDB.sqlite".
        const QString lib5 = path("iTunesDB.sqlite");
        EXPECT_TRUE(writeMediaLibrary(lib5, schema, lib, &error)) << error.toStdString();
        loader->setStagedPathsForTesting(lib5, "", "", ringtones, true, true);
        return lib5;
    }

    // The order counts. The built-in playlists go in first because they must head the list, and
    // the playlists are loaded before the tracks because the reader's track step takes the
    // playlists by id as its input.
    void load()
    {
        loader->addBuiltInPlaylists();
        loader->loadPlaylists();
        loader->loadTracks();
    }

    // Searches by pid and returns the first match, or null if there is none, so tests assert the
    // result before they use it. Library tracks are looked up with a number, ringtones from the
    // property list with a text such as "77".
    TrackRecordPtr track(const QVariant& pid) const
    {
        for (const auto& t : loader->allTracks())
            if (TrackRecord::valuesEqual(t->value("pid"), pid))
                return t;
        return nullptr;
    }

    // Returns the first playlist of that name in the grouped list, or null. A hidden playlist of
    // the device cannot be found this way, since the loader leaves it out of that list.
    iPodPlaylistPtr playlist(const QString& name) const
    {
        for (const auto& p : loader->allPlaylists())
            if (p->name() == name)
                return p;
        return nullptr;
    }
};

// ---- The three generations ----------------------------------------------------------------

struct Generation {
    const char* name;
    LibrarySchema schema;
    bool iOS7;                // the first MediaLibrary query form failed
    int32_t libraryVersion;   // 9: the fifth form ran
    bool kindTable;           // the newest generation keeps no kind texts
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of its
// type. Without it a failing test would print the parameter as raw bytes.
void PrintTo(const Generation& g, std::ostream* os) { *os << g.name; }

const Generation kGenerations[] = {
    {"LibraryItdb", LibrarySchema::LibraryItdb, false, 0, true},
    {"MediaLibrary1150090", LibrarySchema::MediaLibrary1150090, true, 0, true},
    {"MediaLibraryRecent", LibrarySchema::MediaLibraryRecent, true, 9, false},
};

class GenerationTest : public SqliteLibraryTest, public ::testing::WithParamInterface<Generation> {};

TEST_P(GenerationTest, ReadsRecordsPlaylistsAndMembers)
{
    const Generation g = GetParam();
    const QString staged = stage(g.schema, sampleLibrary());
    // Taken after staging, which writes the file, and before loading, so that the comparison at
    // the end covers the reader alone.
    const QByteArray before = fileHash(staged);
    load();

    // 1150090 takes the third form (no is_rental, no is_itunes_u): iOS7 without version 9;
    // the newest takes the fifth.
    EXPECT_EQ(loader->iOS7(), g.iOS7);
    EXPECT_EQ(loader->libraryVersion(), g.libraryVersion);

    ASSERT_EQ(loader->allTracks().size(), 3u);
    const TrackRecordPtr song = track(QVariant(kSongId));
    ASSERT_TRUE(song);
    EXPECT_EQ(song->intValue("pid"), kSongId);
    EXPECT_EQ(song->stringValue("title"), "Song A");
    EXPECT_EQ(song->stringValue("artist"), "Artist A");
    EXPECT_EQ(song->stringValue("album"), "Album A");
    EXPECT_EQ(song->stringValue("album_artist"), "Album Artist A");
    EXPECT_EQ(song->stringValue("composer"), "Composer A");
    EXPECT_EQ(song->stringValue("comment"), "liner notes");
    EXPECT_EQ(song->stringValue("genre"), "Rock");
    // The folder "iTunes_Control/Music/F07" and the file name "ABCD.mp3" are joined with one
    // slash. The podcast below has an empty folder and its whole path as file name, and must come
    // out without a slash in front.
    EXPECT_EQ(song->stringValue("location"), "iTunes_Control/Music/F07/ABCD.mp3");
    EXPECT_EQ(song->intValue("size"), 3000000000LL);
    EXPECT_EQ(song->intValue("length"), 215000);
    EXPECT_EQ(song->intValue("trackNumber"), 3);
    EXPECT_EQ(song->intValue("totalTracks"), 12);
    EXPECT_EQ(song->intValue("year"), 2009);
    EXPECT_EQ(song->intValue("disc_number"), 1);
    EXPECT_EQ(song->intValue("disc_count"), 2);
    EXPECT_EQ(song->intValue("playCount"), 9);
    EXPECT_EQ(song->intValue("stars"), 40) << "the track's rating, not its album's (77)";
    EXPECT_EQ(song->intValue("bitRate"), 256);
    EXPECT_EQ(song->intValue("sampleRate"), 44100);
    // Where the generation has no kind texts the field must be absent altogether, which is
    // different from being present and empty.
    if (g.kindTable)
        EXPECT_EQ(song->stringValue("fileType"), "MPEG audio file") << "found by a 64-bit kind id";
    else
        EXPECT_FALSE(song->contains("fileType"));
    EXPECT_EQ(song->stringValue("iconStatus"), "track16");
    EXPECT_TRUE(song->boolValue("is_song"));
    EXPECT_FALSE(song->boolValue("is_podcast"));
    EXPECT_FALSE(song->boolValue("is_movie"));

    const TrackRecordPtr podcast = track(QVariant(kPodcastId));
    ASSERT_TRUE(podcast);
    EXPECT_TRUE(podcast->boolValue("is_podcast")) << "media kind 4 is an audio podcast";
    EXPECT_EQ(podcast->stringValue("location"), "iTunes_Control/Podcasts/ep1.mp3");
    EXPECT_EQ(podcast->intValue("stars"), 100);

    const TrackRecordPtr movie = track(QVariant(kMovieId));
    ASSERT_TRUE(movie);
    EXPECT_FALSE(movie->boolValue("is_song"));
    EXPECT_TRUE(movie->boolValue("is_movie"));
    if (g.kindTable) {
        EXPECT_EQ(movie->stringValue("fileType"), "MPEG-4 video file");
    }

    // Built-ins, then smart (the genius one is smart too), then normal; hidden left out.
    EXPECT_EQ(names(loader->allPlaylists()), QStringList({"Library", "Music", "Movies", "Ringtons", "Podcasts",
                                                          "Top Rated", "Genius Mix", "Road Trip"}));
    // The genius playlist is grouped with the built-ins as public, even though it comes from the
    // device's rows. The remaining two are the user's, so the six and the two together make up the
    // eight entries of the whole list.
    EXPECT_EQ(names(loader->allPublicPlaylists()),
              QStringList({"Library", "Music", "Movies", "Ringtons", "Podcasts", "Genius Mix"}));
    EXPECT_EQ(names(loader->allUserPlaylists()), QStringList({"Top Rated", "Road Trip"}));

    const iPodPlaylistPtr road = playlist("Road Trip");
    const iPodPlaylistPtr top = playlist("Top Rated");
    const iPodPlaylistPtr genius = playlist("Genius Mix");
    ASSERT_TRUE(road && top && genius);
    EXPECT_EQ(road->type(), PlaylistTypeNormal);
    // Tags count the device's rows from 100 in id order: Road Trip at -400 gets 100, the hidden
    // one at -300 uses up 101, and Top Rated at -200 gets 102. The tag therefore does not follow
    // the position in the grouped list, where Road Trip comes last.
    EXPECT_EQ(road->tag(), 100);
    EXPECT_EQ(road->pid(), -400);
    EXPECT_EQ(top->type(), PlaylistTypeSmart);
    EXPECT_EQ(top->tag(), 102) << "the hidden playlist still counts";
    EXPECT_TRUE(top->isSmart());
    EXPECT_EQ(genius->type(), PlaylistTypeGenius);
    EXPECT_TRUE(genius->isGenius());
    EXPECT_TRUE(genius->isSmart());

    // Members keep the order stored in the playlist. Here that is movie, song, podcast, which is
    // neither the order of the track rows nor the order of the ids.
    EXPECT_EQ(road->trackIDs(), ids({kMovieId, kSongId, kPodcastId}));
    EXPECT_EQ(top->trackIDs(), ids({kPodcastId, kSongId}));
    EXPECT_EQ(genius->trackIDs(), ids({kSongId, kMovieId}));
    EXPECT_TRUE(road->containsTrackID(song->value("pid")));
    // A job's track goes to the first user playlist that holds it.
    EXPECT_EQ(loader->playlistIndex()->playlistNameFor(song->value("pid")), "Top Rated");
    // The movie is also in Genius Mix, which stands before Road Trip in the whole list. That one
    // is public, not a user playlist, so it is passed over. The song is in both user playlists,
    // and the smart one wins because smart playlists are grouped before normal ones.
    EXPECT_EQ(loader->playlistIndex()->playlistNameFor(movie->value("pid")), "Road Trip");

    // The device's virtual table (1150090) cannot be read here and needs not be: nothing failed.
    EXPECT_EQ(loader->loadFailure(), std::nullopt);

    // Read, never written: the file is as it was and gained no journal beside it.
    EXPECT_EQ(fileHash(staged), before);
    // The MediaLibrary fixtures are in write-ahead-log mode, where an ordinary SQLite connection
    // can create a log beside the database even if it only reads.
    EXPECT_FALSE(QFile::exists(staged + "-wal"));
    EXPECT_FALSE(QFile::exists(staged + "-journal"));
}

// The lambda turns the parameter's name into the suffix of the test name. GoogleTest wants these
// suffixes unique and free of spaces and punctuation, so a new row in the table needs a name of
// that kind.
INSTANTIATE_TEST_SUITE_P(Generations, GenerationTest, ::testing::ValuesIn(kGenerations),
                         [](const ::testing::TestParamInfo<Generation>& info) { return std::string(info.param.name); });

// ---- Media classes --------------------------------------------------------------------------

// One track per media kind, each with a kind text whose words would say otherwise.
struct MediaKindCase {
    // Used as the track's title and in failure messages, not as a test name, so it may hold
    // spaces.
    const char* what;
    int mediaKind;
    const char* kind;
    QStringList flags;   // the media flags set, in kMediaFlags order
};

// The test collects the set flags in this order and compares whole lists, so the expected lists
// must follow it too. Media kind 6 is 2 + 4, for example, and has to be written as is_movie, then
// is_podcast.
const QStringList kMediaFlags{"is_song",       "is_movie",       "is_tv_show", "is_podcast",
                              "is_audio_book", "is_music_video", "is_ringtone"};

// The position of a row decides its id and its size: the first row becomes track 1001 and the
// ninth 1009. The test ends with a sum written out from these numbers, so inserting or moving a
// row means changing that sum.
const MediaKindCase kMediaKindCases[] = {
    {"MPEG-4 song", 1, "MPEG-4 audio file", {"is_song"}},
    {"movie", 2, "MPEG-4 video file", {"is_movie"}},
    {"audio podcast", 4, "MPEG audio file", {"is_podcast"}},
    {"video podcast", 6, "MPEG-4 video file", {"is_movie", "is_podcast"}},
    {"audio book", 8, "AAC audio file", {"is_audio_book"}},
    {"music video", 32, "MPEG-4 video file", {"is_music_video"}},
    {"TV episode", 64, "MPEG-4 video file", {"is_tv_show"}},
    {"ringtone", 16384, "AAC audio file", {"is_ringtone"}},
    {"unknown kind", 0, "MPEG audio file", {}},
};

class MediaClassTest : public SqliteLibraryTest, public ::testing::WithParamInterface<Generation> {};

TEST_P(MediaClassTest, FlagsFollowTheMediaKindBitsAndTheKindTextIsTheFileType)
{
    const Generation g = GetParam();
    FixtureLibrary lib;
    qint64 pid = 1000;
    for (const MediaKindCase& c : kMediaKindCases) {
        FixtureTrack t;
        t.pid = ++pid;
        t.title = c.what;
        // Audio and video tracks alike get the extension m4v, so a reader that judged the class by
        // the file name would fail the audio rows.
        t.fileName = QString("T%1.m4v").arg(pid);
        // Each size is different, 1001000 for the first track and 1002000 for the second, so a
        // wrong total shows that a track was put in the wrong sum.
        t.fileSize = 1000 * pid;
        t.mediaKind = c.mediaKind;
        t.kind = c.kind;
        lib.tracks.push_back(t);
    }
    stage(g.schema, lib);
    load();
    ASSERT_EQ(loader->allTracks().size(), std::size(kMediaKindCases));

    uint64_t songs = 0, videos = 0, expectedSongs = 0, expectedVideos = 0;
    // Starts again from the same value, because the second loop walks the table in the same order
    // and must arrive at the same ids.
    pid = 1000;
    for (const MediaKindCase& c : kMediaKindCases) {
        const TrackRecordPtr t = track(QVariant(++pid));
        ASSERT_TRUE(t) << c.what;
        QStringList flags;
        for (const QString& f : kMediaFlags)
            if (t->boolValue(f))
                flags << f;
        EXPECT_EQ(flags, c.flags) << c.what;
        if (g.kindTable) {
            EXPECT_EQ(t->stringValue("fileType"), c.kind) << c.what;
        }
        // Audio books, music videos, ringtones and tracks of unknown kind enter neither sum. The
        // video podcast has two matching flags but is added once, because the branch tests them
        // together.
        if (c.flags.contains("is_song"))
            expectedSongs += 1000 * pid;
        else if (c.flags.contains("is_movie") || c.flags.contains("is_tv_show") || c.flags.contains("is_podcast"))
            expectedVideos += 1000 * pid;
    }
    // The summary's figures follow the flags: the movie, both podcasts and the TV episode are videos.
    loader->sizeOfSongs(&songs, &videos);
    EXPECT_EQ(songs, expectedSongs);
    EXPECT_EQ(videos, expectedVideos);
    // A check that does not depend on the loop above: the ids add up to 4016, so the total is
    // 4016000 bytes. It would still fail if the expected flags and the loader were wrong in the
    // same way.
    EXPECT_EQ(videos, 1000u * (1002 + 1003 + 1004 + 1007));
}

INSTANTIATE_TEST_SUITE_P(Generations, MediaClassTest, ::testing::ValuesIn(kGenerations),
                         [](const ::testing::TestParamInfo<Generation>& info) { return std::string(info.param.name); });

TEST_F(SqliteLibraryTest, MediaLibraryFixturesAreInWalModeAsOnDevices)
{
    const QString staged = stage(LibrarySchema::MediaLibrary1150090, sampleLibrary());
    QFile f(staged);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    // Twenty bytes are just enough: the two version bytes of the SQLite header stand at offsets 18
    // and 19.
    const QByteArray header = f.read(20);
    ASSERT_EQ(header.size(), 20);
    EXPECT_EQ(header[18], 2) << "write version 2 is WAL";
    EXPECT_EQ(header[19], 2) << "read version 2 is WAL";
    // With no log beside it, the main file holds the whole content and can be staged alone. The
    // next test covers the case where a log does exist.
    EXPECT_FALSE(QFile::exists(staged + "-wal"));
}

TEST_F(SqliteLibraryTest, ReadsAWriteAheadLogLeftBesideTheCopy)
{
    const QString written = stage(LibrarySchema::MediaLibrary1150090, sampleLibrary());
    const QString copy = path("copy.sqlitedb");
    {
        // A change still in the log when the files are copied.
        auto db = FixtureDatabase::open(written);
        ASSERT_TRUE(db);
        // Switching off automatic checkpoints keeps the new title in the log. The main file still
        // says "Song A", so only a reader that takes the log into account can see "Changed".
        ASSERT_TRUE(db->exec(QString("PRAGMA wal_autocheckpoint=0;"
                                     "UPDATE item_extra SET title='Changed' WHERE item_pid=%1;")
                                 .arg(kSongId)));
        // Both copies must be made while the connection is open. When the last connection to a
        // database in this mode closes, SQLite normally moves the log into the main file and
        // deletes it, and the test would then have nothing left to show.
        ASSERT_TRUE(QFile::copy(written, copy));
        ASSERT_TRUE(QFile::copy(written + "-wal", copy + "-wal"));
        // Guards the test itself: with an empty log the copy would not contain the situation that
        // is being tested.
        ASSERT_GT(QFileInfo(copy + "-wal").size(), 0);
    }
    loader->setStagedPathsForTesting(copy, "", "", "", true, true);
    load();
    ASSERT_TRUE(track(QVariant(kSongId)));
    EXPECT_EQ(track(QVariant(kSongId))->stringValue("title"), "Changed");
}

// ---- The query form chain -------------------------------------------------------------------

struct FormCase {
    const char* name;
    LibrarySchema schema;
    // May be empty, in which case the schema is read as the fixture writes it.
    const char* alterations;   // run on the fixture before it is read
    bool iOS7;
    int32_t libraryVersion;
    bool itunesU;            // the form has is_itunes_u (first and second only)
    qint64 artworkCacheId;   // item_extra's id (forms 1-3) or item_artwork's best token (form 4)
};

void PrintTo(const FormCase& c, std::ostream* os) { *os << c.name; }

class QueryFormTest : public SqliteLibraryTest, public ::testing::WithParamInterface<FormCase> {};

// The query forms are tried in order, and one that names a column or table the schema lacks fails
// and gives way to the next. The loader's two values tell which form answered: iOS7 false means
// the first, version 9 the fifth. The second, third and fourth all give true and 0, and are told
// apart by the iTunes U flag and the artwork id.
TEST_P(QueryFormTest, TakesTheFirstFormThatTheSchemaAnswers)
{
    const FormCase c = GetParam();
    FixtureLibrary lib = sampleLibrary();
    const QString staged = stage(c.schema, lib);
    {
        // The connection lives in its own block so that it is closed, and the change complete in
        // the file, before the loader reads it.
        auto db = FixtureDatabase::open(staged);
        ASSERT_TRUE(db);
        ASSERT_TRUE(db->exec(c.alterations)) << db->lastError().toStdString();
    }
    load();
    EXPECT_EQ(loader->iOS7(), c.iOS7);
    EXPECT_EQ(loader->libraryVersion(), c.libraryVersion);
    const TrackRecordPtr song = track(QVariant(kSongId));
    ASSERT_TRUE(song);
    // The alterations set the column to 1 on every row where they add it, so a true value proves
    // that the form really selected the column and did not fall back on a default.
    EXPECT_EQ(song->boolValue("is_itunes_u"), c.itunesU);
    EXPECT_EQ(song->intValue("artwork_cache_id"), c.artworkCacheId);
    EXPECT_EQ(song->intValue("stars"), 40);
    EXPECT_EQ(song->stringValue("title"), "Song A");
}

// Each case gives the schema just what its form needs. The first has both is_rental and
// is_itunes_u, and the second lacks is_rental, which makes the first form fail. The third is the
// device's schema unchanged. The fourth adds item_artwork to the newest schema, and its text '31'
// must arrive as the number 31. The fifth lacks that table too and reports no artwork id, hence 0.
INSTANTIATE_TEST_SUITE_P(
    Forms, QueryFormTest,
    ::testing::Values(
        FormCase{"First", LibrarySchema::MediaLibrary1150090,
                 "ALTER TABLE item_extra ADD COLUMN is_rental INTEGER NOT NULL DEFAULT 0;"
                 "ALTER TABLE item_extra ADD COLUMN is_itunes_u INTEGER NOT NULL DEFAULT 0;"
                 "ALTER TABLE item_extra ADD COLUMN is_podcast INTEGER NOT NULL DEFAULT 0;"
                 "ALTER TABLE item_extra ADD COLUMN sample_rate REAL NOT NULL DEFAULT 0;"
                 "ALTER TABLE item_extra ADD COLUMN bit_rate INTEGER NOT NULL DEFAULT 0;"
                 "UPDATE item_extra SET is_itunes_u=1;",
                 false, 0, true, 5},
        FormCase{"Second", LibrarySchema::MediaLibrary1150090,
                 "ALTER TABLE item_extra ADD COLUMN is_itunes_u INTEGER NOT NULL DEFAULT 0;"
                 "ALTER TABLE item_extra ADD COLUMN is_podcast INTEGER NOT NULL DEFAULT 0;"
                 "UPDATE item_extra SET is_itunes_u=1;",
                 true, 0, true, 5},
        FormCase{"Third", LibrarySchema::MediaLibrary1150090, "", true, 0, false, 5},
        FormCase{"Fourth", LibrarySchema::MediaLibraryRecent,
                 "CREATE TABLE item_artwork (item_pid INTEGER NOT NULL, artwork_token TEXT NOT NULL DEFAULT '',"
                 " best_artwork_token TEXT NOT NULL DEFAULT '');"
                 "INSERT INTO item_artwork (item_pid, best_artwork_token) SELECT item_pid, '31' FROM item;",
                 true, 0, false, 31},
        FormCase{"Fifth", LibrarySchema::MediaLibraryRecent, "", true, 9, false, 0}),
    [](const ::testing::TestParamInfo<FormCase>& info) { return std::string(info.param.name); });

TEST_F(SqliteLibraryTest, PodcastFlagOfTheQueryStillCounts)
{
    // With an is_podcast column (second form), a video podcast (6) and a flagged track both count.
    FixtureLibrary lib = sampleLibrary();
    // Media kind 6 is 2 + 4, so the movie becomes a video podcast and keeps its movie bit.
    lib.tracks[2].mediaKind = 6;
    const QString staged = stage(LibrarySchema::MediaLibrary1150090, lib);
    {
        auto db = FixtureDatabase::open(staged);
        ASSERT_TRUE(db);
        // Only the song has media kind 1, so only the song gets the flag in the column. The other
        // two keep the default 0 there and count through bit 4 of their media kind: a 0 in the
        // column must not cancel the bit.
        ASSERT_TRUE(db->exec("ALTER TABLE item_extra ADD COLUMN is_itunes_u INTEGER NOT NULL DEFAULT 0;"
                             "ALTER TABLE item_extra ADD COLUMN is_podcast INTEGER NOT NULL DEFAULT 0;"
                             "UPDATE item_extra SET is_podcast=1 WHERE media_kind=1;"));
    }
    load();
    for (qint64 id : {kSongId, kPodcastId, kMovieId}) {
        const TrackRecordPtr t = track(QVariant(id));
        ASSERT_TRUE(t);
        EXPECT_TRUE(t->boolValue("is_podcast")) << id;
    }
}

// ---- Artwork paths --------------------------------------------------------------------------

TEST_F(SqliteLibraryTest, ArtworkTokenIsMatchedAsTextNotAs32BitNumber)
{
    // 4294967297 as a 32-bit number is 1: a reader that formats it so finds the decoy's path.
    FixtureLibrary lib = sampleLibrary();
    const QString staged = stage(LibrarySchema::MediaLibraryRecent, lib);
    {
        auto db = FixtureDatabase::open(staged);
        ASSERT_TRUE(db);
        ASSERT_TRUE(
            db->exec("CREATE TABLE item_artwork (item_pid INTEGER NOT NULL, artwork_token TEXT NOT NULL DEFAULT '',"
                     " best_artwork_token TEXT NOT NULL DEFAULT '');"))
            << db->lastError().toStdString();
        ASSERT_TRUE(db->insert("item_artwork", {{"item_pid", kSongId}, {"best_artwork_token", "4294967297"}}));
        // This token is no number at all, so any conversion to an integer would lose it.
        ASSERT_TRUE(db->insert("item_artwork", {{"item_pid", kPodcastId}, {"best_artwork_token", "ab:12"}}));
        // The decoy that a token cut to 32 bits would hit: 4294967297 is 2^32 + 1, which leaves 1.
        ASSERT_TRUE(db->insert("artwork", {{"artwork_token", "1"}, {"relative_path", "de/decoy"}}));
        ASSERT_TRUE(db->insert("artwork", {{"artwork_token", "4294967297"}, {"relative_path", "4a/song"}}));
        ASSERT_TRUE(db->insert("artwork", {{"artwork_token", "ab:12"}, {"relative_path", "9c/podcast"}}));
    }
    load();
    // Adding item_artwork is what makes the fourth form answer. Had the fifth run instead, the
    // paths would have been found another way and the checks below would say nothing about these
    // tokens.
    ASSERT_EQ(loader->libraryVersion(), 0) << "read with the fourth form";
    EXPECT_EQ(track(QVariant(kSongId))->stringValue("artwork_relative_path"), "4a/song");
    EXPECT_EQ(track(QVariant(kPodcastId))->stringValue("artwork_relative_path"), "9c/podcast");
    // The movie has no item_artwork row. It must still be listed as a track, with the path absent
    // and not merely empty.
    EXPECT_FALSE(track(QVariant(kMovieId))->contains("artwork_relative_path"));
}

// Without an item_artwork table the artwork is reached through the artwork_token rows, which name
// their track by its 64-bit id, and from the token on to the path. The token "100:3" is text here
// as well.
TEST_F(SqliteLibraryTest, NewestGenerationFindsArtworkByTheTrackId)
{
    FixtureLibrary lib = sampleLibrary();
    lib.tracks[0].artworkToken = "100:3";
    lib.tracks[0].artworkPath = "b2/7f1e";
    stage(LibrarySchema::MediaLibraryRecent, lib);
    load();
    ASSERT_EQ(loader->libraryVersion(), 9);
    EXPECT_EQ(track(QVariant(kSongId))->stringValue("artwork_relative_path"), "b2/7f1e");
    EXPECT_FALSE(track(QVariant(kPodcastId))->contains("artwork_relative_path"));
}

TEST_F(SqliteLibraryTest, NewestGenerationTakesTheFirstArtworkRowOfEachTrack)
{
    // The token rows come in the tracks' order, which is not the order of their ids.
    FixtureLibrary lib = sampleLibrary();
    const char* const paths[] = {"b2/song", "c3/podcast", "d4/movie"};
    // Gives the tracks the tokens "100:0", "100:1" and "100:2" in stored order. The ids do not
    // rise in that order, since the podcast's large positive id comes before the movie's -2, so a
    // reader that took the rows for sorted by id would miss or mix up paths.
    for (size_t i = 0; i < lib.tracks.size(); ++i) {
        lib.tracks[i].artworkToken = QString("100:%1").arg(i);
        lib.tracks[i].artworkPath = paths[i];
    }
    const QString staged = stage(LibrarySchema::MediaLibraryRecent, lib);
    {
        auto db = FixtureDatabase::open(staged);
        ASSERT_TRUE(db);
        // A second row for the song, inserted after the fixture's own. Its path "ee/later" exists
        // and could be found, so the test fails if a later row replaces the first.
        ASSERT_TRUE(
            db->insert("artwork_token", {{"artwork_token", "100:9"}, {"entity_pid", kSongId}, {"artwork_type", 2}}));
        ASSERT_TRUE(db->insert("artwork", {{"artwork_token", "100:9"}, {"relative_path", "ee/later"}}));
    }
    load();
    ASSERT_EQ(loader->libraryVersion(), 9);
    EXPECT_EQ(track(QVariant(kSongId))->stringValue("artwork_relative_path"), "b2/song");
    EXPECT_EQ(track(QVariant(kPodcastId))->stringValue("artwork_relative_path"), "c3/podcast");
    EXPECT_EQ(track(QVariant(kMovieId))->stringValue("artwork_relative_path"), "d4/movie");
}

// ---- Locations ------------------------------------------------------------------------------

TEST_F(SqliteLibraryTest, LocationsThroughTheirBaseLocation)
{
    const QString staged = stage(LibrarySchema::MediaLibrary1150090, sampleLibrary());
    {
        auto db = FixtureDatabase::open(staged);
        ASSERT_TRUE(db);
        // The movie's base location has no row; the podcast's location is blank under a base.
        ASSERT_TRUE(db->exec(QString("UPDATE item SET base_location_id=999 WHERE item_pid=%1;"
                                     "UPDATE item SET base_location_id=3840 WHERE item_pid=%2;"
                                     "UPDATE item_extra SET location=' \t' WHERE item_pid=%2;")
                                 .arg(kMovieId)
                                 .arg(kPodcastId)));
    }
    load();
    EXPECT_EQ(track(QVariant(kSongId))->stringValue("location"), "iTunes_Control/Music/F07/ABCD.mp3");
    // A base location without a row does not drop the track or empty its location: the stored file
    // name stands alone, with no folder and no slash.
    EXPECT_EQ(track(QVariant(kMovieId))->stringValue("location"), "MOVI.m4v");
    // A location of nothing but white space counts as no location, so the base folder is not
    // returned as if it were a file. The raw text is still kept under "filename".
    EXPECT_EQ(track(QVariant(kPodcastId))->stringValue("location"), "");
    EXPECT_EQ(track(QVariant(kPodcastId))->stringValue("filename"), " \t");
}

TEST_F(SqliteLibraryTest, OlderGenerationTakesTheLastLocationRowOfATrack)
{
    // Written directly and not through the stage helper, because the test needs the path of the
    // location database to add a row to it.
    ItdbFiles files;
    ASSERT_TRUE(writeItdbLibrary(path("itdb"), sampleLibrary(), &files));
    {
        auto db = FixtureDatabase::open(files.locations);
        ASSERT_TRUE(db);
        // The song now has two location rows. This later one has base location 0 and so carries
        // its whole path. The location and the size must both come from it: 42 replaces the
        // 3000000000 of the first row.
        ASSERT_TRUE(db->insert("location", {{"item_pid", kSongId},
                                            {"sub_id", 1},
                                            {"base_location_id", 0},
                                            {"location", "iTunes_Control/Music/F09/LAST.mp3"},
                                            {"file_size", 42}}));
    }
    loader->setStagedPathsForTesting(files.library, files.dynamic, files.locations, "", true, false);
    load();
    const TrackRecordPtr song = track(QVariant(kSongId));
    ASSERT_TRUE(song);
    EXPECT_EQ(song->stringValue("location"), "iTunes_Control/Music/F09/LAST.mp3");
    EXPECT_EQ(song->intValue("size"), 42);
    EXPECT_EQ(track(QVariant(kMovieId))->stringValue("location"), "iTunes_Control/Music/F01/MOVI.m4v");
}

// ---- Members ----------------------------------------------------------------------------------

TEST_F(SqliteLibraryTest, MemberBlobOfTwentyBytesGivesTwoMembers)
{
    const QString staged = stage(LibrarySchema::MediaLibrary1150090, sampleLibrary());
    {
        auto db = FixtureDatabase::open(staged);
        ASSERT_TRUE(db);
        // Members are stored as 64-bit ids, low byte first, one after another. The song's id
        // 0xA000000000000006 becomes the bytes 06 00 00 00 00 00 00 A0. The shift works on the
        // unsigned value, so the sign does not disturb it.
        QByteArray blob;
        for (qint64 id : {kSongId, std::numeric_limits<qint64>::max()})
            for (int b = 0; b < 8; ++b)
                blob.append(static_cast<char>((static_cast<quint64>(id) >> (8 * b)) & 0xff));
        // Four bytes too many: 20 / 8 gives two whole ids, and the rest must be ignored rather
        // than read as a third member or used to reject the playlist. The length is passed so that
        // the bytes are taken as they are, not as a C string.
        blob.append("\x01\x02\x03\x04", 4);
        ASSERT_EQ(blob.size(), 20);
        ASSERT_TRUE(db->insert("container", {{"container_pid", -7}, {"name", "Blob"}}));
        ASSERT_TRUE(db->insert("container_items", {{"container_pid", -7}, {"item_pid_data", blob}}));
    }
    load();
    const iPodPlaylistPtr p = playlist("Blob");
    ASSERT_TRUE(p);
    // The second id belongs to no track and is still listed: the members are what the playlist
    // stores, not filtered by the tracks that were read.
    EXPECT_EQ(p->trackIDs(), ids({kSongId, std::numeric_limits<qint64>::max()}));
    EXPECT_TRUE(p->containsTrackID(track(QVariant(kSongId))->value("pid")));
}

// ---- Ringtones --------------------------------------------------------------------------------

class RingtonesTest : public SqliteLibraryTest, public ::testing::WithParamInterface<bool> {};

// Ringtones come from a property list keyed by file name, and the file's size is taken from the
// device. The parameter chooses the binary or the XML form of the list, and both must give the
// same records.
TEST_P(RingtonesTest, RingtonesFromThePlist)
{
    const bool binary = GetParam();
    // Only Bell.m4r is put on the device. Chime.m4r is listed without a file and must still become
    // a track, with size 0.
    ASSERT_TRUE(writeFile(device->localPath("iTunes_Control/Ringtones/Bell.m4r"), QByteArray(3210, 'x')));
    QVariantMap bell{{"PID", QVariant(qlonglong(-1234567890123LL))},
                     {"Name", "Bell"},
                     {"Artist", "Me"},
                     {"Album", "Tones"},
                     {"Genre", "Ringtone"},
                     {"Total Time", QVariant(qlonglong(30000))}};
    // Has only an id, so the other fields must cope with being missing. The title is then present
    // but empty.
    QVariantMap chime{{"PID", QVariant(qlonglong(77))}};
    // Its key "../x.m4r" would lead out of the ringtone folder. It has a valid id and name, so the
    // path alone is the reason for leaving it out.
    QVariantMap escape{{"PID", QVariant(qlonglong(78))}, {"Name", "Escape"}};
    const QString plist = path("ringtones.plist");
    ASSERT_TRUE(writeRingtonesPlist(plist, {{"Bell.m4r", bell}, {"Chime.m4r", chime}, {"../x.m4r", escape}}, binary));
    stage(LibrarySchema::MediaLibrary1150090, sampleLibrary(), plist);
    load();

    ASSERT_EQ(loader->allTracks().size(), 5u) << "three tracks and two ringtones; the name that climbs out is skipped";
    // The list stores the id as a number, but the record keeps it as text, so it has to be looked
    // up and compared as text. This sets ringtones from the list apart from library tracks.
    const TrackRecordPtr b = track(QVariant("-1234567890123"));
    ASSERT_TRUE(b);
    EXPECT_EQ(b->value("pid").typeId(), QMetaType::QString);
    EXPECT_EQ(b->stringValue("pid"), "-1234567890123");
    EXPECT_EQ(b->stringValue("title"), "Bell");
    EXPECT_EQ(b->stringValue("artist"), "Me");
    EXPECT_EQ(b->stringValue("album"), "Tones");
    EXPECT_EQ(b->stringValue("genre"), "Ringtone");
    EXPECT_EQ(b->intValue("length"), 30000);
    EXPECT_TRUE(b->boolValue("is_ringtone"));
    EXPECT_EQ(b->stringValue("location"), "iTunes_Control/Ringtones/Bell.m4r");
    EXPECT_EQ(b->intValue("size"), 3210);
    EXPECT_EQ(b->stringValue("iconStatus"), "track16");

    const TrackRecordPtr c = track(QVariant("77"));
    ASSERT_TRUE(c);
    EXPECT_TRUE(c->contains("title"));
    EXPECT_EQ(c->stringValue("title"), "");
    EXPECT_EQ(c->stringValue("location"), "iTunes_Control/Ringtones/Chime.m4r");
    EXPECT_EQ(c->intValue("size"), 0) << "no such file on the device";

    const iPodPlaylistPtr tones = loader->ringtonesPlaylist();
    ASSERT_TRUE(tones);
    EXPECT_EQ(tones->name(), "Ringtons");
    EXPECT_EQ(tones->trackIDs(), QVariantList({QVariant(QString("-1234567890123")), QVariant(QString("77"))}));
    EXPECT_TRUE(tones->containsTrackID(b->value("pid")));
}

// The same file is described twice under different ids, 555 in the library and -9 in the property
// list. The match has to be made by location, and the library's record is the one kept.
TEST_F(SqliteLibraryTest, ARingtoneTheLibraryListsTooIsReadOnce)
{
    ASSERT_TRUE(writeFile(device->localPath("iTunes_Control/Ringtones/Bell.m4r"), QByteArray(10, 'x')));
    FixtureLibrary lib = sampleLibrary();
    FixtureTrack tone;
    tone.pid = 555;
    tone.title = "Bell";
    tone.folder = "iTunes_Control/Ringtones";
    tone.fileName = "Bell.m4r";
    // This kind sets the ringtone flag, which brings the library's own track into the built-in
    // ringtone playlist beside those from the list.
    tone.mediaKind = 16384;
    tone.kind = "AAC audio file";
    lib.tracks.push_back(tone);
    const QString plist = path("ringtones.plist");
    ASSERT_TRUE(
        writeRingtonesPlist(plist, {{"Bell.m4r", QVariantMap{{"PID", QVariant(qlonglong(-9))}, {"Name", "Bell"}}},
                                    {"Chime.m4r", QVariantMap{{"PID", QVariant(qlonglong(77))}}}}));
    stage(LibrarySchema::MediaLibrary1150090, lib, plist);
    load();

    QStringList bells;
    for (const auto& t : loader->allTracks())
        if (t->stringValue("location") == "iTunes_Control/Ringtones/Bell.m4r")
            bells << t->stringValue("pid");
    EXPECT_EQ(bells, QStringList{"555"}) << "the library's record, once";
    ASSERT_TRUE(track(QVariant(555)));
    EXPECT_TRUE(track(QVariant(555))->boolValue("is_ringtone"));
    EXPECT_TRUE(track(QVariant("77")));
    // The playlist can hold both forms of id at once: the number 555 from the library and the text
    // "77" from the property list.
    EXPECT_EQ(loader->ringtonesPlaylist()->trackIDs(),
              QVariantList({QVariant(qlonglong(555)), QVariant(QString("77"))}));
}

INSTANTIATE_TEST_SUITE_P(Formats, RingtonesTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Binary" : "Xml"; });

// Covers a path with no file, a file that is no property list, and a valid property list without
// the expected entry. All three must leave the ringtone playlist in place but empty.
TEST_F(SqliteLibraryTest, MissingOrOddRingtoneListGivesNoRingtones)
{
    const QString notPlist = path("not.plist");
    ASSERT_TRUE(writeFile(notPlist, "not a property list"));
    const QString noEntry = path("noentry.plist");
    ASSERT_TRUE(platform::plist::writeFile(noEntry, QVariantMap{{"Other", QVariant(1)}}));
    for (const QString& p : {path("missing.plist"), notPlist, noEntry}) {
        // A loader of its own for each input, so that a result cannot be left over from the one
        // before. The built-in playlists are added first because the ringtone playlist is one of
        // them and is used below.
        auto l = std::make_shared<MediaLoader>(device);
        l->setStagedPathsForTesting("", "", "", p, true, true);
        l->addBuiltInPlaylists();
        l->loadRingtones();
        EXPECT_TRUE(l->allTracks().empty()) << p.toStdString();
        EXPECT_TRUE(l->ringtonesPlaylist()->trackIDs().isEmpty());
    }
}

// ---- Failures -------------------------------------------------------------------------------

class InvalidTextTest : public SqliteLibraryTest, public ::testing::WithParamInterface<Generation> {};

TEST_P(InvalidTextTest, TextThatIsNotUtf8IsDecodedWithReplacementCharactersAndNothingIsLost)
{
    const Generation g = GetParam();
    const QString staged = stage(g.schema, sampleLibrary());
    {
        auto db = FixtureDatabase::open(staged);
        ASSERT_TRUE(db);
        // The older generation keeps these texts in item under pid, the others in item_extra under
        // item_pid. The cast in the statement turns the bytes into text without checking them,
        // which is how invalid UTF-8 gets into the column.
        const bool older = g.schema == LibrarySchema::LibraryItdb;
        // "A", a lead byte without its continuation, "(", a byte that never starts a character, "B".
        ASSERT_TRUE(db->exec(QString("UPDATE %1 SET comment=CAST(X'41C328FF42' AS TEXT), title=CAST(X'FF' AS TEXT) "
                                     "WHERE %2=%3;")
                                 .arg(older ? "item" : "item_extra", older ? "pid" : "item_pid")
                                 .arg(kSongId)));
    }
    load();
    ASSERT_EQ(loader->allTracks().size(), 3u);
    const TrackRecordPtr song = track(QVariant(kSongId));
    ASSERT_TRUE(song);
    // 0xC3 must be followed by a continuation byte, and 0x28 is none, so 0xC3 alone is replaced
    // and the "(" survives. 0xFF is replaced by itself. Five bytes thus give five characters.
    EXPECT_EQ(song->stringValue("comment"), QString::fromUtf16(u"A\uFFFD(\uFFFDB"));
    EXPECT_EQ(song->stringValue("title"), QString::fromUtf16(u"\uFFFD"));
    // Every other field of the track is read.
    EXPECT_EQ(song->stringValue("artist"), "Artist A");
    EXPECT_EQ(song->stringValue("album"), "Album A");
    EXPECT_EQ(song->stringValue("composer"), "Composer A");
    EXPECT_EQ(song->intValue("stars"), 40);
    EXPECT_EQ(song->intValue("playCount"), 9);
    EXPECT_EQ(song->intValue("disc_count"), 2);
    EXPECT_TRUE(song->boolValue("is_song"));
    EXPECT_EQ(song->stringValue("location"), "iTunes_Control/Music/F07/ABCD.mp3");
    EXPECT_EQ(track(QVariant(kPodcastId))->stringValue("artist"), "Host");
    EXPECT_TRUE(playlist("Road Trip")->containsTrackID(song->value("pid")));
}

INSTANTIATE_TEST_SUITE_P(Generations, InvalidTextTest, ::testing::ValuesIn(kGenerations),
                         [](const ::testing::TestParamInfo<Generation>& info) { return std::string(info.param.name); });

// ---- Databases that cost more than they hold ----------------------------------------------

// Rows without end that never come: a statement reading them runs until something stops it.
const QString kEndless = "WITH RECURSIVE r(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM r) ";

struct HostileCase {
    const char* name;
    LibrarySchema schema;
    // Resolved against the folder of the staged library file, where the older generation's
    // databases lie side by side.
    const char* file;   // the staged file changed: "library", or "Locations.itdb" of the older generation
    QString sql;
    size_t tracks;           // read all the same
    QStringList playlists;   // the device's, as grouped
    QString failure;         // in the load's failure text
};

void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

class HostileTest : public SqliteLibraryTest, public ::testing::WithParamInterface<HostileCase> {};

// One object of the database is replaced by something that would be endless or very large to read.
// The load must return, keep what the other objects yield and record a failure text that names the
// object concerned.
TEST_P(HostileTest, EndsWithWhatItCouldReadAndAFailureText)
{
    const HostileCase c = GetParam();
    const QString library = stage(c.schema, sampleLibrary());
    const QString changed = QString(c.file) == "library" ? library : QFileInfo(library).dir().filePath(c.file);
    {
        auto db = FixtureDatabase::open(changed);
        ASSERT_TRUE(db);
        ASSERT_TRUE(db->exec(c.sql)) << db->lastError().toStdString();
    }
    load();
    EXPECT_EQ(loader->allTracks().size(), c.tracks);
    // Drops the five built-in playlists, which are there whatever the database holds, and leaves
    // those of the device.
    QStringList device = names(loader->allPlaylists()).mid(5);
    EXPECT_EQ(device, c.playlists);
    ASSERT_TRUE(loader->loadFailure());
    EXPECT_TRUE(loader->loadFailure()->contains(c.failure)) << loader->loadFailure()->toStdString();
}

// The sample's playlists in grouped order: smart ones first, the genius one among them, then the
// normal one. The hidden one is missing.
const QStringList kSamplePlaylists{"Top Rated", "Genius Mix", "Road Trip"};

// The view over item_extra never yields a row, since x starts at 1 and only grows while the
// condition asks for x < 0, so a limit on rows alone could not stop it. A view in place of a table
// costs only what depends on it: without locations the three tracks are still read. The computed
// column, 60000000 bytes for each genre, costs both the tracks and the playlists.
INSTANTIATE_TEST_SUITE_P(
    Databases, HostileTest,
    ::testing::Values(HostileCase{"PlaylistsAreAnEndlessView",
                                  LibrarySchema::MediaLibrary1150090,
                                  "library",
                                  "DROP TABLE container; CREATE VIEW container AS " + kEndless +
                                      "SELECT x AS container_pid, 'P' || x AS name FROM r;",
                                  3,
                                  {},
                                  "\"container\" is a view, not a table"},
                      HostileCase{"TrackRowsAreAnEndlessView", LibrarySchema::MediaLibraryRecent, "library",
                                  "DROP TABLE item_extra; CREATE VIEW item_extra AS " + kEndless +
                                      "SELECT x AS item_pid, 'L' AS location FROM r WHERE x < 0;",
                                  0, kSamplePlaylists, "\"item_extra\" is a view, not a table"},
                      HostileCase{"LocationsAreAnEndlessView", LibrarySchema::LibraryItdb, "Locations.itdb",
                                  "DROP TABLE location; CREATE VIEW location AS " + kEndless +
                                      "SELECT x AS item_pid, 'L' AS location FROM r;",
                                  3, kSamplePlaylists, "\"location\" is a view, not a table"},
                      HostileCase{"GenresComputeTheirText",
                                  LibrarySchema::MediaLibrary1150090,
                                  "library",
                                  "ALTER TABLE genre ADD COLUMN padding AS (zeroblob(60000000));",
                                  0,
                                  {},
                                  "iTunesDB.sqlite: the table \"genre\" computes columns"}),
    [](const ::testing::TestParamInfo<HostileCase>& info) { return std::string(info.param.name); });

// Measures a complete run first and then repeats the track step with limits derived from it, so
// the test holds no fixed figures that would change with the fixtures or the queries.
TEST_F(SqliteLibraryTest, EachLoadStepEndsWhenItHasSpentItsBudget)
{
    for (const LibrarySchema schema : {LibrarySchema::LibraryItdb, LibrarySchema::MediaLibraryRecent}) {
        stage(schema, sampleLibrary());
        const bool iOS5 = schema != LibrarySchema::LibraryItdb;
        const SQLiteLibraryReader::StagedFiles files{loader->libraryFilePath(), loader->dynamicFilePath(),
                                                     loader->locationFilePath(), ""};
        SQLiteLibraryReader whole(files, iOS5);
        const SQLiteLibraryReader::Playlists playlists = whole.loadPlaylists();
        const SQLiteLibraryReader::Tracks tracks = whole.loadTracks(playlists.byId);
        ASSERT_EQ(tracks.tracks.size(), 3u);
        EXPECT_EQ(tracks.failure, std::nullopt);
        // Reports the work of the last step, which is the track step here, so it has to be read
        // after that call and before another one.
        const SQLiteLibraryReader::Budget work = whole.lastStepWork();
        // A measure of zero could not be halved into a limit that the second run exceeds, so each
        // has to be positive for the cases below to mean anything.
        ASSERT_GT(work.steps, 0);
        ASSERT_GT(work.rows, 0);
        ASSERT_GT(work.valueBytes, 0);

        // Half of what the tracks take, in each measure.
        struct Case {
            const char* what;
            SQLiteLibraryReader::Budget budget;
            QString failure;
        };
        // In each case one measure gets half of what is needed and the other two twice as much, so
        // only one limit can be hit. If a run takes 1000 rows, for instance, the rows case allows
        // 500, and the failure text must name rows and that figure.
        const Case cases[] = {
            {"steps",
             {work.steps / 2, work.rows * 2, work.valueBytes * 2},
             QString("took more than %1 steps").arg(work.steps / 2)},
            {"rows",
             {work.steps * 2, work.rows / 2, work.valueBytes * 2},
             QString("took more than %1 rows").arg(work.rows / 2)},
            {"value bytes",
             {work.steps * 2, work.rows * 2, work.valueBytes / 2},
             QString("took more than %1 bytes of values").arg(work.valueBytes / 2)},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            // A new reader that runs only the track step. It is given the playlists of the
            // complete run, so their loading does not use up any of the budget.
            SQLiteLibraryReader bounded(files, iOS5, nullptr, c.budget);
            const SQLiteLibraryReader::Tracks cut = bounded.loadTracks(playlists.byId);
            ASSERT_TRUE(cut.failure);
            EXPECT_TRUE(cut.failure->contains(c.failure)) << cut.failure->toStdString();
        }
    }
}

enum class Unreadable { Missing, Garbage, Empty };

struct UnreadableCase {
    const char* name;
    bool iOS5;
    Unreadable file;      // the library copy: none at all, bytes that are no database, or no bytes
    bool onlyLocations;   // older generation: only Locations.itdb is unreadable
};

void PrintTo(const UnreadableCase& c, std::ostream* os) { *os << c.name; }

class UnreadableTest : public SqliteLibraryTest, public ::testing::WithParamInterface<UnreadableCase> {};

// A copy that is there but holds no database is a library not read, and the load says so; a
// copy that is not there (the device has no such file) is no failure.
TEST_P(UnreadableTest, GivesNoTracksAndEndsNormally)
{
    const UnreadableCase c = GetParam();
    // Nothing is written under this name in the missing case. Otherwise the failure text must
    // contain the name, so that it tells which file could not be read.
    const QString bad = path("bad.db");
    if (c.file == Unreadable::Garbage) {
        ASSERT_TRUE(writeFile(bad, QByteArray(4096, '\x5a')));
    } else if (c.file == Unreadable::Empty) {
        // SQLite accepts a file of no bytes as an empty database, so opening it reports no error.
        // The load must report the failure all the same.
        ASSERT_TRUE(writeFile(bad, QByteArray()));
    }
    // The library itself is good here and only the locations are bad. Playlists can then be read,
    // which is why the playlist checks below are left out for these cases, but without readable
    // locations no track is expected.
    if (c.onlyLocations) {
        ItdbFiles files;
        ASSERT_TRUE(writeItdbLibrary(path("itdb"), sampleLibrary(), &files));
        loader->setStagedPathsForTesting(files.library, files.dynamic, bad, "", true, false);
    } else {
        loader->setStagedPathsForTesting(bad, bad, bad, "", true, c.iOS5);
    }
    load();
    EXPECT_TRUE(loader->allTracks().empty());
    if (!c.onlyLocations) {
        // The built-in playlists were added before reading began and stay in the list. The public
        // and user lists are filled by the grouping, so they remain empty, even for the built-ins.
        EXPECT_EQ(loader->allPlaylists().size(), 5u);
        EXPECT_TRUE(loader->allPublicPlaylists().empty()) << "the grouping did not run";
        EXPECT_TRUE(loader->allUserPlaylists().empty());
    }
    if (c.file == Unreadable::Missing) {
        EXPECT_EQ(loader->loadFailure(), std::nullopt);
    } else {
        ASSERT_TRUE(loader->loadFailure());
        EXPECT_TRUE(loader->loadFailure()->contains("bad.db")) << loader->loadFailure()->toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(Databases, UnreadableTest,
                         ::testing::Values(UnreadableCase{"MissingMediaLibrary", true, Unreadable::Missing, false},
                                           UnreadableCase{"GarbageMediaLibrary", true, Unreadable::Garbage, false},
                                           UnreadableCase{"EmptyMediaLibrary", true, Unreadable::Empty, false},
                                           UnreadableCase{"MissingLibraryItdb", false, Unreadable::Missing, false},
                                           UnreadableCase{"GarbageLibraryItdb", false, Unreadable::Garbage, false},
                                           UnreadableCase{"EmptyLibraryItdb", false, Unreadable::Empty, false},
                                           UnreadableCase{"MissingLocationsItdb", false, Unreadable::Missing, true},
                                           UnreadableCase{"GarbageLocationsItdb", false, Unreadable::Garbage, true}),
                         [](const ::testing::TestParamInfo<UnreadableCase>& info) {
                             return std::string(info.param.name);
                         });

}   // namespace
