// CgBI to PNG conversion, the image category over it, and their file operations.

#include "CgBISamples.h"
#include "PNGNormalizerFuzz.h"
#include "QtPrinters.h"
#include "TestEnvironment.h"
#include "WaitingChild.h"

#include "file_browser/PNGNormalizer.h"
#include "file_browser/SafeLoad.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QScopeGuard>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// Short byte strings as hex in failure messages.
inline void PrintTo(const QByteArray& b, std::ostream* os)
{
    *os << (b.size() <= 64 ? b.toHex(' ').toStdString() : std::to_string(b.size()) + " bytes");
}

using namespace cgbisamples;
using testsupport::readFile;
using testsupport::writeFile;

namespace {

const QByteArray kSig("\x89PNG\r\n\x1a\n", 8);

// The standard fixes the output of mt19937, so one seed gives the same bytes on every platform and
// a failure can be repeated. Only the low eight bits of each draw are kept.
QByteArray randomBytes(qsizetype n, uint32_t seed)
{
    std::mt19937 random(seed);
    QByteArray b(n, '\0');
    for (char& c : b)
        c = static_cast<char>(random());
    return b;
}

// The image as RGBA8888 bytes, row after row, for exact comparison.
QByteArray rgbaBytes(const QImage& image)
{
    // The fixed format puts the bytes in the order R, G, B, A on any machine, so images of
    // different formats compare equal when their pixels do.
    const QImage i = image.convertToFormat(QImage::Format_RGBA8888);
    QByteArray out;
    // Copies 4 * width bytes of each line rather than the whole scan line, so padding never enters
    // the comparison. A null image has height 0 and gives an empty array.
    for (int y = 0; y < i.height(); ++y)
        out.append(reinterpret_cast<const char*>(i.constScanLine(y)), 4 * i.width());
    return out;
}

// The expected picture for samples stored with three bytes per pixel: they carry no alpha, so a
// decoder reports 255 everywhere.
QImage opaque(const QImage& image)
{
    QImage i = image.convertToFormat(QImage::Format_RGBA8888);
    for (int y = 0; y < i.height(); ++y)
        for (int x = 0; x < i.width(); ++x)
            i.scanLine(y)[4 * x + 3] = 255;
    return i;
}

// Keeps file order and repeats, so one comparison with a list checks which chunks are there, how
// many, and in what order.
QList<QByteArray> types(const Walk& w)
{
    QList<QByteArray> t;
    for (const Chunk& c : w.chunks)
        t.append(c.type);
    return t;
}

// Joins the data of all chunks of the type in file order. For IDAT this gives back the one
// compressed stream, which may be cut at any byte between chunks.
QByteArray dataOf(const Walk& w, const QByteArray& type)
{
    QByteArray d;
    for (const Chunk& c : w.chunks)
        if (c.type == type)
            d += c.data;
    return d;
}

// The check is not fatal: on failure the test is marked failed and goes on with an empty array. A
// caller that then indexes the chunks of its walk must first assert what they are.
QByteArray convert(const QByteArray& cgbi)
{
    const auto out = PNGNormalizer::dataFromPNGData(cgbi);
    EXPECT_TRUE(out.has_value());
    return out.value_or(QByteArray());
}

// The inflated rows of a CgBI sample with bytes 0 and 2 of every pixel exchanged: what the
// converted IDAT must hold.
QByteArray swappedRows(const QByteArray& cgbi, int width, int height, int bpp)
{
    const QByteArray rawStream = dataOf(walk(cgbi), "IDAT");
    // Each row is one filter byte followed by bpp bytes per pixel: 7 RGBA pixels take 29 bytes,
    // and 5 such rows take 145.
    QByteArray rows(qsizetype(height) * (1 + bpp * width), '\0');
    z_stream zs{};
    // Negative window bits select a raw deflate stream without zlib header or checksum, which is
    // how CgBI stores its data; 15 allows the full 32 KiB window.
    inflateInit2(&zs, -15);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(rawStream.constData()));
    zs.avail_in = static_cast<uInt>(rawStream.size());
    zs.next_out = reinterpret_cast<Bytef*>(rows.data());
    zs.avail_out = static_cast<uInt>(rows.size());
    // With Z_FINISH and a buffer of exactly the expected size, the end of the stream is reported
    // only if all of it fits, so a sample with too many rows fails here.
    EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
    inflateEnd(&zs);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            // Skips y whole rows, the filter byte and x pixels: with width 7 and bpp 4, pixel (2,
            // 1) starts at 29 + 1 + 8 = 38. The exchange works on filtered bytes because PNG
            // filters combine each byte only with the same channel of neighbouring pixels.
            char* p = rows.data() + qsizetype(y) * (1 + bpp * width) + 1 + bpp * x;
            std::swap(p[0], p[2]);
        }
    return rows;
}

// The ordinary PNG counterpart of a sample, for tests where conversion must leave the data alone.
QByteArray standardPNG(const QImage& image)
{
    Options o;
    o.cgbi = false;
    return encode(image, o);
}

// A sample with the first half of its compressed image data only, in one chunk.
QByteArray withHalfTheImageData(const QByteArray& cgbi)
{
    // Chunk 0 is the CgBI chunk and chunk 1 the IHDR; both are kept byte for byte. Chunks between
    // IHDR and the image data are dropped.
    const Walk in = walk(cgbi);
    const QByteArray stream = dataOf(in, "IDAT");
    return kSig + in.chunks[0].bytes + in.chunks[1].bytes + chunk("IDAT", stream.left(stream.size() / 2)) +
           chunk("IEND", {});
}

// The largest difference a colour may show after being premultiplied (rounded) and made
// straight again (rounded): 255 / (2 a) + 1/2.
int premultiplicationLoss(int alpha) { return static_cast<int>(127.5 / alpha + 0.5); }

}   // namespace

// ---- Low-level helpers --------------------------------------------------------------------------

