// Writes the seed corpora of the fuzz targets: for each target a folder of well-formed inputs
// built by the same writers and fixture builders the tests use, so fuzzing starts from what
// devices and files really hold.
//
//     fuzz_seed_corpus <folder>     writes <folder>/<target>/<seed>
#include "ArtworkDBWriter.h"
#include "CgBISamples.h"
#include "ITunesDBWriter.h"
#include "SqliteBases.h"
#include "SqliteLibraryFixture.h"

#include "itunes/LibraryPlist.h"
#include "platform/Plist.h"

#include <QBuffer>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QTemporaryDir>
#include <QVariantList>
#include <QVariantMap>

#include <plist/plist.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <vector>

namespace adb = testsupport::artworkdb;

namespace {

using Seeds = std::vector<std::pair<QString, QByteArray>>;

// ---- Property lists -------------------------------------------------------------------------

QVariantMap everyKind()
{
    // The values sit at edges of the format. "Big" is 2^53 + 1, the first whole number a double
    // cannot hold, so a detour through a double would change it. The dates are a leap day and one
    // before 1970. "Bytes" gives its length, 10, because a plain literal would end at its leading
    // zero. The text needs XML escaping or lies outside ASCII, and one character needs a surrogate
    // pair in a QString. Empty text, data, dictionary and array are there as well.
    return QVariantMap{
        {"Text", "plain & <marked> \"up\""},
        {"Accents", QString::fromUtf8("Été, 東京, \xF0\x9F\x8E\xB5")},
        {"Empty", ""},
        {"Integer", 42},
        {"Negative", qlonglong(-7)},
        {"Big", qlonglong(9007199254740993LL)},
        {"Real", 2.5},
        {"Yes", true},
        {"No", false},
        {"When", QDateTime(QDate(2024, 2, 29), QTime(23, 59, 58), Qt::UTC)},
        {"Long ago", QDateTime(QDate(1950, 6, 1), QTime(12, 0), Qt::UTC)},
        {"Bytes", QByteArray("\x00\x01\xFFpayload", 10)},
        {"No bytes", QByteArray()},
        {"Nothing", QVariantMap{}},
        {"None", QVariantList{}},
        {"Nested", QVariantList{QVariantMap{{"Track ID", 1}}, QVariantList{"x", 2}}},
    };
}

// The preferences and ringtone lists a device holds.
QVariantMap devicePreferences()
{
    // A flat dictionary with one value each of data, date, boolean and real.
    return QVariantMap{{"iPodPrefs", QByteArray(32, '\x01')},
                       {"LastSync", QDateTime(QDate(2010, 5, 4), QTime(3, 2, 1), Qt::UTC)},
                       {"ShowAlbumArt", true},
                       {"Volume", 0.75}};
}

QVariantMap ringtones()
{
    // Tone 1 becomes "FLBP1.m4r" with a total time of 30001 and PID 1001. The tones stay under an
    // outer "Ringtones" key; callers that write a ringtones file themselves take that inner map
    // out first.
    QVariantMap tones;
    for (int i = 1; i <= 3; ++i)
        tones.insert(QString("FLBP%1.m4r").arg(i), QVariantMap{{"Name", QString("Tone %1").arg(i)},
                                                               {"GUID", QString("%1A2B3C4D5E6F7081").arg(i)},
                                                               {"Total Time", 30000 + i},
                                                               {"PID", qlonglong(1000 + i)},
                                                               {"Protected Content", false}});
    return QVariantMap{{"Ringtones", tones}};
}

// A music library as the library file holds it.
QVariantMap library(int trackCount)
{
    // Both collections are filled in one pass, so each playlist item refers to a track that
    // exists.
    QVariantMap tracks;
    QVariantList items;
    for (int id = 1; id <= trackCount; ++id) {
        // The dictionary key is the id as text while "Track ID" is a number. The day, id % 28 + 1,
        // stays within 1 to 28 and so is valid in any month; the seconds of "Date Added" are the
        // id itself, which holds up to 59. In the location, arg() fills the lowest-numbered
        // marker, %1, and leaves the %20 alone: id 3 gives "Song%203.mp3". The name carries & and
        // < so that the writers have to escape them.
        tracks.insert(QString::number(id),
                      QVariantMap{{"Track ID", id},
                                  {"Name", QString("Song %1 & <more>").arg(id)},
                                  {"Artist", "Artist"},
                                  {"Kind", "MPEG audio file"},
                                  {"Total Time", 215000 + id},
                                  {"Play Count", id % 3},
                                  {"Play Date UTC", QDateTime(QDate(2021, 3, id % 28 + 1), QTime(10, 0), Qt::UTC)},
                                  {"Date Added", QDateTime(QDate(2019, 1, 1), QTime(0, 0, id), Qt::UTC)},
                                  {"Rating", 80},
                                  {"Persistent ID", QString("00000000000000%1").arg(id, 2, 10, QChar('0'))},
                                  {"Location", QString("file:///home/user/Music/Song%20%1.mp3").arg(id)}});
        items.append(QVariantMap{{"Track ID", id}});
    }
    // The master playlist lists every track, the second one just the first track, by way of mid(0,
    // 1), which is also valid for an empty list.
    QVariantList playlists{
        QVariantMap{
            {"Name", "Library"}, {"Master", true}, {"Visible", false}, {"Playlist ID", 100}, {"Playlist Items", items}},
        QVariantMap{{"Name", "Road Trip"},
                    {"Playlist ID", 101},
                    {"Playlist Persistent ID", "ABCDEF0123456789"},
                    {"Playlist Items", items.mid(0, 1)}},
    };
    return QVariantMap{{"Major Version", 1},
                       {"Minor Version", 1},
                       {"Date", QDateTime(QDate(2024, 1, 2), QTime(3, 4, 5), Qt::UTC)},
                       {"Music Folder", "file:///home/user/Music/"},
                       {"Library Persistent ID", "0123456789ABCDEF"},
                       {"Tracks", tracks},
                       {"Playlists", playlists}};
}

// The binary form of a value, by way of libplist's own writer.
QByteArray binary(const QVariant& value)
{
    // The value goes through XML because that is the form libplist can parse here. If parsing
    // fails, root stays null and the result is empty; main refuses an empty seed, so the failure
    // shows up when it is the whole seed.
    const QByteArray xml = platform::plist::toXml(value);
    plist_t root = nullptr;
    plist_from_xml(xml.constData(), static_cast<uint32_t>(xml.size()), &root);
    char* bin = nullptr;
    uint32_t length = 0;
    if (root)
        plist_to_bin(root, &bin, &length);
    // The bytes are copied before the buffer is freed, since libplist allocated it and the caller
    // has to release it.
    QByteArray out(bin ? bin : "", bin ? static_cast<qsizetype>(length) : 0);
    free(bin);
    plist_free(root);
    return out;
}

Seeds xmlPlists()
{
    // libraryPlists picks the markup entry by its index, 3, so new entries belong after it. That
    // entry is written by hand to bring together a comment, a DOCTYPE, CDATA, named and numeric
    // character references, line breaks inside data, and empty elements.
    return {
        {"every-kind.plist", platform::plist::toXml(everyKind())},
        {"preferences.plist", platform::plist::toXml(devicePreferences())},
        {"ringtones.plist", platform::plist::toXml(ringtones())},
        {"markup.plist", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- a comment -->\n"
                         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"x.dtd\">\n"
                         "<plist version=\"1.0\"><dict><key>a&amp;b</key><string><![CDATA[<raw>]]> &#x1F3B5;</string>"
                         "<key>n</key><integer>-12</integer><key>d</key><data>\n  AAEC\n  AwQ=\n</data>"
                         "<key>e</key><data/><key>s</key><string/><key>t</key><true/>"
                         "<key>r</key><real>1e10</real><key>w</key><date>1999-12-31T23:59:59Z</date></dict></plist>\n"},
    };
}

Seeds binaryPlists()
{
    // The first three hold the same values as the XML seeds, so both parsers start from equal
    // content; the library adds nested dictionaries and arrays.
    return {
        {"every-kind.bplist", binary(everyKind())},
        {"preferences.bplist", binary(devicePreferences())},
        {"ringtones.bplist", binary(ringtones())},
        {"library.bplist", binary(library(3))},
    };
}

Seeds libraryPlists()
{
    // Two writers produce library files here, so the reader meets the layout of each. The other
    // two are not libraries at all: a dictionary without tracks or playlists, and the hand-written
    // markup.
    return {
        {"library-fast.xml", itunes::libraryplist::writeXml(library(4))},
        {"library-shared.xml", platform::plist::toXml(library(2))},
        {"every-kind.xml", itunes::libraryplist::writeXml(everyKind())},
        {"markup.xml", xmlPlists()[3].second},
    };
}

// ---- Mount table ----------------------------------------------------------------------------

Seeds mountTables()
{
    // The kernel writes special characters in paths as octal escapes, and the doubled backslashes
    // keep them literal here: \040 is a space, \047 an apostrophe, \134 a backslash, \011 a tab
    // and \012 a newline. The fourth mount point thus reads /media/user/JOHN DOE'S IPOD. The
    // number of optional fields before the lone hyphen varies, one in most lines and two in the
    // last, so the file system type has no fixed column.
    return {
        {"mountinfo",
         "22 1 0:21 / /proc rw,nosuid,nodev,noexec,relatime shared:12 - proc proc rw\n"
         "25 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw,errors=remount-ro\n"
         "40 25 0:35 / /run/user/1000 rw,nosuid,nodev,relatime shared:300 - tmpfs tmpfs rw,size=802000k,mode=700\n"
         "91 25 8:17 / /media/user/JOHN\\040DOE\\047S\\040IPOD rw,nosuid,nodev,relatime shared:350 - vfat /dev/sdb1 "
         "rw,fmask=0022,dmask=0022,codepage=437,iocharset=utf8,shortname=mixed,errors=remount-ro\n"
         "92 25 8:33 /sub\\134dir /mnt/tab\\011and\\012line rw master:1 propagate_from:2 - hfsplus /dev/sdc1 rw\n"},
    };
}

// ---- Artwork --------------------------------------------------------------------------------

QByteArray pixels(int count, uint16_t first)
{
    // Steps of 37 make neighbouring pixels differ, so a shifted or swapped read shows. The cast
    // wraps the value at 65536.
    QByteArray out;
    for (int i = 0; i < count; ++i)
        out += adb::le16(static_cast<uint16_t>(first + i * 37));
    return out;
}

// A database whose thumbnails' slices follow it in the same input, as the photo_db target reads them.
QByteArray databaseWithSlices(const std::vector<std::pair<adb::Thumbnail, QByteArray>>& thumbnails)
{
    // Each thumbnail stores where its slice starts, counted from the start of the whole input, but
    // the slices come after a database whose length is not known until it is built. The lambda
    // therefore takes the offset of the first slice as base and is run twice. Several fields are
    // large on purpose: the song id has its top bit set, and both dates exceed the signed 32-bit
    // maximum of 2147483647.
    const auto build = [&](uint32_t base) {
        adb::Image image;
        image.id = 101;
        image.songID = 0x8000000100000002ull;
        image.rating = 80;
        image.originalDate = 3000000000u;
        image.digitizedDate = 3100000000u;
        image.sourceSize = 123456;
        uint32_t offset = base;
        QByteArray slices;
        // The pair is taken by value because offset and size are filled in on the copy; the
        // caller's thumbnails stay as they were for the second run.
        for (auto [t, slice] : thumbnails) {
            t.offset = offset;
            t.size = static_cast<uint32_t>(slice.size());
            offset += t.size;
            slices += slice;
            image.thumbnails.push_back(t);
        }
        std::vector<adb::File> files;
        // One file entry for each thumbnail, with the same correlation id and the length of its
        // slice.
        for (const auto& [t, slice] : thumbnails)
            files.push_back({t.correlationID, static_cast<uint32_t>(slice.size())});
        // The album lists image 101, which exists, and 7, which does not.
        return adb::database(
                   {adb::imageSection({image}), adb::albumSection({{"Holiday", {101, 7}}}), adb::fileSection(files)}) +
               slices;
    };
    // The first run serves to measure. Taking the slices off its length leaves the database size,
    // and the second run uses that as base. With slices of 24, 16 and 8 bytes after a database of
    // D bytes, the offsets are D, D + 24 and D + 40. This holds as long as the offset values do
    // not change the database's length.
    const QByteArray first = build(0);
    qsizetype databaseSize = first.size();
    for (const auto& t : thumbnails)
        databaseSize -= t.second.size();
    return build(static_cast<uint32_t>(databaseSize));
}

adb::Thumbnail thumb(uint32_t correlation, uint16_t w, uint16_t h, uint16_t hpad = 0, uint16_t vpad = 0)
{
    // Offset and size are not set here; databaseWithSlices fills them in once it knows the slices.
    adb::Thumbnail t;
    t.correlationID = correlation;
    t.width = w;
    t.height = h;
    t.horizontalPadding = hpad;
    t.verticalPadding = vpad;
    t.size2 = 1;   // differs from the size: a raw slice
    t.fileName = QString(":F%1_1.ithmb").arg(correlation);
    return t;
}

QByteArray encoded(const char* format)
{
    QImage image(6, 4, QImage::Format_RGB32);
    // The factors keep each channel within a byte: red reaches 40 * 5 = 200 and green 60 * 3 =
    // 180. Each pixel has its own colour, so a flipped or transposed result can be told apart.
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 6; ++x)
            image.setPixel(x, y, qRgb(40 * x, 60 * y, 128));
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return out;
}

