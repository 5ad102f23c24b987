#include "file_browser/PNGNormalizer.h"

#include "file_browser/Log.h"
#include "file_browser/SafeLoad.h"
#include "platform/SaveFile.h"

#include <QFile>
#include <QFileInfo>

#include <zlib.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <memory>
#include <new>

namespace png {

const QByteArray kSignature("\x89PNG\r\n\x1a\n", 8);

namespace {

// Table 0 is the standard table of the PNG standard; table k gives the register after k more
// zero bytes, so eight bytes can be taken in one step ("slicing by 8").
using CRCTables = std::array<std::array<uint32_t, 256>, 8>;

constexpr CRCTables makeCRCTables()
{
    CRCTables t{};
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t c = n;
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        t[0][n] = c;
    }
    for (uint32_t n = 0; n < 256; ++n)
        for (size_t k = 1; k < 8; ++k)
            t[k][n] = (t[k - 1][n] >> 8) ^ t[0][t[k - 1][n] & 0xFF];
    return t;
}

constexpr CRCTables kCRC = makeCRCTables();
const std::array<uint32_t, 256>& kCRCTable = kCRC[0];

}   // namespace

uint32_t updateCRC32(uint8_t byte, uint32_t crc) { return (crc >> 8) ^ kCRCTable[(crc ^ byte) & 0xFF]; }

uint32_t updateCRC32Uint32(uint32_t value, uint32_t crc)
{
    for (int i = 0; i < 4; ++i, value >>= 8)
        crc = updateCRC32(static_cast<uint8_t>(value & 0xFF), crc);
    return crc;
}

uint32_t updateCRC32Bytes(const uint8_t* bytes, uint32_t length, uint32_t crc)
{
    uint32_t i = 0;
    for (; i + 8 <= length; i += 8) {
        const uint8_t* b = bytes + i;
        const uint32_t lo =
            crc ^ (uint32_t(b[0]) | (uint32_t(b[1]) << 8) | (uint32_t(b[2]) << 16) | (uint32_t(b[3]) << 24));
        crc = kCRC[7][lo & 0xFF] ^ kCRC[6][(lo >> 8) & 0xFF] ^ kCRC[5][(lo >> 16) & 0xFF] ^ kCRC[4][lo >> 24] ^
              kCRC[3][b[4]] ^ kCRC[2][b[5]] ^ kCRC[1][b[6]] ^ kCRC[0][b[7]];
    }
    for (; i < length; ++i)
        crc = (crc >> 8) ^ kCRCTable[(crc ^ bytes[i]) & 0xFF];
    return crc;
}

RawInflater::RawInflater(uint8_t* destination, uint64_t destinationLength)
    : zs_(std::make_unique<z_stream>()), destination_(destination), room_(destinationLength)
{
    // Negative window bits: a raw stream; 15 accepts every window size a writer may have used,
    // which matters once the stream comes in pieces.
    result_ = inflateInit2(zs_.get(), -15);
    open_ = result_ == Z_OK;
}

RawInflater::~RawInflater()
{
    if (open_)
        inflateEnd(zs_.get());
}

void RawInflater::feed(const uint8_t* source, uint64_t length)
{
    while (result_ == Z_OK && length > 0 && written_ < room_) {
        const uInt inPart = static_cast<uInt>(std::min<uint64_t>(length, UINT_MAX));
        const uInt outPart = static_cast<uInt>(std::min<uint64_t>(room_ - written_, UINT_MAX));
        zs_->next_in = const_cast<Bytef*>(source);
        zs_->avail_in = inPart;
        zs_->next_out = destination_ + written_;
        zs_->avail_out = outPart;
        result_ = inflate(zs_.get(), Z_SYNC_FLUSH);
        const uint64_t used = inPart - zs_->avail_in, made = outPart - zs_->avail_out;
        source += used;
        length -= used;
        written_ += made;
        // Every round moves or stops (Z_BUF_ERROR is a round that could not move).
    }
}

int inflateData(const uint8_t* source, uint64_t sourceLength, uint8_t* destination, uint64_t destinationLength,
                uint64_t* written)
{
    RawInflater inflater(destination, destinationLength);
    inflater.feed(source, sourceLength);
    *written = inflater.written();
    return inflater.result();
}

std::optional<uint64_t> deflateData(const uint8_t* source, uint64_t sourceLength, uint8_t* destination,
                                    uint64_t destinationLength, int level)
{
    if (sourceLength > UINT_MAX || destinationLength > UINT_MAX)
        return std::nullopt;
    z_stream zs{};
    if (deflateInit(&zs, level) != Z_OK)
        return std::nullopt;
    zs.next_in = const_cast<Bytef*>(source);
    zs.avail_in = static_cast<uInt>(sourceLength);
    zs.next_out = destination;
    zs.avail_out = static_cast<uInt>(destinationLength);
    const int result = deflate(&zs, Z_FINISH);
    const uint64_t written = destinationLength - zs.avail_out;
    deflateEnd(&zs);
    // Anything short of the stream's end is a truncated stream, never an image.
    if (result != Z_STREAM_END)
        return std::nullopt;
    return written;
}

