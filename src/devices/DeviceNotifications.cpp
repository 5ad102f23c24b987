/*
 * Packs a device handle into a notification's variant map and unpacks it again, giving null when
 * the entry is missing or cannot convert.
 */
#include "devices/DeviceNotifications.h"

#include <QVariant>

namespace DeviceNotifications {

QVariantMap userInfoForDevice(const iMobileDevicePtr& device) { return {{DeviceKey, QVariant::fromValue(device)}}; }

iMobileDevicePtr deviceFromUserInfo(const QVariantMap& userInfo)
{
    const QVariant v = userInfo.value(DeviceKey);
    if (!v.canConvert<iMobileDevicePtr>())
        return nullptr;
    return v.value<iMobileDevicePtr>();
}

}   // namespace DeviceNotifications
