/*
 * Decides from a path's last component whether a device file is a picture or a PNG, and turns
 * picture bytes into a QImage. Path questions go through typeKey() and are answered from one
 * shared list of types. Decoding sends PNG data through PNGNormalizer first and divides the alpha
 * back out of the colours when the source was a CgBI image, because the conversion leaves them
 * premultiplied.
 */
#include "file_browser/SafeLoad.h"

#include "file_browser/PNGNormalizer.h"

#include <QImageReader>

#include <algorithm>
#include <array>

const QStringList& SafeLoad::imageFileTypes()
{
    static const QStringList types = [] {
        QStringList list;
        const QList<QByteArray> formats = QImageReader::supportedImageFormats();
        for (const QByteArray& f : formats)
            list.append(QString::fromLatin1(f));
        // The check runs against the growing list, so a name that is the same in upper case, or
        // occurs twice, gains no second upper-case entry.
        for (const QByteArray& f : formats) {
            const QString upper = QString::fromLatin1(f).toUpper();
            if (!list.contains(upper))
                list.append(upper);
        }
        list.append("iTunesArtwork");
        return list;
    }();
    return types;
}

QString SafeLoad::typeKey(const QString& path)
{
    QString last = path;
    // Stopping at one character keeps "/" from being emptied here; its last section is then an
    // empty key, which has no dot. "/a/IMG_1.PNG/" becomes "IMG_1.PNG" and gives "PNG".
    while (last.size() > 1 && last.endsWith('/'))
        last.chop(1);
    last = last.section('/', -1);
    // A leading dot names a hidden file, not an extension; a trailing dot gives none.
    const qsizetype dot = last.lastIndexOf('.');
    // ".png" has its dot at 0 and "photo." has it at the end, so both are returned whole and match
    // no decoder format.
    if (dot > 0 && dot < last.size() - 1)
        return last.mid(dot + 1);
    return last;
}

bool SafeLoad::SupportFileAtPath(const QString& path)
{
    return imageFileTypes().contains(typeKey(path), Qt::CaseSensitive);
}

bool SafeLoad::IsPNGFileAtPath(const QString& path)
{
    if (!SupportFileAtPath(path))
        return false;
    const QString key = typeKey(path);
    return key == "iTunesArtwork" || key.toLower() == "png";
}

QImage SafeLoad::safeImageWithData(const QByteArray& data, bool isPNG)
{
    if (data.isEmpty())
        return {};
    if (!isPNG)
        return QImage::fromData(data);
    const auto converted = PNGNormalizer::dataFromPNGData(data);
    if (!converted)
        return QImage::fromData(data);
    // The CgBI question goes to the original bytes: the conversion has dropped that chunk from its
    // result.
    return png::imageFromConvertedData(*converted, png::isCgBI(data));
}

namespace png {

QImage imageFromConvertedData(const QByteArray& converted, bool premultiplied)
{
    QImage image = QImage::fromData(converted, "PNG");
    if (premultiplied && !image.isNull() && image.hasAlphaChannel())
        unpremultiply(image);
    return image;
}

void unpremultiply(QImage& image)
{
    // The loop below reads each pixel as one QRgb with straight alpha, so the format must be fixed
    // first. A conversion that runs out of memory can leave a null image, hence the test after it.
    if (image.format() != QImage::Format_ARGB32)
        image.convertTo(QImage::Format_ARGB32);
    if (image.isNull())
        return;
    // c x 255 / a rounded (halves up) is (c x k[a] + 2^15) >> 16 with k[a] = 255 x 2^16 / a
    // rounded up, for every c <= a; c x k stays below 2^32. Colours above their alpha (not valid
    // premultiplied data) clamp at 255.
    static const auto factors = [] {
        std::array<uint32_t, 256> k{};
        for (uint32_t a = 1; a < 256; ++a)
            k[a] = (255u * 65536u + a - 1) / a;
        return k;
    }();
    // Colour 64 at alpha 128 has k = 130560: 64 x 130560 + 32768 = 8388608, and the shift gives
    // 128 (127.5 rounded up). Even 255 at alpha 1 reaches just 4261511168, so the clamp sees a
    // value that has not wrapped.
    const auto straight = [](uint32_t c, uint32_t k) { return std::min<uint32_t>(255, (c * k + 0x8000) >> 16); };
    for (int y = 0; y < image.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            const QRgb p = line[x];
            const uint32_t a = qAlpha(p);
            if (a == 255)
                continue;
            if (a == 0) {
                line[x] = 0;
                continue;
            }
            const uint32_t k = factors[a];
            line[x] = qRgba(straight(qRed(p), k), straight(qGreen(p), k), straight(qBlue(p), k), a);
        }
    }
}

}   // namespace png
