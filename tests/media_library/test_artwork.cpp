// Artwork and photo databases, and the decoding of artwork slices into images.

#include "ArtworkDBWriter.h"
#include "FolderDevice.h"
#include "ITunesDBWriter.h"
#include "TestEnvironment.h"

#include "media_library/ArtworkImage.h"
#include "media_library/MediaLoader.h"
#include "media_library/PhotoDBReader.h"

#include <QBuffer>
#include <QDateTime>
#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace testsupport;
namespace adb = testsupport::artworkdb;

namespace {

// Gives the bytes to the reader as a real file and hands back its result map. The outcome of the
// load is not checked here, so damage shows up as keys missing from the map. The temporary folder
// goes away on return, after the map has been taken.
QVariantMap readDatabase(const QByteArray& bytes)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("ArtworkDB");
    // EXPECT rather than ASSERT: a fatal assertion returns without a value, which does not compile
    // in a function that returns a map.
    EXPECT_TRUE(writeFile(path, bytes));
    PhotoDBReader reader(path);
    reader.load();
    return reader.photos();
}

// Pixels as the device stores them: 16-bit little-endian values.
QByteArray pixels16(const std::vector<uint16_t>& values)
{
    // Two bytes per value, low byte first: 0x7C00 is stored as 00 7C.
    QByteArray out;
    for (uint16_t v : values)
        out += adb::le16(v);
    return out;
}

// Reads the four bytes in memory order, so the image has to be Format_RGBA8888; in another format
// the channels would come out swapped. Coordinates are not checked, so tests assert the image's
// size before they call this.
QRgb rgba(const QImage& image, int x, int y)
{
    const uchar* p = image.constScanLine(y) + 4 * x;
    return qRgba(p[0], p[1], p[2], p[3]);
}

// 1904-01-01 plus the given seconds, as the database counts them.
QDateTime from1904(qint64 seconds) { return QDateTime(QDate(1904, 1, 1), QTime(0, 0), Qt::UTC).addSecs(seconds); }

// A thumbnail description whose two size fields differ on purpose. Equal sizes make the decoder
// try the slice as an encoded picture first, so a test that wants that has to set them itself.
adb::Thumbnail thumbnail(uint32_t correlation, uint32_t offset, uint32_t size, uint16_t w, uint16_t h,
                         const QString& file = ":F1001_1.ithmb")
{
    adb::Thumbnail t;
    t.correlationID = correlation;
    t.offset = offset;
    t.size = size;
    t.size2 = size + 1;   // differs: a raw slice
    t.width = w;
    t.height = h;
    t.fileName = file;
    return t;
}

}   // namespace

// ---- The database reader ------------------------------------------------------------------------

TEST(PhotoDBReader, ReadsImagesThumbnailsAlbumsAndFiles)
{
    adb::Image image;
    image.id = 101;
    // Needs the full 64 bits, with the top bit set: a value cut to 32 bits would come back as 2.
    image.songID = 0x8000000100000002ull;
    image.rating = 80;
    // Both dates lie above 2147483647, so a signed 32-bit read would turn them negative. Counted
    // from 1904 they fall in January 1999 and March 2002.
    image.originalDate = 3000000000u;
    image.digitizedDate = 3100000000u;
    image.sourceSize = 123456;
    adb::Thumbnail small = thumbnail(3004, 0, 200, 10, 10);
    // The two paddings have different values so that swapping the fields would be noticed.
    small.verticalPadding = 1;
    small.horizontalPadding = 2;
    adb::Thumbnail large = thumbnail(3005, 4096, 20000, 100, 100, ":F3005_1.ithmb");
    image.thumbnails = {small, large};

    // The album lists 7, which is no image in this database. Item ids are reported as stored and
    // are not matched against the image list.
    const QVariantMap photos =
        readDatabase(adb::database({adb::imageSection({image}), adb::albumSection({{"Holiday", {101, 7}}}),
                                    adb::fileSection({{3004, 200}, {3005, 20000}})}));

    const QVariantMap images = photos.value("ImageList").toMap();
    // Images are keyed by their id written in decimal, so the number 101 is found under the string
    // "101".
    ASSERT_EQ(images.keys(), QStringList{"101"});
    const QVariantMap i = images.value("101").toMap();
    EXPECT_EQ(i.value("iid").toUInt(), 101u);
    EXPECT_EQ(i.value("songID").toULongLong(), 0x8000000100000002ull);
    EXPECT_EQ(i.value("rating").toUInt(), 80u);
    // The original date is reported under the key "tempDate".
    EXPECT_EQ(i.value("tempDate").toDateTime(), from1904(3000000000));
    EXPECT_EQ(i.value("digitizedDate").toDateTime(), from1904(3100000000));
    EXPECT_EQ(i.value("sourceImageSize").toUInt(), 123456u);

    const QVariantMap subs = i.value("subImages").toMap();
    // Thumbnails are keyed by correlation id within one image, so a map holds one thumbnail per
    // format. The keys come back sorted as strings, whatever order the file had.
    ASSERT_EQ(subs.keys(), (QStringList{"3004", "3005"}));
    const QVariantMap s = subs.value("3004").toMap();
    EXPECT_EQ(s.value("correlationID").toUInt(), 3004u);
    EXPECT_EQ(s.value("iThumbOffSet").toUInt(), 0u);
    EXPECT_EQ(s.value("imageSize").toUInt(), 200u);
    EXPECT_EQ(s.value("imageSize2").toUInt(), 201u);
    EXPECT_EQ(s.value("imageWidth").toUInt(), 10u);
    EXPECT_EQ(s.value("imageHeight").toUInt(), 10u);
    EXPECT_EQ(s.value("verticalPadding").toUInt(), 1u);
    EXPECT_EQ(s.value("horizontalPadding").toUInt(), 2u);
    EXPECT_EQ(s.value("mhodString").toString(), ":F1001_1.ithmb");   // separators as stored
    EXPECT_EQ(subs.value("3005").toMap().value("iThumbOffSet").toUInt(), 4096u);
    EXPECT_EQ(subs.value("3005").toMap().value("mhodString").toString(), ":F3005_1.ithmb");

    const QVariantList albums = photos.value("AlbumList").toList();
    ASSERT_EQ(albums.size(), 1);
    EXPECT_EQ(albums[0].toMap().value("name").toString(), "Holiday");
    // The items keep their stored order: 101 stays before 7.
    EXPECT_EQ(albums[0].toMap().value("items").toList(), (QVariantList{101u, 7u}));

    const QVariantList files = photos.value("CorrelationInfo").toList();
    ASSERT_EQ(files.size(), 2);
    // The second entry is the one checked, which shows that the reader steps correctly from one
    // file record to the next.
    EXPECT_EQ(files[1].toMap().value("correlationID").toUInt(), 3005u);
    EXPECT_EQ(files[1].toMap().value("imageSize").toUInt(), 20000u);
}

