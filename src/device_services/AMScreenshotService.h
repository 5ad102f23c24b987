#pragma once

#include "device_services/AMService.h"

#include <QImage>
#include <QString>
#include <QVariantMap>

#include <memory>
#include <optional>

// The device's screenshot service, a DeviceLink service: each request answers the screen as it
// is now. Runs on the caller's thread and blocks on the connection, which it closes when let go.
class AMScreenshotService : public AMDLService {
public:
    // The kinds of file a screenshot can be written as, numbered as the platform's bitmap file
    // types are.
    enum class BitmapFileType : int {
        TIFF = 0,
        BMP = 1,
        GIF = 2,
        JPEG = 3,
        PNG = 4,
        JPEG2000 = 5,
    };
    // The property that sets the quality of a lossy type, from 0.0 to 1.0.
    static inline const QString kCompressionFactor = QStringLiteral("NSImageCompressionFactor");

    // Inside the device's factory bracket, after the DeviceLink handshake; null when the service
    // cannot be started or the handshake fails.
    static std::unique_ptr<AMScreenshotService> initWithAMDevice(AMDevice& device);
    ~AMScreenshotService() override;

    // The screen now, or nullopt with the reason in lasterror().
    std::optional<QImage> getScreenshot();
    // Takes a screenshot and writes it to path in the type given: through a new file beside
    // path that is moved into place when complete, never over a file that stands at path.
    // False with the reason in lasterror() when nothing was written.
    bool getScreenshot(const QString& path, BitmapFileType type, const QVariantMap& properties);
    bool getPNGScreenshot(const QString& path);
    bool getJPEGScreenshot(const QString& path);

private:
    explicit AMScreenshotService(AMDevice& device);
};
