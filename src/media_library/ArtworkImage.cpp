/*
 * Turns a track's artwork reference into a QImage, from the device's packed slices or from a
 * picture file of its own. For a slice, the artwork id selects an entry of the loaded artwork
 * database, a correlation id picks one of its sub-images, and that sub-image's offset and size say
 * which bytes to read. The slice is then decoded as an encoded picture or as raw 16-bit pixels, by
 * its size fields and format id. Failure at any step shows up as a null image or nullopt, which
 * callers pass on or answer with the next source.
 */
#include "media_library/ArtworkImage.h"

#include "media_library/Log.h"
#include "media_library/MediaLoader.h"
#include "media_library/TrackKeys.h"

#include <QColorSpace>

#include <algorithm>
#include <limits>

namespace ArtworkImage {

namespace {

struct Rgba {
    uchar r, g, b;
};

inline Rgba fromRGB555(quint16 p)
{
    // The low three bits stay zero, so the brightest channel value is 31 << 3 = 248, not 255.
    return {static_cast<uchar>(((p >> 10) & 0x1F) << 3), static_cast<uchar>(((p >> 5) & 0x1F) << 3),
            static_cast<uchar>((p & 0x1F) << 3)};
}

inline Rgba fromRGB565(quint16 p)
{
    const uint r = (p >> 11) & 0x1F, g = (p >> 5) & 0x3F, b = p & 0x1F;
    // Repeating the top bits below stretches each channel over the full range: red 31 gives 248 |
    // 7 = 255, red 16 gives 128 | 4 = 132, green 63 gives 252 | 3 = 255.
    return {static_cast<uchar>((r << 3) | (r >> 2)), static_cast<uchar>((g << 2) | (g >> 4)),
            static_cast<uchar>((b << 3) | (b >> 2))};
}

// The pixel converter is a template argument, so both formats share one loop and the same bounds.
template <Rgba (*Convert)(quint16)>
QImage decode16(const QByteArray& pixels, int width, int height)
{
    if (width <= 0 || height <= 0)
        return {};
    // Input rows hold the width rounded up to even, 2 bytes a pixel.
    const qint64 stride = (static_cast<qint64>(width) + 1) & ~qint64(1);
    const qint64 rowBytes = stride * 2;
    // Whole rows present in the data cap the height. With width 5 a row takes 6 pixels, 12 bytes,
    // so 30 bytes give 2 rows even when 10 were asked for, and the last 6 bytes are ignored.
    const qint64 rows = std::min<qint64>(height, pixels.size() / rowBytes);
    if (rows <= 0)
        return {};
    QImage image(width, static_cast<int>(rows), QImage::Format_RGBA8888);
    if (image.isNull())
        return {};
    const auto* in = reinterpret_cast<const uchar*>(pixels.constData());
    for (qint64 y = 0; y < rows; ++y) {
        const uchar* src = in + y * rowBytes;
        uchar* dst = image.scanLine(static_cast<int>(y));
        for (int x = 0; x < width; ++x) {
            // The low byte comes first, and assembling the value from bytes works on any host byte
            // order and alignment.
            const Rgba c = Convert(static_cast<quint16>(src[2 * x] | (src[2 * x + 1] << 8)));
            dst[4 * x] = c.r;
            dst[4 * x + 1] = c.g;
            dst[4 * x + 2] = c.b;
            dst[4 * x + 3] = 255;
        }
    }
    image.setColorSpace(QColorSpace::SRgb);
    return image;
}

// A missing key or a value that is not a number reads as 0, which the callers' zero checks rely
// on.
qint64 number(const QVariantMap& m, const char* key) { return m.value(QString::fromLatin1(key)).toLongLong(); }

}   // namespace

QImage ImageFromRGB555(const QByteArray& pixels, int width, int height)
{
    return decode16<fromRGB555>(pixels, width, height);
}

QImage ImageFromRGB565(const QByteArray& pixels, int width, int height)
{
    return decode16<fromRGB565>(pixels, width, height);
}

QImage imageFromEncodedData(const QByteArray& bytes)
{
    if (bytes.isEmpty())
        return {};
    QImage image;
    if (!image.loadFromData(bytes))
        return {};
    return image;
}

QImage imageFromSlice(const QVariantMap& thumbnail, const QByteArray& slice)
{
    const qint64 width = number(thumbnail, "imageWidth");
    const qint64 height = number(thumbnail, "imageHeight");
    const qint64 w = width + number(thumbnail, "horizontalPadding");
    const qint64 h = height + number(thumbnail, "verticalPadding");

    // Two absent sizes also compare equal (0 and 0), so such a slice is tried as an encoded
    // picture too. When that fails, raw decoding still follows, provided both dimensions are
    // nonzero.
    if (width == 0 || height == 0 || number(thumbnail, "imageSize") == number(thumbnail, "imageSize2")) {
        QImage encoded = imageFromEncodedData(slice);
        if (!encoded.isNull())
            return encoded;
        if (width == 0 || height == 0)
            return {};
    }
    // Sizes come from the device: anything that cannot be a slice's is no image. The decoders
    // then bound the rows by the bytes the slice holds.
    if (w <= 0 || h <= 0 || w > std::numeric_limits<int>::max() - 1 || h > std::numeric_limits<int>::max())
        return {};
    switch (number(thumbnail, "correlationID")) {
    case 3004:
    case 3011:
        return ImageFromRGB555(slice, static_cast<int>(w), static_cast<int>(h));
    case 3005:
    case 3008:
        // Unlike the formats above, the rounded width is the image's own: W = 5 gives a picture 6
        // pixels wide, padding pixel included. The limit of the largest int minus 1 checked before
        // keeps this rounding within int.
        return ImageFromRGB555(slice, static_cast<int>((w + 1) & ~qint64(1)), static_cast<int>(h));
    default:
        return ImageFromRGB565(slice, static_cast<int>(w), static_cast<int>(h));
    }
}

int64_t correlationIDForFullsize(const QVariantMap& subImages)
{
    int64_t best = 0;
    // Starting below zero lets a sub-image of size 0 still be chosen over none.
    qint64 bestSize = -1;
    for (auto it = subImages.constBegin(); it != subImages.constEnd(); ++it) {
        const QVariantMap sub = it.value().toMap();
        const qint64 size = number(sub, "imageSize");
        if (size > bestSize) {
            bestSize = size;
            best = number(sub, "correlationID");
        }
    }
    return best;
}

int64_t correlationIDForThumbnail(const QVariantList& correlationInfo)
{
    int64_t best = 0, previous = 0;
    qint64 bestSize = -1;
    for (const QVariant& v : correlationInfo) {
        const QVariantMap entry = v.toMap();
        const int64_t id = number(entry, "correlationID");
        const qint64 size = number(entry, "imageSize");
        // List order matters here: the first entry that qualifies ends the search, even if a
        // smaller one was met before it.
        if (id == 3004 || (size > 20000 && id != 3143))
            return id;
        if (bestSize < 0 || size < bestSize) {
            // Keeps the entry that was smallest until now, in case the new one is 3143. For 3001
            // with 9000 bytes, then 3143 with 5000, the answer is 3001; a list holding just 3143
            // answers 0.
            previous = best;
            best = id;
            bestSize = size;
        }
    }
    return best == 3143 ? previous : best;
}

}   // namespace ArtworkImage