// String objects are padded to four bytes, with the padding count in the byte after the 16-bit
// type: names of every length must come back.
TEST(PhotoDBReader, NamesOfEveryLength)
{
    // The first four names have 11, 12, 13 and 14 characters, and the fifth has 11 characters that
    // take 12 bytes in UTF-8. Album names run from 1 to 4 characters, with "Été" taking 5 bytes
    // for its 3, so a length counted in characters instead of bytes would show.
    for (const char* name : {":F1_1.ithmb", ":F12_1.ithmb", ":F123_1.ithmb", ":F1234_1.ithmb", ":Fé_1.ithmb"}) {
        for (const char* albumName : {"A", "Ab", "Abc", "Abcd", "Été"}) {
            adb::Image image;
            image.id = 5;
            image.thumbnails = {thumbnail(3004, 0, 100, 4, 4, name)};
            // Each pair of names gets a database of its own. The thumbnail's name and the album's
            // name sit in different sections, so a wrong padding count in one cannot be hidden by
            // the other.
            const QVariantMap photos =
                readDatabase(adb::database({adb::imageSection({image}), adb::albumSection({{albumName, {5}}})}));
            const QVariantMap sub =
                photos.value("ImageList").toMap().value("5").toMap().value("subImages").toMap().value("3004").toMap();
            EXPECT_EQ(sub.value("mhodString").toString(), QString(name));
            EXPECT_EQ(photos.value("AlbumList").toList().value(0).toMap().value("name").toString(), QString(albumName));
        }
    }
}

TEST(PhotoDBReader, StringEncodingsFollowTheObjectType)
{
    // Type 3 is UTF-16LE, 1 UTF-8; 4 and 5 carry no text. Merged into a thumbnail's map, the
    // last text wins, so a textless object leaves the earlier one alone.
    struct Case {
        // Types that carry no text must leave the "mhodString" key out of the map altogether, not
        // set it to an empty string.
        uint16_t type;
        bool hasText;
    } cases[] = {{1, true}, {2, true}, {3, true}, {4, false}, {5, false}, {6, true}, {9, false}};
    for (const Case& c : cases) {
        adb::Thumbnail t = thumbnail(3004, 0, 100, 4, 4, QString());
        QByteArray mhni = adb::thumbnailObject(t);
        // Rebuild the mhni with one string child of the case's type.
        const QByteArray child = adb::stringObject(c.type, "Ünïcode");
        // Skips the 24-byte header of the data object and takes the 76-byte mhni header alone,
        // leaving behind whatever followed it. The child of this case is then appended in its
        // place.
        QByteArray ni = mhni.mid(24, 76);
        // Offset 8 holds the total length, header and children together, and offset 12 the number
        // of children. Both have to match the new child, or the reader would stop short of it or
        // look for more.
        adb::put32(ni, 8, 76 + child.size());
        adb::put32(ni, 12, 1);
        adb::Image image;
        image.id = 1;
        // The rebuilt mhni is wrapped again in an object of type 2, the type that holds a
        // thumbnail.
        image.extraObjects = {adb::dataObject(2, ni + child)};
        const QVariantMap sub = readDatabase(adb::database({adb::imageSection({image})}))
                                    .value("ImageList")
                                    .toMap()
                                    .value("1")
                                    .toMap()
                                    .value("subImages")
                                    .toMap()
                                    .value("3004")
                                    .toMap();
        // Without this check a thumbnail lost as a whole would pass for one that merely has no
        // text, and the textless cases would prove nothing.
        ASSERT_FALSE(sub.isEmpty()) << "type " << c.type;
        EXPECT_EQ(sub.contains("mhodString"), c.hasText) << "type " << c.type;
        if (c.hasText) {
            EXPECT_EQ(sub.value("mhodString").toString(), "Ünïcode") << "type " << c.type;
        }
    }
}

