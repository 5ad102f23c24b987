// The artwork and photo database reader, then what the loader does with its result: the
// thumbnail formats chosen from it, and each thumbnail's slice (its offset and size in the
// input) decoded.
#include "FuzzTarget.h"

#include "media_library/ArtworkImage.h"
#include "media_library/PhotoDBReader.h"

#include <QVariantList>

int fuzzOne(const uint8_t* data, size_t size)
{
    const QByteArray input = fuzz::bytes(data, size);
    const QVariantMap photos = PhotoDBReader::read(input);
    ArtworkImage::correlationIDForThumbnail(photos.value("CorrelationInfo").toList());
    const QVariantMap images = photos.value("ImageList").toMap();
    for (const QVariant& image : images) {
        const QVariantMap subImages = image.toMap().value("subImages").toMap();
        ArtworkImage::correlationIDForFullsize(subImages);
        for (const QVariant& sub : subImages) {
            const QVariantMap thumbnail = sub.toMap();
            const qint64 offset = thumbnail.value("iThumbOffSet").toLongLong();
            const qint64 length = thumbnail.value("imageSize").toLongLong();
            if (offset < 0 || length <= 0 || offset >= input.size())
                continue;
            ArtworkImage::imageFromSlice(thumbnail, input.mid(offset, length));
        }
    }
    return 0;
}