uint32_t peekUint32(const uint8_t* p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

uint32_t nextUint32(const uint8_t*& cursor)
{
    const uint32_t value = peekUint32(cursor);
    cursor += 4;
    return value;
}

bool isCgBI(const QByteArray& data)
{
    return data.size() >= 20 && data.startsWith(kSignature) && std::memcmp(data.constData() + 12, "CgBI", 4) == 0;
}

}   // namespace png

namespace {

using png::peekUint32;

// Chunk types as the big-endian number of their 4 bytes.
constexpr uint32_t typeCode(const char (&t)[5])
{
    return (uint32_t(uint8_t(t[0])) << 24) | (uint32_t(uint8_t(t[1])) << 16) | (uint32_t(uint8_t(t[2])) << 8) |
           uint32_t(uint8_t(t[3]));
}
constexpr uint32_t kCgBI = typeCode("CgBI");
constexpr uint32_t kIHDR = typeCode("IHDR");
constexpr uint32_t kIDAT = typeCode("IDAT");
constexpr uint32_t kIEND = typeCode("IEND");

// One chunk lying wholly inside the datastream.
struct Chunk {
    uint64_t offset = 0;   // of its length field
    uint32_t length = 0;   // of its data
    uint32_t type = 0;
    const uint8_t* data = nullptr;
    uint64_t end() const { return offset + 12 + length; }
};

// The chunk at `offset`, or none when its 12 + length bytes do not fit in what remains.
std::optional<Chunk> chunkAt(const uint8_t* base, uint64_t size, uint64_t offset)
{
    if (offset > size || size - offset < 12)
        return std::nullopt;
    Chunk c;
    c.offset = offset;
    c.length = peekUint32(base + offset);
    if (c.length > size - offset - 12)
        return std::nullopt;
    c.type = peekUint32(base + offset + 4);
    c.data = base + offset + 8;
    return c;
}

// What IHDR says about the pixel rows.
struct Header {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t bytesPerPixel = 0;
    uint64_t rawBytes = 0;   // height x (1 + bytesPerPixel x width)
};

// The header of an image the conversion handles: 8-bit samples, colour type 2 or 6, the
// standard compression and filter methods, no interlace, dimensions and raw size within bounds.
std::optional<Header> readHeader(const Chunk& ihdr)
{
    if (ihdr.length < 13)
        return std::nullopt;
    const uint8_t* d = ihdr.data;
    Header h;
    h.width = peekUint32(d);
    h.height = peekUint32(d + 4);
    const uint8_t depth = d[8], colourType = d[9], compression = d[10], filter = d[11], interlace = d[12];
    if (depth != 8 || (colourType != 2 && colourType != 6) || compression != 0 || filter != 0 || interlace != 0)
        return std::nullopt;
    if (h.width == 0 || h.height == 0 || h.width > PNGNormalizer::kMaxDimension ||
        h.height > PNGNormalizer::kMaxDimension)
        return std::nullopt;
    h.bytesPerPixel = colourType == 6 ? 4 : 3;
    // Both factors are at most 2^16, so this cannot wrap in 64 bits.
    h.rawBytes = uint64_t(h.height) * (1 + uint64_t(h.bytesPerPixel) * h.width);
    if (h.rawBytes > PNGNormalizer::kMaxRawBytes)
        return std::nullopt;
    return h;
}

void appendUint32(QByteArray& out, uint32_t v)
{
    const char b[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
    out.append(b, 4);
}

// An IDAT chunk with the given data and its CRC.
void appendIDAT(QByteArray& out, const uint8_t* data, uint32_t length)
{
    appendUint32(out, length);
    out.append("IDAT", 4);
    out.append(reinterpret_cast<const char*>(data), length);
    uint32_t crc = 0xFFFFFFFFu;
    // The type bytes in file order: read as a little-endian number, fed least significant first.
    crc = png::updateCRC32Uint32(uint32_t('I') | (uint32_t('D') << 8) | (uint32_t('A') << 16) | (uint32_t('T') << 24),
                                 crc);
    crc = png::updateCRC32Bytes(data, length, crc);
    appendUint32(out, crc ^ 0xFFFFFFFFu);
}

template <typename T>
std::unique_ptr<T[]> tryAllocate(uint64_t n)
{
    return std::unique_ptr<T[]>(new (std::nothrow) T[n]);
}

struct Compressed {
    std::unique_ptr<uint8_t[]> bytes;
    uint64_t length = 0;
};

// The image data of one run of IDAT chunks, fed chunk by chunk as one raw deflate stream into
// the rows of the header.
class ImageData {
public:
    // Allocates the rows; false when they cannot be had.
    bool begin(const Header& h)
    {
        header_ = h;
        rows_ = tryAllocate<uint8_t>(h.rawBytes);
        if (!rows_)
            return false;
        inflater_.emplace(rows_.get(), h.rawBytes);
        return true;
    }

    void feed(const Chunk& c) { inflater_->feed(c.data, c.length); }

    // The rows with bytes 0 and 2 of every pixel exchanged, as a zlib stream, or none.
    // `complete` is cleared when the stream gave fewer bytes than the rows need (a damaged
    // image: the missing bytes are zero, so the picture is wrong but well-formed).
    std::optional<Compressed> finish(int level, bool& complete)
    {
        const Header& h = header_;
        const uint64_t inflated = inflater_->written();
        inflater_.reset();
        complete = inflated == h.rawBytes;
        std::memset(rows_.get() + inflated, 0, h.rawBytes - inflated);

        const uint64_t rowBytes = 1 + uint64_t(h.bytesPerPixel) * h.width;
        for (uint64_t r = 0; r < h.height; ++r) {
            uint8_t* p = rows_.get() + r * rowBytes + 1;
            for (uint32_t x = 0; x < h.width; ++x, p += h.bytesPerPixel)
                std::swap(p[0], p[2]);
        }

        // deflateBound: room for the whole stream, whatever the data.
        const uint64_t bound = deflateBound(nullptr, static_cast<uLong>(h.rawBytes));
        Compressed compressed;
        compressed.bytes = tryAllocate<uint8_t>(bound);
        if (!compressed.bytes)
            return std::nullopt;
        const auto written = png::deflateData(rows_.get(), h.rawBytes, compressed.bytes.get(), bound, level);
        rows_.reset();
        if (!written)
            return std::nullopt;
        compressed.length = *written;
        return compressed;
    }

private:
    Header header_;
    std::unique_ptr<uint8_t[]> rows_;
    std::optional<png::RawInflater> inflater_;
};

struct Conversion {
    std::optional<QByteArray> data;
    bool complete = true;
};

// The walk over a CgBI datastream (signature and "CgBI" already checked); the new image data
// is deflated at `level`.
Conversion convertCgBI(const QByteArray& input, int level)
{
    const auto* base = reinterpret_cast<const uint8_t*>(input.constData());
    const uint64_t size = static_cast<uint64_t>(input.size());
    Conversion result;
    QByteArray out;
    out.reserve(input.size());
    out.append(png::kSignature);

    std::optional<Header> header;
    bool headerSeen = false;
    bool imageDataWritten = false;
    uint64_t offset = 8;
    while (const auto c = chunkAt(base, size, offset)) {
        offset = c->end();
        switch (c->type) {
        case kCgBI:
            break;
        case kIHDR:
            // Exactly one header, and one the conversion understands.
            if (headerSeen || !(header = readHeader(*c)))
                return {};
            headerSeen = true;
            out.append(reinterpret_cast<const char*>(base + c->offset), static_cast<qsizetype>(12 + c->length));
            break;
        case kIDAT: {
            // The image data is one run of consecutive IDAT chunks whose data forms one stream;
            // a second run is no image (and would mean a second full conversion).
            if (imageDataWritten)
                return {};
            imageDataWritten = true;
            ImageData image;
            if (header && !image.begin(*header))
                return {};
            bool walkEnds = false;
            for (std::optional<Chunk> next = c; next && next->type == kIDAT; next = chunkAt(base, size, offset)) {
                offset = next->end();
                if (header)
                    image.feed(*next);
                walkEnds = !chunkAt(base, size, offset);
            }
            if (!header) {
                // No rows known yet: an empty IDAT stands for them.
                appendIDAT(out, nullptr, 0);
            } else {
                bool complete = true;
                const auto converted = image.finish(level, complete);
                if (!converted)
                    return {};
                result.complete = result.complete && complete;
                // Room for the new chunk and the rest of the input, so the output grows once.
                out.reserve(out.size() + 12 + static_cast<qsizetype>(converted->length) +
                            static_cast<qsizetype>(size - offset));
                appendIDAT(out, converted->bytes.get(), static_cast<uint32_t>(converted->length));
            }
            if (walkEnds) {
                result.data = out;
                return result;
            }
            break;
        }
        default:
            out.append(reinterpret_cast<const char*>(base + c->offset), static_cast<qsizetype>(12 + c->length));
            if (c->type == kIEND) {
                result.data = out;
                return result;
            }
            break;
        }
    }
    // The end of the input, or a chunk that does not fit in it: what was built so far.
    result.data = out;
    return result;
}

bool hasSignature(const QByteArray& data) { return data.size() >= 20 && data.startsWith(png::kSignature); }

// The first `n` bytes of a file; fewer when it is shorter, none when it cannot be read.
std::optional<QByteArray> readHead(const QString& path, qint64 n)
{
    // Regular files only: a pipe or a device could block the read or never end.
    if (!QFileInfo(path).isFile())
        return std::nullopt;
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        qCDebug(lcFiles).noquote() << "cannot open" << path << ":" << f.errorString();
        return std::nullopt;
    }
    return f.read(n);
}

// How much a read of a file beyond its given size asks for at a time.
constexpr qint64 kReadPiece = qint64(1) << 20;

std::optional<QByteArray> readWhole(const QString& path)
{
    if (!QFileInfo(path).isFile())
        return std::nullopt;
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        qCDebug(lcFiles).noquote() << "cannot open" << path << ":" << f.errorString();
        return std::nullopt;
    }
    const auto tooLarge = [&] {
        qCDebug(lcFiles).noquote() << "not read:" << path << "is larger than" << PNGNormalizer::kMaxFileBytes
                                   << "bytes";
        return std::nullopt;
    };
    const qint64 size = f.size();
    if (size > PNGNormalizer::kMaxFileBytes)
        return tooLarge();
    // What the file holds and a byte more: a read takes room for all it may read, so a small
    // picture does not ask for the limit's worth of memory. A file that grew meanwhile (or that
    // gives no size) is read on piece by piece, up to the limit.
    QByteArray bytes = f.read(size + 1);
    while (bytes.size() > size && bytes.size() <= PNGNormalizer::kMaxFileBytes && f.error() == QFileDevice::NoError) {
        const QByteArray more = f.read(std::min<qint64>(kReadPiece, PNGNormalizer::kMaxFileBytes + 1 - bytes.size()));
        if (more.isEmpty())
            break;
        bytes += more;
    }
    if (bytes.size() > PNGNormalizer::kMaxFileBytes)
        return tooLarge();
    if (f.error() != QFileDevice::NoError) {
        qCDebug(lcFiles).noquote() << "cannot read" << path << ":" << f.errorString();
        return std::nullopt;
    }
    return bytes;
}

}   // namespace