// Two objects that sit beside a real thumbnail and must not add an entry of their own: a type 2
// object that holds an mhaf instead of an mhni, and a string attached directly to the image.
TEST(PhotoDBReader, ObjectsWithoutThumbnailsAddNothing)
{
    adb::Image image;
    image.id = 9;
    image.thumbnails = {thumbnail(3004, 0, 100, 4, 4)};
    const QByteArray mhaf = adb::record("mhaf", 96, {});
    image.extraObjects = {adb::dataObject(2, mhaf), adb::stringObject(1, "a caption")};
    const QVariantMap subs = readDatabase(adb::database({adb::imageSection({image})}))
                                 .value("ImageList")
                                 .toMap()
                                 .value("9")
                                 .toMap()
                                 .value("subImages")
                                 .toMap();
    // An entry made from the mhaf or the caption would appear here as a second key, since the map
    // is keyed by the correlation id read from an mhni.
    EXPECT_EQ(subs.keys(), QStringList{"3004"});
}

// A section of unknown type stands between two known ones. The reader has to step over it by its
// length, since its 40 bytes of 'x' hold nothing it could parse, and still find the file list
// behind it.
TEST(PhotoDBReader, SkipsUnknownSectionsAndKeepsAbsentPartsAbsent)
{
    adb::Image image;
    image.id = 1;
    const QVariantMap photos = readDatabase(adb::database(
        {adb::imageSection({image}), adb::section(4, QByteArray(40, 'x')), adb::fileSection({{3004, 100}})}));
    EXPECT_TRUE(photos.contains("ImageList"));
    // A section that is not in the file leaves its key out of the result, so a caller can tell "no
    // album section" from a list that is present.
    EXPECT_FALSE(photos.contains("AlbumList"));
    ASSERT_EQ(photos.value("CorrelationInfo").toList().size(), 1);
    EXPECT_EQ(photos.value("CorrelationInfo").toList()[0].toMap().value("correlationID").toUInt(), 3004u);
}

// A path that does not exist and a file of zero bytes look the same to the caller: load() returns
// normally and the map is empty.
TEST(PhotoDBReader, MissingOrEmptyFileGivesEmptyResult)
{
    QTemporaryDir dir;
    PhotoDBReader missing(dir.filePath("nothing"));
    missing.load();
    EXPECT_TRUE(missing.photos().isEmpty());
    EXPECT_TRUE(readDatabase(QByteArray()).isEmpty());
}

// A file cut anywhere reads without a crash and keeps the images that were complete.
TEST(PhotoDBReader, TruncatedFileKeepsCompleteImages)
{
    adb::Image first, second;
    first.id = 1;
    first.thumbnails = {thumbnail(3004, 0, 100, 4, 4)};
    second.id = 2;
    second.thumbnails = {thumbnail(3004, 100, 100, 4, 4)};
    const QByteArray whole = adb::database({adb::imageSection({first, second}), adb::fileSection({{3004, 100}})});
    // The second image is serialised once more on its own to find where it lies in the file. Its
    // id and offset differ from the first image's, so the search cannot stop at the first; a
    // result of -1 would fail the assertion below.
    const QByteArray secondImage = adb::image(second);
    const int secondStart = whole.indexOf(secondImage);
    ASSERT_GT(secondStart, 0);

    QTemporaryDir dir;
    const QString path = dir.filePath("ArtworkDB");
    // Cuts run from an empty file up to one byte short of the whole, and each overwrites the same
    // path. For cuts at or before the start of the second image nothing is asserted about the
    // contents; reading to the end without a crash is the test.
    for (int cut = 0; cut < whole.size(); ++cut) {
        ASSERT_TRUE(writeFile(path, whole.left(cut)));
        PhotoDBReader reader(path);
        reader.load();
        const QVariantMap images = reader.photos().value("ImageList").toMap();
        // Strictly greater: with the cut exactly at the end of the second image the test falls to
        // the weaker branch below, which asks for the first image alone.
        if (cut > secondStart + secondImage.size()) {
            EXPECT_EQ(images.keys(), (QStringList{"1", "2"})) << "cut at " << cut;
        } else if (cut > secondStart) {
            // The cut lies inside the second image, or exactly at its end. The first must be there
            // with its thumbnail; whether the second appears in part is left open.
            ASSERT_TRUE(images.contains("1")) << "cut at " << cut;
            EXPECT_EQ(images.value("1").toMap().value("subImages").toMap().keys(), QStringList{"3004"});
        }
    }
}

TEST(PhotoDBReader, HostileLengthsAndCounts)
{
    adb::Image image;
    image.id = 1;
    image.thumbnails = {thumbnail(3004, 0, 100, 4, 4)};
    const QByteArray good = adb::database({adb::imageSection({image})});
    // Field positions are found by searching for the record tags, so the cases survive a change in
    // header sizes. The first "mhod" is the object that wraps the thumbnail; the one after "mhni"
    // is the thumbnail's file name.
    const int mhii = good.indexOf("mhii");
    const int mhod = good.indexOf("mhod");
    const int mhli = good.indexOf("mhli");
    const int name = good.indexOf("mhod", good.indexOf("mhni"));
    const int mhsd = good.indexOf("mhsd");
    ASSERT_GT(name, 0);

    struct Case {
        const char* what;
        int offset;
        // Several values are chosen for their arithmetic. 0x7FFFFFF0 added to a position of 16 or
        // more overflows a signed 32-bit integer, and 0xFFFFFFF0 plus 16 wraps to 0 in an unsigned
        // one, so a bounds check done in 32 bits would wrongly pass.
        uint32_t value;
        // True means that the image's entry survives, not that its thumbnail does. Damage to an
        // object costs at most that object and what follows it in the image, while a bad image
        // header or file header loses the image itself.
        bool keepsImage;
    } cases[] = {
        {"section count 0xFFFFFFFF", 20, 0xFFFFFFFFu, true},
        {"section total 0", mhsd + 8, 0, true},   // read as far as the file goes
        {"image count 0xFFFFFFFF", mhli + 8, 0xFFFFFFFFu, true},
        {"object count 0xFFFFFFFF", mhii + 12, 0xFFFFFFFFu, true},
        {"image header shorter than its fixed part", mhii + 4, 20, false},
        {"image header past the end", mhii + 4, 0x7FFFFFF0u, false},
        {"object total below its header", mhod + 8, 8, true},
        {"object total past the end", mhod + 8, 0xFFFFFFF0u, true},
        {"string length past its object", name + 24, 0x10000, true},
        {"file header shorter than its fixed part", 4, 4, false},
    };
    for (const Case& c : cases) {
        // A fresh copy for each case, so that exactly one field is wrong at a time.
        QByteArray bad = good;
        adb::put32(bad, c.offset, c.value);
        const QVariantMap images = readDatabase(bad).value("ImageList").toMap();
        EXPECT_EQ(images.contains("1"), c.keepsImage) << c.what;
    }
}

