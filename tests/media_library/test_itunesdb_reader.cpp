// The binary iTunesDB reader on files laid out by the test writer.
#include "ITunesDBWriter.h"
#include "SequentialBytes.h"
#include "media_library/MediaLoader.h"

#include <QBuffer>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>

using testsupport::ITunesDBWriter;
using testsupport::SequentialBytes;

namespace {

// Checks how MediaLoader turns iTunesDB bytes into track records and playlists. The tests describe
// a library with ITunesDBWriter, lay it out as bytes, write them to a temporary file and load that
// with a fresh loader; two tests call the list readers directly on an open device instead. The
// results are reduced to plain lists of names, pids and flags, so one comparison covers both
// content and order. The parameterised suites run one test body over tables of media types,
// section orders and damaged bytes. For damaged files the expectation is always what was complete
// before the damage, plus whether the load reports a failure.
const QStringList kBuiltIns{"Library", "Music", "Movies", "Ringtons", "Podcasts"};
// flagsOf reports flags in this order, whatever order the loader set them in, so the expected
// lists in the tables must follow it too: is_podcast comes before is_music_video, for example.
const QStringList kMediaFlags{"is_song",  "is_podcast", "is_audio_book", "is_music_video",
                              "is_movie", "is_tv_show", "is_ringtone"};

QStringList names(const PlaylistList& list)
{
    QStringList out;
    for (const auto& p : list)
        out << (p->name().isNull() ? QString("<none>") : p->name());
    return out;
}

QStringList flagsOf(const TrackRecordPtr& t)
{
    QStringList out;
    for (const QString& f : kMediaFlags)
        if (t->boolValue(f))
            out << f;
    return out;
}

// Keeps the loader's order and any repeated pid, so a comparison also catches tracks that were
// reordered, merged or read twice.
QList<qint64> pidsOf(const TrackList& tracks)
{
    QList<qint64> out;
    for (const auto& t : tracks)
        out << t->intValue("pid");
    return out;
}

class BinaryLibrary : public ::testing::Test {
protected:
    QString path() const { return dir_.filePath("iTunesDB"); }

    // A fresh loader as a load sets it up (built-ins first), then the binary reader.
    MediaLoader& load(const QByteArray& bytes)
    {
        // EXPECT and not ASSERT, because a fatal assertion returns without a value and so only
        // compiles in a void function.
        EXPECT_TRUE(ITunesDBWriter::writeBytes(path(), bytes));
        return loadPath(path());
    }
    MediaLoader& load(const ITunesDBWriter& db) { return load(db.bytes()); }
    // Each call replaces loader_, so a reference returned by an earlier load must not be used
    // after the next one. Tests that load in a loop take a new reference in each round.
    MediaLoader& loadPath(const QString& p)
    {
        loader_ = std::make_shared<MediaLoader>(nullptr);
        // Must come before loadDB: the tests expect the built-ins at the front of allPlaylists,
        // with the device's playlists after them.
        loader_->addBuiltInPlaylists();
        loader_->loadDB(p);
        return *loader_;
    }

    // A small library: three tracks, and playlists that name them.
    static ITunesDBWriter library()
    {
        // The ids start at 101 so that a pid can't be mistaken for a position in the list. The
        // tables of sections and damage rely on exactly these three tracks and two playlists, in
        // this order.
        ITunesDBWriter db;
        db.addTrack(101).title("One").location(":iPod_Control:Music:F00:ONE.mp3").fileType("MPEG audio file");
        db.addTrack(102).title("Two").location(":iPod_Control:Music:F01:TWO.m4a").fileType("AAC audio file");
        db.addTrack(103).title("Three").location(":iPod_Control:Music:F02:THREE.m4v").fileType("MPEG-4 video file");
        ITunesDBWriter::Playlist& master = db.addPlaylist("iPod", {101, 102, 103});
        // Set before the next addPlaylist, so that the reference isn't held while the list of
        // playlists grows.
        master.master = true;
        // The members are deliberately not in track order and leave out 102, so a reader that
        // sorted them or copied the track list would be noticed.
        db.addPlaylist("Mix", {103, 101});
        return db;
    }