// ---- MediaLoader: artwork of a track ---------------------------------------------------------

namespace {

// A relative path from the device ("/"-separated, or ":"-separated with colons), below a folder;
// nullopt when it names nothing or would climb out of the folder.
std::optional<QString> pathBelow(const QString& folder, QString relative, bool colons)
{
    // Colons must become slashes before the split, so that a ".." between colons is seen as a part
    // of its own.
    if (colons)
        relative.replace(':', '/');
    const QStringList parts = relative.split('/', Qt::SkipEmptyParts);
    if (parts.isEmpty() || parts.contains("..")) {
        qCDebug(lcMedia).noquote() << "artwork path refused:" << relative;
        return std::nullopt;
    }
    return folder + "/" + parts.join('/');
}

}   // namespace

QString MediaLoader::artworkFolder() const
{
    if (!myDevice_)
        return {};
    return myDevice_->iTunesControlPath() + (iOS7_ ? "/iTunes/Artwork" : "/Artwork");
}

std::optional<QByteArray> MediaLoader::dataForImage(const QVariantMap& thumbnail, const QString& file)
{
    if (!myDevice_)
        return std::nullopt;
    const qint64 offset = thumbnail.value("iThumbOffSet").toLongLong();
    const qint64 length = thumbnail.value("imageSize").toLongLong();
    // The length is known to be positive before the unsigned cast, so a negative one cannot pass
    // as a huge size.
    if (offset < 0 || length <= 0 || static_cast<uint64_t>(length) > ArtworkImage::kMaxSliceBytes)
        return std::nullopt;
    std::optional<QByteArray> bytes =
        myDevice_->readFileAtPath(file, static_cast<uint64_t>(offset), static_cast<uint64_t>(length));
    if (!bytes || bytes->isEmpty()) {
        qCDebug(lcMedia).noquote() << "cannot read" << length << "bytes of artwork at byte" << offset << "of" << file;
        return std::nullopt;
    }
    return bytes;
}

