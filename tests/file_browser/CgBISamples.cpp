/*
 * Builds PNG and CgBI datastreams from pixels in memory and takes such datastreams apart again.
 * encode() is the main path: it orders each row's bytes, filters the row against the one above,
 * deflates the rows as one stream and wraps that in chunks. The chunk, header and deflate helpers
 * it calls can also be used alone for hand-made streams. walk() goes the other way, splitting
 * bytes into chunks and recomputing their CRCs. No state is kept between calls.
 */
#include "CgBISamples.h"

#include <zlib.h>

#include <cstdlib>
#include <random>

namespace cgbisamples {

namespace {

uint8_t paeth(int a, int b, int c)
{
    const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    // Ties go to a, then b, then c; a decoder that broke them in another order would rebuild
    // different bytes. With a=10, b=20, c=15, p is 15 and the distances are 5, 5 and 0, so c wins.
    if (pa <= pb && pa <= pc)
        return static_cast<uint8_t>(a);
    return static_cast<uint8_t>(pb <= pc ? b : c);
}

// One row filtered by `type` against the row above (zeros for the first row).
QByteArray filterRow(int type, const QByteArray& row, const QByteArray& above, int bpp)
{
    // One byte longer than the row, since the filter type goes in front.
    QByteArray out(row.size() + 1, '\0');
    out[0] = static_cast<char>(type);
    const auto at = [](const QByteArray& r, qsizetype i) { return i < 0 ? 0 : int(uint8_t(r[i])); };
    for (qsizetype i = 0; i < row.size(); ++i) {
        // The first pixel has no left neighbour, so a and c are 0 there. Both rows are unfiltered
        // bytes, because a decoder predicts from what it has already rebuilt.
        const int x = at(row, i), a = at(row, i - bpp), b = at(above, i), c = i < bpp ? 0 : at(above, i - bpp);
        int predicted = 0;
        switch (type) {
        case 1:
            predicted = a;
            break;
        case 2:
            predicted = b;
            break;
        case 3:
            // The sum is taken in int, so it does not wrap at 256: 200 and 101 give 150.
            predicted = (a + b) / 2;
            break;
        case 4:
            predicted = paeth(a, b, c);
            break;
        default:
            break;
        }
        // The difference wraps modulo 256: 3 - 5 is stored as 254, and adding 5 modulo 256 gives 3
        // back.
        out[i + 1] = static_cast<char>(uint8_t(x - predicted));
    }
    return out;
}

QByteArray deflateWith(const QByteArray& bytes, int level, int windowBits)
{
    z_stream zs{};
    // A negative windowBits makes a raw deflate stream; a positive one adds the zlib header and
    // checksum.
    deflateInit2(&zs, level, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY);
    // The bound depends on the settings made by deflateInit2(), so it is asked for afterwards. A
    // buffer of that size lets the single Z_FINISH call below complete.
    QByteArray out(static_cast<qsizetype>(deflateBound(&zs, static_cast<uLong>(bytes.size()))), '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.constData()));
    zs.avail_in = static_cast<uInt>(bytes.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    deflate(&zs, Z_FINISH);
    out.resize(static_cast<qsizetype>(zs.total_out));
    deflateEnd(&zs);
    return out;
}

}   // namespace

QImage randomImage(int width, int height, bool alpha, uint32_t seed)
{
    QImage image(width, height, QImage::Format_RGBA8888);
    std::mt19937 random(seed);
    for (int y = 0; y < height; ++y) {
        uint8_t* p = image.scanLine(y);
        // Alpha bytes use up a random number even when they are overwritten below, so a seed gives
        // the same colours with and without alpha.
        for (int x = 0; x < 4 * width; ++x)
            p[x] = static_cast<uint8_t>(random());
        if (!alpha)
            for (int x = 0; x < width; ++x)
                p[4 * x + 3] = 255;
    }
    return image;
}

QImage premultiplied(const QImage& straight)
{
    QImage image = straight.convertToFormat(QImage::Format_RGBA8888);
    for (int y = 0; y < image.height(); ++y) {
        uint8_t* p = image.scanLine(y);
        // Adding 127 before dividing by 255 rounds to the nearest value: 200 at alpha 128 gives
        // 25727 / 255 = 100. Alpha is left alone, so it stays valid for all three colours.
        for (int x = 0; x < image.width(); ++x, p += 4)
            for (int i = 0; i < 3; ++i)
                p[i] = static_cast<uint8_t>((p[i] * p[3] + 127) / 255);
    }
    return image;
}

QByteArray be32(uint32_t v)
{
    const char b[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
    return QByteArray(b, 4);
}

QByteArray chunk(const QByteArray& type, const QByteArray& data)
{
    // The CRC covers the type and the data but not the length.
    const QByteArray body = type + data;
    const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(body.constData()), static_cast<uInt>(body.size()));
    return be32(static_cast<uint32_t>(data.size())) + body + be32(static_cast<uint32_t>(crc));
}

QByteArray ihdr(uint32_t width, uint32_t height, uint8_t depth, uint8_t colourType, uint8_t interlace)
{
    QByteArray data = be32(width) + be32(height);
    data += char(depth);
    data += char(colourType);
    data += '\0';   // compression
    data += '\0';   // filter method
    data += char(interlace);
    return chunk("IHDR", data);
}

QByteArray rawDeflate(const QByteArray& bytes, int level) { return deflateWith(bytes, level, -15); }

QByteArray zlibDeflate(const QByteArray& bytes, int level) { return deflateWith(bytes, level, 15); }

QByteArray zlibInflate(const QByteArray& stream, qsizetype limit)
{
    // The spare byte lets a stream of limit + 1 bytes come back longer than the limit, where the
    // caller can see it. Longer ones fill the buffer before their end and give an empty result.
    QByteArray out(limit + 1, '\0');
    z_stream zs{};
    inflateInit(&zs);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.constData()));
    zs.avail_in = static_cast<uInt>(stream.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    const int result = inflate(&zs, Z_FINISH);
    out.resize(static_cast<qsizetype>(zs.total_out));
    inflateEnd(&zs);
    return result == Z_STREAM_END ? out : QByteArray();
}

QByteArray encode(const QImage& straight, const Options& options)
{
    const QImage source = options.cgbi ? premultiplied(straight) : straight.convertToFormat(QImage::Format_RGBA8888);
    const int bpp = options.alpha ? 4 : 3;
    QByteArray rows, above(source.width() * bpp, '\0');
    for (int y = 0; y < source.height(); ++y) {
        const uint8_t* p = source.constScanLine(y);
        QByteArray row;
        row.reserve(source.width() * bpp);
        for (int x = 0; x < source.width(); ++x, p += 4) {
            const char r = char(p[0]), g = char(p[1]), b = char(p[2]);
            row += options.cgbi ? b : r;
            row += g;
            row += options.cgbi ? r : b;
            if (options.alpha)
                row += char(p[3]);
        }
        const int type = options.filter >= 0 ? options.filter : y % 5;
        rows += filterRow(type, row, above, bpp);
        // The unfiltered row is kept, since filterRow() predicts from original bytes.
        above = row;
    }
    const QByteArray stream = options.cgbi ? rawDeflate(rows, options.level) : zlibDeflate(rows, options.level);

    QByteArray png("\x89PNG\r\n\x1a\n", 8);
    if (options.cgbi)
        png += chunk("CgBI", QByteArray("\x50\x00\x20\x02", 4));
    png +=
        ihdr(static_cast<uint32_t>(source.width()), static_cast<uint32_t>(source.height()), 8, options.alpha ? 6 : 2);
    for (const auto& [type, data] : options.beforeImageData)
        png += chunk(type, data);
    const qsizetype parts = std::max(1, options.idatChunks);
    // Rounded up, so the parts hold the whole stream: 10 bytes in 4 parts go as 3, 3, 3 and 1.
    // With more parts than bytes the last chunks are empty, and std::min keeps their start inside
    // the stream.
    const qsizetype step = (stream.size() + parts - 1) / parts;
    for (qsizetype i = 0; i < parts; ++i)
        png += chunk("IDAT", stream.mid(std::min(stream.size(), i * step), step));
    png += chunk("IEND", {});
    return png;
}

Walk walk(const QByteArray& png)
{
    Walk w;
    w.signature = png.startsWith(QByteArray("\x89PNG\r\n\x1a\n", 8));
    qsizetype offset = 8;
    // A chunk takes at least 12 bytes: length, type and CRC. The sizes are signed, so input
    // shorter than that ends the loop at once.
    while (offset <= png.size() - 12) {
        const auto* p = reinterpret_cast<const uint8_t*>(png.constData() + offset);
        const uint32_t length = (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
        // The loop condition keeps this difference from going negative, and subtracting on this
        // side avoids adding a huge length to the offset.
        if (length > uint64_t(png.size() - offset - 12))
            break;
        Chunk c;
        c.type = png.mid(offset + 4, 4);
        c.data = png.mid(offset + 8, length);
        const auto* q = p + 8 + length;
        c.storedCRC = (uint32_t(q[0]) << 24) | (uint32_t(q[1]) << 16) | (uint32_t(q[2]) << 8) | q[3];
        const QByteArray body = c.type + c.data;
        c.crcValid =
            c.storedCRC == crc32(0, reinterpret_cast<const Bytef*>(body.constData()), static_cast<uInt>(body.size()));
        c.bytes = png.mid(offset, 12 + length);
        w.chunks.append(c);
        offset += 12 + length;
    }
    // A bare 8-byte input also counts as complete, with no chunks.
    w.complete = offset == png.size();
    return w;
}

}   // namespace cgbisamples