// A list damaged inside its section is left there: the sections after it are still read. Within
// an album nothing after a malformed object is read as its items.
TEST(PhotoDBReader, ADamagedListKeepsTheSectionsAfterIt)
{
    adb::Image image;
    image.id = 1;
    QByteArray images = adb::imageSection({image});
    adb::put32(images, images.indexOf("mhii") + 4, 20);   // shorter than an image's fixed part
    QByteArray albums = adb::albumSection({{"Holiday", {101, 7}}, {"Later", {9}}});
    adb::put32(albums, albums.indexOf("mhod") + 8, 0);   // the name's object ends before its header
    // The section headers are left intact. Their lengths are what lets the reader move on to the
    // next section after giving up on a list.
    const QVariantMap photos = readDatabase(adb::database({images, albums, adb::fileSection({{3004, 100}})}));

    EXPECT_TRUE(photos.value("ImageList").toMap().isEmpty());
    const QVariantList albumList = photos.value("AlbumList").toList();
    // Reading stops at the damaged album: "Holiday" is kept as an entry, while "Later", which
    // follows it, is not reported.
    ASSERT_EQ(albumList.size(), 1);
    EXPECT_FALSE(albumList[0].toMap().contains("name"));
    // Once the name's object is malformed, the position of the items 101 and 7 is no longer known.
    // They are dropped rather than guessed from the bytes that follow.
    EXPECT_EQ(albumList[0].toMap().value("items").toList(), QVariantList());
    const QVariantList files = photos.value("CorrelationInfo").toList();
    ASSERT_EQ(files.size(), 1);
    EXPECT_EQ(files[0].toMap().value("correlationID").toUInt(), 3004u);
}

// A thumbnail whose data object holds another thumbnail, and so on, hundreds of thousands of
// levels deep: the format has no such nesting, and the reader must not follow it down.
TEST(PhotoDBReader, DeeplyNestedThumbnailsDoNotExhaustTheStack)
{
    constexpr int kLevels = 300000;
    // The innermost thumbnail has a correlation id of its own, 3005. A reader that followed the
    // nesting to the bottom would give itself away by reporting it.
    const QByteArray innermost = adb::thumbnailObject(thumbnail(3005, 0, 100, 4, 4));
    // Each level: an mhod (24 bytes) around an mhni (76 bytes) with one child, the next level.
    QByteArray objects;
    // Each level adds 100 bytes, so the buffer grows to about 30 MB. Reserving it up front avoids
    // repeated reallocation.
    objects.reserve(kLevels * 100 + innermost.size());
    for (int level = 0; level < kLevels; ++level) {
        // Levels are written from the outside in, so each one needs the size of what is still to
        // come. Level 0 has 299999 levels beneath it, 29999900 bytes, plus the innermost
        // thumbnail. The last level has the innermost alone.
        const uint32_t below = uint32_t(kLevels - level - 1) * 100 + uint32_t(innermost.size());
        objects += adb::record("mhod", 24, {{8, adb::le32(24 + 76 + below)}, {12, adb::le16(2)}});
        // The lengths and the child count of 1 are correct at each level, so no length check can
        // end the descent. The reader has to refuse the nesting itself.
        objects += adb::record("mhni", 76, {{8, adb::le32(76 + below)}, {12, adb::le32(1)}, {16, adb::le32(3004)}});
    }
    objects += innermost;

    adb::Image nested, after;
    nested.id = 1;
    nested.extraObjects = {objects};
    after.id = 2;
    after.thumbnails = {thumbnail(3004, 0, 100, 4, 4)};
    const QVariantMap images =
        readDatabase(adb::database({adb::imageSection({nested, after})})).value("ImageList").toMap();

    // Finding image 2 shows that the whole nested object was stepped over by its length and the
    // list went on behind it.
    EXPECT_EQ(images.keys(), (QStringList{"1", "2"}));
    // The outermost thumbnail is kept, and nothing from the levels below it is.
    EXPECT_EQ(images.value("1").toMap().value("subImages").toMap().keys(), QStringList{"3004"});
    EXPECT_EQ(images.value("2").toMap().value("subImages").toMap().keys(), QStringList{"3004"});
}

// ---- Pixel decoding -----------------------------------------------------------------------------