TEST(PNGHelpers, CRCStepsAgreeWithZlib)
{
    // The sizes cover no input at all, a single byte, one 32-bit word, and a length just above
    // 65536.
    for (qsizetype n : {0, 1, 4, 1000, 65537}) {
        const QByteArray b = randomBytes(n, 7);
        const auto* p = reinterpret_cast<const uint8_t*>(b.constData());
        // The functions under test work on the bare CRC register, so the caller supplies the
        // all-ones start and the final inversion. zlib's crc32 does both itself, hence its start
        // value of 0.
        const uint32_t ours = png::updateCRC32Bytes(p, static_cast<uint32_t>(n), 0xFFFFFFFFu) ^ 0xFFFFFFFFu;
        EXPECT_EQ(ours, crc32(0, p, static_cast<uInt>(n))) << n << " bytes";
    }
    // A 32-bit value goes in least significant byte first.
    const uint8_t bytes[4] = {0x11, 0x22, 0x33, 0x44};
    uint32_t crc = 0xFFFFFFFFu;
    for (uint8_t b : bytes)
        crc = png::updateCRC32(b, crc);
    // The low byte of 0x44332211 is 0x11, the first of the four bytes above, so both ways must end
    // in the same register.
    EXPECT_EQ(png::updateCRC32Uint32(0x44332211u, 0xFFFFFFFFu), crc);
    // No bytes leave the register as it was, without any start or final inversion slipped in.
    EXPECT_EQ(png::updateCRC32Bytes(bytes, 0, 0x12345678u), 0x12345678u);

    const uint8_t be[6] = {0x01, 0x02, 0x03, 0x04, 0xFF, 0xFE};
    const uint8_t* cursor = be;
    // nextUint32 takes the cursor by reference and moves it on by four bytes, while peekUint32
    // below only reads. Both take the most significant byte first, as PNG stores numbers.
    EXPECT_EQ(png::nextUint32(cursor), 0x01020304u);
    EXPECT_EQ(cursor, be + 4);
    // Starts at an offset that is no multiple of four and includes bytes above 0x7F, which would
    // spoil the upper bits if they were widened as signed values.
    EXPECT_EQ(png::peekUint32(be + 2), 0x0304FFFEu);
}

TEST(PNGHelpers, DeflateNeedsRoomForTheWholeStreamAndEndsIt)
{
    // Noise does not compress: the zlib stream is longer than the data.
    const QByteArray noise = randomBytes(5000, 3);
    const auto* src = reinterpret_cast<const uint8_t*>(noise.constData());
    // Given no stream, deflateBound returns a size that is enough for any compression settings, so
    // this buffer cannot be the cause of a failure.
    std::vector<uint8_t> out(deflateBound(nullptr, static_cast<uLong>(noise.size())));
    const auto written = png::deflateData(src, noise.size(), out.data(), out.size());
    ASSERT_TRUE(written.has_value());
    // Confirms that the stream really outgrew the 5000 bytes of input; otherwise the last check,
    // with room for 5000 bytes, would have no reason to fail.
    EXPECT_GT(*written, uint64_t(noise.size()));
    EXPECT_EQ(zlibInflate(QByteArray(reinterpret_cast<const char*>(out.data()), qsizetype(*written)), noise.size()),
              noise);
    // A buffer the size of the data cannot hold the stream: no value, never a cut-off stream.
    EXPECT_FALSE(png::deflateData(src, noise.size(), out.data(), noise.size()).has_value());
}

TEST(PNGHelpers, InflateReadsRawStreamsOfAnyWindow)
{
    // Matches reaching 10,000 bytes back.
    const QByteArray block = randomBytes(10000, 5);
    // Random bytes hold practically no repeats of their own, so the second and third copy can only
    // be compressed by pointing back 10,000 bytes.
    const QByteArray plain = block + block + block;
    const QByteArray stream = rawDeflate(plain);
    // Proves that the stream uses those far matches: one block of noise plus short references is a
    // little over 10,000 bytes, well under half of 30,000.
    ASSERT_LT(stream.size(), plain.size() / 2);
    std::vector<uint8_t> out(plain.size());
    uint64_t written = 0;
    const int result = png::inflateData(reinterpret_cast<const uint8_t*>(stream.constData()), stream.size(), out.data(),
                                        out.size(), &written);
    EXPECT_EQ(result, Z_STREAM_END);
    ASSERT_EQ(written, uint64_t(plain.size()));
    EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(out.data()), plain.size()), plain);

    // Never more than the room given; damaged data reports an error.
    std::vector<uint8_t> small(100);
    // The return value is left unchecked, as only the count matters here: exactly the 100 bytes of
    // room must be filled.
    png::inflateData(reinterpret_cast<const uint8_t*>(stream.constData()), stream.size(), small.data(), small.size(),
                     &written);
    EXPECT_EQ(written, 100u);
    // The first three bits of a deflate stream give the final flag and the block type. All ones
    // mean block type 3, which is reserved, so inflating fails at once.
    const QByteArray junk("\xff\xff\xff\xff\xff\xff", 6);
    EXPECT_LT(png::inflateData(reinterpret_cast<const uint8_t*>(junk.constData()), junk.size(), out.data(), out.size(),
                               &written),
              0);
}

// ---- Conversion ---------------------------------------------------------------------------------

struct Sample {
    // Also becomes the last part of the test's name, so it must be unique in the suite and hold
    // only letters, digits and underscores.
    const char* name;
    QImage image;   // straight colours
    Options options;
};

// GoogleTest finds this overload through the type's namespace and prints the name for a failing
// parameter, where it would otherwise dump the bytes of the struct.
void PrintTo(const Sample& s, std::ostream* os) { *os << s.name; }

// The fixture only supplies GetParam. Its instantiated tests run under the name
// Samples/CgBIConversion, so the plain TEST cases that share the name form a suite of their own.
class CgBIConversion : public ::testing::TestWithParam<Sample> {};