    QTemporaryDir dir_;
    std::shared_ptr<MediaLoader> loader_;
};

// ---- Track records ---------------------------------------------------------------------------

TEST_F(BinaryLibrary, TrackFixedPartGivesTheNumericKeys)
{
    ITunesDBWriter db;
    // An id above 2147483647, the largest signed 32-bit value. Read as signed it would come out as
    // -294967296, which the comparison with the pid below would catch.
    ITunesDBWriter::Track& t = db.addTrack(4000000000u);
    t.rating = 80;
    t.size = 3000000000u;   // a large movie: the size is unsigned
    t.length = 245000;
    t.trackNumber = 3;
    t.totalTracks = 12;
    t.year = 1999;
    t.playCount = 17;
    MediaLoader& loader = load(db);

    ASSERT_EQ(loader.allTracks().size(), 1u);
    const TrackRecordPtr& r = loader.allTracks().front();
    EXPECT_EQ(r->value("pid"), QVariant(qlonglong(4000000000LL)));
    EXPECT_EQ(r->intValue("size"), 3000000000LL);
    EXPECT_EQ(r->intValue("length"), 245000);
    // The rating byte reaches "stars" unchanged: 80 stays 80 and isn't turned into a number of
    // stars.
    EXPECT_EQ(r->intValue("stars"), 80);
    EXPECT_EQ(r->intValue("trackNumber"), 3);
    EXPECT_EQ(r->intValue("totalTracks"), 12);
    EXPECT_EQ(r->intValue("year"), 1999);
    EXPECT_EQ(r->intValue("playCount"), 17);
    EXPECT_EQ(r->stringValue("iconStatus"), "track16");

    // The track has no file type and so counts as a song; its whole size must land in the first
    // total. 3000000000 also doesn't fit a signed 32-bit sum.
    uint64_t songs = 0, videos = 0;
    loader.sizeOfSongs(&songs, &videos);
    EXPECT_EQ(songs, 3000000000ULL);
}

TEST_F(BinaryLibrary, ShorterTrackHeadersOfOlderIPodsGiveTheFieldsInsideThem)
{
    // Each header is as long as it says, its data objects right after it; a field beyond the
    // header's length is absent from the record.
    struct Case {
        // A field counts only if it lies inside the header. The media type at 208 ends at 212, so
        // it fits in 0xF4 (244) but not in 0x9C (156). The artwork link at 352 ends at 356, so it
        // fits in 0x184 (388) but not in 0x148 (328).
        uint32_t headerLength;
        QStringList flags;   // a podcast by its media type at 208, a song without it
        bool hasLink;        // the link to the artwork database's image at 352
    } const cases[] = {
        {0x184, {"is_podcast"}, true},    // iTunes 7.1 and later
        {0x148, {"is_podcast"}, false},   // iTunes 6.0.5 and 7.0
        {0xF4, {"is_podcast"}, false},    // iTunes 4.71 and later
        {0x9C, {"is_song"}, false},       // iTunes 4.7 and earlier: no media type
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.headerLength);
        ITunesDBWriter db;
        // Two tracks for each length: the second is found only if the reader steps over the first
        // by the length its header states and then over its data objects.
        for (uint32_t id : {7u, 8u}) {
            ITunesDBWriter::Track& t = db.addTrack(id);
            t.headerLength = c.headerLength;
            t.rating = 60;
            t.size = 4096;
            t.length = 185000;
            t.trackNumber = 2;
            t.totalTracks = 9;
            t.year = 2004;
            t.playCount = 11;
            // All eight bytes differ, so swapped halves or a wrong byte order would show. The top
            // bit is clear, so the value also fits the signed type it is compared in.
            t.dbid = 0x1234567890ABCDEFull;
            t.mediaType = 4;
            // A different link for each track, 107 and 108, so that a value carried over from the
            // neighbouring record would not pass.
            t.mhiiLink = 100 + id;
            t.title(QString("Track %1").arg(id)).fileType("MPEG audio file");
        }
        db.addPlaylist("Old Mix", {8, 7});
        MediaLoader& loader = load(db);

        // The extra parentheses keep the comma inside the braces from splitting the macro's
        // arguments.
        ASSERT_EQ(pidsOf(loader.allTracks()), (QList<qint64>{7, 8}));
        const std::map<QString, qint64> fields = {{"stars", 60},      {"size", 4096},
                                                  {"length", 185000}, {"trackNumber", 2},
                                                  {"totalTracks", 9}, {"year", 2004},
                                                  {"playCount", 11},  {"dbid", 0x1234567890ABCDEFll}};
        for (const TrackRecordPtr& r : loader.allTracks()) {
            for (const auto& [key, value] : fields)
                EXPECT_EQ(r->intValue(key), value) << key.toStdString();
            EXPECT_EQ(r->stringValue("title"), QString("Track %1").arg(r->intValue("pid")));
            EXPECT_EQ(flagsOf(r), c.flags);
            // Tests for the key itself: with a shorter header the link must be absent, not present
            // with the value 0.
            EXPECT_EQ(r->contains("artwork_cache_id"), c.hasLink);
            if (c.hasLink) {
                EXPECT_EQ(r->intValue("artwork_cache_id"), 100 + r->intValue("pid"));
            }
        }
        EXPECT_EQ(names(loader.allUserPlaylists()), QStringList{"Old Mix"}) << "the playlists after them are read";
    }
}

