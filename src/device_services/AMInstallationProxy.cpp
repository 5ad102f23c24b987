/*
 * Drives the device's app installation service by sending dictionaries with a "Command" and
 * reading dictionaries back. Browsing collects records over several replies, a type lookup reads a
 * single one, and the commands that change apps go through untilDone(), which waits for the device
 * to finish. Browsing and type lookup tell the delegate of their progress themselves. The proxy is
 * made inside AMDevice's factory bracket and goes on using its connection after the device's
 * session has ended.
 */
#include "device_services/AMInstallationProxy.h"

#include "device_services/AMDevice.h"
#include "device_services/ServiceReplies.h"

namespace {

const QString kInstallationProxyService = QStringLiteral("com.apple.mobile.installation_proxy");
const QString kCommand = QStringLiteral("Command");
const QString kClientOptions = QStringLiteral("ClientOptions");
const QString kApplicationIdentifier = QStringLiteral("ApplicationIdentifier");
const QString kPackagePath = QStringLiteral("PackagePath");
const QString kLookupResult = QStringLiteral("LookupResult");

// The type is checked first because toString() would also turn a number into text; a missing value
// matches nothing.
bool isText(const QVariant& v, const QString& text) { return v.typeId() == QMetaType::QString && v.toString() == text; }

}   // namespace

AMInstallationProxy::AMInstallationProxy(AMDevice& device) : AMService(kInstallationProxyService, device) {}

AMInstallationProxy::~AMInstallationProxy()
{
    // The service is null in a proxy that initWithAMDevice() discards because the service did not
    // start.
    if (service())
        service()->close();
}

std::unique_ptr<AMInstallationProxy> AMInstallationProxy::initWithAMDevice(AMDevice& device)
{
    std::unique_ptr<AMInstallationProxy> proxy(new AMInstallationProxy(device));
    if (!proxy->service())
        return nullptr;
    return proxy;
}

std::unique_ptr<AMInstallationProxy> AMDevice::newAMInstallationProxyWithDelegate(AMServiceDelegate* delegate)
{
    std::unique_ptr<AMInstallationProxy> proxy =
        factoryBracket([this] { return AMInstallationProxy::initWithAMDevice(*this); });
    // The delegate is attached after the bracket, so it hears of operations on the proxy and not
    // of its opening.
    if (proxy)
        proxy->setDelegate(delegate);
    return proxy;
}

// A null filter makes an empty std::function, which browseFiltered() takes as accepting every app.
std::optional<std::vector<AMApplication>> AMInstallationProxy::browse() { return browseFiltered(nullptr); }

std::optional<std::vector<AMApplication>> AMInstallationProxy::browseFiltered(const Filter& filter)
{
    const QVariantMap request{
        {kCommand, QStringLiteral("Browse")},
        {kClientOptions, QVariantMap{{QStringLiteral("ApplicationType"), QStringLiteral("Any")}}},
    };
    // Told before the send, so the delegate hears of the start even when the request cannot be
    // sent.
    performDelegateSelector(AMServiceDelegate::Operation::Started, request);
    if (!sendXMLRequest(request))
        return std::nullopt;

    // The list grows with the records that come; the device's "Total" is only its claim.
    std::vector<AMApplication> apps;
    // The loop ends when no reply comes, when a reply carries an error, or when the device's last
    // status arrives. Only the last sets this flag; otherwise the apps gathered so far are dropped
    // and the answer is nullopt.
    bool complete = false;
    while (std::optional<QVariant> reply = servicereplies::nextReply(*this)) {
        // The delegate gets the raw reply before it is checked, so it also sees one that reports
        // an error.
        performDelegateSelector(AMServiceDelegate::Operation::Continues, *reply);
        const std::optional<QVariantMap> m = servicereplies::dictionaryWithoutError(*this, *reply);
        if (!m)
            break;
        const QVariant list = m->value(QStringLiteral("CurrentList"));
        if (list.typeId() == QMetaType::QVariantList) {
            for (const QVariant& entry : list.toList()) {
                // An entry that is not a dictionary is passed over and does not fail the listing.
                if (entry.typeId() != QMetaType::QVariantMap)
                    continue;
                AMApplication app(entry.toMap());
                if (!filter || filter(app))
                    apps.push_back(std::move(app));
            }
        }
        // Any status but "BrowsingApplications", a missing one included, ends the listing. It is
        // tested after the reply's list was taken in, so apps in the final reply count: 20 apps
        // with "BrowsingApplications" and then 5 with another status give 25 without a filter.
        if (!isText(m->value(QStringLiteral("Status")), QStringLiteral("BrowsingApplications"))) {
            complete = true;
            break;
        }
    }
    // Reached after a failed listing too: the delegate learns that the operation ended, not
    // whether it succeeded.
    performDelegateSelector(AMServiceDelegate::Operation::Completed, request);
    if (!complete)
        return std::nullopt;
    return apps;
}

// Reads exactly one reply, so it suits commands whose whole answer comes at once. The result is
// nullopt when the send fails, no reply comes or the reply holds an error; in the last two cases
// the delegate is still told of the end.
std::optional<QVariantMap> AMInstallationProxy::singleDictionaryReply(const QVariantMap& request)
{
    performDelegateSelector(AMServiceDelegate::Operation::Started, request);
    if (!sendXMLRequest(request))
        return std::nullopt;
    const std::optional<QVariant> reply = servicereplies::nextReply(*this);
    std::optional<QVariantMap> answer;
    if (reply) {
        performDelegateSelector(AMServiceDelegate::Operation::Continues, *reply);
        answer = servicereplies::dictionaryWithoutError(*this, *reply);
    }
    performDelegateSelector(AMServiceDelegate::Operation::Completed, request);
    return answer;
}