Seeds photoDatabases()
{
    // thumb() sets size2 to 1 for raw slices; this thumbnail holds an encoded PNG and gets 0
    // instead.
    adb::Thumbnail png = thumb(1016, 6, 4);
    png.size2 = 0;
    // The pixel counts include the padding: 3 by 2 with one column of horizontal padding is (3 +
    // 1) * 2 = 8 pixels, while 4 by 3 without padding is 12. The last seed has albums and files
    // but no image section and no slices, and one of its albums is empty.
    return {
        {"artworkdb-rgb", databaseWithSlices({{thumb(3004, 4, 3), pixels(12, 0x7C00)},
                                              {thumb(3005, 3, 2, 1, 0), pixels(8, 0x03E0)},
                                              {thumb(1013, 2, 2), pixels(4, 0xF800)}})},
        {"artworkdb-encoded", databaseWithSlices({{png, encoded("PNG")}})},
        {"photo-database-albums",
         adb::database({adb::albumSection({{"One", {1, 2, 3}}, {QString::fromUtf8("Été"), {}}}),
                        adb::fileSection({{3004, 200}, {3143, 300}})})},
    };
}

// Thumbnail fields in the artwork_slice target's layout, then the slice.
QByteArray sliceInput(uint8_t format, uint16_t w, uint16_t h, uint16_t hpad, uint16_t vpad, bool sameSizes,
                      const QByteArray& slice)
{
    // The header comes to ten bytes: the format, four 16-bit fields and the size flag. The order
    // and widths have to match what the target reads, or the slice would start at the wrong byte.
    QByteArray out;
    out += char(format);
    out += adb::le16(w) + adb::le16(h) + adb::le16(hpad) + adb::le16(vpad);
    out += char(sameSizes ? 1 : 2);
    return out + slice;
}