// Checks one sample at three depths: the bytes of the converted file, what an ordinary decoder
// reads from it, and what the image category makes of it. The first two must match exactly, the
// last within rounding.
TEST_P(CgBIConversion, DecodesToThePremultipliedReference)
{
    const Sample& s = GetParam();
    const int bpp = s.options.alpha ? 4 : 3;
    // Converting exchanges bytes but leaves the colours multiplied by alpha, so the exact
    // reference is the premultiplied picture. Without alpha there is nothing to multiply.
    const QImage reference = s.options.alpha ? premultiplied(s.image) : opaque(s.image);
    const QByteArray cgbi = encode(s.image, s.options);
    ASSERT_FALSE(PNGNormalizer::isGoodPNGData(cgbi));
    const QByteArray out = convert(cgbi);

    // Structure: the signature, IHDR as it was, one IDAT holding the rows with bytes 0 and 2 of
    // every pixel exchanged in a zlib stream, IEND; every CRC valid.
    const Walk w = walk(out);
    EXPECT_TRUE(w.signature);
    EXPECT_TRUE(w.complete);
    // The CgBI chunk must be gone, and the IDAT chunks must have become one, however many the
    // sample was split into.
    EXPECT_EQ(types(w), (QList<QByteArray>{"IHDR", "IDAT", "IEND"}));
    for (const Chunk& c : w.chunks)
        EXPECT_TRUE(c.crcValid) << c.type.constData();
    // The IHDR is chunk 0 of the output but chunk 1 of the input, where the CgBI chunk stands
    // before it. value() gives an empty chunk when there are too few, so a failed conversion is
    // reported instead of crashing.
    EXPECT_EQ(w.chunks.value(0).bytes, walk(cgbi).chunks.value(1).bytes);
    const QByteArray rows = swappedRows(cgbi, s.image.width(), s.image.height(), bpp);
    EXPECT_EQ(zlibInflate(dataOf(w, "IDAT"), rows.size()), rows);
    EXPECT_TRUE(PNGNormalizer::isGoodPNGData(out));

    // A standard decoder reads the premultiplied colours exactly.
    const QImage decoded = QImage::fromData(out, "PNG");
    ASSERT_FALSE(decoded.isNull());
    EXPECT_EQ(decoded.size(), s.image.size());
    EXPECT_EQ(rgbaBytes(decoded), rgbaBytes(reference));

    // The image category gives straight colours back, within what premultiplying lost.
    const QImage shown = SafeLoad::safeImageWithData(cgbi, true).convertToFormat(QImage::Format_RGBA8888);
    ASSERT_EQ(shown.size(), s.image.size());
    const QImage straight = s.options.alpha ? s.image : opaque(s.image);
    for (int y = 0; y < shown.height(); ++y)
        for (int x = 0; x < shown.width(); ++x) {
            const uint8_t* got = shown.constScanLine(y) + 4 * x;
            const uint8_t* want = straight.constScanLine(y) + 4 * x;
            // Alpha itself is neither multiplied nor divided, so no tolerance applies to it.
            ASSERT_EQ(got[3], want[3]) << x << "," << y;
            if (want[3] == 0)
                continue;   // no colour survives alpha 0
            for (int i = 0; i < 3; ++i) {
                const int d = std::abs(int(got[i]) - int(want[i]));
                // The tolerance grows as alpha falls: 1 at alpha 255, 13 at alpha 10 (12.75 + 0.5,
                // cut to an integer), 128 at alpha 1. Alpha 0 has been skipped above, since the
                // formula divides by it.
                ASSERT_LE(d, premultiplicationLoss(want[3])) << x << "," << y << " channel " << i;
            }
        }
}

// Copies one random row into every line. Noise gives no matches within a row, so the compressor
// has to reach back at least one whole row.
QImage repeatedRows(int width, int height)
{
    const QImage row = randomImage(width, 1, true, 99);
    QImage image(width, height, QImage::Format_RGBA8888);
    for (int y = 0; y < height; ++y)
        std::memcpy(image.scanLine(y), row.constScanLine(0), 4 * width);
    return image;
}

// Values 0 to 4 are the PNG filter types None, Sub, Up, Average and Paeth; the samples named for
// all filters pass -1.
Options opts(bool alpha, int filter, int idatChunks = 1)
{
    Options o;
    o.alpha = alpha;
    o.filter = filter;
    o.idatChunks = idatChunks;
    return o;
}

// The five samples named after a single filter share seed 3, so they hold the same picture and a
// failure in just one of them points at the handling of that filter. The function at the end turns
// the sample's name into the test's name.
INSTANTIATE_TEST_SUITE_P(
    Samples, CgBIConversion,
    ::testing::Values(Sample{"OnePixelRGBA", randomImage(1, 1, true, 1), opts(true, 0)},
                      Sample{"OnePixelRGB", randomImage(1, 1, false, 2), opts(false, 0)},
                      Sample{"SevenByFiveNone", randomImage(7, 5, true, 3), opts(true, 0)},
                      Sample{"SevenByFiveSub", randomImage(7, 5, true, 3), opts(true, 1)},
                      Sample{"SevenByFiveUp", randomImage(7, 5, true, 3), opts(true, 2)},
                      Sample{"SevenByFiveAverage", randomImage(7, 5, true, 3), opts(true, 3)},
                      Sample{"SevenByFivePaeth", randomImage(7, 5, true, 3), opts(true, 4)},
                      Sample{"SevenByFiveRGBAllFilters", randomImage(7, 5, false, 4), opts(false, -1)},
                      Sample{"SixtyFourSplitRGBA", randomImage(64, 64, true, 5), opts(true, -1, 5)},
                      Sample{"SixtyFourSplitRGB", randomImage(64, 64, false, 6), opts(false, -1, 3)},
                      // One IDAT chunk per compressed byte and then some empty ones.
                      Sample{"SevenByFiveManyChunks", randomImage(7, 5, true, 7), opts(true, -1, 400)},
                      // Rows repeat 401 bytes apart, in a stream split over four chunks: matches reach back
                      // across chunks, beyond a 256-byte window.
                      Sample{"RepeatedRowsFarBack", repeatedRows(100, 20), opts(true, 0, 4)}),
    [](const ::testing::TestParamInfo<Sample>& info) { return std::string(info.param.name); });

TEST(CgBIConversion, OnePixelRowHasTheColoursExchangedAfterTheFilterByte)
{
    QImage pixel(1, 1, QImage::Format_RGBA8888);
    // Three different colours make a wrong exchange visible, and alpha 255 means that
    // premultiplying changes nothing, so the expected bytes can be written by hand.
    const uint8_t rgba[4] = {200, 100, 50, 255};
    std::memcpy(pixel.scanLine(0), rgba, 4);
    const QByteArray cgbi = encode(pixel, opts(true, 0));
    // Stored: filter 0, B G R A.
    EXPECT_EQ(swappedRows(cgbi, 1, 1, 4).size(), 5);
    const QByteArray rows = zlibInflate(dataOf(walk(convert(cgbi)), "IDAT"), 5);
    // 200, 100 and 50 are c8, 64 and 32 in hex, now in the order R, G, B. The length is given
    // because the leading zero byte would otherwise end the string at once.
    EXPECT_EQ(rows, QByteArray("\x00\xc8\x64\x32\xff", 5));
}