TEST(ArtworkImage, PixelFormats)
{
    // The two layouts widen channels differently. 555 shifts five bits left by three, so the
    // brightest value is 31 * 8 = 248. 565 also copies the top bits into the low ones, so 31
    // becomes 248 | 7 = 255. For 0x7C00 read as 565, red is 15, giving 120 | 3 = 123, and green is
    // 32 of 63, giving 128 | 2 = 130.
    struct Case {
        uint16_t pixel;
        QRgb rgb555;
        QRgb rgb565;
    } cases[] = {
        {0x7C00, qRgba(248, 0, 0, 255), qRgba(123, 130, 0, 255)},
        {0xF800, qRgba(240, 0, 0, 255), qRgba(255, 0, 0, 255)},
        {0x03E0, qRgba(0, 248, 0, 255), qRgba(0, 125, 0, 255)},
        {0x07E0, qRgba(8, 248, 0, 255), qRgba(0, 255, 0, 255)},
        {0x001F, qRgba(0, 0, 248, 255), qRgba(0, 0, 255, 255)},
        {0x8000, qRgba(0, 0, 0, 255), qRgba(132, 0, 0, 255)},   // bit 15: ignored in 555
        {0x8410, qRgba(8, 0, 128, 255), qRgba(132, 130, 132, 255)},
        {0xFFFF, qRgba(248, 248, 248, 255), qRgba(255, 255, 255, 255)},
        {0x0000, qRgba(0, 0, 0, 255), qRgba(0, 0, 0, 255)},
    };
    for (const Case& c : cases) {
        // A 2 x 1 image: the pixel, then black.
        const QByteArray bytes = pixels16({c.pixel, 0});
        const QImage a = ArtworkImage::ImageFromRGB555(bytes, 2, 1);
        const QImage b = ArtworkImage::ImageFromRGB565(bytes, 2, 1);
        ASSERT_FALSE(a.isNull());
        ASSERT_FALSE(b.isNull());
        // rgba() reads raw bytes, so the comparisons that follow mean something in this format
        // alone.
        EXPECT_EQ(a.format(), QImage::Format_RGBA8888);
        EXPECT_EQ(rgba(a, 0, 0), c.rgb555) << std::hex << c.pixel;
        EXPECT_EQ(rgba(b, 0, 0), c.rgb565) << std::hex << c.pixel;
        EXPECT_EQ(rgba(a, 1, 0), qRgba(0, 0, 0, 255));
    }
}

// A 2 x 2 picture with one row of vertical padding, decoded pixel by pixel: the padding row is
// part of the image.
TEST(ArtworkImage, SliceWithPaddingRowsPixelByPixel)
{
    const std::vector<uint16_t> values = {0x7C00, 0x03E0,    // red, green
                                          0x001F, 0x7FFF,    // blue, white
                                          0x4210, 0x0421};   // padding row
    // The slice holds (2 + 1) rows of 2 pixels at 2 bytes each, which is 12 bytes. The second size
    // is 0 and so differs from the first, which sends the slice to the raw decoder.
    QVariantMap thumb{{"correlationID", 3004u},  {"imageWidth", 2u}, {"imageHeight", 2u}, {"verticalPadding", 1u},
                      {"horizontalPadding", 0u}, {"imageSize", 12u}, {"imageSize2", 0u}};
    const QImage image = ArtworkImage::imageFromSlice(thumb, pixels16(values));
    ASSERT_EQ(image.size(), QSize(2, 3));
    // Two pixels of four bytes, with no slack at the end of the row.
    EXPECT_EQ(image.bytesPerLine(), 8);
    const QRgb expected[3][2] = {{qRgba(248, 0, 0, 255), qRgba(0, 248, 0, 255)},
                                 {qRgba(0, 0, 248, 255), qRgba(248, 248, 248, 255)},
                                 {qRgba(128, 128, 128, 255), qRgba(8, 8, 8, 255)}};
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 2; ++x)
            EXPECT_EQ(rgba(image, x, y), expected[y][x]) << x << "," << y;
}

// Odd widths: input rows always hold an even number of pixels; the formats differ in whether
// the padding pixel is shown.
TEST(ArtworkImage, OddWidthsByCorrelationID)
{
    // Width 2 plus one padding pixel makes 3, and a stored row is rounded up to 4 pixels, 8 bytes.
    // Two rows give the 16 bytes claimed as the image size. The correlation id decides whether the
    // result is 3 or 4 pixels wide, and for 1017 also that the pixels are 565.
    struct Case {
        uint32_t correlation;
        int imageWidth;   // of the result
        bool rgb565;
    } cases[] = {{3004, 3, false}, {3011, 3, false}, {3005, 4, false}, {3008, 4, false}, {1017, 3, true}};
    // Two rows of four stored pixels: the fourth of each row is the padding pixel.
    const std::vector<uint16_t> values = {0x0001, 0x0002, 0x0003, 0x001F, 0x0004, 0x0005, 0x0006, 0x001E};
    for (const Case& c : cases) {
        QVariantMap thumb{
            {"correlationID", c.correlation}, {"imageWidth", 2u}, {"horizontalPadding", 1u}, {"imageHeight", 2u},
            {"verticalPadding", 0u},          {"imageSize", 16u}, {"imageSize2", 0u}};
        const QImage image = ArtworkImage::imageFromSlice(thumb, pixels16(values));
        ASSERT_EQ(image.size(), QSize(c.imageWidth, 2)) << c.correlation;
        // The stored values are at most 0x1F, so they lie entirely in the blue bits, which sit in
        // the same place in both layouts. The value 4 becomes 32 in 555 and 32 | 1 = 33 in 565.
        auto blue = [&](uint16_t v) { return c.rgb565 ? ((v << 3) | (v >> 2)) : (v << 3); };
        // The second row starts at the fifth stored pixel.
        EXPECT_EQ(qBlue(rgba(image, 0, 1)), blue(4)) << c.correlation;
        EXPECT_EQ(qBlue(rgba(image, 2, 1)), blue(6)) << c.correlation;
        if (c.imageWidth == 4) {
            EXPECT_EQ(qBlue(rgba(image, 3, 0)), blue(0x1F)) << c.correlation;
        }
    }
}

