#include "media_library/PhotoDBReader.h"

#include "media_library/Log.h"

#include <QDateTime>
#include <QFile>
#include <QStringDecoder>
#include <QVariantList>

#include <cstring>
#include <optional>

namespace {

// Dates in these databases count seconds from 1904-01-01 00:00 UTC.
constexpr qint64 kSecondsFrom1904To1970 = 2082844800;

QDateTime dateFrom1904(quint32 seconds)
{
    return QDateTime::fromSecsSinceEpoch(static_cast<qint64>(seconds) - kSecondsFrom1904To1970, Qt::UTC);
}

// A bounded view of the file. Every read names the end of the record it belongs to; a read
// that would cross it fails instead.
class Parser {
public:
    explicit Parser(const QByteArray& bytes)
        : data_(reinterpret_cast<const uchar*>(bytes.constData())), size_(bytes.size())
    {
    }

    qint64 size() const { return size_; }

    // True when [pos, pos + len) lies inside [0, end).
    static bool fits(qint64 pos, qint64 len, qint64 end)
    {
        return pos >= 0 && len >= 0 && pos <= end && len <= end - pos;
    }

    quint16 u16(qint64 pos) const { return static_cast<quint16>(data_[pos] | (data_[pos + 1] << 8)); }
    quint32 u32(qint64 pos) const
    {
        return static_cast<quint32>(data_[pos]) | (static_cast<quint32>(data_[pos + 1]) << 8) |
               (static_cast<quint32>(data_[pos + 2]) << 16) | (static_cast<quint32>(data_[pos + 3]) << 24);
    }
    quint64 u64(qint64 pos) const
    {
        return static_cast<quint64>(u32(pos)) | (static_cast<quint64>(u32(pos + 4)) << 32);
    }
    bool tagIs(qint64 pos, qint64 end, const char* tag) const
    {
        return fits(pos, 4, end) && std::memcmp(data_ + pos, tag, 4) == 0;
    }
    const char* at(qint64 pos) const { return reinterpret_cast<const char*>(data_ + pos); }

    // The header length of the record at pos, when the record's fixed part and its whole
    // header lie inside end and the header is at least as long as the fixed part.
    std::optional<qint64> headerLength(qint64 pos, qint64 end, qint64 fixedPart) const
    {
        if (!fits(pos, fixedPart, end))
            return std::nullopt;
        const qint64 h = u32(pos + 4);
        if (h < fixedPart || !fits(pos, h, end))
            return std::nullopt;
        return h;
    }

