// The slice decoder on a thumbnail's fields and its bytes: the input starts with the format,
// sizes and paddings, the rest is the slice. A raw decode never has more rows than asked or the
// slice holds.
#include "FuzzTarget.h"

#include "media_library/ArtworkImage.h"

int fuzzOne(const uint8_t* data, size_t size)
{
    fuzz::InputReader in(data, size);
    static const uint32_t formats[] = {3004, 3005, 3008, 3011, 1013, 1015, 3141, 3143};
    const uint8_t format = in.u8();
    const uint32_t correlationID = format < 8 ? formats[format] : in.u32();
    QVariantMap thumbnail{
        {"correlationID", correlationID},
        {"imageWidth", static_cast<uint>(in.u16())},
        {"imageHeight", static_cast<uint>(in.u16())},
        {"horizontalPadding", static_cast<uint>(in.u16())},
        {"verticalPadding", static_cast<uint>(in.u16())},
    };
    const uint8_t sizes = in.u8();
    const QByteArray slice = in.rest();
    // The sizes are the slice's own, or as the database could give them.
    thumbnail.insert("imageSize", static_cast<uint>(slice.size()));
    thumbnail.insert("imageSize2", (sizes & 1) ? static_cast<uint>(slice.size()) : static_cast<uint>(sizes));
    const QImage image = ArtworkImage::imageFromSlice(thumbnail, slice);
    const qint64 width = thumbnail.value("imageWidth").toLongLong() + thumbnail.value("horizontalPadding").toLongLong();
    const qint64 height = thumbnail.value("imageHeight").toLongLong() + thumbnail.value("verticalPadding").toLongLong();
    const bool raw = thumbnail.value("imageSize") != thumbnail.value("imageSize2") &&
                     thumbnail.value("imageWidth").toUInt() != 0 && thumbnail.value("imageHeight").toUInt() != 0;
    if (image.isNull() || !raw)
        return 0;
    FUZZ_EXPECT(image.height() <= height && image.width() <= width + 1 &&
                    qint64(image.height()) * ((image.width() + 1) & ~1) * 2 <= slice.size(),
                QString("%1x%2 from %3 bytes for %4x%5")
                    .arg(image.width())
                    .arg(image.height())
                    .arg(slice.size())
                    .arg(width)
                    .arg(height));
    FUZZ_EXPECT(image.format() == QImage::Format_RGBA8888, QString::number(image.format()));
    return 0;
}
