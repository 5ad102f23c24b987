#include "devices/UsbSerial.h"

#include "devices/LocalFiles.h"

#include <QByteArray>
#include <QFile>

using LocalFiles::isWithin;
using LocalFiles::parentOf;
using LocalFiles::realPath;

namespace {

// Reads at most `limit` bytes of a small text file (sysfs attributes); nullopt when it cannot be
// read or is longer.
std::optional<QByteArray> readSmallFile(const QString& path, qint64 limit)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return std::nullopt;
    QByteArray data = f.read(limit + 1);
    if (data.size() > limit)
        return std::nullopt;
    return data;
}

}   // namespace

std::optional<QString> usbSerialNumber(const QString& sysfsRoot, unsigned major, unsigned minor)
{
    const std::optional<QString> root = realPath(sysfsRoot);
    const std::optional<QString> node =
        realPath(QStringLiteral("%1/dev/block/%2:%3").arg(sysfsRoot).arg(major).arg(minor));
    if (!root || !node)
        return std::nullopt;
    for (QString dir = *node; isWithin(dir, *root) && dir != *root; dir = parentOf(dir)) {
        const std::optional<QByteArray> uevent = readSmallFile(dir + "/uevent", 64 * 1024);
        if (!uevent)
            continue;
        bool usbDevice = false;
        for (const QByteArray& line : uevent->split('\n'))
            if (line.trimmed() == "DEVTYPE=usb_device")
                usbDevice = true;
        if (!usbDevice)
            continue;
        // The nearest USB device decides; without a serial there is no identifier.
        const std::optional<QByteArray> serial = readSmallFile(dir + "/serial", 255);
        if (!serial)
            return std::nullopt;
        const QString text = QString::fromUtf8(serial->trimmed());
        if (text.isEmpty())
            return std::nullopt;
        return text;
    }
    return std::nullopt;
}
