// The device side of the simulated framework: lockdown values, sessions, services, apps,
// failures on demand and the journal.

#include "DeviceServicesTestSupport.h"

#include "device_services/ServiceFraming.h"
#include "platform/Plist.h"

namespace {

// Each instance has its own simulator with one attached device that is neither connected nor in a
// session. Tests of the state errors use it as it stands, and the others call open() first.
struct Device {
    Device()
    {
        dstest::app();
        handle = sim.attachDevice("dev1", {{"DeviceName", "Phone"}});
    }
    // The order matters, since starting a session on an unconnected device gives NotConnected. A
    // failed ASSERT here returns from open() only, and the calling test still runs on.
    void open()
    {
        ASSERT_EQ(sim.AMDeviceConnect(handle), 0);
        ASSERT_EQ(sim.AMDeviceStartSession(handle), 0);
    }
    SimulatedFramework sim;
    am_device handle;
};

}   // namespace

TEST(SimulatedFramework, LockdownValuesNeedAConnectionAndASession)
{
    Device d;
    // Stored under a domain of its own, so the cases below can show that domains are kept apart.
    d.sim.setValue("dev1", "TotalDiskCapacity", 64LL, QString("com.apple.disk_usage"));
    EXPECT_EQ(d.sim.AMDeviceCopyValue(d.handle, std::nullopt, QString("DeviceName")), std::nullopt);
    ASSERT_EQ(d.sim.AMDeviceConnect(d.handle), 0);
    EXPECT_EQ(d.sim.AMDeviceCopyValue(d.handle, std::nullopt, QString("DeviceName")), std::nullopt);
    ASSERT_EQ(d.sim.AMDeviceStartSession(d.handle), 0);

    // No domain means the device's general values, no key asks for a whole domain, and no value
    // means that the lookup finds nothing.
    struct Case {
        std::optional<QString> domain;
        std::optional<QString> key;
        std::optional<QVariant> value;
    };
    // UniqueDeviceID is not set here; it comes from the id given to attachDevice. A domain without
    // a key gives a map of its values, while an unknown domain gives nothing rather than an empty
    // map. DeviceName is not found through the disk usage domain, so a lookup does not fall back
    // to the general values.
    const std::vector<Case> cases = {
        {std::nullopt, QString("DeviceName"), QVariant("Phone")},
        {std::nullopt, QString("UniqueDeviceID"), QVariant("dev1")},
        {std::nullopt, QString("Missing"), std::nullopt},
        {QString("com.apple.disk_usage"), QString("TotalDiskCapacity"), QVariant(64LL)},
        {QString("com.apple.disk_usage"), std::nullopt, QVariant(QVariantMap{{"TotalDiskCapacity", 64LL}})},
        {QString("com.apple.unknown"), std::nullopt, std::nullopt},
        {QString("com.apple.disk_usage"), QString("DeviceName"), std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(d.sim.AMDeviceCopyValue(d.handle, c.domain, c.key), c.value);
}

TEST(SimulatedFramework, SessionStates)
{
    Device d;
    EXPECT_EQ(d.sim.AMDeviceStartSession(d.handle), AMDStatus::NotConnected);
    EXPECT_EQ(d.sim.AMDeviceDisconnect(d.handle), AMDStatus::NotConnected);
    d.open();
    // A second start is refused with a status of its own and must leave the running session as it
    // was, which the next check confirms.
    EXPECT_EQ(d.sim.AMDeviceStartSession(d.handle), AMDStatus::SessionActive);
    EXPECT_TRUE(d.sim.isInSession("dev1"));
    EXPECT_EQ(d.sim.AMDeviceStopSession(d.handle), 0);
    // Stopping is not idempotent: the second stop reports that no session is left, while the
    // connection stays up for the disconnect that follows.
    EXPECT_EQ(d.sim.AMDeviceStopSession(d.handle), AMDStatus::SessionInactive);
    EXPECT_EQ(d.sim.AMDeviceDisconnect(d.handle), 0);
    EXPECT_FALSE(d.sim.isConnected("dev1"));
}

TEST(SimulatedFramework, ServicesStartOnlyInASession)
{
    Device d;
    auto peer = d.sim.addScriptedService("dev1", "com.example.echo");
    std::shared_ptr<ServiceConnection> service;
    EXPECT_EQ(d.sim.AMDeviceStartService(d.handle, "com.example.echo", service), AMDStatus::NotConnected);
    d.open();
    EXPECT_EQ(d.sim.AMDeviceStartService(d.handle, "com.example.unknown", service), AMDStatus::InvalidService);
    // A refused start leaves the out parameter null, so a caller cannot take it for a connection.
    EXPECT_EQ(service, nullptr);
    ASSERT_EQ(d.sim.AMDeviceStartService(d.handle, "com.example.echo", service), 0);
    // The same service may be started twice in one session. This overwrites the pointer to the
    // first connection, so from here on the test holds the second one only, and the closing checks
    // look at records[1].
    ASSERT_EQ(d.sim.AMDeviceStartService(d.handle, "com.example.echo", service), 0);
    EXPECT_EQ(peer->connectionCount(), 2);
    // Removed while the session is open, so the refusal below is about the service and not about
    // the device's state.
    d.sim.removeService("dev1", "com.apple.mobile.house_arrest");
    EXPECT_EQ(d.sim.AMDeviceStartService(d.handle, "com.apple.mobile.house_arrest", service),
              AMDStatus::InvalidService);
    const auto records = d.sim.serviceConnections();
    // Five starts were tried, but the three refused ones leave no record.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].name, "com.example.echo");
    EXPECT_FALSE(records[1].closed);
    // The refused start just above must not have replaced the pointer: it still refers to the
    // second connection, whose record then turns to closed.
    service->close();
    // The list is fetched again because records is a copy taken before the close.
    EXPECT_TRUE(d.sim.serviceConnections()[1].closed);
    EXPECT_TRUE(peer->clientClosed());
}

TEST(SimulatedFramework, AScriptedPeerAnswersEachFrameAsItArrives)
{
    Device d;
    auto peer = d.sim.addScriptedService("dev1", "com.example.echo");
    // The handler gets each request already decoded and queues its reply on the same peer, so the
    // client's read finds an answer without the test stepping in.
    peer->setFrameHandler([](ScriptedServicePeer& p, const QVariant& request) {
        p.queueFrame(QVariantMap{{"Echo", request.toMap().value("Say")}});
    });
    d.open();
    std::shared_ptr<ServiceConnection> service;
    ASSERT_EQ(d.sim.AMDeviceStartService(d.handle, "com.example.echo", service), 0);
    // Both rounds use one connection, and each reply is read before the next request goes out.
    // "one" must come back as Echo "one" before "two" is sent.
    for (const char* word : {"one", "two"}) {
        // writeFrame gives a result that tests false on success, hence ASSERT_FALSE.
        ASSERT_FALSE(serviceframing::writeFrame(*service, *serviceframing::requestToXml(QVariantMap{{"Say", word}})));
        const serviceframing::FrameRead r = serviceframing::readFrame(*service, 1000, 1000);
        ASSERT_EQ(r.kind, serviceframing::FrameRead::Kind::Frame);
        EXPECT_EQ(platform::plist::fromData(r.body), QVariant(QVariantMap{{"Echo", word}}));
    }
    EXPECT_EQ(peer->receivedFrames(),
              (std::vector<QVariant>{QVariantMap{{"Say", "one"}}, QVariantMap{{"Say", "two"}}}));
}

TEST(SimulatedFramework, AppLookupsGiveTheAttributesAskedFor)
{
    Device d;
    // Neither app is given a CFBundleIdentifier; the lookup below has to supply it from the bundle
    // id.
    d.sim.addApp("dev1", "com.example.notes",
                 {{"ApplicationType", "User"}, {"CFBundleDisplayName", "Notes"}, {"UIFileSharingEnabled", true}});
    d.sim.addApp("dev1", "com.apple.mobilesafari", {{"ApplicationType", "System"}, {"CFBundleName", "Safari"}});
    d.open();
    QVariantMap result;
    // Only the listed attributes may come back: the display name and the file sharing flag of the
    // notes app are left out of the result.
    const QVariantMap options{{"ReturnAttributes", QStringList{"CFBundleIdentifier", "ApplicationType"}}};
    ASSERT_EQ(d.sim.AMDeviceLookupApplications(d.handle, options, result), 0);
    EXPECT_EQ(result, (QVariantMap{
                          {"com.example.notes",
                           QVariantMap{{"CFBundleIdentifier", "com.example.notes"}, {"ApplicationType", "User"}}},
                          {"com.apple.mobilesafari", QVariantMap{{"CFBundleIdentifier", "com.apple.mobilesafari"},
                                                                 {"ApplicationType", "System"}}},
                      }));
    EXPECT_EQ(d.sim.journal().back().detail, QVariant(options));

    // Empty options put no limit on the attributes. Container then appears too, although it was
    // not set here, with a path that ends in the bundle id.
    ASSERT_EQ(d.sim.AMDeviceLookupApplications(d.handle, {}, result), 0);
    EXPECT_EQ(result.value("com.example.notes").toMap().value("Container"),
              "/private/var/mobile/Containers/Data/Application/com.example.notes");
    EXPECT_EQ(result.value("com.example.notes").toMap().value("UIFileSharingEnabled"), true);
}

TEST(SimulatedFramework, InjectedFailuresCountTheirCalls)
{
    struct Case {
        const char* name;
        SimulatedFramework::Failure failure;
        std::vector<bool> fails;   // of five connects to dev1
    };
    // A times of -1 does not run out, after is the number of matching calls let through first, and
    // an empty device matches whichever device is called. With times 2 and after 2, calls one and
    // two pass, three and four fail, and five passes again.
    const auto failure = [](int times, int after, const QString& device = QString()) {
        SimulatedFramework::Failure f;
        f.call = "AMDeviceConnect";
        f.status = AMDStatus::UndefinedError;
        f.times = times;
        f.after = after;
        f.device = device;
        return f;
    };
    const std::vector<Case> cases = {
        {"always", failure(-1, 0), {true, true, true, true, true}},
        {"once", failure(1, 0), {true, false, false, false, false}},
        {"twice after two", failure(2, 2), {false, false, true, true, false}},
        {"another device only", failure(-1, 0, "dev2"), {false, false, false, false, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new simulator for each case, so that neither the call counts nor a connection carries
        // over.
        Device d;
        d.sim.injectFailure(c.failure);
        std::vector<bool> fails;
        // Only the injected status counts as a failure, so whatever else a repeated connect might
        // return is recorded as false.
        for (int i = 0; i < 5; ++i)
            fails.push_back(d.sim.AMDeviceConnect(d.handle) == AMDStatus::UndefinedError);
        EXPECT_EQ(fails, c.fails);
        d.sim.clearFailures();
        // Clearing must also end the failure that has no limit, or the first case would still fail
        // here.
        EXPECT_EQ(d.sim.AMDeviceConnect(d.handle), 0);
    }
}

TEST(SimulatedFramework, TheJournalNamesEachCallAndItsDevice)
{
    Device d;
    d.sim.attachDevice("dev2");
    const am_device second = d.sim.handleOf("dev2");
    // Drops whatever attaching the devices may have logged, so the names and counts below cover
    // only the four calls that follow.
    d.sim.clearJournal();
    d.sim.AMDeviceConnect(d.handle);
    d.sim.AMDeviceConnect(second);
    d.sim.AMDeviceStartSession(d.handle);
    // No such value was set, yet the call is logged all the same: the key becomes the argument and
    // the domain the detail.
    d.sim.AMDeviceCopyValue(d.handle, QString("com.apple.mobile.battery"), QString("BatteryCurrentCapacity"));
    EXPECT_EQ(d.sim.journalNames("dev1"),
              (QStringList{"AMDeviceConnect", "AMDeviceStartSession", "AMDeviceCopyValue"}));
    EXPECT_EQ(d.sim.journalNames("dev2"), QStringList{"AMDeviceConnect"});
    const SimulatedFramework::Call last = d.sim.journal().back();
    EXPECT_EQ(last.argument, "BatteryCurrentCapacity");
    EXPECT_EQ(last.detail, QVariant("com.apple.mobile.battery"));
    // The count is not tied to a device: one connect for dev1 and one for dev2 make 2.
    EXPECT_EQ(d.sim.callCount("AMDeviceConnect"), 2);
}

TEST(SimulatedFramework, ASubscriberHearsOfTheDevicesAlreadyAttached)
{
    Device d;
    d.sim.attachDevice("dev2");
    // Gone before anyone subscribes, so dev2 must not be announced: only dev1 and dev3 are heard,
    // in the order they were attached.
    d.sim.detachDevice("dev2");
    d.sim.attachDevice("dev3");
    // Declared before the subscription, whose callback refers to it, so that it is destroyed after
    // it.
    std::vector<std::pair<am_device, uint32_t>> heard;
    am_device_notification subscription;
    ASSERT_EQ(d.sim.AMDeviceNotificationSubscribe(
                  [&](const am_device_notification_callback_info& info) { heard.emplace_back(info.dev, info.msg); },
                  subscription),
              0);
    EXPECT_TRUE(heard.empty());   // delivered through the main thread's queue
    dstest::drainEvents();
    ASSERT_EQ(heard.size(), 2u);
    EXPECT_EQ(heard[0].first, d.handle);
    EXPECT_EQ(heard[1].first, d.sim.handleOf("dev3"));
    EXPECT_EQ(heard[0].second, ADNCI_MSG_CONNECTED);

    // A device attached again after its removal has a new handle.
    const am_device old = d.handle;
    d.sim.detachDevice("dev1");
    const am_device again = d.sim.attachDevice("dev1");
    EXPECT_NE(again, old);
    // Delivers the removal and the new arrival while the subscription still stands, which takes
    // the count from 2 to 4. The detach after the reset must add nothing.
    dstest::drainEvents();
    subscription.reset();
    d.sim.detachDevice("dev1");
    dstest::drainEvents();
    EXPECT_EQ(heard.size(), 4u);   // the removal and the new arrival, nothing after letting go
}