std::optional<std::map<QString, AMApplication>> AMInstallationProxy::lookupType(const std::optional<QString>& type,
                                                                                const QString& attribute)
{
    const QVariantMap request{
        {kCommand, QStringLiteral("Lookup")},
        {kClientOptions, QVariantMap{{QStringLiteral("ApplicationType"), type.value_or(QStringLiteral("Any"))},
                                     {QStringLiteral("Attribute"), attribute}}},
    };
    const std::optional<QVariantMap> reply = singleDictionaryReply(request);
    if (!reply)
        return std::nullopt;
    const QVariant result = reply->value(kLookupResult);
    // A reply without the key gives an invalid QVariant, so this one test covers both a missing
    // result and one of the wrong type.
    if (result.typeId() != QMetaType::QVariantMap) {
        setLastError(QStringLiteral("Reply has no LookupResult"));
        return std::nullopt;
    }
    // Starts empty and may stay so: no matching apps is an empty map, while nullopt means that the
    // lookup failed.
    std::map<QString, AMApplication> apps;
    const QVariantMap byId = result.toMap();
    for (auto it = byId.constBegin(); it != byId.constEnd(); ++it) {
        if (it.value().typeId() == QMetaType::QVariantMap)
            apps.emplace(it.key(), AMApplication(it.value().toMap()));
    }
    return apps;
}

// The commands that change apps share this wrapper, so each of them can answer false and rely on
// lasterror() holding a reason.
bool AMInstallationProxy::untilDone(const QVariantMap& request)
{
    if (sendRequestAndWaitUntilDone(request))
        return true;
    // Every failure of the exchange leaves its reason, except a reply that held nothing.
    if (!lasterror())
        setLastError(servicereplies::kEmptyReply);
    return false;
}

bool AMInstallationProxy::install(const QString& packagePath)
{
    return untilDone(QVariantMap{
        {kCommand, QStringLiteral("Install")},
        {kPackagePath, packagePath},
        {kClientOptions, QVariantMap{{QStringLiteral("PackageType"), QStringLiteral("Developer")}}},
    });
}

bool AMInstallationProxy::upgrade(const QString& bundleId, const QString& packagePath)
{
    return untilDone(QVariantMap{
        {kCommand, QStringLiteral("Upgrade")},
        {kPackagePath, packagePath},
        {kApplicationIdentifier, bundleId},
        {kClientOptions, QVariantMap{{QStringLiteral("PackageType"), QStringLiteral("Developer")}}},
    });
}

bool AMInstallationProxy::archive(const QString& bundleId, bool container, bool payload, bool uninstall)
{
    // Container and payload choose the type: both give "All", the container alone "DocumentsOnly",
    // the payload alone "ApplicationOnly". With neither, the call ends before anything is sent.
    QString type;
    if (container && payload)
        type = QStringLiteral("All");
    else if (container)
        type = QStringLiteral("DocumentsOnly");
    else if (payload)
        type = QStringLiteral("ApplicationOnly");
    else {
        setLastError(QStringLiteral("Nothing to archive: neither the container nor the payload was asked for"));
        return false;
    }
    // "SkipUninstall" is the inverse of the parameter: archive(id, true, false, false) sends
    // "DocumentsOnly" with "SkipUninstall" true, so the app stays installed.
    return untilDone(QVariantMap{
        {kCommand, QStringLiteral("Archive")},
        {kApplicationIdentifier, bundleId},
        {kClientOptions,
         QVariantMap{{QStringLiteral("ArchiveType"), type}, {QStringLiteral("SkipUninstall"), !uninstall}}},
    });
}

bool AMInstallationProxy::restore(const QString& bundleId)
{
    return untilDone(QVariantMap{{kCommand, QStringLiteral("Restore")}, {kApplicationIdentifier, bundleId}});
}

bool AMInstallationProxy::removeArchive(const QString& bundleId)
{
    return untilDone(QVariantMap{{kCommand, QStringLiteral("RemoveArchive")}, {kApplicationIdentifier, bundleId}});
}

std::optional<QVariantMap> AMInstallationProxy::archivedAppInfo()
{
    // Goes through servicereplies::exchange() and not singleDictionaryReply(), so this method
    // itself makes no delegate call.
    const std::optional<QVariant> reply =
        servicereplies::exchange(*this, QVariantMap{{kCommand, QStringLiteral("LookupArchives")}});
    const std::optional<QVariantMap> m = reply ? servicereplies::dictionaryWithoutError(*this, *reply) : std::nullopt;
    if (!m)
        return std::nullopt;
    const QVariant result = m->value(kLookupResult);
    if (result.typeId() != QMetaType::QVariantMap) {
        setLastError(QStringLiteral("Reply has no LookupResult"));
        return std::nullopt;
    }
    return result.toMap();
}

std::optional<QStringList> AMInstallationProxy::archivedAppBundleIds()
{
    const std::optional<QVariantMap> info = archivedAppInfo();
    if (!info)
        return std::nullopt;
    // The ids come in the map's ascending key order. With no archives the list is empty, not
    // nullopt.
    return info->keys();
}
