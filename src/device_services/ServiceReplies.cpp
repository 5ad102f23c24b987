/*
 * Turns what a plain service answers into a value or a last error on that service: exchange()
 * sends and then leaves the reading to nextReply(), and dictionaryWithoutError() checks what came
 * back.
 */
#include "device_services/ServiceReplies.h"

#include "device_services/AMService.h"
#include "device_services/ServiceFraming.h"

namespace servicereplies {

std::optional<QVariant> nextReply(AMService& service)
{
    // An error left by an earlier call would otherwise pass for this read's own and keep the
    // empty-reply text from being set.
    service.clearLastError();
    std::optional<QVariant> reply = service.readXMLReply();
    if (!reply && !service.lasterror())
        service.setLastError(kEmptyReply);
    return reply;
}

std::optional<QVariant> exchange(AMService& service, const QVariant& request)
{
    if (!service.sendXMLRequest(request))
        return std::nullopt;
    return nextReply(service);
}

std::optional<QVariantMap> dictionaryWithoutError(AMService& service, const QVariant& reply)
{
    if (reply.typeId() != QMetaType::QVariantMap) {
        service.setLastError(QStringLiteral("Reply is not a dictionary"));
        return std::nullopt;
    }
    QVariantMap m = reply.toMap();
    const auto error = m.constFind(QStringLiteral("Error"));
    if (error != m.constEnd()) {
        service.setLastError(
            serviceframing::scalarText(*error).value_or(QStringLiteral("The device reported an error")));
        return std::nullopt;
    }
    return m;
}

}   // namespace servicereplies
