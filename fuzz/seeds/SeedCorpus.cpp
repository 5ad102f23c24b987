// Writes the seed corpora of the fuzz targets: for each target a folder of well-formed inputs
// built by the same writers and fixture builders the tests use, so fuzzing starts from what
// devices and files really hold.
//
//     fuzz_seed_corpus <folder>     writes <folder>/<target>/<seed>
#include "ArtworkDBWriter.h"
#include "ITunesDBWriter.h"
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
#include <vector>

namespace adb = testsupport::artworkdb;

namespace {

using Seeds = std::vector<std::pair<QString, QByteArray>>;

// ---- Property lists -------------------------------------------------------------------------

QVariantMap everyKind()
{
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
    return QVariantMap{{"iPodPrefs", QByteArray(32, '\x01')}, {"LastSync", QDateTime(QDate(2010, 5, 4), QTime(3, 2, 1), Qt::UTC)},
                       {"ShowAlbumArt", true}, {"Volume", 0.75}};
}

QVariantMap ringtones()
{
    QVariantMap tones;
    for (int i = 1; i <= 3; ++i)
        tones.insert(QString("FLBP%1.m4r").arg(i),
                     QVariantMap{{"Name", QString("Tone %1").arg(i)}, {"GUID", QString("%1A2B3C4D5E6F7081").arg(i)},
                                 {"Total Time", 30000 + i}, {"PID", qlonglong(1000 + i)}, {"Protected Content", false}});
    return QVariantMap{{"Ringtones", tones}};
}

// A music library as the library file holds it.
QVariantMap library(int trackCount)
{
    QVariantMap tracks;
    QVariantList items;
    for (int id = 1; id <= trackCount; ++id) {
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
    QVariantList playlists{
        QVariantMap{{"Name", "Library"}, {"Master", true}, {"Visible", false}, {"Playlist ID", 100},
                    {"Playlist Items", items}},
        QVariantMap{{"Name", "Road Trip"}, {"Playlist ID", 101}, {"Playlist Persistent ID", "ABCDEF0123456789"},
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
    const QByteArray xml = platform::plist::toXml(value);
    plist_t root = nullptr;
    plist_from_xml(xml.constData(), static_cast<uint32_t>(xml.size()), &root);
    char* bin = nullptr;
    uint32_t length = 0;
    if (root)
        plist_to_bin(root, &bin, &length);
    QByteArray out(bin ? bin : "", bin ? static_cast<qsizetype>(length) : 0);
    free(bin);
    plist_free(root);
    return out;
}

Seeds xmlPlists()
{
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
    return {
        {"every-kind.bplist", binary(everyKind())},
        {"preferences.bplist", binary(devicePreferences())},
        {"ringtones.bplist", binary(ringtones())},
        {"library.bplist", binary(library(3))},
    };
}

Seeds libraryPlists()
{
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
    QByteArray out;
    for (int i = 0; i < count; ++i)
        out += adb::le16(static_cast<uint16_t>(first + i * 37));
    return out;
}

// A database whose thumbnails' slices follow it in the same input, as the photo_db target reads them.
QByteArray databaseWithSlices(const std::vector<std::pair<adb::Thumbnail, QByteArray>>& thumbnails)
{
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
        for (auto [t, slice] : thumbnails) {
            t.offset = offset;
            t.size = static_cast<uint32_t>(slice.size());
            offset += t.size;
            slices += slice;
            image.thumbnails.push_back(t);
        }
        std::vector<adb::File> files;
        for (const auto& [t, slice] : thumbnails)
            files.push_back({t.correlationID, static_cast<uint32_t>(slice.size())});
        return adb::database({adb::imageSection({image}), adb::albumSection({{"Holiday", {101, 7}}}),
                              adb::fileSection(files)}) +
               slices;
    };
    const QByteArray first = build(0);
    qsizetype databaseSize = first.size();
    for (const auto& t : thumbnails)
        databaseSize -= t.second.size();
    return build(static_cast<uint32_t>(databaseSize));
}

adb::Thumbnail thumb(uint32_t correlation, uint16_t w, uint16_t h, uint16_t hpad = 0, uint16_t vpad = 0)
{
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
    adb::Thumbnail png = thumb(1016, 6, 4);
    png.size2 = 0;
    return {
        {"artworkdb-rgb",
         databaseWithSlices({{thumb(3004, 4, 3), pixels(12, 0x7C00)}, {thumb(3005, 3, 2, 1, 0), pixels(8, 0x03E0)},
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
    QByteArray out;
    out += char(format);
    out += adb::le16(w) + adb::le16(h) + adb::le16(hpad) + adb::le16(vpad);
    out += char(sameSizes ? 1 : 2);
    return out + slice;
}

Seeds artworkSlices()
{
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
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

Seeds iTunesDatabases()
{
    testsupport::ITunesDBWriter db;
    db.addTrack(42).title("Song").artist("Artist").album("Album").location(":iPod_Control:Music:F00:A.mp3")
        .fileType("MPEG audio file");
    db.addTrack(43).title(QString::fromUtf8("Été")).location(":iPod_Control:Music:F01:B.m4a").comment("two");
    db.addPlaylist("iPod", {42, 43}).master = true;
    db.addPlaylist("Mix", {43});
    return {{"iTunesDB", db.bytes()}};
}

Seeds sqliteLibraries()
{
    QTemporaryDir dir;
    const testsupport::FixtureLibrary library = testsupport::generatedLibrary(6, 2);
    Seeds seeds;
    for (const auto& [name, schema] : {std::pair{QString("MediaLibrary-1150090.sqlitedb"),
                                                 testsupport::LibrarySchema::MediaLibrary1150090},
                                       std::pair{QString("MediaLibrary-recent.sqlitedb"),
                                                 testsupport::LibrarySchema::MediaLibraryRecent}}) {
        const QString path = dir.filePath(name);
        if (testsupport::writeMediaLibrary(path, schema, library))
            seeds.push_back({name, fileBytes(path)});
    }
    testsupport::ItdbFiles files;
    if (testsupport::writeItdbLibrary(dir.path(), library, &files))
        for (const QString& path : {files.library, files.dynamic, files.locations})
            seeds.push_back({QFileInfo(path).fileName(), fileBytes(path)});
    return seeds;
}

Seeds binaryPlistsWithRingtones()
{
    Seeds seeds = binaryPlists();
    QTemporaryDir dir;
    const QString path = dir.filePath("Ringtones.plist");
    if (testsupport::writeRingtonesPlist(path, ringtones().value("Ringtones").toMap()))
        seeds.push_back({"Ringtones.plist", fileBytes(path)});
    return seeds;
}

// ---- Device service streams ------------------------------------------------------------------

// A device log stream after two bytes that give the size of the reads it is cut into.
QByteArray logStream(quint16 readSize, const QByteArray& stream)
{
    return QByteArray(1, static_cast<char>(readSize & 0xFF)) + QByteArray(1, static_cast<char>(readSize >> 8)) + stream;
}

Seeds syslogStreams()
{
    const QByteArray lines = QByteArray("\nMar  1 12:00:01 iPhone kernel[0] <Notice>: AppleKeyStore: operation failed\n") +
                             QByteArray(1, '\0') + "\nMar  1 12:00:02 iPhone SpringBoard[58] <Warning>: caf\xc3\xa9" +
                             QByteArray(1, '\0') + QByteArray(1, '\0') + "Mar  1 12:00:03 iPhone backboardd[31] <Error>: unfinished";
    return {
        {"log-lines", logStream(16383, lines)},
        {"log-small-reads", logStream(7, lines)},
        {"log-long-record", logStream(1000, QByteArray(70000, 'x') + QByteArray(1, '\0') + "after")},
    };
}

QByteArray serviceFrame(const QVariant& plist)
{
    const QByteArray body = platform::plist::toXml(plist);
    const quint32 n = static_cast<quint32>(body.size());
    QByteArray out;
    out.append(static_cast<char>(n >> 24)).append(static_cast<char>(n >> 16)).append(static_cast<char>(n >> 8)).append(static_cast<char>(n));
    return out + body;
}

Seeds fileRelayStreams()
{
    QByteArray archive("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10);
    for (int i = 0; i < 3000; ++i)
        archive.append(static_cast<char>((i * 31 + 7) & 0xFF));
    return {
        {"acknowledged", serviceFrame(QVariantMap{{"Status", "Acknowledged"}}) + archive},
        {"error", serviceFrame(QVariantMap{{"Error", "InvalidSource"}})},
        {"empty-archive", serviceFrame(QVariantMap{{"Status", "Acknowledged"}})},
    };
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
        return 2;
    }
    const QString root = QString::fromLocal8Bit(argv[1]);
    const std::vector<std::pair<QString, std::function<Seeds()>>> targets{
        {"plist_xml", xmlPlists},
        {"plist_binary", binaryPlistsWithRingtones},
        {"library_plist", libraryPlists},
        {"library_plist_diff", libraryPlists},
        {"mount_table", mountTables},
        {"photo_db", photoDatabases},
        {"artwork_slice", artworkSlices},
        {"itunesdb", iTunesDatabases},
        {"sqlite_library", sqliteLibraries},
        {"syslog_records", syslogStreams},
        {"file_relay", fileRelayStreams},
    };
    for (const auto& [target, seeds] : targets) {
        const QString folder = root + "/" + target;
        QDir().mkpath(folder);
        for (const auto& [name, bytes] : seeds()) {
            QFile f(folder + "/" + name);
            if (bytes.isEmpty() || !f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size()) {
                std::fprintf(stderr, "cannot write the seed %s/%s\n", qPrintable(target), qPrintable(name));
                return 1;
            }
        }
    }
    return 0;
}
