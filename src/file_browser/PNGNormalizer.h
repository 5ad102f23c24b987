#pragma once

#include <QByteArray>
#include <QImage>
#include <QString>

#include <cstdint>
#include <memory>
#include <optional>

struct z_stream_s;

// Device-optimised PNG ("CgBI") to standard PNG.
//
// A CgBI datastream is a PNG datastream whose first chunk has the type "CgBI". Its image data is
// a raw deflate stream (no zlib wrapper) of BGRA or BGR pixels, with premultiplied alpha. The
// conversion drops the "CgBI" chunk, joins the data of the IDAT chunks, inflates it, exchanges
// the first and third byte of every pixel (the filters predict each byte from the same channel,
// so this can be done on the filtered rows), deflates the result with the zlib wrapper and
// writes it as one IDAT chunk. Every other chunk up to and including IEND is copied as it was,
// with its stored CRC. The colours stay premultiplied: `SafeLoad::safeImageWithData` and
// `imageWithContentsOfPNGFile` undo that for display.
//
// dataFromPNGData() writes the image data in stored (uncompressed) deflate blocks: its result is
// decoded at once, and compressing it would take several times as long as decoding it.
// fixPNGFileAtPath(), whose result stays on disk, compresses at zlib's default level.
//
// Only 8-bit non-interlaced truecolour images (colour type 2, 3 bytes a pixel, or 6, 4 bytes a
// pixel) are converted; anything else gives no data. Dimensions and the size of the inflated
// data are bounded before anything is allocated (see the limits below).
class PNGNormalizer {
public:
    // Standard PNG data: the input itself when it is a PNG but not CgBI, or no value when it is
    // not a PNG (fewer than 20 bytes or no signature) or a CgBI image that cannot be converted.
    static std::optional<QByteArray> dataFromPNGData(const QByteArray& data);

    // At least 20 bytes, the PNG signature, and a first chunk that is not "CgBI".
    static bool isGoodPNGData(const QByteArray& data);
    // The file has at least 20 bytes and starts with the PNG signature.
    static bool isPNGFile(const QString& path);
    // isGoodPNGData() of the file's first bytes.
    static bool isGoodPNGFile(const QString& path);
    // dataFromPNGData() of the file's contents; no value for a file that cannot be read or is
    // larger than kMaxFileBytes.
    static std::optional<QByteArray> dataWithContentsOfPNGFile(const QString& path);
    // The file's picture with straight (not premultiplied) colours; a null image when there is none.
    static QImage imageWithContentsOfPNGFile(const QString& path);

    // Converts a CgBI file in place: the new data goes to a temporary file beside it that is
    // renamed over it. With `backup` the file is first copied to "<path>.bak"; when that copy
    // cannot be made the file is left alone. A file that is already a standard PNG needs no
    // change and answers true without writing. A file that cannot be read, is no PNG or cannot
    // be converted, image data that did not inflate completely (the picture would be damaged)
    // and a failed write answer false with a message in `error` (when given); the file is then
    // as it was.
    static bool fixPNGFileAtPath(const QString& path, QString* error, bool backup);

    // Width and height each at most this many pixels.
    static constexpr uint32_t kMaxDimension = 16384;
    // The inflated image data (rows with their filter bytes) at most this many bytes.
    static constexpr uint64_t kMaxRawBytes = uint64_t(256) << 20;
    // Files larger than this are not read.
    static constexpr int64_t kMaxFileBytes = int64_t(512) << 20;
};

// The building blocks of the conversion, shared with the tests.
namespace png {

// The 8 signature bytes every PNG datastream starts with.
extern const QByteArray kSignature;

// One step of the PNG standard's CRC-32 (reflected polynomial 0xEDB88320) on the register `crc`:
// (crc >> 8) ^ table[(crc ^ byte) & 0xFF]. A chunk's CRC starts at 0xFFFFFFFF and is XORed
// with 0xFFFFFFFF at the end.
uint32_t updateCRC32(uint8_t byte, uint32_t crc);
// Four steps with the bytes of `value`, least significant first.
uint32_t updateCRC32Uint32(uint32_t value, uint32_t crc);
// One step per byte, in order; length 0 returns crc.
uint32_t updateCRC32Bytes(const uint8_t* bytes, uint32_t length, uint32_t crc);

// A raw deflate stream (no zlib wrapper, any window size) inflated into at most
// `destinationLength` bytes, fed in pieces.
class RawInflater {
public:
    RawInflater(uint8_t* destination, uint64_t destinationLength);
    ~RawInflater();
    RawInflater(const RawInflater&) = delete;
    RawInflater& operator=(const RawInflater&) = delete;

    // The next piece of the stream; nothing happens once the stream ended, failed or the
    // destination is full.
    void feed(const uint8_t* source, uint64_t length);
    uint64_t written() const { return written_; }
    // Z_STREAM_END when the stream ended, Z_OK or Z_BUF_ERROR when it did not (yet), a
    // negative code for damaged data.
    int result() const { return result_; }

private:
    std::unique_ptr<z_stream_s> zs_;
    uint8_t* destination_;
    uint64_t room_;
    uint64_t written_ = 0;
    int result_ = 0;
    bool open_ = false;
};

// Raw inflate (no zlib wrapper, any window size) of `sourceLength` bytes into at most
// `destinationLength` bytes; `written` receives the bytes produced. Returns the zlib result of
// the inflate call: Z_STREAM_END when the stream ended, Z_OK or Z_BUF_ERROR when it did not,
// a negative code for damaged data.
int inflateData(const uint8_t* source, uint64_t sourceLength, uint8_t* destination, uint64_t destinationLength,
                uint64_t* written);
// zlib-wrapped deflate at `level` (zlib's levels: -1 its default, 0 stored blocks, 1 to 9).
// Returns the bytes written, or no value when the stream did not end inside
// `destinationLength` bytes (give it deflateBound() of the source).
std::optional<uint64_t> deflateData(const uint8_t* source, uint64_t sourceLength, uint8_t* destination,
                                    uint64_t destinationLength, int level = -1);

// Big-endian 32-bit reads; nextUint32 advances the cursor by 4.
uint32_t peekUint32(const uint8_t* p);
uint32_t nextUint32(const uint8_t*& cursor);

// Bytes 12 to 15 of a datastream with the PNG signature are "CgBI".
bool isCgBI(const QByteArray& data);

}   // namespace png