    // Each reader returns the position after what it read, or nullopt for a malformed record.
    // A thumbnail's own data objects (its file name) hold no further thumbnail: one met there is
    // passed over, so nesting in a hostile file cannot drive the reader down without end.
    std::optional<qint64> readDataObject(qint64 pos, qint64 end, QVariantMap* result,
                                         bool insideThumbnail = false) const;
    std::optional<qint64> readThumbnail(qint64 pos, qint64 end, QVariantMap* result) const;
    std::optional<qint64> readImage(qint64 pos, qint64 end, QVariantMap* images) const;
    std::optional<qint64> readAlbum(qint64 pos, qint64 end, QVariantList* albums) const;
    std::optional<qint64> readFile(qint64 pos, qint64 end, QVariantList* files) const;
    // A list header (mhli, mhla, mhlf) and its children, read by childReader.
    template <class Out, class ChildReader>
    qint64 readList(qint64 pos, qint64 end, Out* out, ChildReader childReader) const;

private:
    const uchar* data_;
    qint64 size_;
};

std::optional<qint64> Parser::readDataObject(qint64 pos, qint64 end, QVariantMap* result, bool insideThumbnail) const
{
    const auto h = headerLength(pos, end, 24);
    if (!h)
        return std::nullopt;
    const qint64 total = u32(pos + 8);
    if (total < *h || !fits(pos, total, end))
        return std::nullopt;
    // The type is the low half; byte 15 holds the padding count of string objects.
    const quint16 type = u16(pos + 12);
    const qint64 payload = pos + *h;
    const qint64 payloadEnd = pos + total;

    if (tagIs(payload, payloadEnd, "mhni")) {
        if (!insideThumbnail)
            readThumbnail(payload, payloadEnd, result);
    } else if (tagIs(payload, payloadEnd, "mhaf")) {
        // An album-art reference: nothing to keep.
    } else if (fits(payload, 12, payloadEnd)) {
        const qint64 length = u32(payload);
        const qint64 text = payload + 12;
        if (fits(text, length, payloadEnd)) {
            if (type == 1 || type == 2 || type == 6) {
                result->insert("mhodString", QString::fromUtf8(at(text), length));
            } else if (type == 3) {
                QStringDecoder utf16(QStringDecoder::Utf16LE);
                result->insert("mhodString", QString(utf16(QByteArrayView(at(text), length & ~qint64(1)))));
            }
        }
    }
    // The next object starts where this one ends, whatever its payload reader consumed.
    return payloadEnd;
}

std::optional<qint64> Parser::readThumbnail(qint64 pos, qint64 end, QVariantMap* result) const
{
    const auto h = headerLength(pos, end, 44);
    if (!h)
        return std::nullopt;
    const quint32 children = u32(pos + 12);
    result->insert("correlationID", u32(pos + 16));
    result->insert("iThumbOffSet", u32(pos + 20));
    result->insert("imageSize", u32(pos + 24));
    result->insert("verticalPadding", static_cast<uint>(u16(pos + 28)));
    result->insert("horizontalPadding", static_cast<uint>(u16(pos + 30)));
    result->insert("imageHeight", static_cast<uint>(u16(pos + 32)));
    result->insert("imageWidth", static_cast<uint>(u16(pos + 34)));
    result->insert("imageSize2", u32(pos + 40));
    qint64 p = pos + *h;
    for (quint32 i = 0; i < children && p < end; ++i) {
        QVariantMap child;
        const auto next = readDataObject(p, end, &child, true);
        if (!next)
            break;
        for (auto it = child.constBegin(); it != child.constEnd(); ++it)
            result->insert(it.key(), it.value());
        p = *next;
    }
    return p;
}

std::optional<qint64> Parser::readImage(qint64 pos, qint64 end, QVariantMap* images) const
{
    const auto h = headerLength(pos, end, 56);
    if (!h)
        return std::nullopt;
    const quint32 children = u32(pos + 12);
    const quint32 iid = u32(pos + 16);
    QVariantMap image;
    image.insert("iid", iid);
    image.insert("songID", static_cast<qulonglong>(u64(pos + 20)));
    image.insert("rating", u32(pos + 32));
    image.insert("tempDate", dateFrom1904(u32(pos + 40)));
    image.insert("digitizedDate", dateFrom1904(u32(pos + 44)));
    image.insert("sourceImageSize", u32(pos + 48));

    QVariantMap subImages;
    qint64 p = pos + *h;
    bool complete = true;
    for (quint32 i = 0; i < children && p < end; ++i) {
        QVariantMap child;
        const auto next = readDataObject(p, end, &child);
        if (!next) {
            complete = false;
            break;
        }
        const auto id = child.constFind("correlationID");
        if (id != child.constEnd())
            subImages.insert(QString::number(id->toUInt()), child);
        p = *next;
    }
    image.insert("subImages", subImages);
    images->insert(QString::number(iid), image);
    // After a malformed object nothing further in this list can be trusted.
    if (!complete)
        return std::nullopt;
    return p;
}

std::optional<qint64> Parser::readAlbum(qint64 pos, qint64 end, QVariantList* albums) const
{
    const auto h = headerLength(pos, end, 32);
    if (!h)
        return std::nullopt;
    const quint32 objects = u32(pos + 12);
    const quint32 items = u32(pos + 16);
    QVariantMap album;
    QVariantList ids;
    qint64 p = pos + *h;
    bool complete = true;
    for (quint32 i = 0; i < objects && p < end; ++i) {
        QVariantMap child;
        const auto next = readDataObject(p, end, &child);
        if (!next) {
            complete = false;
            break;
        }
        const auto text = child.constFind("mhodString");
        if (text != child.constEnd())
            album.insert("name", *text);
        p = *next;
    }
    for (quint32 i = 0; complete && i < items && p < end; ++i) {
        const auto ih = headerLength(p, end, 20);
        if (!ih) {
            complete = false;
            break;
        }
        ids.append(u32(p + 16));
        p += *ih;
    }
    album.insert("items", ids);
    albums->append(album);
    if (!complete)
        return std::nullopt;
    return p;
}

std::optional<qint64> Parser::readFile(qint64 pos, qint64 end, QVariantList* files) const
{
    const auto h = headerLength(pos, end, 24);
    if (!h)
        return std::nullopt;
    QVariantMap file;
    file.insert("correlationID", u32(pos + 16));
    file.insert("imageSize", u32(pos + 20));
    files->append(file);
    return pos + *h;
}

template <class Out, class ChildReader>
qint64 Parser::readList(qint64 pos, qint64 end, Out* out, ChildReader childReader) const
{
    const auto h = headerLength(pos, end, 12);
    if (!h)
        return end;
    const quint32 count = u32(pos + 8);
    qint64 p = pos + *h;
    // Every child takes at least its fixed part, so the loop ends with the bytes.
    for (quint32 i = 0; i < count && p < end; ++i) {
        const auto next = (this->*childReader)(p, end, out);
        if (!next)
            return end;
        p = *next;
    }
    return p;
}

}   // namespace