Seeds artworkSlices()
{
    // Raw slices hold (width + horizontal padding) * (height + vertical padding) pixels: rgb565 is
    // 5 by 2 with padding 1 and 1, so 6 * 3 = 18. The encoded images carry their own dimensions;
    // the JPEG seed passes zeros for the fields, the PNG and BMP seeds the true 6 by 4.
    return {
        {"rgb555", sliceInput(0, 4, 3, 0, 0, false, pixels(12, 0x7C00))},
        {"rgb555-even", sliceInput(1, 3, 2, 1, 0, false, pixels(8, 0x03E0))},
        {"rgb565", sliceInput(4, 5, 2, 1, 1, false, pixels(18, 0xF800))},
        {"png", sliceInput(5, 6, 4, 0, 0, true, encoded("PNG"))},
        {"jpeg", sliceInput(5, 0, 0, 0, 0, false, encoded("JPEG"))},
        {"bmp", sliceInput(6, 6, 4, 0, 0, true, encoded("BMP"))},
    };
}

// ---- Device libraries ------------------------------------------------------------------------
// For the targets of the iTunesDB and SQLite library readers.

QByteArray fileBytes(const QString& path)
{
    // A file that cannot be opened gives an empty array, which main then refuses to write as a
    // seed.
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

testsupport::ITunesDBWriter typicalITunesDB()
{
    testsupport::ITunesDBWriter db;
    db.addTrack(42)
        .title("Song")
        .artist("Artist")
        .album("Album")
        .location(":iPod_Control:Music:F00:A.mp3")
        .fileType("MPEG audio file");
    db.addTrack(43)
        .title(QString::fromUtf8("Été"))
        .location(":iPod_Control:Music:F01:B.m4a")
        .comment("two")
        .fileType("MPEG-4 video file");
    // back() is track 43, so these two lines have to stay after its addTrack and before any
    // further one.
    db.tracks.back().mediaType = 2;
    db.tracks.back().videoFlag = 1;
    // The playlists name tracks by the ids given above. The master playlist holds both, the smart
    // one just 43.
    db.addPlaylist("iPod", {42, 43}).master = true;
    db.addPlaylist("Mix", {43}).smart = true;
    return db;
}

// The itunesdb target's inputs: a selector byte (the entry, and a stream that cannot seek),
// then the whole file, a list or a string.
Seeds iTunesDatabases()
{
    testsupport::ITunesDBWriter::Layout layout;
    // bytes() fills in the layout along with the file, so it has to run before the offsets are
    // used. The track list is cut from its own start to the start of the playlists, which relies
    // on the tracks coming first; the playlists run to the end of the file.
    const QByteArray file = typicalITunesDB().bytes(&layout);
    const QByteArray tracks = file.mid(layout.trackList, layout.playlistList - layout.trackList);
    const QByteArray playlists = file.mid(layout.playlistList);
    const QByteArray text = testsupport::ITunesDBWriter::utf16le(QString::fromUtf8("Été à Paris"));
    // Selectors 0 to 3 choose the entry. 5 and 6 are 1 and 2 with 4 added, which hands the same
    // list over as a stream that cannot seek. The string's prefix counts bytes and not characters:
    // 11 characters in UTF-16 make 22.
    return {
        {"iTunesDB", '\0' + file},
        {"track-list", '\1' + tracks},
        {"playlist-list", '\2' + playlists},
        {"string", '\3' + adb::le32(static_cast<uint32_t>(text.size())) + text},
        {"track-list-stream", '\5' + tracks},
        {"playlist-list-stream", '\6' + playlists},
    };
}

// The ipod_name target reads each file as both: a Library.itdb that names its primary
// container, and an iTunesDB with a master playlist.
Seeds iPodNames()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("Library.itdb");
    QFile f(path);
    // Base 2 is the Library.itdb. Any failure in this function returns no seeds.
    if (!f.open(QIODevice::WriteOnly) || f.write(fuzz::sqliteBases()[2].bytes) < 0)
        return {};
    // SQLite opens the file by its path, so the buffered bytes have to reach the disk first.
    f.close();
    {
        // The inner block ends the connection before the file is read back. This base is not in
        // WAL mode, so the inserted row is in the main file by then. The row points at a container
        // that exists, whichever one the query yields first.
        auto db = testsupport::FixtureDatabase::open(path);
        if (!db || !db->exec("INSERT INTO db_info (pid, primary_container_pid) SELECT 1, pid FROM container LIMIT 1;"))
            return {};
    }
    return {{"iTunesDB", typicalITunesDB().bytes()}, {"Library.itdb", fileBytes(path)}};
}