std::optional<QByteArray> PNGNormalizer::dataFromPNGData(const QByteArray& data)
{
    if (!hasSignature(data))
        return std::nullopt;
    if (!png::isCgBI(data))
        return data;
    // Stored blocks: the result is decoded at once, and compressing it would take several times
    // as long as decoding it.
    return convertCgBI(data, Z_NO_COMPRESSION).data;
}

bool PNGNormalizer::isGoodPNGData(const QByteArray& data) { return hasSignature(data) && !png::isCgBI(data); }

bool PNGNormalizer::isPNGFile(const QString& path)
{
    const auto head = readHead(path, 20);
    return head && hasSignature(*head);
}

bool PNGNormalizer::isGoodPNGFile(const QString& path)
{
    const auto head = readHead(path, 20);
    return head && isGoodPNGData(*head);
}

std::optional<QByteArray> PNGNormalizer::dataWithContentsOfPNGFile(const QString& path)
{
    const auto bytes = readWhole(path);
    if (!bytes)
        return std::nullopt;
    return dataFromPNGData(*bytes);
}

QImage PNGNormalizer::imageWithContentsOfPNGFile(const QString& path)
{
    const auto bytes = readWhole(path);
    if (!bytes)
        return {};
    const auto converted = dataFromPNGData(*bytes);
    if (!converted)
        return {};
    return png::imageFromConvertedData(*converted, png::isCgBI(*bytes));
}