PhotoDBReader::PhotoDBReader(const QString& path) : path_(path) {}

void PhotoDBReader::load()
{
    photos_.clear();
    QFile file(path_);
    if (!file.open(QIODevice::ReadOnly)) {
        if (file.exists())
            qCDebug(lcMedia).noquote() << "cannot open the photo database" << path_ << ":" << file.errorString();
        return;
    }
    if (file.size() > kMaxFileSize) {
        qCDebug(lcMedia).noquote() << "the photo database" << path_ << "is not read: its" << file.size()
                                   << "bytes are more than" << kMaxFileSize;
        return;
    }
    photos_ = read(file.readAll());
}

QVariantMap PhotoDBReader::read(const QByteArray& bytes)
{
    QVariantMap photos;
    const Parser parser(bytes);
    const qint64 end = parser.size();

    const auto fileHeader = parser.headerLength(0, end, 32);
    if (!fileHeader)
        return photos;
    const quint32 sections = parser.u32(20);

    QVariantMap images;
    QVariantList albums, files;
    bool haveImages = false, haveAlbums = false, haveFiles = false;
    qint64 pos = *fileHeader;
    for (quint32 i = 0; i < sections && pos < end; ++i) {
        const auto h = parser.headerLength(pos, end, 16);
        if (!h)
            break;
        const qint64 total = parser.u32(pos + 8);
        const bool totalValid = total >= *h && Parser::fits(pos, total, end);
        const quint32 type = parser.u32(pos + 12);
        // A section's list stays inside the section when its length is sound.
        const qint64 sectionEnd = totalValid ? pos + total : end;
        const qint64 list = pos + *h;
        qint64 after;
        switch (type) {
        case 1:
            haveImages = true;
            after = parser.readList(list, sectionEnd, &images, &Parser::readImage);
            break;
        case 2:
            haveAlbums = true;
            after = parser.readList(list, sectionEnd, &albums, &Parser::readAlbum);
            break;
        case 3:
            haveFiles = true;
            after = parser.readList(list, sectionEnd, &files, &Parser::readFile);
            break;
        default:
            if (!totalValid)
                after = end;   // cannot be skipped
            else
                after = sectionEnd;
            break;
        }
        pos = totalValid ? sectionEnd : after;
    }
    if (haveImages)
        photos.insert("ImageList", images);
    if (haveAlbums)
        photos.insert("AlbumList", albums);
    if (haveFiles)
        photos.insert("CorrelationInfo", files);
    return photos;
}