// The sqlite_library target's inputs: database files, and SQL (after the byte that chooses
// the base it changes) of the kinds that damage a library without breaking its file.
Seeds sqliteLibraries()
{
    Seeds seeds;
    // Whole database files go in unchanged, under their own names.
    for (const fuzz::SqliteBase& base : fuzz::sqliteBases())
        seeds.push_back({base.name, base.bytes});
    // The first byte is an index into sqliteBases(), 0 to 4. For base 0 it needs QByteArray("\0",
    // 1), since a literal that begins with a zero would convert to an empty array; \1 to \4 can
    // stand in the literal itself. The statements change content in ways SQLite accepts: text that
    // is not UTF-8, values of the wrong type or out of range, doubled and missing rows, a name of
    // 600000 characters, 30000 more members, and tables dropped, renamed or replaced. They rely on
    // table and column names of the base they pick.
    const std::pair<const char*, QByteArray> changes[] = {
        {"sql-text-not-utf8",
         QByteArray("\0", 1) + "UPDATE item_extra SET title = CAST(X'C328FF' AS TEXT) WHERE rowid = 1;"},
        {"sql-member-blob-cut",
         QByteArray("\0", 1) + "UPDATE container_items SET item_pid_data = substr(item_pid_data, 1, 13);"},
        {"sql-rows-doubled", "\1INSERT INTO container_item SELECT * FROM container_item; "
                             "INSERT OR REPLACE INTO item_extra SELECT * FROM item_extra;"},
        {"sql-schema-rewritten", "\1PRAGMA writable_schema=ON; "
                                 "UPDATE sqlite_master SET sql = replace(sql, 'INTEGER', 'TEXT') WHERE name = 'item';"},
        {"sql-no-artwork-table", "\1DROP TABLE artwork; CREATE TABLE artwork (artwork_token, relative_path);"},
        {"sql-half-the-tracks", "\2DELETE FROM item WHERE pid % 2 = 0;"},
        {"sql-unknown-base", "\3UPDATE location SET base_location_id = 99, kind_id = NULL;"},
        {"sql-odd-statistics", "\4UPDATE item_stats SET user_rating = 'x', play_count_user = -1;"},
        {"sql-many-members", "\1WITH RECURSIVE r(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM r LIMIT 30000) "
                             "INSERT INTO container_item (container_pid, item_pid, position) "
                             "SELECT (SELECT container_pid FROM container LIMIT 1), x, x FROM r;"},
        {"sql-long-names", QByteArray("\0", 1) + "UPDATE container SET name = printf('%.*c', 600000, 'n');"},
        {"sql-artwork-by-token", QByteArray("\0", 1) + "CREATE TABLE artwork (artwork_token TEXT, relative_path TEXT); "
                                                       "INSERT INTO artwork SELECT artwork_cache_id, 'F/' || item_pid "
                                                       "FROM item_extra;"},
        {"sql-ids-out-of-order", "\1UPDATE item SET item_pid = 100 - item_pid; "
                                 "UPDATE item_extra SET item_pid = 100 - item_pid;"},
        {"sql-kinds-of-values", QByteArray("\0", 1) + "UPDATE item SET media_kind = 1 << 62, year = 1e308, "
                                                      "album_pid = X'00', base_location_id = -1;"},
        {"sql-new-index", "\2CREATE INDEX by_title ON item (title); DROP INDEX IF EXISTS by_title;"},
        {"sql-table-renamed", "\1ALTER TABLE item_extra RENAME TO item_extra_old; "
                              "CREATE TABLE item_extra AS SELECT * FROM item_extra_old LIMIT 2;"},
        {"sql-text-search-table", "\2DROP TABLE genre_map; CREATE VIRTUAL TABLE genre_map USING fts4(id, genre); "
                                  "INSERT INTO genre_map VALUES (1, 'Rock');"},
    };
    for (const auto& [name, sql] : changes)
        seeds.push_back({name, sql});
    QTemporaryDir dir;
    QVariantMap tones = ringtones().value("Ringtones").toMap();
    // This key is a path that leads out of its folder, and its entry lacks the GUID, time and
    // protection fields of the others.
    tones.insert("../escape.m4r", QVariantMap{{"Name", "Elsewhere"}, {"PID", 9}});
    // Inside the loop, binary is this flag and hides the function of that name. The same tones are
    // written in both forms; one that cannot be written is left out.
    for (const bool binary : {true, false}) {
        const QString path = dir.filePath(binary ? "Ringtones.bplist" : "Ringtones.xml");
        if (testsupport::writeRingtonesPlist(path, tones, binary))
            seeds.push_back({QFileInfo(path).fileName(), fileBytes(path)});
    }
    return seeds;
}

