/*
 * Decodes bytes through an in-memory buffer, letting the reader find the format, and answers
 * nullopt for empty or unreadable input.
 */
#include "device_services/DeviceImage.h"

#include <QBuffer>
#include <QImageReader>

namespace deviceimage {

std::optional<QImage> decode(const QByteArray& data)
{
    if (data.isEmpty())
        return std::nullopt;
    QBuffer buffer;
    buffer.setData(data);
    if (!buffer.open(QIODevice::ReadOnly))
        return std::nullopt;
    QImageReader reader(&buffer);
    // Must be set before read(), which allocates the pixels.
    reader.setAllocationLimit(kAllocationLimitMiB);
    QImage image = reader.read();
    if (image.isNull())
        return std::nullopt;
    return image;
}

}   // namespace deviceimage