bool PNGNormalizer::fixPNGFileAtPath(const QString& path, QString* error, bool backup)
{
    const auto fail = [&](const QString& message) {
        qCDebug(lcFiles).noquote() << message;
        if (error)
            *error = message;
        return false;
    };
    const auto bytes = readWhole(path);
    if (!bytes)
        return fail(QString("The file \"%1\" could not be read.").arg(path));
    if (!hasSignature(*bytes))
        return fail(QString("The file \"%1\" is not a PNG image.").arg(path));
    if (!png::isCgBI(*bytes))
        return true;   // already a standard PNG
    const Conversion converted = convertCgBI(*bytes, Z_DEFAULT_COMPRESSION);
    if (!converted.data)
        return fail(QString("The image \"%1\" could not be converted.").arg(path));
    if (!converted.complete)
        return fail(QString("The image data of \"%1\" is damaged; the file was left as it is.").arg(path));

    if (backup) {
        const QString copy = path + ".bak";
        if (!QFile::copy(path, copy))
            return fail(QString("The backup \"%1\" could not be made; the file was left as it is.").arg(copy));
    }
    QString reason;
    if (!platform::saveFile(path, *converted.data, &reason))
        return fail(QString("The file \"%1\" could not be written: %2").arg(path, reason));
    return true;
}