// ---- Device services ----------------------------------------------------------------------

// One frame of the services' framing: a 4-byte big-endian length, then the body.
QByteArray frame(const QByteArray& body)
{
    const auto n = static_cast<uint32_t>(body.size());
    QByteArray out;
    // Highest byte first: a body of 300 bytes, 0x12C, gets the prefix 00 00 01 2C. An empty body
    // still gives a frame, four zero bytes.
    for (int shift = 24; shift >= 0; shift -= 8)
        out += char((n >> shift) & 0xFF);
    return out + body;
}

// The body is the XML form. Seeds that need a binary body combine frame() and binary() themselves.
QByteArray serviceFrame(const QVariant& plist) { return frame(platform::plist::toXml(plist)); }

// The service_framing target's inputs: the exchange, the size of the device's pieces, then
// what the device sends.
Seeds serviceReplies()
{
    // The two messages that open a DeviceLink session. Seeds for exchange 4 put them first, so
    // that fuzzing starts beyond the handshake.
    const QByteArray handshake = serviceFrame(QVariantList{"DLMessageVersionExchange", 300, 0}) +
                                 serviceFrame(QVariantList{"DLMessageDeviceReady"});
    const auto input = [](char exchange, char piece, const QByteArray& bytes) {
        // The count-and-character constructor keeps a zero byte, which a string literal would
        // lose.
        return QByteArray(1, exchange) + QByteArray(1, piece) + bytes;
    };
    // Good exchanges stand next to near misses, each wrong in one place: a body that is no
    // property list, a version sent as the text "300", a ready message that is a dictionary, and a
    // reply without its second element. The same kinds of reply come with different piece sizes,
    // so frames are also put together from fragments.
    return {
        {"frames",
         input(0, 0, serviceFrame(everyKind()) + frame(binary(ringtones())) + frame({}) + frame("not a list"))},
        {"replies-byte-by-byte",
         input(1, 1, serviceFrame(QVariantMap{{"Status", "Complete"}}) + frame(binary(everyKind())))},
        {"replies-until-complete", input(2, 0,
                                         serviceFrame(QVariantMap{{"Status", "Continue"}, {"Percent", 50}}) +
                                             serviceFrame(QVariantMap{{"Status", "Complete"}}))},
        {"replies-until-error", input(2, 3, serviceFrame(QVariantMap{{"Error", "Busy"}}))},
        {"version-exchange", input(3, 0, handshake)},
        {"devicelink-message", input(4, 0,
                                     handshake + serviceFrame(QVariantList{"DLMessageProcessMessage",
                                                                           QVariantMap{{"MessageType", "Pong"}}}))},
        {"devicelink-disconnect", input(4, 7, handshake + serviceFrame(QVariantList{"DLMessageDisconnect", "bye"}))},
        {"devicelink-reply-too-short", input(4, 0, handshake + serviceFrame(QVariantList{"DLMessageProcessMessage"}))},
        {"devicelink-reply-error",
         input(4, 0,
               handshake +
                   serviceFrame(QVariantList{"DLMessageProcessMessage", QVariantMap{{"ErrorMessage", "Busy"}}}))},
        {"version-not-a-number", input(3, 0, serviceFrame(QVariantList{"DLMessageVersionExchange", "300", 0}))},
        {"ready-not-a-list", input(3, 0,
                                   serviceFrame(QVariantList{"DLMessageVersionExchange", 300, 0}) +
                                       serviceFrame(QVariantMap{{"DLMessageDeviceReady", true}}))},
    };
}

