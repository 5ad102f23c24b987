#pragma once

#include "devices/iMobileDevice.h"

#include <QString>
#include <QVariantMap>

// The names and the userInfo keys of the device announcements. The detectors post them (object:
// the detector; userInfo {"device": the device}) and the device registry observes them.
namespace DeviceNotifications {
inline const QString NewPhoneConnected = QStringLiteral("msgNewPhoneConnected");
inline const QString PhoneDisconnected = QStringLiteral("msgPhoneDisconnected");
inline const QString NewPodConnected = QStringLiteral("msgNewPodConnected");
inline const QString PodDisconnected = QStringLiteral("msgPodDisconnected");
inline const QString DeviceKey = QStringLiteral("device");
// Posted by the iOS detector when an attached iOS device that refused a session (not paired with
// this computer, or not trusted yet) comes or goes; userInfo {"count": how many are attached}.
inline const QString UnpairedPhonesChanged = QStringLiteral("msgUnpairedPhonesChanged");
inline const QString UnpairedCountKey = QStringLiteral("count");

// {"device": device}, the userInfo of an announcement.
QVariantMap userInfoForDevice(const iMobileDevicePtr& device);
// The device of an announcement's userInfo; null when it carries none.
iMobileDevicePtr deviceFromUserInfo(const QVariantMap& userInfo);
}   // namespace DeviceNotifications