// Two kinds of default are told apart here. Title, artist, album and genre hold "Unknown" until a
// string object replaces it, while location, fileType and comment don't exist as keys until the
// file supplies them.
TEST_F(BinaryLibrary, TrackWithoutStringsKeepsUnknownAndHasNoLocation)
{
    ITunesDBWriter db;
    db.addTrack(1);
    MediaLoader& loader = load(db);
    ASSERT_EQ(loader.allTracks().size(), 1u);
    const TrackRecordPtr& r = loader.allTracks().front();
    for (const char* key : {"title", "artist", "album", "genre"})
        EXPECT_EQ(r->value(key), QVariant(QString("Unknown"))) << key;
    for (const char* key : {"location", "fileType", "comment"})
        EXPECT_FALSE(r->contains(key)) << key;
    // With no file type to go by, the track still gets a media flag; the row noFileTypeIsSong in
    // the table below states the same rule.
    EXPECT_EQ(flagsOf(r), QStringList({"is_song"}));
}

TEST_F(BinaryLibrary, StringObjectsByType)
{
    ITunesDBWriter db;
    // The objects follow one another in the order of these calls. Type 0 is a string whose text
    // must not be kept, types 7 and 100 are stepped over, and where a type occurs twice the later
    // object wins.
    db.addTrack(1)
        .string(0, "dropped")
        .title("First title")
        .location(":iPod_Control:Music:F12:ABCD.mp3")
        .album("Album")
        .artist("Artist")
        .genre("Rock")
        .object(7, QByteArray(20, 'x'))   // not a string object: skipped by its length
        .fileType("MPEG audio file")
        .object(100, QByteArray(28, '\0'))
        .comment("A comment")
        .title(QString::fromUtf8("Later title \xF0\x9F\x8E\xB8"))   // replaces the first; an emoji
        .artist("");                                                // an empty string replaces too
    // Reading this track correctly shows that the reader ended exactly at the end of the first
    // track's objects, the skipped ones included.
    db.addTrack(2).title("Next");
    MediaLoader& loader = load(db);

    ASSERT_EQ(loader.allTracks().size(), 2u);
    const TrackRecordPtr& r = loader.allTracks().front();
    const QString title = r->stringValue("title");
    EXPECT_EQ(title, QString::fromUtf8("Later title \xF0\x9F\x8E\xB8"));
    // "Later title " is 12 UTF-16 units and the emoji adds 2, which makes 14; its high surrogate
    // is therefore at index 12.
    EXPECT_EQ(title.size(), 14);   // the emoji is one surrogate pair
    EXPECT_TRUE(title.at(12).isHighSurrogate());
    // The device form separates folders with ":"; the record holds the same path with "/".
    EXPECT_EQ(r->stringValue("location"), "/iPod_Control/Music/F12/ABCD.mp3");
    EXPECT_EQ(r->stringValue("album"), "Album");
    // The empty string counts as a value: it replaces "Artist" and doesn't bring back "Unknown".
    EXPECT_EQ(r->value("artist"), QVariant(QString("")));
    EXPECT_EQ(r->stringValue("genre"), "Rock");
    EXPECT_EQ(r->stringValue("fileType"), "MPEG audio file");
    EXPECT_EQ(r->stringValue("comment"), "A comment");
    // Searches the values under all keys, since the text of type 0 could have been stored under a
    // name the test doesn't know.
    EXPECT_FALSE(r->toMap().values().contains(QVariant(QString("dropped"))));
    EXPECT_EQ(loader.allTracks()[1]->stringValue("title"), "Next");
}

struct Classification {
    const char* label;
    // No value and an empty string are different cases: without a file type object the track is a
    // song by default, while an empty file type matches neither audio nor video and gives no flag.
    std::optional<QString> fileType;
    // A value may combine several kinds: 6 is 4 + 2 and still gives is_podcast, just as 4 alone
    // does.
    uint32_t mediaType;
    // Counts only when it is exactly 1. With media type 2, a 1 adds is_movie, while 0 and 2 leave
    // the track a plain music video.
    uint8_t videoFlag;
    QString location;   // device form, ":"-separated; empty: none
    QStringList flags;
};

class ITunesDBClassification : public BinaryLibrary, public ::testing::WithParamInterface<Classification> {};

TEST_P(ITunesDBClassification, SetsMediaFlagsInOrder)
{
    const Classification& c = GetParam();
    ITunesDBWriter db;
    ITunesDBWriter::Track& t = db.addTrack(1);
    t.mediaType = c.mediaType;
    t.videoFlag = c.videoFlag;
    // Leaves the object out altogether for nullopt; writing an empty one would test a different
    // row.
    if (c.fileType)
        t.fileType(*c.fileType);
    if (!c.location.isEmpty())
        t.location(c.location);
    MediaLoader& loader = load(db);
    ASSERT_EQ(loader.allTracks().size(), 1u);
    EXPECT_EQ(flagsOf(loader.allTracks().front()), c.flags);
}