// Pins the smallest accepted input: the 8 signature bytes with 11 more are refused, with 12 more
// they pass. The first chunk's type lies at bytes 12 to 15, and anything but CgBI there leaves the
// data as it is.
TEST(CgBIConversion, ShortOrForeignDataAndStandardPNGs)
{
    const QByteArray plain = standardPNG(randomImage(7, 5, true, 11));
    struct Case {
        const char* name;
        QByteArray data;
        bool value;       // dataFromPNGData has a value
        bool unchanged;   // and it is the input
        bool good;        // isGoodPNGData
    };
    const Case cases[] = {
        {"empty", QByteArray(), false, false, false},
        {"19 bytes with the signature", kSig + QByteArray(11, 'x'), false, false, false},
        {"20 bytes with the signature", kSig + QByteArray(12, 'x'), true, true, true},
        {"no signature", QByteArray(100, 'x'), false, false, false},
        {"CgBI at bytes 12 to 15 but no signature", QByteArray(12, 'x') + "CgBI" + QByteArray(8, 'x'), false, false,
         false},
        {"a standard PNG", plain, true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto out = PNGNormalizer::dataFromPNGData(c.data);
        EXPECT_EQ(out.has_value(), c.value);
        if (c.unchanged) {
            EXPECT_EQ(out.value_or(QByteArray()), c.data);
        }
        EXPECT_EQ(PNGNormalizer::isGoodPNGData(c.data), c.good);
    }
    // The standard PNG is handed back as it is: the same bytes, not a copy.
    EXPECT_EQ(PNGNormalizer::dataFromPNGData(plain)->constData(), plain.constData());
}

TEST(CgBIConversion, OtherChunksPassWithTheirStoredCRCsAndNothingAfterIEND)
{
    Options o = opts(true, -1);
    o.beforeImageData = {{"gAMA", be32(45455)},
                         {"sRGB", QByteArray(1, '\0')},
                         {"cHRM", randomBytes(32, 1)},
                         {"pHYs", be32(2835) + be32(2835) + QByteArray(1, '\1')}};
    QByteArray cgbi = encode(randomImage(7, 5, true, 12), o);
    // A private chunk whose CRC is wrong keeps that CRC: chunks other than IDAT are copied.
    QByteArray odd = chunk("prVt", "abc");
    // Exclusive or with a value other than zero is sure to change the last CRC byte, so the stored
    // CRC cannot be right by chance.
    odd[odd.size() - 1] = char(odd[odd.size() - 1] ^ 0x5A);
    const Walk plainWalk = walk(cgbi);
    // The place is counted past the 8 signature bytes, the CgBI chunk and the IHDR, which puts
    // prVt directly after the header and so at index 1 of the output.
    cgbi.insert(8 + plainWalk.chunks[0].bytes.size() + plainWalk.chunks[1].bytes.size(), odd);
    cgbi += chunk("tEXt", "after the end");

    const Walk in = walk(cgbi), out = walk(convert(cgbi));
    ASSERT_EQ(types(out), (QList<QByteArray>{"IHDR", "prVt", "gAMA", "sRGB", "cHRM", "pHYs", "IDAT", "IEND"}));
    for (const Chunk& c : out.chunks) {
        // The image data is compressed anew, so its bytes differ from the input and its CRC must
        // have been computed afresh.
        if (c.type == "IDAT") {
            EXPECT_TRUE(c.crcValid);
            continue;
        }
        bool found = false;
        // Compares whole chunks, with length, type, data and CRC, so a recomputed CRC counts as a
        // change even where the data is the same.
        for (const Chunk& i : in.chunks)
            found = found || i.bytes == c.bytes;
        EXPECT_TRUE(found) << c.type.constData() << " was changed";
    }
    EXPECT_FALSE(out.chunks[1].crcValid);
    EXPECT_TRUE(out.complete);
}

TEST(CgBIConversion, ImagesItCannotConvertGiveNoData)
{
    const QByteArray cgbiChunk = chunk("CgBI", QByteArray("\x50\x00\x20\x02", 4));
    const QByteArray someData = chunk("IDAT", rawDeflate(QByteArray(64, '\0')));
    const QByteArray end = chunk("IEND", {});
    // Wraps the part under test in a file that is otherwise the same for every case, always
    // followed by one IDAT and the IEND.
    const auto stream = [&](const QByteArray& header) { return kSig + cgbiChunk + header + someData + end; };
    struct Case {
        const char* name;
        // Everything between the CgBI chunk and the shared image data. It may hold several chunks,
        // which is how the cases with two headers and with two runs of image data are built.
        QByteArray header;
    };
    // Width and height only; an IHDR has 13 bytes, so depth, colour type and interlacing are
    // missing.
    QByteArray shortHeader = chunk("IHDR", be32(4) + be32(4));
    // The sides of 16385 go with a side of 1, so their rows are small and only the limit on a side
    // can refuse them. In the 16384 x 16384 case both sides are allowed, and the total size
    // decides.
    const Case cases[] = {
        {"16-bit samples", ihdr(4, 4, 16, 6)},
        {"palette", ihdr(4, 4, 8, 3)},
        {"grey", ihdr(4, 4, 8, 0)},
        {"grey and alpha", ihdr(4, 4, 8, 4)},
        {"interlaced", ihdr(4, 4, 8, 6, 1)},
        {"zero width", ihdr(0, 4)},
        {"zero height", ihdr(4, 0)},
        {"wider than 16384", ihdr(16385, 1)},
        {"taller than 16384", ihdr(1, 16385, 8, 2)},
        {"0xFFFFFFFF x 0xFFFFFFFF", ihdr(0xFFFFFFFFu, 0xFFFFFFFFu)},
        // 16384 x 16384 x 4 is 1 GiB of rows.
        {"rows above 256 MiB", ihdr(16384, 16384)},
        {"a header of 8 bytes", shortHeader},
        {"two headers", ihdr(4, 4) + ihdr(4, 4)},
        {"image data in two runs", ihdr(4, 4) + someData + chunk("tEXt", "x")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray data = stream(c.header);
        EXPECT_FALSE(PNGNormalizer::dataFromPNGData(data).has_value());
        // The image category then tries the data as it is, which no decoder reads.
        EXPECT_TRUE(SafeLoad::safeImageWithData(data, true).isNull());
    }
    // A large image within the bounds converts (a black 4096 x 4096 RGBA image: 64 MiB of rows).
    const QByteArray black(qsizetype(4096) * (1 + 4 * 4096), '\0');
    const QByteArray big = kSig + cgbiChunk + ihdr(4096, 4096) + chunk("IDAT", rawDeflate(black)) + end;
    const auto out = PNGNormalizer::dataFromPNGData(big);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(zlibInflate(dataOf(walk(*out), "IDAT"), black.size()), black);
}

TEST(CgBIConversion, ImageDataBeforeTheHeaderBecomesAnEmptyIDAT)
{
    const QByteArray header = ihdr(2, 2);
    const QByteArray cgbi =
        kSig + chunk("CgBI", QByteArray(4, '\0')) + chunk("IDAT", rawDeflate("abcdef")) + header + chunk("IEND", {});
    // Until an IHDR has been read the row size is unknown, so the data cannot be converted. The
    // conversion still gives a value, with the chunks in the order they came.
    const Walk out = walk(convert(cgbi));
    ASSERT_EQ(types(out), (QList<QByteArray>{"IDAT", "IHDR", "IEND"}));
    EXPECT_EQ(out.chunks[0].bytes, chunk("IDAT", {}));
    EXPECT_EQ(out.chunks[1].bytes, header);
}

TEST(CgBIConversion, TheWalkStopsAtAChunkThatDoesNotFit)
{
    const QByteArray image = encode(randomImage(7, 5, true, 13), opts(true, -1, 3));
    const Walk in = walk(image);
    // The pieces below are picked by index, so the layout is made certain first.
    ASSERT_EQ(types(in), (QList<QByteArray>{"CgBI", "IHDR", "IDAT", "IDAT", "IDAT", "IEND"}));
    const QByteArray head = kSig + in.chunks[0].bytes + in.chunks[1].bytes;
    const QByteArray data = in.chunks[2].bytes + in.chunks[3].bytes + in.chunks[4].bytes;

    struct Case {
        const char* name;
        QByteArray input;
        QList<QByteArray> types;
    };
    // After the type come 20 bytes, room for 16 bytes of data and a 4-byte CRC. A length of 17 is
    // therefore the smallest that does not fit when nothing follows, and 0xFFFFFFFF would wrap if
    // 32-bit sums were used to check it.
    const auto lengthPastEnd = [](uint32_t length) { return be32(length) + "tEXt" + QByteArray(20, 'x'); };
    // Chunks before the broken one are kept and everything after it is ignored, even whole image
    // data. No IEND is made up for input that stopped early. Cutting 5 bytes takes the last
    // chunk's CRC and one byte of its data.
    const Case cases[] = {
        {"length 0x7FFFFFFF after the header", head + lengthPastEnd(0x7FFFFFFF) + data, {"IHDR"}},
        {"length 0xFFFFFFFF after the header", head + lengthPastEnd(0xFFFFFFFF) + data, {"IHDR"}},
        {"length one past the end after the image data", head + data + lengthPastEnd(17), {"IHDR", "IDAT"}},
        {"image data cut in its last chunk", head + data.left(data.size() - 5), {"IHDR", "IDAT"}},
        {"a partial length field at the end", head + data + QByteArray("\0\0", 2), {"IHDR", "IDAT"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Walk out = walk(convert(c.input));
        EXPECT_TRUE(out.complete);
        EXPECT_EQ(types(out), c.types);
    }
    // The two whole chunks of the cut image data still give every row (the rest as zero bytes).
    const Walk cut = walk(convert(head + data.left(data.size() - 5)));
    // 29 is one filter byte plus 7 pixels of 4 bytes. The output has its full size although the
    // third part of the stream is lost.
    EXPECT_EQ(zlibInflate(dataOf(cut, "IDAT"), 5 * 29).size(), 5 * 29);
}

TEST(CgBIConversion, EveryPrefixAndInputThatOnceFailedKeepsTheConverterSound)
{
    // Each prefix of a sample, then inputs kept from earlier failures.
    const QByteArray sample = encode(randomImage(5, 3, true, 14), opts(true, -1, 2));
    // Runs from the empty input up to and including the whole sample, so the end of the data falls
    // once at every position. The checker returns a message, which is empty when all is well.
    for (qsizetype n = 0; n <= sample.size(); ++n)
        ASSERT_EQ(pngfuzz::checkPNGNormalizer(sample.left(n)), QString()) << n << " bytes";

    const QByteArray cgbi = kSig + chunk("CgBI", QByteArray(4, '\0'));
    // The last input has a length of 0xFFFFFFF4: adding the 12 bytes of length, type and CRC gives
    // 0 in 32 bits, so a walk that counted so would never move on. The others have a giant size,
    // an empty stream, an invalid one, and a header that is too short.
    const QByteArray replay[] = {
        cgbi + ihdr(0xFFFFFFFFu, 0xFFFFFFFFu) + chunk("IDAT", "x"),
        cgbi + ihdr(1, 1) + chunk("IDAT", {}) + chunk("IEND", {}),
        cgbi + ihdr(3, 3, 8, 2) + chunk("IDAT", QByteArray(30, '\xff')) + chunk("IEND", {}),
        cgbi + chunk("IHDR", QByteArray(3, '\0')) + chunk("IEND", {}),
        cgbi + be32(0xFFFFFFF4u) + "IDAT",
    };
    for (const QByteArray& input : replay)
        EXPECT_EQ(pngfuzz::checkPNGNormalizer(input), QString()) << input.toHex().constData();
}

TEST(CgBIConversion, DamagedImageDataStillGivesAWellFormedImage)
{
    const QImage image = randomImage(16, 16, true, 15);
    const QByteArray cgbi = encode(image, opts(true, 0));
    const QByteArray damaged = withHalfTheImageData(cgbi);
    const Walk out = walk(convert(damaged));
    // Half the stream must still yield all 16 rows of 1 + 64 bytes, 1040 in total, because a
    // decoder expects every row the header promises.
    EXPECT_EQ(zlibInflate(dataOf(out, "IDAT"), 16 * 65).size(), 16 * 65);
    // The rows that inflated are the picture's; the missing ones are zero bytes.
    const QImage decoded = QImage::fromData(convert(damaged)).convertToFormat(QImage::Format_RGBA8888);
    ASSERT_EQ(decoded.size(), QSize(16, 16));
    const QImage reference = premultiplied(image);
    EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(decoded.constScanLine(0)), 64),
              QByteArray(reinterpret_cast<const char*>(reference.constScanLine(0)), 64));
    // A row of zero bytes also has filter type 0, None, so it does not build on the row above and
    // decodes as fully transparent black.
    EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(decoded.constScanLine(15)), 64), QByteArray(64, '\0'));
}

