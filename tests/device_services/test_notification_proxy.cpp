// The notification-proxy calls of the framework, spoken over the shared framing.

#include "DeviceServicesTestSupport.h"

#include "platform/Plist.h"

namespace {

const QString kProxy = "com.apple.mobile.notification_proxy";

// The service is started inside a connect and session bracket that is closed again before the
// constructor returns, so the tests talk over a connection that outlives its session. `sim` is
// declared first and therefore destroyed last, after `peer` and `service`.
struct Proxy {
    Proxy()
    {
        dstest::app();
        handle = sim.attachDevice("dev1");
        // The scripted service must be in place before `AMDeviceStartService` asks for it by name.
        peer = sim.addScriptedService("dev1", kProxy);
        sim.AMDeviceConnect(handle);
        sim.AMDeviceStartSession(handle);
        EXPECT_EQ(sim.AMDeviceStartService(handle, kProxy, service), 0);
        sim.AMDeviceStopSession(handle);
        sim.AMDeviceDisconnect(handle);
    }
    SimulatedFramework sim;
    am_device handle;
    std::shared_ptr<ScriptedServicePeer> peer;
    std::shared_ptr<ServiceConnection> service;
};

// Builds the message the proxy sends when a notification fires. The listener reads `Name` and
// hands it to the callback.
QVariantMap relay(const QString& name) { return {{"Command", "RelayNotification"}, {"Name", name}}; }

}   // namespace

TEST(NotificationProxy, ObservingAndPostingSendTheirCommands)
{
    Proxy p;
    EXPECT_EQ(p.sim.AMDObserveNotification(p.service, "com.apple.itunes-mobdev.syncWillStart"), 0);
    EXPECT_EQ(p.sim.AMDPostNotification(p.service, "com.apple.itunes-mobdev.syncDidStart"), 0);
    EXPECT_EQ(p.peer->receivedFrames(),
              (std::vector<QVariant>{
                  QVariantMap{{"Command", "ObserveNotification"}, {"Name", "com.apple.itunes-mobdev.syncWillStart"}},
                  QVariantMap{{"Command", "PostNotification"}, {"Name", "com.apple.itunes-mobdev.syncDidStart"}}}));
    // The journal already holds the constructor's five calls, so only the tail is compared: with
    // seven names in all, `mid(5)` leaves the last two.
    EXPECT_EQ(p.sim.journalNames().mid(p.sim.journalNames().size() - 2),
              (QStringList{"AMDObserveNotification", "AMDPostNotification"}));

    // With a budget of zero bytes the very next send fails. A null connection has to answer with
    // an error status as well.
    p.peer->failSendsAfter(0);
    EXPECT_NE(p.sim.AMDObserveNotification(p.service, "x"), 0);
    EXPECT_NE(p.sim.AMDObserveNotification(nullptr, "x"), 0);
}

TEST(NotificationProxy, RelayedNamesReachTheCallbackOnTheMainThreadInOrder)
{
    Proxy p;
    QStringList heard;
    std::vector<bool> onMain;
    ASSERT_EQ(p.sim.AMDListenForNotifications(p.service,
                                              [&](const QString& name) {
                                                  heard.append(name);
                                                  onMain.push_back(dstest::onMainThread());
                                              }),
              0);
    EXPECT_NE(p.sim.AMDListenForNotifications(p.service, [](const QString&) {}), 0);   // one listener

    p.peer->queueFrame(relay("com.apple.AddressBook.PreferenceChanged"));
    p.peer->queueFrame(QVariantMap{{"Command", "Unknown"}});
    p.peer->queueFrame(QVariantMap{{"Command", "RelayNotification"}, {"Name", 5}});   // no name: skipped
    // The frame is handed over in three-byte pieces, so the listener has to assemble it across
    // several receives.
    p.peer->queueFrame(relay("com.apple.mobile.application_installed"), 3);
    // The unknown command and the nameless relay sit between the two good frames. Hearing exactly
    // two names shows that both were passed over without ending the listener.
    ASSERT_TRUE(dstest::spinUntil([&] { return heard.size() == 2; }));
    EXPECT_EQ(heard,
              (QStringList{"com.apple.AddressBook.PreferenceChanged", "com.apple.mobile.application_installed"}));
    EXPECT_EQ(onMain, (std::vector<bool>{true, true}));

    // Shutting down asks the proxy to end; nothing relayed after it is delivered.
    p.peer->setFrameHandler([](ScriptedServicePeer& peer, const QVariant& request) {
        if (request.toMap().value("Command") == "Shutdown") {
            peer.queueFrame(relay("late"));
            peer.queueFrame(QVariantMap{{"Command", "ProxyDeath"}});
        }
    });
    EXPECT_EQ(p.sim.AMDShutdownNotificationProxy(p.service), 0);
    dstest::drainEvents();
    EXPECT_EQ(heard.size(), 2);
    EXPECT_EQ(p.peer->receivedFrames().back(), QVariant(QVariantMap{{"Command", "Shutdown"}}));
}

TEST(NotificationProxy, TheListenerEndsWithTheStreamAndANewOneCanStart)
{
    Proxy p;
    QStringList heard;
    ASSERT_EQ(p.sim.AMDListenForNotifications(p.service, [&](const QString& n) { heard.append(n); }), 0);
    p.peer->queueFrame(QVariantMap{{"Command", "ProxyDeath"}});
    // Queued behind the death message, this frame must be left unread by the first listener so
    // that the second can find it.
    p.peer->queueFrame(relay("after death"));
    // The first listener stops at the proxy's death; a second one reads on.
    bool listening = false;
    // Starting is refused while the first listener is still active, so it is retried until the
    // status is 0. The flag stops a further attempt after success, which the one-listener rule
    // would refuse.
    ASSERT_TRUE(dstest::spinUntil([&] {
        if (!listening)
            listening =
                p.sim.AMDListenForNotifications(p.service, [&](const QString& n) { heard.append("2:" + n); }) == 0;
        return listening;
    }));
    ASSERT_TRUE(dstest::spinUntil([&] { return heard.size() == 1; }));
    // The "2:" prefix shows which callback ran: without it the name would have come through the
    // first listener.
    EXPECT_EQ(heard, QStringList{"2:after death"});
    p.service->close();
    EXPECT_EQ(p.sim.AMDShutdownNotificationProxy(p.service), AMDStatus::WriteError);
}