// The rows fix these rules: "audio" is looked for before "video", and in lower case only, so
// "audio and video" gives just is_song. An extension of .mp3 or .aiff, in any case, adds is_song
// to whatever the file type gave, but .aif doesn't. Only the last part of the location has an
// extension, so the folder "F.mp3" has no effect. The labels become test names and must be unique
// and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Table, ITunesDBClassification,
    ::testing::Values(
        Classification{"noFileTypeIsSong", std::nullopt, 1, 0, "", {"is_song"}},
        Classification{"noFileTypeMedia4IsPodcast", std::nullopt, 4, 0, "", {"is_podcast"}},
        Classification{"noFileTypeMedia8IsAudioBook", std::nullopt, 8, 0, "", {"is_audio_book"}},
        Classification{"audioIsSong", QString("AAC audio file"), 1, 0, "", {"is_song"}},
        Classification{"audioMedia4IsPodcast", QString("MPEG audio file"), 4, 0, "", {"is_podcast"}},
        Classification{"audioMedia8IsAudioBook", QString("AAC audio file"), 8, 0, "", {"is_audio_book"}},
        Classification{"audioTestIsCaseSensitive", QString("Audio"), 1, 0, "", {}},
        Classification{"videoIsMusicVideo", QString("MPEG-4 video file"), 32, 0, "", {"is_music_video"}},
        Classification{
            "movieNeedsMedia2AndFlag", QString("MPEG-4 video file"), 2, 1, "", {"is_music_video", "is_movie"}},
        Classification{"media2WithoutFlag", QString("MPEG-4 video file"), 2, 0, "", {"is_music_video"}},
        Classification{
            "tvShowNeedsMedia64AndFlag", QString("MPEG-4 video file"), 64, 1, "", {"is_music_video", "is_tv_show"}},
        Classification{"media64WithoutFlag", QString("MPEG-4 video file"), 64, 0, "", {"is_music_video"}},
        Classification{"flagByteMustBeOne", QString("MPEG-4 video file"), 2, 2, "", {"is_music_video"}},
        Classification{"videoPodcast", QString("MPEG-4 video file"), 6, 0, "", {"is_podcast", "is_music_video"}},
        Classification{"audioBeforeVideo", QString("audio and video"), 2, 1, "", {"is_song"}},
        Classification{"otherFileType", QString("PDF document"), 1, 0, "", {}},
        Classification{"emptyFileType", QString(""), 1, 0, "", {}},
        Classification{"mp3ExtensionMakesVideoASong",
                       QString("MPEG-4 video file"),
                       2,
                       1,
                       ":Music:F00:CLIP.mp3",
                       {"is_song", "is_music_video", "is_movie"}},
        Classification{"upperCaseMp3", QString("PDF document"), 1, 0, ":Music:F00:A.MP3", {"is_song"}},
        Classification{"mixedCaseAiff", QString("PDF document"), 1, 0, ":Music:F00:A.AiFf", {"is_song"}},
        Classification{"aifIsNotAiff", QString("PDF document"), 1, 0, ":Music:F00:A.aif", {}},
        Classification{"extensionOfTheFileOnly", QString("PDF document"), 1, 0, ":Music:F.mp3:A", {}}),
    [](const auto& info) { return std::string(info.param.label); });

// ---- Sections and playlists -----------------------------------------------------------------

TEST_F(BinaryLibrary, PlaylistsFollowTheBuiltInsAsUserPlaylists)
{
    // Adds two playlists to the usual ones, a smart one and one without a name, so the four user
    // playlists cover each row of the expected table below.
    ITunesDBWriter db = library();
    db.addPlaylist(QString::fromUtf8("Rules \xF0\x9F\x8E\xA7"), {102}).smart = true;
    db.playlists.emplace_back();   // no name object
    db.playlists.back().members = {101};
    MediaLoader& loader = load(db);

    const QStringList device{"iPod", "Mix", QString::fromUtf8("Rules \xF0\x9F\x8E\xA7"), "<none>"};
    EXPECT_EQ(names(loader.allPlaylists()), kBuiltIns + device);
    // The two groups don't overlap: built-ins are public, playlists from the device are user
    // playlists, and allPlaylists is the first group followed by the second.
    EXPECT_EQ(names(loader.allPublicPlaylists()), kBuiltIns);
    EXPECT_EQ(names(loader.allUserPlaylists()), device);

    const PlaylistList& user = loader.allUserPlaylists();
    struct Expected {
        // Counts up from 100 in file order, over the device's playlists only. It has nothing to do
        // with pid, which stays 0 for all of them.
        int32_t tag;
        int32_t type;
        bool master;
        // Held as qlonglong, the type a track's pid has, and in the order of the playlist's items,
        // not of the tracks.
        QVariantList members;
    };
    const Expected expected[] = {
        {100, PlaylistTypeNormal, true, {qlonglong(101), qlonglong(102), qlonglong(103)}},
        {101, PlaylistTypeNormal, false, {qlonglong(103), qlonglong(101)}},
        {102, PlaylistTypeSmart, false, {qlonglong(102)}},
        {103, PlaylistTypeNormal, false, {qlonglong(101)}},
    };
    // Fatal on purpose: with more playlists than expected, the loop would read past the end of the
    // array.
    ASSERT_EQ(user.size(), std::size(expected));
    for (size_t i = 0; i < user.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(user[i]->tag(), expected[i].tag);
        EXPECT_EQ(user[i]->type(), expected[i].type);
        EXPECT_EQ(user[i]->isMaster(), expected[i].master);
        EXPECT_EQ(user[i]->trackIDs(), expected[i].members);
        // A smart playlist shows only in type(); isSmart() stays false for it, as it does for the
        // normal ones.
        EXPECT_FALSE(user[i]->isSmart() || user[i]->isHidden() || user[i]->isGenius());
        EXPECT_EQ(user[i]->pid(), 0);
    }
    EXPECT_TRUE(user[3]->name().isNull());
}

