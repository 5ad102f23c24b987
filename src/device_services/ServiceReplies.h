#pragma once

#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <optional>

class AMService;

// Reading the replies of the plain services.
namespace servicereplies {

// Why an exchange failed when the device's reply held nothing.
inline const QString kEmptyReply = QStringLiteral("The device sent an empty reply");

// The next reply. A frame that holds no property list is a failure here too, with the text
// "The device sent an empty reply" (the connection leaves the last error as it was for one).
std::optional<QVariant> nextReply(AMService& service);
// Sends request and reads its reply in the same way; nullopt when either fails.
std::optional<QVariant> exchange(AMService& service, const QVariant& request);

// The reply when it is a dictionary without an "Error" entry; nullopt otherwise, with the
// service's last error set to "Reply is not a dictionary" or to the device's error text.
std::optional<QVariantMap> dictionaryWithoutError(AMService& service, const QVariant& reply);

}   // namespace servicereplies