TEST(ArtworkImage, EncodedSlices)
{
    QImage picture(8, 6, QImage::Format_RGB32);
    picture.fill(qRgb(200, 30, 40));
    QByteArray jpeg;
    {
        // The inner scope destroys the buffer before the bytes are used, so that no open device
        // still refers to the array.
        QBuffer buffer(&jpeg);
        buffer.open(QIODevice::WriteOnly);
        ASSERT_TRUE(picture.save(&buffer, "JPEG"));
    }
    // JPEG is lossy, so the slice is compared with a decoding of the same bytes and not with the
    // picture that was painted.
    const QImage expected = QImage::fromData(jpeg);
    ASSERT_FALSE(expected.isNull());

    // Equal sizes or a zero dimension make the decoder try the bytes as an encoded picture. If
    // that fails, a slice with usable dimensions is still decoded as raw pixels, while one with
    // zero height gives a null image.
    struct Case {
        const char* what;
        uint32_t width, height, size, size2;
        QByteArray bytes;
        bool expectJpeg;
        bool expectNull;
    } cases[] = {
        {"sizes equal", 8, 6, 100, 100, jpeg, true, false},
        {"zero width", 0, 6, 100, 7, jpeg, true, false},
        {"zero height, not decodable", 8, 0, 100, 7, QByteArray(64, '\x11'), false, true},
        {"sizes equal, not decodable: raw", 2, 2, 8, 8, pixels16({0x7C00, 0, 0, 0}), false, false},
    };
    for (const Case& c : cases) {
        // The padding keys are left out here. A missing key reads as 0, so the raw case still
        // decodes as 2 x 2.
        QVariantMap thumb{{"correlationID", 3004u},
                          {"imageWidth", c.width},
                          {"imageHeight", c.height},
                          {"imageSize", c.size},
                          {"imageSize2", c.size2}};
        const QImage image = ArtworkImage::imageFromSlice(thumb, c.bytes);
        EXPECT_EQ(image.isNull(), c.expectNull) << c.what;
        if (c.expectJpeg) {
            EXPECT_EQ(image, expected) << c.what;
        } else if (!c.expectNull) {
            EXPECT_EQ(rgba(image, 0, 0), qRgba(248, 0, 0, 255)) << c.what;
        }
    }
}

// Sizes from the device are bounded by the slice: nothing is allocated for rows the slice does
// not hold, and a short slice is never read past its end.
TEST(ArtworkImage, ClaimedSizesAreBoundedBySlice)
{
    // Width and height each add up to 131070. Taken at their word they would need an image of over
    // 68 billion bytes, and a single stored row would be 262140 bytes. The 100-byte slice does not
    // hold one row, so the result is null.
    QVariantMap huge{{"correlationID", 3004u},    {"imageWidth", 65535u},
                     {"imageHeight", 65535u},     {"horizontalPadding", 65535u},
                     {"verticalPadding", 65535u}, {"imageSize", 100u},
                     {"imageSize2", 0u}};
    EXPECT_TRUE(ArtworkImage::imageFromSlice(huge, QByteArray(100, '\x7F')).isNull());
    // The same claim sent through the 565 path, since 1017 picks the other decoder.
    huge["correlationID"] = 1017u;
    EXPECT_TRUE(ArtworkImage::imageFromSlice(huge, QByteArray(100, '\x7F')).isNull());

    // Two and a half rows of a 2 x 4 picture: the complete rows.
    QByteArray shortSlice = pixels16({0x7C00, 0x7C00, 0x03E0, 0x03E0, 0x001F});
    // Five pixels are 10 bytes and a row takes 4, so two complete rows fit. The height shrinks
    // from 4 to 2 and the half row is dropped.
    const QImage cut = ArtworkImage::ImageFromRGB555(shortSlice, 2, 4);
    ASSERT_EQ(cut.size(), QSize(2, 2));
    EXPECT_EQ(rgba(cut, 1, 1), qRgba(0, 248, 0, 255));
    // One row needs 4 bytes and 3 are given, so no complete row is left.
    EXPECT_TRUE(ArtworkImage::ImageFromRGB565(QByteArray(3, '\0'), 2, 1).isNull());
    // A zero width makes a row of zero bytes; it has to be refused before the slice length is
    // divided by it or any row is counted.
    EXPECT_TRUE(ArtworkImage::ImageFromRGB565(pixels16({1, 2}), 0, 1).isNull());
}