TEST_F(BinaryLibrary, MemberIdsFindTheirTracksByPidValue)
{
    // The playlist's member is the first track but has id 42, so a lookup by position instead of
    // pid would not find it.
    ITunesDBWriter db;
    db.addTrack(42).title("Answer");
    db.addTrack(7).title("Other");
    db.addPlaylist("Only 42", {42});
    MediaLoader& loader = load(db);

    ASSERT_EQ(loader.allUserPlaylists().size(), 1u);
    const iPodPlaylistPtr& p = loader.allUserPlaylists().front();
    QStringList found;
    // Passes the record's own "pid" variant, so the test also proves that the types on both sides
    // match, not just the numbers.
    for (const auto& t : loader.allTracks())
        if (p->containsTrackID(t->value("pid")))
            found << t->stringValue("title");
    EXPECT_EQ(found, QStringList({"Answer"}));
}

struct SectionOrder {
    const char* label;
    // The type of each section in file order: 1 holds the tracks, 2 the playlists, and others must
    // be skipped.
    std::vector<uint32_t> types;
};

class ITunesDBSections : public BinaryLibrary, public ::testing::WithParamInterface<SectionOrder> {};

TEST_P(ITunesDBSections, ReadsTracksAndPlaylistsInAnyOrderAndSkipsOtherTypes)
{
    ITunesDBWriter db = library();
    // Removes the writer's usual sections, so the file holds just those of the parameter, in its
    // order.
    db.sections.clear();
    for (uint32_t type : GetParam().types) {
        ITunesDBWriter::Section s;
        s.type = type;
        if (type != 1 && type != 2) {
            // A list of the same shape as the playlists, which must not be read as one.
            ITunesDBWriter other;
            other.addPlaylist("Podcasts list", {1});
            // With the playlist section as the only one, the bytes from its list to the end of the
            // file are that list and nothing else. They can be moved whole into a section of
            // another type.
            other.sections = {2};
            ITunesDBWriter::Layout l;
            const QByteArray bytes = other.bytes(&l);
            s.content = bytes.mid(l.playlistList);
        }
        db.sections.push_back(s);
    }
    MediaLoader& loader = load(db);
    // The result is the same for each order. Playlists may come before the tracks they name,
    // because members are kept as ids. Had a type 3, 4 or 5 section been read as playlists,
    // "Podcasts list" would appear among the names.
    EXPECT_EQ(pidsOf(loader.allTracks()), QList<qint64>({101, 102, 103}));
    EXPECT_EQ(names(loader.allUserPlaylists()), QStringList({"iPod", "Mix"}));
}