std::optional<QByteArray> MediaLoader::artworkData(const QVariantMap& thumbnail)
{
    const auto file = pathBelow(artworkFolder(), thumbnail.value("mhodString").toString(), true);
    if (!file)
        return std::nullopt;
    return dataForImage(thumbnail, *file);
}

QImage MediaLoader::artworkForTrackByID(const QVariant& artworkID, bool fullsize)
{
    if (!artworkID.isValid() || artworkID.isNull())
        return {};
    // The image list is keyed by decimal text, so a numeric id is turned into the same form: 105
    // looks up "105".
    const QString key = artworkID.typeId() == QMetaType::QString ? artworkID.toString().trimmed()
                                                                 : QString::number(artworkID.toLongLong());
    if (key.isEmpty())
        return {};
    const QVariantMap images = allArtworks_.value("ImageList").toMap();
    const auto image = images.constFind(key);
    if (image == images.constEnd())
        return {};
    const QVariantMap subImages = image->toMap().value("subImages").toMap();
    // The full-size id comes from this image's own sub-images, the thumbnail id from the
    // database-wide format list. An image without a sub-image in that thumbnail format therefore
    // gives a null image; no other size is tried.
    const int64_t correlation =
        fullsize ? ArtworkImage::correlationIDForFullsize(subImages)
                 : ArtworkImage::correlationIDForThumbnail(allArtworks_.value("CorrelationInfo").toList());
    const auto thumbnail = subImages.constFind(QString::number(correlation));
    if (thumbnail == subImages.constEnd())
        return {};
    const QVariantMap thumb = thumbnail->toMap();
    const std::optional<QByteArray> slice = artworkData(thumb);
    if (!slice)
        return {};
    return ArtworkImage::imageFromSlice(thumb, *slice);
}

QImage MediaLoader::artworkForTrack(const TrackRecordPtr& track)
{
    if (!track || !myDevice_)
        return {};
    // The database is asked first; the separate picture file is the fallback when it yields no
    // image.
    QImage image = artworkForTrackByID(track->value(TrackKeys::ArtworkCacheId), true);
    if (!image.isNull())
        return image;
    const QString relative = track->stringValue(TrackKeys::ArtworkRelativePath);
    if (relative.isEmpty())
        return {};
    const auto path = pathBelow(myDevice_->iTunesControlPath() + "/iTunes/Artwork/Originals", relative, false);
    if (!path)
        return {};
    // Full-size artwork files are ordinary pictures; anything far larger is not one.
    if (myDevice_->getSizeOfItemAtPath(*path) > ArtworkImage::kMaxSliceBytes)
        return {};
    const std::optional<QByteArray> bytes = myDevice_->contentsOfFileAtPath(*path);
    if (!bytes)
        return {};
    return ArtworkImage::imageFromEncodedData(*bytes);
}
