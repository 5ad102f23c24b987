/*
 * Asks the home screen service for the icon layout or for one app's icon, sending a dictionary
 * whose "command" entry names the request. Fetching an icon as an image builds on the request for
 * its PNG data and then decodes the bytes. The maker tests the connection before handing the
 * object out, so the requests can rely on it.
 */
#include "device_services/AMSpringboardServices.h"

#include "device_services/AMDevice.h"
#include "device_services/DeviceImage.h"
#include "device_services/ServiceReplies.h"

namespace {

const QString kSpringboardService = QStringLiteral("com.apple.springboardservices");
// This service names its request with a lower-case key.
const QString kCommand = QStringLiteral("command");

}   // namespace

AMSpringboardServices::AMSpringboardServices(AMDevice& device) : AMService(kSpringboardService, device) {}

AMSpringboardServices::~AMSpringboardServices()
{
    // The connection is null when the service did not start, since the maker destroys that object
    // too.
    if (service())
        service()->close();
}

std::unique_ptr<AMSpringboardServices> AMSpringboardServices::initWithAMDevice(AMDevice& device)
{
    std::unique_ptr<AMSpringboardServices> services(new AMSpringboardServices(device));
    if (!services->service())
        return nullptr;
    return services;
}

std::unique_ptr<AMSpringboardServices> AMDevice::newAMSpringboardServices()
{
    return factoryBracket([this] { return AMSpringboardServices::initWithAMDevice(*this); });
}

std::optional<QVariant> AMSpringboardServices::getIconState()
{
    return servicereplies::exchange(*this, QVariantMap{{kCommand, QStringLiteral("getIconState")}});
}

std::optional<QVariantMap> AMSpringboardServices::getIconPNGData(const QString& bundleId)
{
    const std::optional<QVariant> reply =
        servicereplies::exchange(*this, QVariantMap{{kCommand, QStringLiteral("getIconPNGData")},
                                                    {QStringLiteral("bundleId"), bundleId}});
    // Having a reply is not enough: it must also be a dictionary without the device's error.
    return reply ? servicereplies::dictionaryWithoutError(*this, *reply) : std::nullopt;
}

std::optional<QImage> AMSpringboardServices::getIcon(const QString& bundleId)
{
    const std::optional<QVariantMap> reply = getIconPNGData(bundleId);
    if (!reply)
        return std::nullopt;
    const QVariant data = reply->value(QStringLiteral("pngData"));
    std::optional<QImage> icon;
    // A missing "pngData" gives an invalid QVariant, which fails this test and ends in the same
    // error as bytes that do not decode.
    if (data.typeId() == QMetaType::QByteArray)
        icon = deviceimage::decode(data.toByteArray());
    if (!icon)
        setLastError(QStringLiteral("Bad image data in pngData"));
    return icon;
}