// ---- The image category -------------------------------------------------------------------------

TEST(SafeLoad, PictureAndPNGTypesByName)
{
    // Qt reads JPEG through a plugin that may not be installed, so the JPEG names are checked only
    // where it is present.
    const bool jpeg = QImageReader::supportedImageFormats().contains("jpg");
    struct Case {
        QString path;
        bool supported;
        bool png;
    };
    // An extension counts in all lower or all upper case, and only the part after the last dot is
    // used. The name iTunesArtwork is matched with its exact case, with or without a slash at the
    // end.
    const QList<Case> cases = {
        {"/DCIM/100APPLE/x.png", true, true},
        {"/DCIM/100APPLE/IMG_0001.PNG", true, true},
        {"x.Png", false, false},   // neither the list's form nor its upper case
        {"/Documents/iTunesArtwork", true, true},
        {"/Documents/iTunesArtwork/", true, true},
        {"itunesartwork", false, false},
        {"notes.txt", false, false},
        {"archive.tar.bmp", true, false},
        {"/a/png", true, true},   // no extension: the name itself is the key
        {".png", false, false},   // a hidden file named "png", no extension
        {"photo.", false, false},
        {"", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        EXPECT_EQ(SafeLoad::SupportFileAtPath(c.path), c.supported);
        EXPECT_EQ(SafeLoad::IsPNGFileAtPath(c.path), c.png);
    }
    if (jpeg) {
        EXPECT_TRUE(SafeLoad::SupportFileAtPath("/DCIM/100APPLE/IMG_0001.JPG"));
        EXPECT_TRUE(SafeLoad::SupportFileAtPath("/DCIM/100APPLE/IMG_0001.jpg"));
        EXPECT_FALSE(SafeLoad::IsPNGFileAtPath("/DCIM/100APPLE/IMG_0001.JPG"));
    }
}

TEST(SafeLoad, ConvertsOnlyWhenAskedAndMakesOnlyCgBIColoursStraight)
{
    const QImage image = randomImage(9, 9, true, 16);
    const QByteArray cgbi = encode(image);
    const QByteArray plain = standardPNG(image);

    // Qt's decoder rejects CgBI data as it stands, so asking for no conversion gives a null image.
    EXPECT_TRUE(SafeLoad::safeImageWithData(cgbi, false).isNull());
    const QImage shown = SafeLoad::safeImageWithData(cgbi, true);
    ASSERT_FALSE(shown.isNull());
    // Straight colours, not the premultiplied ones a plain decoder reads from the converted data.
    EXPECT_NE(rgbaBytes(shown), rgbaBytes(premultiplied(image)));
    // Shows where the division by alpha happens: the converted data still holds premultiplied
    // colours, and only safeImageWithData makes them straight.
    EXPECT_EQ(rgbaBytes(QImage::fromData(convert(cgbi))), rgbaBytes(premultiplied(image)));
    // A standard PNG's colours are straight already and stay exactly as stored.
    EXPECT_EQ(rgbaBytes(SafeLoad::safeImageWithData(plain, true)), rgbaBytes(image));
    EXPECT_EQ(rgbaBytes(SafeLoad::safeImageWithData(plain, false)), rgbaBytes(image));
    // Data that is not a PNG is decoded as it is.
    QByteArray bmp;
    QBuffer buffer(&bmp);
    buffer.open(QIODevice::WriteOnly);
    // Opaque pixels keep the comparison independent of whether the BMP writer stores alpha.
    ASSERT_TRUE(opaque(image).save(&buffer, "BMP"));
    EXPECT_EQ(rgbaBytes(SafeLoad::safeImageWithData(bmp, true)), rgbaBytes(opaque(image)));
    EXPECT_TRUE(SafeLoad::safeImageWithData(QByteArray(), true).isNull());
    EXPECT_TRUE(SafeLoad::safeImageWithData("not a picture", true).isNull());
}

TEST(SafeLoad, UnpremultiplyRoundsEveryColourOfEveryAlpha)
{
    // Each line stands for one alpha and each column for one colour, which covers all 65,536
    // pairs. ARGB32 also stores colours larger than their alpha, which a premultiplied format does
    // not allow.
    QImage image(256, 256, QImage::Format_ARGB32);
    for (int a = 0; a < 256; ++a)
        for (int c = 0; c < 256; ++c)
            reinterpret_cast<QRgb*>(image.scanLine(a))[c] = qRgba(c, c, 255 - c, a);
    png::unpremultiply(image);
    // Rounds 255 c / a to the nearest integer without fractions: colour 50 at alpha 100 gives
    // (25500 + 100) / 200 = 128. Colours above their alpha would pass 255 and are held there: 200
    // at alpha 100 would be 510.
    const auto straight = [](int c, int a) { return std::min(255, (2 * 255 * c + a) / (2 * a)); };
    for (int a = 0; a < 256; ++a)
        for (int c = 0; c < 256; ++c) {
            const QRgb p = reinterpret_cast<const QRgb*>(image.constScanLine(a))[c];
            if (a == 0) {
                // There is nothing to divide by at alpha 0, so the whole pixel becomes zero,
                // whatever colours it held.
                ASSERT_EQ(p, 0u) << c;
                continue;
            }
            ASSERT_EQ(qAlpha(p), a);
            ASSERT_EQ(qRed(p), a == 255 ? c : straight(c, a)) << "c " << c << " a " << a;
            // Blue runs opposite to red, so exchanged channels would show up in almost every
            // column.
            ASSERT_EQ(qBlue(p), a == 255 ? 255 - c : straight(255 - c, a)) << "c " << c << " a " << a;
        }
}

// ---- Files --------------------------------------------------------------------------------------

TEST(PNGFiles, ReadingFiles)
{
    QTemporaryDir dir;
    const QImage image = randomImage(6, 4, true, 17);
    const QByteArray cgbi = encode(image);
    const QByteArray plain = standardPNG(image);
    QByteArray bmp;
    QBuffer buffer(&bmp);
    buffer.open(QIODevice::WriteOnly);
    ASSERT_TRUE(opaque(image).save(&buffer, "BMP"));
    ASSERT_TRUE(writeFile(dir.filePath("icon.png"), cgbi));
    ASSERT_TRUE(writeFile(dir.filePath("plain.png"), plain));
    // One byte below the 20 that the converter asks for.
    ASSERT_TRUE(writeFile(dir.filePath("short.png"), plain.left(19)));
    ASSERT_TRUE(writeFile(dir.filePath("picture.png"), bmp));
    // Opening a pipe for reading waits until a writer appears, and here none does, so the test
    // would hang if the reader did not look at the kind of file first.
    ASSERT_EQ(::mkfifo(QFile::encodeName(dir.filePath("pipe.png")).constData(), 0600), 0);
    ASSERT_TRUE(QDir(dir.path()).mkdir("folder.png"));

    struct Case {
        const char* file;
        bool png;
        bool good;
        std::optional<QByteArray> data;
        QImage image;
    };
    // The expected values for icon.png come from the functions that work on memory, so the file
    // functions must give the same results as those.
    const Case cases[] = {
        {"icon.png", true, false, PNGNormalizer::dataFromPNGData(cgbi), SafeLoad::safeImageWithData(cgbi, true)},
        {"plain.png", true, true, plain, image},
        {"short.png", false, false, std::nullopt, QImage()},
        {"picture.png", false, false, std::nullopt, QImage()},   // a picture, but no PNG
        {"pipe.png", false, false, std::nullopt, QImage()},      // never read: it would block
        {"folder.png", false, false, std::nullopt, QImage()},
        {"missing.png", false, false, std::nullopt, QImage()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const QString path = dir.filePath(c.file);
        EXPECT_EQ(PNGNormalizer::isPNGFile(path), c.png);
        EXPECT_EQ(PNGNormalizer::isGoodPNGFile(path), c.good);
        EXPECT_EQ(PNGNormalizer::dataWithContentsOfPNGFile(path), c.data);
        const QImage shown = PNGNormalizer::imageWithContentsOfPNGFile(path);
        EXPECT_EQ(shown.isNull(), c.image.isNull());
        // Null images give empty arrays on both sides, so the files that cannot be read pass this
        // line too.
        EXPECT_EQ(rgbaBytes(shown), rgbaBytes(c.image));
    }
}

// In a process whose address space leaves about 128 MiB free, as a memory limit or a system
// without overcommit does: a small picture is read all the same, and a file that gives no size
// (as those of /proc) is read piece by piece.
TEST(PNGFiles, FilesAreReadWithinALowMemoryLimit)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer reserves more address space than any such limit";
#else
    QTemporaryDir dir;
    const QByteArray plain = standardPNG(randomImage(6, 4, true, 19));
    ASSERT_TRUE(writeFile(dir.filePath("plain.png"), plain));
    // A PNG file past the limit, sparse, so that it takes no room on the disk.
    {
        // The inner block closes the file before a child process looks at it, so everything
        // written has reached it by then.
        QFile large(dir.filePath("large.png"));
        ASSERT_TRUE(large.open(QIODevice::WriteOnly));
        ASSERT_EQ(large.write(plain), plain.size());
        // One byte over the limit is the smallest size that must be refused. The contents start as
        // a valid PNG, so only the size can be the reason.
        ASSERT_TRUE(large.resize(PNGNormalizer::kMaxFileBytes + 1));
    }
    const struct {
        QString path;
        QByteArray answer;
    } cases[] = {
        {dir.filePath("plain.png"), "read " + QByteArray::number(plain.size())},
        {"/proc/self/status", "not read"},         // read whole, and no PNG
        {dir.filePath("large.png"), "not read"},   // known too large by its size, before any read
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        // The limit is set inside the child, so the test process keeps its own address space. The
        // result comes back as text, with a separate answer for each way the preparation can fail.
        testsupport::WaitingChild child([&]() -> QByteArray {
            QFile status("/proc/self/status");
            if (!status.open(QIODevice::ReadOnly))
                return "no status";
            qint64 kib = 0;
            for (const QByteArray& line : status.readAll().split('\n'))
                if (line.startsWith("VmSize:"))
                    kib = line.mid(7).trimmed().split(' ').first().toLongLong();
            // VmSize is given in KiB, so 128 MiB is added as 131072 KiB and the shift by 10 turns
            // the sum into bytes. A process of 200000 KiB gets a limit of 331072 KiB, or
            // 339,017,728 bytes.
            const rlim_t limit = static_cast<rlim_t>(kib + (128 << 10)) << 10;
            const struct rlimit r {
                limit, limit
            };
            // The size stays 0 when no VmSize line was found; a limit based on that would ignore
            // what the process already uses.
            if (kib <= 0 || ::setrlimit(RLIMIT_AS, &r) != 0)
                return "no limit";
            try {
                const std::optional<QByteArray> data = PNGNormalizer::dataWithContentsOfPNGFile(c.path);
                return data ? "read " + QByteArray::number(data->size()) : "not read";
            } catch (const std::bad_alloc&) {
                // An allocation beyond the limit ends up here, which keeps running out of memory
                // apart from a file that was refused in the normal way.
                return "out of memory";
            }
        });
        EXPECT_EQ(child.answer(), c.answer);
    }
#endif
}

// A file that gives no size and holds more than a piece of a read: the environment of a program
// started with about 1.25 MiB of it, as /proc shows it, starting as a PNG file does.
TEST(PNGFiles, AFileThatGivesNoSizeIsReadWhole)
{
    const char* program = "/bin/sleep";
    if (::access(program, X_OK) != 0)
        GTEST_SKIP() << "no " << program;
    // Each string of an environment may hold at most 128 KiB.
    std::vector<QByteArray> entries;
    QByteArray expected;
    for (int i = 0; i < 13; ++i) {
        // The first string starts with the PNG signature so that the file passes for a PNG. The
        // signature holds no zero byte, so it survives in an environment string that ends at the
        // first one.
        QByteArray entry = (i == 0 ? QByteArray("\x89PNG\r\n\x1a\n", 8) : QByteArray()) + "V" + QByteArray::number(i) +
                           "=" + QByteArray(100 << 10, char('a' + i));
        // The kernel shows the strings one after the other, each with its closing zero byte.
        // Together they come to 1,331,263 bytes.
        expected += entry + '\0';
        entries.push_back(std::move(entry));
    }
    std::vector<char*> envp;
    // The pointers lead into the arrays of entries, which must stay unchanged until the program
    // has started. The list is built before the fork, so the child has no memory to allocate.
    for (QByteArray& entry : entries)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>("sleep"), const_cast<char*>("60"), nullptr};

    // The pipe closes on exec: once it reads as ended, the program's environment is in place.
    int started[2];
    ASSERT_EQ(::pipe2(started, O_CLOEXEC), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(started[0]);
        ::execve(program, argv, envp.data());
        // Reached only when execve has failed, since on success it does not return. The byte tells
        // the parent so, and _exit leaves without running the test program's own cleanup.
        const char failed = 1;
        (void)!::write(started[1], &failed, 1);
        ::_exit(127);
    }
    ::close(started[1]);
    char failed = 0;
    // Returns 0 when the program has started and 1 when the child sent its byte. The parent has
    // closed its own writing end before this, or the read would wait forever.
    const ssize_t got = ::read(started[0], &failed, 1);
    ::close(started[0]);
    // Set up before the next assertion, because a failed ASSERT leaves the function at once and
    // would otherwise leave the program running and unreaped.
    const auto end = qScopeGuard([pid] {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    });
    ASSERT_EQ(got, 0) << "the program did not start";

    const QString path = QString("/proc/%1/environ").arg(pid);
    // The test depends on this: were a size given, the reader would not have to find the end of
    // the file by reading.
    ASSERT_EQ(QFileInfo(path).size(), 0) << "the file gives a size";
    const std::optional<QByteArray> data = PNGNormalizer::dataWithContentsOfPNGFile(path);
    ASSERT_TRUE(data.has_value());
    // Compared first because a read that stopped after one piece shows most clearly as a size that
    // is too small.
    EXPECT_EQ(data->size(), expected.size());
    EXPECT_TRUE(*data == expected);
}

