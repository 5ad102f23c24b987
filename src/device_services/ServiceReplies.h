#pragma once

#include <QVariant>
#include <QVariantMap>

#include <optional>

class AMService;

// Reading the dictionary replies of the plain services.
namespace servicereplies {

// The reply when it is a dictionary without an "Error" entry; nullopt otherwise, with the
// service's last error set to "Reply is not a dictionary" or to the device's error text.
std::optional<QVariantMap> dictionaryWithoutError(AMService& service, const QVariant& reply);

} // namespace servicereplies
