#pragma once

#include <QString>
#include <QVariant>
#include <QVariantMap>

namespace platform {

// The application's information dictionary (the Info.plist resource).
const QVariantMap& bundleInfo();
// The value of one key; invalid when absent.
QVariant bundleValue(const QString& key);

}   // namespace platform