TEST(ArtworkImage, CorrelationPicks)
{
    auto entry = [](uint32_t id, uint32_t size) {
        return QVariant(QVariantMap{{"correlationID", id}, {"imageSize", size}});
    };
    // Full size: the largest; the first of equal sizes in map order.
    const QVariantMap subs{{"3004", entry(3004, 200)}, {"3005", entry(3005, 9000)}, {"3006", entry(3006, 9000)}};
    EXPECT_EQ(ArtworkImage::correlationIDForFullsize(subs), 3005);
    EXPECT_EQ(ArtworkImage::correlationIDForFullsize({}), 0);

    // The smallest entry wins in the first three cases. 3143 is treated apart: in the fourth case
    // it is both last and smallest, 3000 against 8000, and 3007 is still picked. An empty list
    // gives 0, as it does for the full size.
    struct Case {
        QVariantList info;
        int64_t expected;
    } cases[] = {
        {{entry(3005, 5000), entry(3004, 900)}, 3004},
        {{entry(3143, 90000), entry(3007, 30000)}, 3007},
        {{entry(3007, 8000), entry(3008, 3000)}, 3008},
        {{entry(3007, 8000), entry(3143, 3000)}, 3007},   // a final 3143 gives the best before it
        {{}, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ArtworkImage::correlationIDForThumbnail(c.info), c.expected);
}

// ---- A track's artwork through the loader -------------------------------------------------------

class TrackArtwork : public ::testing::Test {
protected:
    // Builds a device folder with one thumbnail file and a database that points into it, then
    // loads the database. A failed assertion in here keeps the test body from running.
    void SetUp() override
    {
        device = FolderDevice::create(dir.path());
        // A thumbnail file with two slices: a 2 x 2 RGB565 one at 64, a 4 x 4 one at 1024.
        QByteArray ithmb(2048, '\0');
        // Each replacement is as long as what it replaces, 8 bytes for 2 x 2 pixels and 32 for 4 x
        // 4, so the file stays at 2048 bytes and the offsets hold. Neither slice starts at 0, and
        // the zeros around them decode to black, so an ignored offset would show.
        ithmb.replace(64, 8, pixels16({0xF800, 0x07E0, 0x001F, 0xFFFF}));
        ithmb.replace(1024, 32, pixels16(std::vector<uint16_t>(16, 0x07E0)));
        ASSERT_TRUE(writeFile(device->localPath("iTunes_Control/Artwork/F1017_1.ithmb"), ithmb));

        adb::Image image;
        image.id = 77;
        // Both formats name the same file, so the offset and length alone tell the slices apart.
        image.thumbnails = {thumbnail(1017, 64, 8, 2, 2, ":F1017_1.ithmb"),
                            thumbnail(1018, 1024, 32, 4, 4, ":F1017_1.ithmb")};
        ASSERT_TRUE(writeFile(device->localPath("iTunes_Control/Artwork/ArtworkDB"),
                              adb::database({adb::imageSection({image}), adb::fileSection({{1017, 8}, {1018, 32}})})));
        loader = std::make_shared<MediaLoader>(device);
        loader->loadPhotos();
        // Loading the database has already touched the device. Clearing the journal here leaves in
        // it just the accesses the test itself causes.
        device->clearJournal();
    }

    // Declared first and therefore destroyed last: the folder outlives the device and the loader
    // that work in it.
    QTemporaryDir dir;
    std::shared_ptr<FolderDevice> device;
    MediaLoaderPtr loader;
};

TEST_F(TrackArtwork, FullSizeSliceReadByOffsetAndLength)
{
    auto track = TrackRecord::create();
    track->setInt("artwork_cache_id", 77);
    const QImage image = loader->artworkForTrack(track);
    ASSERT_EQ(image.size(), QSize(4, 4));   // the larger of the two
    EXPECT_EQ(rgba(image, 3, 3), qRgba(0, 255, 0, 255));
    // One ranged read of 32 bytes at offset 1024, not the whole file. This also shows the stored
    // ":F1017_1.ithmb" turned into a path in the Artwork folder. It has to be checked before the
    // next request, which may add entries of its own.
    EXPECT_EQ(device->journal(), QStringList{"readrange /iTunes_Control/Artwork/F1017_1.ithmb 1024 32"});

    // Small: the thumbnail format picked over the database's file list (the smaller one here).
    const QImage small = loader->artworkForTrackByID(77, false);
    ASSERT_EQ(small.size(), QSize(2, 2));
    EXPECT_EQ(rgba(small, 0, 0), qRgba(255, 0, 0, 255));
    // The fourth stored pixel, 0xFFFF, which proves that the second row was read from the right
    // place.
    EXPECT_EQ(rgba(small, 1, 1), qRgba(255, 255, 255, 255));
}

TEST_F(TrackArtwork, OriginalsFallbackAndMissingArtwork)
{
    // 5 x 3 matches neither slice in the fixture, so the size alone tells that a picture came from
    // the Originals folder.
    QImage original(5, 3, QImage::Format_RGB32);
    original.fill(Qt::blue);
    ASSERT_TRUE(QDir().mkpath(device->localPath("iTunes_Control/iTunes/Artwork/Originals/ab")));
    ASSERT_TRUE(original.save(device->localPath("iTunes_Control/iTunes/Artwork/Originals/ab/cover.png")));

    auto fallback = TrackRecord::create();
    // An id that finds no image does not end the search: the relative path is tried next. Further
    // down, the same id without a path gives a null image.
    fallback->setInt("artwork_cache_id", 12345);   // not in the database
    fallback->setString("artwork_relative_path", "ab/cover.png");
    EXPECT_EQ(loader->artworkForTrack(fallback).size(), QSize(5, 3));

    auto onlyPath = TrackRecord::create();
    onlyPath->setString("artwork_relative_path", "ab/cover.png");
    EXPECT_EQ(loader->artworkForTrack(onlyPath).size(), QSize(5, 3));

    auto nothing = TrackRecord::create();
    nothing->setInt("artwork_cache_id", 12345);
    EXPECT_TRUE(loader->artworkForTrack(nothing).isNull());

    auto climbing = TrackRecord::create();
    climbing->setString("artwork_relative_path", "../../Artwork/ArtworkDB");
    EXPECT_TRUE(loader->artworkForTrack(climbing).isNull());
    // A picture out of the folder is not read either.
    ASSERT_TRUE(original.save(device->localPath("iTunes_Control/iTunes/Artwork/outside.png")));
    // This path leads from Originals to a picture that exists and decodes. The null result
    // therefore comes from the path leaving the folder, and not from a missing or unreadable file.
    climbing->setString("artwork_relative_path", "ab/../../outside.png");
    EXPECT_TRUE(loader->artworkForTrack(climbing).isNull());
    EXPECT_TRUE(loader->artworkForTrack(nullptr).isNull());
}

// ---- The artwork of a disk-mode iPod's tracks -----------------------------------------------------

TEST(DiskModeArtwork, EachTrackFindsItsImageByItsLinkOrByItsDatabaseId)
{
    QTemporaryDir dir;
    auto device = FolderDevice::create(dir.path());
    // Two 2 x 2 RGB565 slices: red at 0, green at 64.
    QByteArray ithmb(128, '\0');
    // Each image is a single colour, so any one pixel tells which slice was read.
    ithmb.replace(0, 8, pixels16(std::vector<uint16_t>(4, 0xF800)));
    ithmb.replace(64, 8, pixels16(std::vector<uint16_t>(4, 0x07E0)));
    ASSERT_TRUE(writeFile(device->localPath("iTunes_Control/Artwork/F1017_1.ithmb"), ithmb));
    constexpr uint64_t kRedSong = 0xAAAA000000000001ull;
    // The low half is 2 and the high half is 5. One case below asks for 0x0000000600000002, which
    // agrees in the low 32 bits alone and must find nothing.
    constexpr uint64_t kGreenSong = 0x0000000500000002ull;
    adb::Image red;
    red.id = 100;
    red.songID = kRedSong;
    red.thumbnails = {thumbnail(1017, 0, 8, 2, 2, ":F1017_1.ithmb")};
    adb::Image green;
    green.id = 200;
    green.songID = kGreenSong;
    green.thumbnails = {thumbnail(1017, 64, 8, 2, 2, ":F1017_1.ithmb")};
    // Two images of one song: the lower id (300) wins, though "1000" comes first among the keys.
    constexpr uint64_t kTwiceSong = 0x0000000700000003ull;
    // The copies keep their thumbnails, so the colour tells which of the two images was picked:
    // red for id 300, green for id 1000.
    adb::Image twiceRed = red, twiceGreen = green;
    twiceRed.id = 300;
    twiceRed.songID = kTwiceSong;
    twiceGreen.id = 1000;
    twiceGreen.songID = kTwiceSong;
    // The image with id 1000 is written before the one with id 300, and "1000" also sorts before
    // "300" as a string. Taking the first match in file order or in key order would give green;
    // comparing the ids as numbers gives red.
    ASSERT_TRUE(writeFile(device->localPath("iTunes_Control/Artwork/ArtworkDB"),
                          adb::database(
                              {adb::imageSection({red, green, twiceGreen, twiceRed}), adb::fileSection({{1017, 8}})})));

    // kNone is fully transparent, while decoded pixels have alpha 255, so it cannot be mistaken
    // for a real colour.
    const QRgb kRed = qRgba(255, 0, 0, 255), kGreen = qRgba(0, 255, 0, 255), kNone = 0;
    // The link is tried first and the database id second. In the first case the two disagree, link
    // 100 against the green song, and the link wins. Link 0 means none, and link 999 names no
    // image, so both fall through to the database id.
    struct Case {
        const char* what;
        uint32_t headerLength;
        uint32_t mhiiLink;
        uint64_t dbid;
        QRgb colour;
    } const cases[] = {
        {"the link names the image, whatever the database id", 0x184, 100, kGreenSong, kRed},
        {"no link: the image whose song is the track's database id", 0x184, 0, kGreenSong, kGreen},
        {"a header without the link field", 0xF4, 0, kRedSong, kRed},
        {"a link to no image: the database id still finds one", 0x184, 999, kRedSong, kRed},
        {"the same low 32 bits of another id", 0x184, 0, 0x0000000600000002ull, kNone},
        {"neither", 0x184, 0, 0, kNone},
        {"two images of the song: the one of the lower id", 0x184, 0, kTwiceSong, kRed},
    };
    ITunesDBWriter db;
    uint32_t id = 0;
    for (const Case& c : cases) {
        // Tracks are added in the order of the cases, with ids from 1 upwards. The final loop
        // relies on that order to pair a track with its case.
        ITunesDBWriter::Track& t = db.addTrack(++id);
        t.headerLength = c.headerLength;
        t.mhiiLink = c.mhiiLink;
        t.dbid = c.dbid;
        t.title(c.what).fileType("MPEG audio file");
    }
    const QString library = dir.filePath("staged-iTunesDB");
    ASSERT_TRUE(db.write(library));

    auto loader = std::make_shared<MediaLoader>(device);
    loader->setStagedPathsForTesting(library, "", "", "", false, false);
    loader->addBuiltInPlaylists();
    loader->loadDB(library);
    // The links and database ids come from the track database and the images from the artwork
    // database, so both are loaded before any artwork is asked for.
    loader->loadPhotos();
    // Fatal on purpose: with fewer tracks than cases the loop below would index past the end of
    // the list.
    ASSERT_EQ(loader->allTracks().size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        const QImage image = loader->artworkForTrack(loader->allTracks()[i]);
        if (c.colour == kNone) {
            EXPECT_TRUE(image.isNull()) << c.what;
            continue;
        }
        // Checked before the pixel is read, since rgba() does not test its coordinates and a null
        // image has no rows.
        ASSERT_EQ(image.size(), QSize(2, 2)) << c.what;
        EXPECT_EQ(rgba(image, 1, 1), c.colour) << c.what;
    }
}
