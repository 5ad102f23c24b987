// The installation proxy's app lookup on what the device answers, and the app records made from
// its result. The first byte chooses how the device's bytes are cut into the pieces its sends
// deliver (0: one piece; n: pieces of n bytes); the rest is what the device sends, after which it
// closes its end.
//
// Whatever the bytes, the lookup sends one Lookup request and ends; a failed lookup leaves the
// caller's result as it was; a successful one holds only dictionaries, no more of them than the
// bytes can name, and the user apps made from it are those of type "User".
#include "FuzzTarget.h"

#include "device_services/AMApplication.h"
#include "device_services/LibimobiledeviceFramework.h"
#include "device_services/SimulatedServiceConnection.h"

#include <algorithm>
#include <memory>

int fuzzOne(const uint8_t* data, size_t size)
{
    fuzz::InputReader in(data, size);
    const size_t piece = in.u8();
    const QByteArray bytes = in.rest();

    auto peer = std::make_shared<ScriptedServicePeer>();
    for (qsizetype at = 0; at < bytes.size(); at += piece ? qsizetype(piece) : bytes.size())
        peer->queueBytes(bytes.mid(at, piece ? qsizetype(piece) : bytes.size()));
    peer->closeWhenDrained();
    SimulatedServiceConnection service(peer, "fuzz", "com.apple.mobile.installation_proxy");

    const QVariantMap options{{"ReturnAttributes", QVariantList{"CFBundleIdentifier", "ApplicationType"}}};
    const QVariantMap before{{"stale", 1}};
    QVariantMap result = before;
    const int32_t status = installationproxy::lookup(service, options, result, 1000);

    const std::vector<QVariant> sent = peer->receivedFrames();
    FUZZ_EXPECT(sent.size() == 1, QString("%1 requests sent").arg(sent.size()));
    const QVariantMap request = sent.front().toMap();
    FUZZ_EXPECT(request.value("Command") == "Lookup" && request.value("ClientOptions").toMap() == options,
                QString("a request other than the lookup"));

    if (status != 0) {
        FUZZ_EXPECT(result == before, QString("a failed lookup changed the result"));
        return 0;
    }
    FUZZ_EXPECT(!result.contains("stale"), QString("the old result was kept"));
    // Each app takes its own key in some reply, a byte of it at least.
    FUZZ_EXPECT(result.size() <= bytes.size(), QString("%1 apps from %2 bytes").arg(result.size()).arg(bytes.size()));
    qsizetype users = 0;
    for (auto it = result.constBegin(); it != result.constEnd(); ++it) {
        FUZZ_EXPECT(it->typeId() == QMetaType::QVariantMap, QString("the entry %1 is no dictionary").arg(it.key()));
        const QVariant type = it->toMap().value("ApplicationType");
        users += type.typeId() == QMetaType::QString && type.toString() == "User";
    }

    std::vector<AMApplication> apps = userApplicationsOf(result);
    FUZZ_EXPECT(qsizetype(apps.size()) == users, QString("%1 user apps of %2").arg(apps.size()).arg(users));
    for (const AMApplication& app : apps) {
        FUZZ_EXPECT(app.info().value("ApplicationType") == "User", app.description());
        // A value the record does not hold is the null value, never an invalid one.
        for (const char* key : {"appname", "bundleid", "Container", "UIFileSharingEnabled", "SignerIdentity"})
            FUZZ_EXPECT(app.valueForKey(key).isValid(), QString("%1 of %2").arg(key, app.description()));
        FUZZ_EXPECT(app.appname() == std::nullopt || app.valueForKey("appname") == *app.appname(), app.description());
        app.appdir();
        app.fileSharingEnabled();
        app.isFromAppStore();
    }
    std::sort(apps.begin(), apps.end(),
              [](const AMApplication& a, const AMApplication& b) { return a.compare(b) < 0; });
    return 0;
}