INSTANTIATE_TEST_SUITE_P(Orders, ITunesDBSections,
                         ::testing::Values(SectionOrder{"tracksFirst", {1, 2}}, SectionOrder{"playlistsFirst", {2, 1}},
                                           SectionOrder{"type3BeforePlaylists", {1, 3, 2}},
                                           SectionOrder{"type3First", {3, 1, 2}},
                                           SectionOrder{"type4And5Around", {4, 2, 5, 1, 3}}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(BinaryLibrary, LibraryWithoutPlaylistSectionLeavesPublicAndUserListsEmpty)
{
    ITunesDBWriter db = library();
    db.sections = {1};
    MediaLoader& loader = load(db);
    EXPECT_EQ(loader.allTracks().size(), 3u);
    EXPECT_EQ(names(loader.allPlaylists()), kBuiltIns);
    // The built-ins exist but aren't in the public list: playlists are sorted into public and user
    // ones only when a playlist list is read.
    EXPECT_TRUE(loader.allPublicPlaylists().empty());
    EXPECT_TRUE(loader.allUserPlaylists().empty());
}

TEST_F(BinaryLibrary, TracksAreAppendedAfterThoseAlreadyLoaded)
{
    ITunesDBWriter db = library();
    // Repeated pids are neither merged nor refused, so the second reading appends three more
    // records to the first three.
    db.sections = {1, 1};   // the same list twice
    MediaLoader& loader = load(db);
    EXPECT_EQ(pidsOf(loader.allTracks()), QList<qint64>({101, 102, 103, 101, 102, 103}));
}

// ---- The single operations on an open device ----------------------------------------------

TEST_F(BinaryLibrary, ReadMHLTAndReadMHODStringOnAnOpenDevice)
{
    ITunesDBWriter::Layout layout;
    QByteArray bytes = library().bytes(&layout);
    QBuffer buffer(&bytes);
    ASSERT_TRUE(buffer.open(QIODevice::ReadOnly));
    // readMHLT and readMHLP start at the list's own header, not at the section around it, so the
    // device must be placed there first.
    ASSERT_TRUE(buffer.seek(layout.trackList));
    MediaLoader loader(nullptr);
    loader.readMHLT(buffer);
    EXPECT_EQ(pidsOf(loader.allTracks()), QList<qint64>({101, 102, 103}));

    ASSERT_TRUE(buffer.seek(layout.playlistList));
    // This loader didn't go through the fixture, so the test adds the built-ins itself before the
    // playlists are read, in the same order as a load.
    loader.addBuiltInPlaylists();
    loader.readMHLP(buffer);
    EXPECT_EQ(names(loader.allUserPlaylists()), QStringList({"iPod", "Mix"}));

    QByteArray text = ITunesDBWriter::utf16le(QString::fromUtf8("G\xC3\xB6tterd\xC3\xA4mmerung \xF0\x9F\x8E\xB5"));
    QBuffer strings(&text);
    ASSERT_TRUE(strings.open(QIODevice::ReadOnly));
    // The length is in bytes, not characters, which is why the size of the encoded text is passed.
    EXPECT_EQ(loader.readMHODString(strings, uint32_t(text.size())),
              QString::fromUtf8("G\xC3\xB6tterd\xC3\xA4mmerung \xF0\x9F\x8E\xB5"));
    ASSERT_TRUE(strings.seek(0));
    // Asking for one UTF-16 unit more than there is gives no partial text, and the position stays
    // where it was, so the caller can still go on from a known place.
    EXPECT_EQ(loader.readMHODString(strings, uint32_t(text.size() + 2)), QString());   // more than is there
    EXPECT_EQ(strings.pos(), 0);
}

TEST_F(BinaryLibrary, HugeCountsOnAStreamOfUnknownSize)
{
    ITunesDBWriter db = library();
    // Counts that can't be true: the reader must not reserve room for them or wait for them to be
    // reached, but stop where the stream ends and keep what it has.
    db.trackCount = 0xFFFFFFFFu;
    db.playlistCount = 0xFFFFFFFFu;
    db.playlists[1].itemCount = 0xFFFFFFFFu;
    ITunesDBWriter::Layout layout;
    const QByteArray bytes = db.bytes(&layout);

    MediaLoader loader(nullptr);
    // Cut off where the second section starts, so the stream ends right after the third track and
    // the playlists can't be taken for further tracks.
    SequentialBytes tracks(bytes.mid(layout.trackList, layout.sections[1] - layout.trackList));
    loader.readMHLT(tracks);
    EXPECT_EQ(pidsOf(loader.allTracks()), QList<qint64>({101, 102, 103}));

    loader.addBuiltInPlaylists();
    SequentialBytes playlists(bytes.mid(layout.playlistList));
    loader.readMHLP(playlists);
    // The second playlist's items run to the end of the stream: the first is kept.
    EXPECT_EQ(names(loader.allUserPlaylists()), QStringList({"iPod"}));
}

// ---- Damaged and hostile files ---------------------------------------------------------------

struct Damage {
    const char* label;
    // Changes the bytes of library() laid out as `layout`.
    std::function<void(QByteArray&, const ITunesDBWriter::Layout&)> damage;
    // A track is listed only if its header and all its objects could be read; one that breaks off
    // halfway is dropped whole.
    QList<qint64> tracks;        // pids read
    QStringList userPlaylists;   // empty: the playlist list was never grouped or was empty
    // Rows leave this out unless the damage costs no record: a lost string or an exaggerated
    // section count is not reported as a failure.
    bool told = true;            // the load says the library was not read whole
};

class ITunesDBHostile : public BinaryLibrary, public ::testing::WithParamInterface<Damage> {};

TEST_P(ITunesDBHostile, EndsCleanlyAndKeepsWhatWasComplete)
{
    const Damage& c = GetParam();
    ITunesDBWriter::Layout layout;
    // The layout describes the intact bytes, so a damage function must take its offsets from it
    // and not search the bytes it has already changed.
    QByteArray bytes = library().bytes(&layout);
    c.damage(bytes, layout);
    MediaLoader& loader = load(bytes);

    EXPECT_EQ(pidsOf(loader.allTracks()), c.tracks);
    // The five built-ins were added before the load and must still be there, in front, however
    // badly the file is damaged.
    EXPECT_EQ(names(loader.allPlaylists()).mid(0, 5), kBuiltIns);
    EXPECT_EQ(names(loader.allUserPlaylists()), c.userPlaylists);
    EXPECT_EQ(loader.loadFailure().has_value(), c.told) << loader.loadFailure().value_or("").toStdString();
    // The expectation above doesn't stop the test, so the value is checked again before it is
    // used.
    if (c.told && loader.loadFailure()) {
        EXPECT_TRUE(loader.loadFailure()->contains("iTunesDB")) << loader.loadFailure()->toStdString();
    }
}

using L = ITunesDBWriter::Layout;
const QList<qint64> kAll{101, 102, 103};
const QStringList kBoth{"iPod", "Mix"};

// Damage stays inside the nearest enclosing length that still holds. A bad object length ends the
// track list, but the section's total still leads to the playlists, hence kBoth. When a section's
// own total or header is wrong, the next section can't be found and the user playlists are empty.
// Within a list, the records before the bad one are kept: damage in "Mix" leaves "iPod", while
// damage in the first playlist leaves none.
INSTANTIATE_TEST_SUITE_P(
    Files, ITunesDBHostile,
    ::testing::Values(
        Damage{"intact", [](QByteArray&, const L&) {}, kAll, kBoth, false},
        Damage{"notStartingWithMhbd", [](QByteArray& b, const L&) { b[3] = 'x'; }, {}, {}},
        Damage{"onlyHalfTheDatabaseHeader", [](QByteArray& b, const L&) { b.truncate(12); }, {}, {}},
        Damage{"cutInsideTheSecondTrack", [](QByteArray& b, const L& l) { b.truncate(l.tracks[1] + 100); }, {101}, {}},
        Damage{"cutInsideAStringObject",
               [](QByteArray& b, const L& l) { b.truncate(l.trackObjects[2][0] + 45); },
               {101, 102},
               {}},
        Damage{"cutInsideTheSecondPlaylist",
               [](QByteArray& b, const L& l) { b.truncate(l.playlists[1] + 30); },
               kAll,
               {"iPod"}},
        Damage{"cutInsideAPlaylistItem",
               [](QByteArray& b, const L& l) { b.truncate(l.playlistItems[1][1] + 20); },
               kAll,
               {"iPod"}},
        // The object's own length still bounds it: the string is lost, the track and the rest kept.
        Damage{"stringLongerThanItsObject",
               [](QByteArray& b, const L& l) { ITunesDBWriter::patchU32(b, l.trackObjects[0][0] + 28, 1000); }, kAll,
               kBoth, false},
        Damage{"stringLengthFFFFFFFF",
               [](QByteArray& b, const L& l) { ITunesDBWriter::patchU32(b, l.trackObjects[1][0] + 28, 0xFFFFFFFFu); },
               kAll, kBoth, false},
        // No later record can be found: the track list ends there, the playlist section is still read.
        Damage{"trackHeaderShorterThanAnyIPodWrites",
               [](QByteArray& b, const L& l) { ITunesDBWriter::patchU32(b, l.tracks[1] + 4, 0x9B); },
               {101},
               kBoth},
        Damage{"trackHeaderTooShortForItsLengthField",
               [](QByteArray& b, const L& l) { ITunesDBWriter::patchU32(b, l.tracks[1] + 4, 7); },
               {101},
               kBoth},
        Damage{"trackHeaderFFFFFFFF",
               [](QByteArray& b, const L& l) { ITunesDBWriter::patchU32(b, l.tracks[0] + 4, 0xFFFFFFFFu); },
               {},
               kBoth},
        Damage{"objectTotalShorterThanItsHead",
               [](QByteArray& b, const L& l) { ITunesDBWriter::patchU32(b, l.trackObjects[1][1] + 8, 20); },
               {101},
               kBoth},
        Damage{"objectTotalZeroOfAnUnknownType",
               [](QByteArray& b, const L& l) {
                   // The unknown type makes the reader skip the object by its total, and the total
                   // of 0 would leave it at the same object for ever. The list has to end here,
                   // which loses the first track and those after it.
                   ITunesDBWriter::patchU32(b, l.trackObjects[0][0] + 12, 77);
                   ITunesDBWriter::patchU32(b, l.trackObjects[0][0] + 8, 0);
               },
               {},
               kBoth},
        Damage{"objectTotalFFFFFFFF",
               [](QByteArray& b, const L& l) { ITunesDBWriter::patchU32(b, l.trackObjects[2][2] + 8, 0xFFFFFFFFu); },
               {101, 102},
               kBoth},
        Damage{"trackCountFFFFFFFF",
               [](QByteArray& b, const L& l) { ITunesDBWriter::patchU32(b, l.trackList + 8, 0xFFFFFFFFu); }, kAll,
               kBoth},
        Damage{"objectCountFFFFFFFF",
               [](QByteArray& b, const L& l) { ITunesDBWriter::patchU32(b, l.tracks[2] + 12, 0xFFFFFFFFu); },
               {101, 102},
               kBoth},
        Damage{"playlistCountFFFFFFFF",
               [](QByteArray& b, const L& l) { ITunesDBWriter::patchU32(b, l.playlistList + 8, 0xFFFFFFFFu); }, kAll,
               kBoth},
        Damage{"itemCountFFFFFFFF",
               [](QByteArray& b, const L& l) { ITunesDBWriter::patchU32(b, l.playlists[1] + 16, 0xFFFFFFFFu); },
               kAll,
               {"iPod"}},
        Damage{"itemTotalShorterThanItsFixedPart",
               [](QByteArray& b, const L& l) { ITunesDBWriter::patchU32(b, l.playlistItems[0][0] + 8, 27); },
               kAll,
               {}},
        Damage{"playlistHeaderShorterThanItsFixedPart",
               [](QByteArray& b, const L& l) { ITunesDBWriter::patchU32(b, l.playlists[1] + 4, 23); },
               kAll,
               {"iPod"}},
        Damage{"listHeaderShorterThanItsFixedPart",
               [](QByteArray& b, const L& l) { ITunesDBWriter::patchU32(b, l.trackList + 4, 4); },
               {},
               kBoth},
        // Every section there was read whole: nothing is missing but what the count claims.
        Damage{"sectionCountFFFFFFFF", [](QByteArray& b, const L&) { ITunesDBWriter::patchU32(b, 20, 0xFFFFFFFFu); },
               kAll, kBoth, false},
        Damage{"sectionTotalFFFFFFFF",
               [](QByteArray& b, const L& l) { ITunesDBWriter::patchU32(b, l.sections[0] + 8, 0xFFFFFFFFu); },
               kAll,
               {}},
        Damage{"sectionHeaderShorterThanItsFixedPart",
               [](QByteArray& b, const L& l) { ITunesDBWriter::patchU32(b, l.sections[1] + 4, 12); },
               kAll,
               {}},
        Damage{"sectionTotalShorterThanItsHeader",
               [](QByteArray& b, const L& l) { ITunesDBWriter::patchU32(b, l.sections[1] + 8, 8); },
               kAll,
               {}},
        // A section that ends inside its own list: the list stops at the section's end.
        Damage{
            "sectionEndingInsideItsList",
            [](QByteArray& b,
               const L&
                   l) { ITunesDBWriter::patchU32(b, l.sections[0] + 8, uint32_t(l.tracks[2] + 50 - l.sections[0])); },
            {101, 102},
            {}},
        Damage{"databaseHeaderShorterThanItsFixedPart",
               [](QByteArray& b, const L&) { ITunesDBWriter::patchU32(b, 4, 20); },
               {},
               {}},
        Damage{"databaseHeaderFFFFFFFF",
               [](QByteArray& b, const L&) { ITunesDBWriter::patchU32(b, 4, 0xFFFFFFFFu); },
               {},
               {}}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(BinaryLibrary, EmptyOrMissingFileGivesNoTracksAndOnlyTheBuiltIns)
{
    for (const bool exists : {true, false}) {
        SCOPED_TRACE(exists ? "zero-length file" : "missing file");
        // Both branches give a fresh loader. The name "absent" is never written, so the empty file
        // left by the first round can't be picked up in the second.
        MediaLoader& loader = exists ? load(QByteArray()) : loadPath(dir_.filePath("absent"));
        EXPECT_TRUE(loader.allTracks().empty());
        EXPECT_EQ(names(loader.allPlaylists()), kBuiltIns);
        EXPECT_TRUE(loader.allUserPlaylists().empty());
        // A file of no bytes is a library that cannot be read; no file is a device without one.
        EXPECT_EQ(loader.loadFailure().has_value(), exists);
    }
}

TEST_F(BinaryLibrary, StringLengthLargerThanItsObjectLosesOnlyThatString)
{
    ITunesDBWriter db;
    ITunesDBWriter::Track& t = db.addTrack(1).title("Kept").artist("Artist");
    // "Kept" takes 8 bytes, so 200 would reach into the objects that follow. The title is given up
    // and keeps its default, but the object's own length still leads to the artist.
    t.objects[0].stringLength = 200;   // the title claims more than its object holds
    MediaLoader& loader = load(db);
    ASSERT_EQ(loader.allTracks().size(), 1u);
    EXPECT_EQ(loader.allTracks().front()->stringValue("title"), "Unknown");
    EXPECT_EQ(loader.allTracks().front()->stringValue("artist"), "Artist");
}

TEST_F(BinaryLibrary, AnOddStringLengthDropsItsLastByteAndKeepsTheObjectsAfterIt)
{
    ITunesDBWriter db;
    ITunesDBWriter::Track& t = db.addTrack(1).title("Kept!").artist("Artist");
    // "Kept!" is 10 bytes. 9 bytes hold four whole units, 8 bytes, and the odd one is dropped,
    // which leaves "Kept". The artist and the second track show that the reader didn't get out of
    // step by that byte.
    t.objects[0].stringLength = 9;   // half of the last UTF-16 unit
    db.addTrack(2).title("Next");
    MediaLoader& loader = load(db);
    ASSERT_EQ(loader.allTracks().size(), 2u);
    EXPECT_EQ(loader.allTracks().front()->stringValue("title"), "Kept");
    EXPECT_EQ(loader.allTracks().front()->stringValue("artist"), "Artist");
    EXPECT_EQ(loader.allTracks()[1]->stringValue("title"), "Next");
}

}   // namespace
