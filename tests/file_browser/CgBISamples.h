#pragma once

#include <QByteArray>
#include <QImage>
#include <QList>
#include <QPair>

#include <cstdint>
#include <optional>

// PNG and CgBI datastreams built from given pixels, for the converter's tests, its benchmark and
// fuzz seeds. Images are QImage::Format_RGBA8888 with straight (not premultiplied) colours.
namespace cgbisamples {

struct Options {
    bool cgbi = true;     // a CgBI datastream; false: a standard PNG of the same pixels
    bool alpha = true;    // colour type 6 (4 bytes a pixel), else 2 (3 bytes, alpha dropped)
    int filter = -1;      // the filter type of every row, 0 to 4; -1 takes them in turn row by row
    int idatChunks = 1;   // the compressed data split over this many IDAT chunks
    int level = -1;       // zlib compression level
    // Chunks (type, data) written between IHDR and the image data, with their CRCs.
    QList<QPair<QByteArray, QByteArray>> beforeImageData;
};

// Random straight colours (alpha 255 throughout when `alpha` is false), the same for a seed.
QImage randomImage(int width, int height, bool alpha, uint32_t seed);
// Each colour c of alpha a as round(c x a / 255): what a CgBI image stores.
QImage premultiplied(const QImage& straight);

// The datastream of `straight`. A CgBI one has the "CgBI" chunk first, premultiplied colours in
// BGR(A) order and a raw deflate stream; a standard one straight RGB(A) and a zlib stream.
QByteArray encode(const QImage& straight, const Options& options = {});

// Pieces for hand-made datastreams.
QByteArray be32(uint32_t v);
// A chunk with its length and a CRC computed by zlib.
QByteArray chunk(const QByteArray& type, const QByteArray& data);
QByteArray ihdr(uint32_t width, uint32_t height, uint8_t depth = 8, uint8_t colourType = 6, uint8_t interlace = 0);
QByteArray rawDeflate(const QByteArray& bytes, int level = -1);
QByteArray zlibDeflate(const QByteArray& bytes, int level = -1);
QByteArray zlibInflate(const QByteArray& stream, qsizetype limit);

// The chunks of a datastream as far as they fit in it.
struct Chunk {
    QByteArray type;
    QByteArray data;
    uint32_t storedCRC = 0;
    bool crcValid = false;
    QByteArray bytes;   // the whole chunk as it stands
};
struct Walk {
    QList<Chunk> chunks;
    bool signature = false;
    bool complete = false;   // the last chunk ended exactly at the end of the data
};
Walk walk(const QByteArray& png);

}   // namespace cgbisamples
