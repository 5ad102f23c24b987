/*
 * Requests a screenshot from the device, decodes the reply into a QImage and, for the overloads
 * taking a path, writes it out as an image file. initWithAMDevice() hands out an object only after
 * the version handshake succeeded, so the requests can rely on it. Saving runs in a fixed order:
 * format check, capture, encoding in memory, temporary file, commit. A failure at one step stops
 * the later ones and leaves its reason in lasterror().
 */
#include "device_services/AMScreenshotService.h"

#include "device_services/AMDevice.h"
#include "device_services/DeviceImage.h"
#include "device_services/LocalFiles.h"
#include "device_services/ServiceReplies.h"

#include <QBuffer>
#include <QImageWriter>

#include <algorithm>
#include <cmath>

namespace {

const QString kScreenshotService = QStringLiteral("com.apple.mobile.screenshotr");

// The writer's format name of a file type; nullptr for a type the numbering does not know.
const char* formatOf(AMScreenshotService::BitmapFileType type)
{
    using T = AMScreenshotService::BitmapFileType;
    switch (type) {
    case T::TIFF:
        return "tiff";
    case T::BMP:
        return "bmp";
    case T::GIF:
        return "gif";
    case T::JPEG:
        return "jpeg";
    case T::PNG:
        return "png";
    case T::JPEG2000:
        return "jp2";
    }
    // Reached by a value cast to the enum that matches no enumerator. Leaving out a default case
    // lets compilers warn when a new enumerator is not handled above.
    return nullptr;
}

}   // namespace

AMScreenshotService::AMScreenshotService(AMDevice& device) : AMDLService(kScreenshotService, device) {}

AMScreenshotService::~AMScreenshotService()
{
    // There is no service to close when starting it failed and initWithAMDevice() drops the
    // half-built object.
    if (service())
        service()->close();
}

std::unique_ptr<AMScreenshotService> AMScreenshotService::initWithAMDevice(AMDevice& device)
{
    std::unique_ptr<AMScreenshotService> s(new AMScreenshotService(device));
    if (!s->service())
        return nullptr;
    if (!s->versionHandshake()) {
        s->service()->close();
        return nullptr;
    }
    return s;
}

std::unique_ptr<AMScreenshotService> AMDevice::newAMScreenshotService()
{
    return factoryBracket([this] { return AMScreenshotService::initWithAMDevice(*this); });
}

std::optional<QImage> AMScreenshotService::getScreenshot()
{
    const std::optional<QVariantMap> reply =
        sendDLProcessMessage(QVariantMap{{QStringLiteral("MessageType"), QStringLiteral("ScreenShotRequest")}},
                             QStringLiteral("ScreenShotReply"));
    if (!reply) {
        // Every other failure of the exchange leaves its reason.
        if (!lasterror())
            setLastError(servicereplies::kEmptyReply);
        return std::nullopt;
    }
    const QVariant data = reply->value(QStringLiteral("ScreenShotData"));
    std::optional<QImage> image;
    // A missing key gives an invalid QVariant, which fails this type test, so absent, mistyped and
    // undecodable data all end in the same error below.
    if (data.typeId() == QMetaType::QByteArray)
        image = deviceimage::decode(data.toByteArray());
    if (!image) {
        setLastError(QStringLiteral("Bad image data in ScreenShotData"));
        return std::nullopt;
    }
    return image;
}

bool AMScreenshotService::getScreenshot(const QString& path, BitmapFileType type, const QVariantMap& properties)
{
    // Resolved before the capture, so an unknown type fails without a request to the device.
    const char* format = formatOf(type);
    if (format == nullptr) {
        setLastError(QStringLiteral("Unknown image file type %1").arg(static_cast<int>(type)));
        return false;
    }
    const std::optional<QImage> image = getScreenshot();
    // The reason was already set by the capture.
    if (!image)
        return false;

    // Encoding goes to memory first, so an image the writer rejects never leads to a file being
    // created.
    QByteArray encoded;
    QBuffer buffer(&encoded);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    const QVariant factor = properties.value(kCompressionFactor);
    // The factor is limited to 0 to 1 and scaled to the writer's 0 to 100 quality: 0.75 gives 75,
    // 1.7 gives 100 and -0.2 gives 0. Without a factor the writer keeps its default quality.
    if (factor.canConvert<double>() && factor.isValid()) {
        const double f = std::clamp(factor.toDouble(), 0.0, 1.0);
        writer.setQuality(static_cast<int>(std::lround(f * 100.0)));
    }
    if (!writer.write(*image)) {
        setLastError(QStringLiteral("Can't encode the screenshot as %1: %2")
                         .arg(QString::fromLatin1(format), writer.errorString()));
        return false;
    }

    QString error;
    std::unique_ptr<localfiles::TemporaryFile> file = localfiles::TemporaryFile::createBeside(path, error);
    // The null test comes first, so write() is called only on a file that was created; both steps
    // report through the same error text.
    if (!file || !file->write(encoded.constData(), static_cast<size_t>(encoded.size()), error)) {
        setLastError(QStringLiteral("Can't write %1: %2").arg(path, error));
        return false;
    }
    switch (file->commit(error)) {
    case localfiles::MoveResult::Moved:
        clearLastError();
        return true;
    // A file already at path makes the call fail with a message of its own, which does not use the
    // error text.
    case localfiles::MoveResult::TargetExists:
        setLastError(QStringLiteral("Can't write %1: a file is already there").arg(path));
        return false;
    case localfiles::MoveResult::Failed:
        break;
    }
    // Only a failed move gets here, since the other two results return inside the switch.
    setLastError(QStringLiteral("Can't write %1: %2").arg(path, error));
    return false;
}

// Empty properties carry no compression factor, so the writer's default quality applies; the same
// holds for the JPEG variant.
bool AMScreenshotService::getPNGScreenshot(const QString& path) { return getScreenshot(path, BitmapFileType::PNG, {}); }

bool AMScreenshotService::getJPEGScreenshot(const QString& path)
{
    return getScreenshot(path, BitmapFileType::JPEG, {});
}