// ---- PNG --------------------------------------------------------------------------------------

Seeds pngImages()
{
    Seeds seeds;
    struct Sample {
        const char* name;
        int width, height;
        bool alpha;
        cgbisamples::Options options;
    };
    // Each set of options departs from the defaults in one respect, so a seed stands for one
    // feature of the format.
    cgbisamples::Options plain;
    plain.cgbi = false;
    cgbisamples::Options rgb;
    rgb.alpha = false;
    cgbisamples::Options split;
    split.idatChunks = 3;
    // The length, 17, is 7 for the keyword, 1 for the zero that ends it and 9 for the text;
    // without it the chunk would stop at the zero.
    split.beforeImageData = {{"tEXt", QByteArray("Comment\0made here", 17)}};
    cgbisamples::Options paeth;
    // Filter type 4 is Paeth in the PNG standard; it predicts from the left, upper and upper-left
    // neighbours.
    paeth.filter = 4;
    const Sample samples[] = {
        {"cgbi-rgba", 7, 5, true, {}},     {"cgbi-rgb", 6, 3, false, rgb},  {"cgbi-split", 9, 4, true, split},
        {"cgbi-paeth", 5, 5, true, paeth}, {"standard", 4, 4, true, plain},
    };
    uint32_t seed = 1;
    for (const Sample& s : samples) {
        cgbisamples::Options options = s.options;
        // The sample's alpha overrides the one in its options, so the encoder and the generated
        // image agree on the number of channels.
        options.alpha = s.alpha;
        // Counting the seed up from 1 gives each sample its own number, 1 for cgbi-rgba to 5 for
        // standard. Inserting a sample in the middle changes the seeds of those after it.
        seeds.push_back(
            {s.name, cgbisamples::encode(cgbisamples::randomImage(s.width, s.height, s.alpha, seed++), options)});
    }
    return seeds;
}

Seeds binaryPlistsWithRingtones()
{
    Seeds seeds = binaryPlists();
    QTemporaryDir dir;
    const QString path = dir.filePath("Ringtones.plist");
    // Adds a ringtones file made by the fixture writer to those made through libplist. It gets the
    // inner map, without the outer "Ringtones" key, and is left out if it cannot be written.
    if (testsupport::writeRingtonesPlist(path, ringtones().value("Ringtones").toMap()))
        seeds.push_back({"Ringtones.plist", fileBytes(path)});
    return seeds;
}

// ---- Device service streams ------------------------------------------------------------------

// A device log stream after two bytes that give the size of the reads it is cut into.
QByteArray logStream(quint16 readSize, const QByteArray& stream)
{
    // The size goes in low byte first: 1000 is 0x03E8 and becomes E8 03.
    return QByteArray(1, static_cast<char>(readSize & 0xFF)) + QByteArray(1, static_cast<char>(readSize >> 8)) + stream;
}

Seeds syslogStreams()
{
    // Records end with a zero byte, added separately because a literal would be cut off there. Two
    // zeros in a row make an empty record, and the last record has no end. Some records start with
    // a line break and one does not. The accented letter takes two bytes, which a small read can
    // split.
    const QByteArray lines =
        QByteArray("\nMar  1 12:00:01 iPhone kernel[0] <Notice>: AppleKeyStore: operation failed\n") +
        QByteArray(1, '\0') + "\nMar  1 12:00:02 iPhone SpringBoard[58] <Warning>: caf\xc3\xa9" + QByteArray(1, '\0') +
        QByteArray(1, '\0') + "Mar  1 12:00:03 iPhone backboardd[31] <Error>: unfinished";
    // The same lines come in one large read and in reads of 7 bytes, so records have to be joined
    // across reads. The long record has 70000 bytes before its zero, which is 70 reads of 1000,
    // with a short record after it.
    return {
        {"log-lines", logStream(16383, lines)},
        {"log-small-reads", logStream(7, lines)},
        {"log-long-record", logStream(1000, QByteArray(70000, 'x') + QByteArray(1, '\0') + "after")},
    };
}

// The track_file_name target's inputs: the naming, the track and disc numbers, then the pattern
// and the texts (artist, title, album, genre, location), each ended by 0xFF.
Seeds trackNames()
{
    const auto input = [](char mode, char track, char disc, std::initializer_list<QByteArray> texts) {
        QByteArray out = QByteArray(1, mode) + track + disc;
        // 0xFF cannot occur in valid UTF-8, so it separates the texts without any escaping.
        for (const QByteArray& t : texts)
            out += t + '\xFF';
        // The last text runs to the end of the input, so its separator is taken off: six texts
        // have five separators.
        out.chop(1);
        return out;
    };
    const QByteArray location("iTunes_Control/Music/F00/ABCD.mp3");
    // The texts test what a file name may not hold: slashes, a colon, names made of dots alone,
    // and "$" or "%" inside the tags. U+6F22 takes three bytes in UTF-8, so 100 of them fill 300
    // bytes with just 100 characters, against 300 of both for the title. The utf16 seed has
    // unpaired surrogates, a high one in the artist and a low one in the title. Its title is built
    // from two arrays because an "A" right after \xdc would be read as part of the hex escape.
    return {
        {"factory-pattern", input(1, 3, 1, {"/$a/$b/$n $t", "AC/DC", "Thunder", "Live: 1991", "Rock", location})},
        {"every-token", input(1, 12, 2, {"$g/$a/$b/$d-$n $t", "Ke$ha", "100%% Pure", "Back-in", "Pop", location})},
        {"dots", input(1, 0, 0, {"/../$a/./$b/$t", "..", ".", "...", "", "Music/x.tar.gz"})},
        {"plain", input(0, 1, 0, {"", "Artist", "Title", "Album", "Genre", "Music/ABCD.m4a"})},
        {"long-and-wide", input(1, 9, 0,
                                {"/$a/$t", QString(u'\u6F22').repeated(100).toUtf8(), QByteArray(300, 'x'), "", "",
                                 "Music/x." + QByteArray(300, 'y')})},
        {"utf16", input(3, 1, 1,
                        {QByteArray("/\0$\0a\0/\0$\0t\0", 12), QByteArray("\x3d\xd8\0\0", 4),
                         QByteArray("\x00\xdc", 2) + QByteArray("A\0", 2), "", "", QByteArray("a\0.\0m\0", 6)})},
    };
}

