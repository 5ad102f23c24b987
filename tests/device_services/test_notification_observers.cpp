// The notification proxy's observers: one observation per name on the device, each observer
// once per name, callbacks on the main thread in the order the observers came.

#include "ScriptedDevice.h"

#include "device_services/AMNotificationProxy.h"

namespace {

using dstest::ScriptedDevice;

// These tests run an AMNotificationProxy against a scripted device, checking both what it sends
// and which handlers it calls. Requests are read back as property maps, while notifications are
// queued as frames on the peer and arrive later through the handlers. A test therefore registers
// its observers first, relays names, waits for a marker to come through, and only then compares
// the log.
const QString kProxy = "com.apple.mobile.notification_proxy";
const QString kSyncWillStart = "com.apple.itunes-mobdev.syncWillStart";
const QString kInstalled = "com.apple.mobile.application_installed";

QVariantMap relay(const QString& name) { return {{"Command", "RelayNotification"}, {"Name", name}}; }

QVariantMap observe(const QString& name) { return {{"Command", "ObserveNotification"}, {"Name", name}}; }

// Observers that write "<who>:<name>" down, with whether the call came on the main thread.
struct Log {
    // Filled by handlers from as() and by the tests' own lambdas; onMain grows only in the former,
    // so the two can differ in length.
    QStringList heard;
    std::vector<bool> onMain;
    // The handler keeps a pointer to this Log, so the Log must stay in place for as long as the
    // handler can be called.
    AMNotificationProxy::Handler as(const QString& who)
    {
        return [this, who](const QString& name) {
            heard << who + ":" + name;
            onMain.push_back(dstest::onMainThread());
        };
    }
};

struct ProxyDevice : ScriptedDevice {
    // The proxy confirms a shut-down at once.
    ProxyDevice() : ScriptedDevice(kProxy) { on("Shutdown", {QVariantMap{{"Command", "ProxyDeath"}}}); }
    // Relays the names and waits until a marker relayed after them has been heard, so that
    // everything before it has been delivered.
    void relayAndSettle(AMNotificationProxy& proxy, Log& log, const QStringList& names)
    {
        // Static, so every call gets a fresh name. Marker observers are not removed, and a reused
        // name would already be observed.
        static int marker = 0;
        const QString done = QString("settled.%1").arg(++marker);
        // Registered before anything is queued, so the marker is observed by the time its frame
        // arrives.
        proxy.addObserver(
            this, [&log, done](const QString& n) { log.heard << n; }, done);
        for (const QString& n : names)
            peer->queueFrame(relay(n));
        // Goes last: frames are handled in order, so hearing the marker means the earlier names
        // are done.
        peer->queueFrame(relay(done));
        ASSERT_TRUE(dstest::spinUntil([&] { return log.heard.contains(done); }));
        log.heard.removeAll(done);
    }
    // The requests other than the markers' observations.
    std::vector<QVariant> requests() const
    {
        std::vector<QVariant> out;
        for (const QVariant& r : sent()) {
            // A request without a Name, such as Shutdown, yields an empty string here and is kept.
            if (!r.toMap().value("Name").toString().startsWith("settled."))
                out.push_back(r);
        }
        return out;
    }
};

}   // namespace

TEST(NotificationObservers, AnObserverAddedTwiceIsObservedOnceAndCalledOncePerNotification)
{
    ProxyDevice d;
    auto proxy = d.device().newAMNotificationProxy();
    ASSERT_TRUE(proxy);
    Log log;
    // Only the addresses matter: they are the observers' identities.
    int me = 0, other = 0;
    EXPECT_TRUE(proxy->addObserver(&me, log.as("me"), kSyncWillStart));
    // The repeat still returns true, but the first handler stays: "me again" never shows up in the
    // log.
    EXPECT_TRUE(proxy->addObserver(&me, log.as("me again"), kSyncWillStart));
    EXPECT_TRUE(proxy->addObserver(&other, log.as("other"), kSyncWillStart));
    EXPECT_EQ(d.requests(), std::vector<QVariant>{observe(kSyncWillStart)});

    // kInstalled has no observer and leaves no entry, so two relays of kSyncWillStart to two
    // observers give four entries.
    d.relayAndSettle(*proxy, log, {kSyncWillStart, kInstalled, kSyncWillStart});
    EXPECT_EQ(log.heard, (QStringList{"me:" + kSyncWillStart, "other:" + kSyncWillStart, "me:" + kSyncWillStart,
                                      "other:" + kSyncWillStart}));
    EXPECT_EQ(log.onMain, (std::vector<bool>(4, true)));
}

