#pragma once

#include <QByteArray>
#include <QImage>
#include <QString>
#include <QStringList>

// Which device files are pictures, which of them are PNG, and decoding them safely (CgBI
// images included).
class SafeLoad {
public:
    // The path's key (its extension, or its last component when it has none) is, exactly and
    // case-sensitively, one of imageFileTypes().
    static bool SupportFileAtPath(const QString& path);
    // SupportFileAtPath() and the key is "iTunesArtwork" or, in lower case, "png".
    static bool IsPNGFileAtPath(const QString& path);
    // With `isPNG` the data first goes through PNGNormalizer::dataFromPNGData() (the data as
    // given when that has no result), then it is decoded. A converted CgBI image has its
    // premultiplied colours made straight. A null image when nothing could be decoded.
    static QImage safeImageWithData(const QByteArray& data, bool isPNG);

    // The file types the image decoder reads, each as it names it and in upper case, and
    // "iTunesArtwork" (the app picture, a PNG without extension).
    static const QStringList& imageFileTypes();
    // The key SupportFileAtPath() compares.
    static QString typeKey(const QString& path);
};

namespace png {

// The picture of dataFromPNGData()'s result; `premultiplied` when it came from a CgBI image,
// whose colours are then made straight.
QImage imageFromConvertedData(const QByteArray& converted, bool premultiplied);

// Premultiplied colours made straight, in place (each colour c becomes c x 255 / alpha, rounded
// and at most 255; a pixel of alpha 0 becomes transparent black). The image is made ARGB32.
void unpremultiply(QImage& image);

}   // namespace png