TEST(PNGFiles, FixingAFileInPlace)
{
    const QImage image = randomImage(6, 4, true, 18);
    const QByteArray cgbi = encode(image);
    const QByteArray plain = standardPNG(image);
    const Walk in = walk(cgbi);
    // What stays on disk is compressed at zlib's default level.
    const QByteArray converted =
        kSig + in.chunks[1].bytes + chunk("IDAT", zlibDeflate(swappedRows(cgbi, 6, 4, 4))) + chunk("IEND", {});
    // In memory such data still converts, with the missing rows filled with zeros. In place it
    // must be refused, since writing that result would replace the user's file with a poorer one.
    const QByteArray damaged = withHalfTheImageData(cgbi);

    struct Case {
        const char* name;
        QByteArray contents;
        bool backup;
        std::optional<QByteArray> oldBackup;   // a ".bak" already there
        bool ok;
        QByteArray after;                        // the file afterwards
        std::optional<QByteArray> backupAfter;   // the ".bak" afterwards, none when absent
    };
    // A file is either replaced by its converted form or left exactly as it was. An existing
    // backup is never overwritten: it makes the call fail when a backup is asked for, and is
    // ignored otherwise.
    const Case cases[] = {
        {"CgBI with backup", cgbi, true, std::nullopt, true, converted, cgbi},
        {"CgBI without backup", cgbi, false, std::nullopt, true, converted, std::nullopt},
        {"a standard PNG needs nothing", plain, true, std::nullopt, true, plain, std::nullopt},
        {"not a PNG", "hello", true, std::nullopt, false, "hello", std::nullopt},
        {"damaged image data", damaged, true, std::nullopt, false, damaged, std::nullopt},
        {"a backup already there", cgbi, true, QByteArray("older"), false, cgbi, QByteArray("older")},
        {"a backup already there, none asked", cgbi, false, QByteArray("older"), true, converted, QByteArray("older")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        const QString path = dir.filePath("Icon.png");
        ASSERT_TRUE(writeFile(path, c.contents));
        if (c.oldBackup) {
            ASSERT_TRUE(writeFile(path + ".bak", *c.oldBackup));
        }
        QString error;
        EXPECT_EQ(PNGNormalizer::fixPNGFileAtPath(path, &error, c.backup), c.ok);
        // The message must be set on failure and stay empty on success, including success where
        // there was nothing to do.
        EXPECT_EQ(error.isEmpty(), c.ok) << error.toStdString();
        EXPECT_EQ(readFile(path), c.after);
        EXPECT_EQ(QFile::exists(path + ".bak"), c.backupAfter.has_value());
        if (c.backupAfter) {
            EXPECT_EQ(readFile(path + ".bak"), *c.backupAfter);
        }
        // Nothing else is left beside the file.
        EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).size(), c.backupAfter ? 2 : 1);
    }
    QString error;
    // The temporary directory lives until the end of the statement, so during the call the folder
    // exists and only the file is missing.
    EXPECT_FALSE(PNGNormalizer::fixPNGFileAtPath(QTemporaryDir().filePath("missing.png"), &error, true));
    EXPECT_FALSE(error.isEmpty());
    // A caller that does not want the message may pass null, and the failure is still reported by
    // the return value.
    EXPECT_FALSE(PNGNormalizer::fixPNGFileAtPath(QTemporaryDir().filePath("missing.png"), nullptr, false));
}