Seeds fileRelayStreams()
{
    // Ten bytes of gzip header, with the length given because of the zeros, then 3000 bytes of a
    // repeating pattern in place of compressed data.
    QByteArray archive("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10);
    for (int i = 0; i < 3000; ++i)
        archive.append(static_cast<char>((i * 31 + 7) & 0xFF));
    // The status reply is framed, but the archive follows it as raw bytes without a length. A
    // reader therefore has to stop exactly at the end of the frame, or it loses the start of the
    // archive.
    return {
        {"acknowledged", serviceFrame(QVariantMap{{"Status", "Acknowledged"}}) + archive},
        {"error", serviceFrame(QVariantMap{{"Error", "InvalidSource"}})},
        {"empty-archive", serviceFrame(QVariantMap{{"Status", "Acknowledged"}})},
    };
}

// The installation_proxy target's inputs: the size of the device's pieces, then its replies to
// the lookup.
Seeds installationProxyReplies()
{
    // The three apps differ in how they say the same thing. File sharing is the text "YES" here, a
    // boolean in the player and absent from the settings app. The name comes from the display
    // name, then from CFBundleName beside an empty display name, then from the executable alone.
    const QVariantMap notes{{"CFBundleIdentifier", "com.example.notes"},
                            {"ApplicationType", "User"},
                            {"CFBundleDisplayName", "Notes"},
                            {"Container", "/private/var/mobile/Containers/Notes"},
                            {"UIFileSharingEnabled", "YES"},
                            {"SignerIdentity", "Distribution"}};
    const QVariantMap player{{"CFBundleIdentifier", "com.example.player"},
                             {"ApplicationType", "User"},
                             {"CFBundleDisplayName", ""},
                             {"CFBundleName", "Player"},
                             {"UIFileSharingEnabled", true}};
    const QVariantMap settings{{"CFBundleIdentifier", "com.example.settings"},
                               {"ApplicationType", "System"},
                               {"CFBundleExecutable", "Settings"}};
    const QVariantMap first{{"LookupResult",
                             QVariantMap{{"com.example.notes", notes}, {"com.example.settings", settings}}},
                            {"Status", "BrowsingApplications"}};
    // The "odd" entry is a number where the others are dictionaries, so a reader has to check the
    // type of each entry.
    const QVariantMap last{{"LookupResult", QVariantMap{{"com.example.player", player}, {"odd", 3}}},
                           {"Status", "Complete"}};
    const auto input = [](char piece, const QByteArray& bytes) { return QByteArray(1, piece) + bytes; };
    // A lookup is answered in several replies, and the status "Complete" marks the last. The seeds
    // cover both property-list forms, a reply with no status, an empty frame before the end, an
    // error, and a stream that stops while the status still promises more.
    return {
        {"two-replies", input(0, serviceFrame(first) + serviceFrame(last))},
        {"binary-replies", input(0, frame(binary(first)) + frame(binary(last)))},
        {"one-reply-without-status",
         input(0, serviceFrame(QVariantMap{{"LookupResult", first.value("LookupResult")}}))},
        {"empty-frame-then-complete", input(0, frame({}) + serviceFrame(QVariantMap{{"Status", "Complete"}}))},
        {"byte-by-byte", input(1, serviceFrame(last))},
        {"error", input(5, serviceFrame(QVariantMap{{"Error", "InvalidArgument"}, {"Status", "Complete"}}))},
        {"no-end", input(0, serviceFrame(first))},
    };
}

// ---- The file service -----------------------------------------------------------------------

QByteArray le64(uint64_t v)
{
    QByteArray out;
    // Lowest byte first: 40 becomes 28 followed by seven zero bytes.
    for (int i = 0; i < 8; ++i)
        out += char((v >> (8 * i)) & 0xFF);
    return out;
}

// One file-service reply: the 40-byte header, then its data. thisLength replaces the header's
// own length when given.
QByteArray afcPacket(uint64_t operation, uint64_t number, const QByteArray& body,
                     std::optional<uint64_t> thisLength = std::nullopt)
{
    // The header is 8 bytes of magic and four 64-bit numbers, 40 in all. The first number is the
    // length of the whole packet, the second the part that counts as header, then come the packet
    // number and the operation. With 200 bytes of data the lengths are 240 and 40.
    return QByteArray("CFA6LPAA") + le64(40 + body.size()) + le64(thisLength.value_or(40)) + le64(number) +
           le64(operation) + body;
}

// The code belongs to the header part, so both lengths are 48: 40 and the 8 bytes of the code.
QByteArray afcStatus(uint64_t number, uint64_t code) { return afcPacket(0x01, number, le64(code), 48); }

QByteArray afcData(uint64_t number, const QByteArray& bytes) { return afcPacket(0x02, number, bytes); }

// The afc_replies target's inputs: the size of the device's pieces, the calls, then the replies.
Seeds afcReplies()
{
    const auto input = [](char piece, const QByteArray& calls, const QByteArray& replies) {
        // The count is stored less one, so six calls are written as 5. The list must therefore
        // hold at least one call and at most 256.
        return QByteArray(1, piece) + char(calls.size() - 1) + calls + replies;
    };
    // Calls: 0 device info, 1 file info, 2 folder, 3 make folder, 4 remove, 5 rename, 6 link,
    // 7 modification time, 8 open, 9 read (high bits: 2^(n+3) bytes), 10 write (n * 100 bytes),
    // 11 seek, 12 tell, 13 set size, 14 close the file, 15 close the connection.
    const auto strings = [](std::initializer_list<const char*> texts) {
        QByteArray out;
        // Each string ends with a zero, the last one included.
        for (const char* t : texts)
            out += QByteArray(t) + '\0';
        return out;
    };
    const QByteArray listing = strings({".", "..", "Music", "hello.txt"});
    // Names and values alternate, and numbers are sent as text, so the number of strings has to be
    // even.
    const QByteArray info = strings({"st_size", "11", "st_ifmt", "S_IFREG", "st_nlink", "1"});
    const QByteArray device = strings({"Model", "iPhone5,2", "FSTotalBytes", "16000000000", "FSBlockSize", "4096"});
    QByteArray file;
    // The product wraps at 256, so neighbouring bytes differ: index 36 holds 252 and index 37
    // holds 3.
    for (int i = 0; i < 200; ++i)
        file += char(i * 7);
    // Each reply carries the number of the call it answers. In the first seed the calls are list,
    // open, read, read, close and device info. 0x59 is call 9 with 5 in its high bits, a read of
    // 2^(5+3) = 256 bytes; it gets 200, then none, which ends the file. Others break a rule: 0x19
    // asks for 16 bytes and gets 200, "header-data" counts 8 bytes of its data as header, and
    // "out-of-step" answers with 2 before 1.
    return {
        {"listing-and-file", input(0, QByteArray("\x02\x08\x59\x59\x0e\x00", 6),
                                   afcData(1, listing) + afcPacket(0x0E, 2, le64(7), 48) + afcData(3, file) +
                                       afcData(4, {}) + afcStatus(5, 0) + afcData(6, device))},
        {"statuses", input(0, QByteArray("\x03\x04\x05\x06\x07\x0b\x0c\x0d", 8),
                           afcStatus(1, 16) + afcStatus(2, 1) + afcStatus(3, 0) + afcStatus(4, 0) + afcStatus(5, 8) +
                               afcStatus(6, 0) + afcPacket(0x13, 7, le64(12), 48) + afcStatus(8, 0))},
        {"byte-by-byte", input(1, QByteArray("\x01\x02", 2), afcData(1, info) + afcData(2, listing))},
        {"write-then-read-fails",
         input(7, QByteArray("\x08\x3a\x59\x0f", 4),
               afcPacket(0x0E, 1, le64(3), 48) + afcStatus(2, 0) + afcStatus(3, 32) + afcStatus(4, 0))},
        {"too-much-data", input(0, QByteArray("\x19\x00", 2), afcData(1, file) + afcData(2, device))},
        {"header-data", input(0, QByteArray("\x00\x01", 2), afcPacket(0x02, 1, device, 48) + afcData(2, info))},
        {"out-of-step", input(0, QByteArray("\x03\x03\x0f", 3), afcStatus(2, 0) + afcStatus(1, 0))},
    };
}

}   // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
        return 2;
    }
    const QString root = QString::fromLocal8Bit(argv[1]);
    // The first part is the folder's name and so has to match the name the target looks for. Three
    // targets read library files and share one builder, which runs again for each of them.
    const std::vector<std::pair<QString, std::function<Seeds()>>> targets{
        {"plist_xml", xmlPlists},
        {"plist_binary", binaryPlistsWithRingtones},
        {"library_plist", libraryPlists},
        {"library_plist_diff", libraryPlists},
        {"music_library", libraryPlists},
        {"mount_table", mountTables},
        {"photo_db", photoDatabases},
        {"artwork_slice", artworkSlices},
        {"itunesdb", iTunesDatabases},
        {"ipod_name", iPodNames},
        {"sqlite_library", sqliteLibraries},
        {"syslog_records", syslogStreams},
        {"file_relay", fileRelayStreams},
        {"service_framing", serviceReplies},
        {"png_normalizer", pngImages},
        {"installation_proxy", installationProxyReplies},
        {"afc_replies", afcReplies},
        {"track_file_name", trackNames},
    };
    for (const auto& [target, seeds] : targets) {
        const QString folder = root + "/" + target;
        // Creates missing parents too and accepts a folder that exists. If it fails, opening the
        // first seed below fails and is reported.
        QDir().mkpath(folder);
        for (const auto& [name, bytes] : seeds()) {
            QFile f(folder + "/" + name);
            // The empty check comes first, so no empty file is left behind. It also catches
            // builders that signal failure with an empty array. Opening for writing replaces a
            // seed of the same name; files under other names stay. The first failure ends the run
            // with 1, and the seeds written before it remain.
            if (bytes.isEmpty() || !f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size()) {
                std::fprintf(stderr, "cannot write the seed %s/%s\n", qPrintable(target), qPrintable(name));
                return 1;
            }
        }
    }
    return 0;
}