TEST(NotificationObservers, RemovedObserversAreNotCalledAndTheDeviceIsNotAsked)
{
    ProxyDevice d;
    auto proxy = d.device().newAMNotificationProxy();
    Log log;
    int me = 0, other = 0;
    proxy->addObserver(&me, log.as("me"), kSyncWillStart);
    proxy->addObserver(&me, log.as("me"), kInstalled);
    proxy->addObserver(&other, log.as("other"), kInstalled);

    // Takes away one name only; the same observer still hears kSyncWillStart.
    proxy->removeObserver(&me, kInstalled);
    d.relayAndSettle(*proxy, log, {kSyncWillStart, kInstalled});
    EXPECT_EQ(log.heard, (QStringList{"me:" + kSyncWillStart, "other:" + kInstalled}));

    log.heard.clear();
    // Without a name, the observer is dropped from all its names.
    proxy->removeObserver(&me);
    // Removing a name that was not observed leaves this observer's kInstalled registration
    // working.
    proxy->removeObserver(&other, "never observed");
    d.relayAndSettle(*proxy, log, {kSyncWillStart, kInstalled});
    EXPECT_EQ(log.heard, QStringList{"other:" + kInstalled});

    // The name is still observed on the device: coming back asks nothing more of it.
    proxy->addObserver(&me, log.as("me"), kSyncWillStart);
    // Four addObserver calls over two names make two requests, and the removals add none.
    EXPECT_EQ(d.requests(), (std::vector<QVariant>{observe(kSyncWillStart), observe(kInstalled)}));
}

TEST(NotificationObservers, AnObserverMayRemoveItselfWhileCalled)
{
    ProxyDevice d;
    auto proxy = d.device().newAMNotificationProxy();
    Log log;
    int me = 0, other = 0;
    // Removal happens in the middle of a delivery. The first relay must still reach the other
    // observer, and the second reaches only that one, giving three entries.
    proxy->addObserver(
        &me,
        [&](const QString& n) {
            log.heard << "me:" + n;
            proxy->removeObserver(&me);
        },
        kInstalled);
    proxy->addObserver(&other, log.as("other"), kInstalled);
    d.relayAndSettle(*proxy, log, {kInstalled, kInstalled});
    EXPECT_EQ(log.heard, (QStringList{"me:" + kInstalled, "other:" + kInstalled, "other:" + kInstalled}));
}

TEST(NotificationObservers, RefusalsPostingAndShutdown)
{
    ProxyDevice d;
    auto proxy = d.device().newAMNotificationProxy();
    Log log;
    int me = 0;
    EXPECT_FALSE(proxy->addObserver(nullptr, log.as("nobody"), kInstalled));
    EXPECT_FALSE(proxy->addObserver(&me, nullptr, kInstalled));
    // A null observer or null handler is refused before anything is sent.
    EXPECT_TRUE(d.requests().empty());

    EXPECT_TRUE(proxy->postNotification("com.apple.itunes-client.syncCancelRequest"));
    EXPECT_EQ(d.requests(),
              (std::vector<QVariant>{QVariantMap{{"Command", "PostNotification"},
                                                 {"Name", "com.apple.itunes-client.syncCancelRequest"}}}));

    proxy->addObserver(&me, log.as("me"), kInstalled);
    // Answers Shutdown with one more notification ahead of ProxyDeath, so an observed name arrives
    // while the proxy is closing.
    d.peer->setFrameHandler([](ScriptedServicePeer& p, const QVariant& request) {
        if (request.toMap().value("Command") == "Shutdown") {
            p.queueFrame(relay(kInstalled));
            p.queueFrame(QVariantMap{{"Command", "ProxyDeath"}});
        }
    });
    proxy.reset();
    // Runs any call still waiting on the main thread; without this, a late delivery would go
    // unnoticed by the check below.
    dstest::drainEvents();
    EXPECT_TRUE(log.heard.isEmpty());
    EXPECT_EQ(d.sent().back(), QVariant(QVariantMap{{"Command", "Shutdown"}}));
    EXPECT_TRUE(d.peer->clientClosed());
}

TEST(NotificationObservers, AFailedObservationAddsNoObserver)
{
    ProxyDevice d;
    auto proxy = d.device().newAMNotificationProxy();
    Log log;
    int me = 0;
    // With zero sends allowed, the very next request fails.
    d.peer->failSendsAfter(0);
    EXPECT_FALSE(proxy->addObserver(&me, log.as("me"), kInstalled));
    EXPECT_TRUE(proxy->lasterror().has_value());
    // The name did not become observed: the next observer asks the device again.
    EXPECT_FALSE(proxy->addObserver(&me, log.as("me"), kInstalled));
    // Had the first failure marked the name as observed, the second call would have sent nothing
    // and the count would be 1.
    EXPECT_EQ(d.sim().callCount("AMDObserveNotification"), 2);
    EXPECT_FALSE(proxy->postNotification(kInstalled));
}
