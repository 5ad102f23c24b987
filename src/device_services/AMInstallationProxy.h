#pragma once

#include "device_services/AMApplication.h"
#include "device_services/AMService.h"

#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

// The device's app installation service: lists and looks up installed apps, installs and
// upgrades packages already copied to the device, and archives, restores and removes archives of
// apps. Long operations tell the delegate (AMService::delegate()) of their start, of each reply
// and of their end. Runs on the caller's thread and blocks on the connection, which it closes
// when let go.
class AMInstallationProxy : public AMService {
public:
    using Filter = std::function<bool(const AMApplication&)>;

    // Inside the device's factory bracket; null when the service cannot be started.
    static std::unique_ptr<AMInstallationProxy> initWithAMDevice(AMDevice& device);
    ~AMInstallationProxy() override;

    // Every installed app, of any type.
    std::optional<std::vector<AMApplication>> browse();
    // The installed apps the filter accepts (all of them without one), in the device's order.
    // nullopt when the request cannot be sent, the device reports an error, or the replies stop
    // before the device says the listing is complete.
    std::optional<std::vector<AMApplication>> browseFiltered(const Filter& filter);
    // Apps of one type ("User", "System", ...; any type when nullopt), each with the attribute
    // asked for: bundle id to record. nullopt without a usable reply.
    std::optional<std::map<QString, AMApplication>> lookupType(const std::optional<QString>& type,
                                                               const QString& attribute);

    // Each runs until the device says "Complete" (true) or reports an error or stops answering
    // (false, the reason in lasterror()).
    bool install(const QString& packagePath);
    bool upgrade(const QString& bundleId, const QString& packagePath);
    // Archives the app's container, its payload or both, keeping the app installed unless
    // uninstall is set. Neither container nor payload sends nothing and answers false.
    bool archive(const QString& bundleId, bool container, bool payload, bool uninstall);
    bool restore(const QString& bundleId);
    bool removeArchive(const QString& bundleId);

    // The archived apps: bundle id to what the device keeps of each; nullopt without a usable reply.
    std::optional<QVariantMap> archivedAppInfo();
    std::optional<QStringList> archivedAppBundleIds();

private:
    explicit AMInstallationProxy(AMDevice& device);
    // Sends request and reads its one reply as a dictionary, telling the delegate as browsing does.
    std::optional<QVariantMap> singleDictionaryReply(const QVariantMap& request);
    // The exchange until the device is done; a failure always has its reason.
    bool untilDone(const QVariantMap& request);
};
