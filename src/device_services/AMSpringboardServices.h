#pragma once

#include "device_services/AMService.h"

#include <QImage>
#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <memory>
#include <optional>

// The home screen service: the layout of the icons and the icon of an app. Runs on the caller's
// thread and blocks on the connection, which it closes when let go.
class AMSpringboardServices : public AMService {
public:
    // Inside the device's factory bracket; null when the service cannot be started.
    static std::unique_ptr<AMSpringboardServices> initWithAMDevice(AMDevice& device);
    ~AMSpringboardServices() override;

    // The device's reply to "getIconState" (the pages of icons), or nullopt.
    std::optional<QVariant> getIconState();
    // The reply to "getIconPNGData" for the app, or nullopt when there is none, it is no
    // dictionary or it holds the device's "Error".
    std::optional<QVariantMap> getIconPNGData(const QString& bundleId);
    // The app's icon made from that reply's "pngData", or nullopt.
    std::optional<QImage> getIcon(const QString& bundleId);

private:
    explicit AMSpringboardServices(AMDevice& device);
};
