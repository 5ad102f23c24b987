/*
 * Exercises the `Kestrova` registry and the `AMDevice` wrapper against a `SimulatedFramework` that
 * journals the calls made to it. Registry tests raise arrivals and removals on the simulation, let
 * the main thread's queue run, then compare the listener's recorded events with the device list.
 * Device tests drive the wrapper directly and compare the journal, the last error and the
 * connected and in-session flags. Device messages are queued, so the listener hears nothing until
 * `drainEvents`, `spinUntil` or another event loop runs. Where only later calls count, the journal
 * is cleared after the set-up.
 */
#include "DeviceServicesTestSupport.h"

#include "device_services/AMService.h"

#include <QTimer>

#include <thread>

using dstest::app;
using dstest::attachedDevice;
using dstest::drainEvents;
using dstest::RecordingListener;
using dstest::spinUntil;

namespace {

// The value does not fit a positive `int32_t`, so it is written unsigned and cast; the status is
// negative. Error texts show it in hexadecimal as e8000001.
constexpr int32_t kInjected = static_cast<int32_t>(0xe8000001u);
// What one value lookup costs on an idle device: connection and session are opened for the single
// read and closed in reverse order.
const QStringList kValueBracket = {"AMDeviceConnect", "AMDeviceStartSession", "AMDeviceCopyValue",
                                   "AMDeviceStopSession", "AMDeviceDisconnect"};

// An empty `device` leaves the failure unbound to one device. With `times` at 1 only the first
// matching call fails and the next succeeds, which the retry tests depend on.
SimulatedFramework::Failure failing(const QString& call, const QString& device = QString(), int times = -1)
{
    SimulatedFramework::Failure f;
    f.call = call;
    f.status = kInjected;
    f.device = device;
    f.times = times;
    return f;
}

// The names of the calls made for one device, in order.
QStringList callsOf(const SimulatedFramework& sim, const QString& id) { return sim.journalNames(id); }

// A registry over a simulated framework, with a recording listener set.
struct Registry {
    // The comma expression runs `app()` first, so the application object exists before the
    // simulation and the registry are built. `sim` must stay ahead of `registry`, whose
    // initialiser uses it.
    std::shared_ptr<SimulatedFramework> sim = (app(), std::make_shared<SimulatedFramework>());
    Kestrova registry{sim};
    std::shared_ptr<RecordingListener> listener = std::make_shared<RecordingListener>();
    // Setting the listener makes the registry subscribe, so a device attached after construction
    // is announced to it.
    Registry() { registry.setListener(listener); }
};

}   // namespace

// The subscription belongs to the registry, not to a listener: it is made with the first non-null
// listener and kept when the listener is replaced or cleared.
TEST(Kestrova, SetListenerSubscribesOnceAndTheLatestListenerHears)
{
    app();
    struct Case {
        const char* name;
        std::vector<int> listeners;   // 0 nil, 1 first, 2 second
        int subscriptions;
        QStringList heardByFirst;
        QStringList heardBySecond;
    };
    const std::vector<Case> cases = {
        {"a nil listener subscribes nothing", {0}, 0, {}, {}},
        {"a later listener subscribes", {0, 1}, 1, {"+Phone"}, {}},
        {"one listener", {1}, 1, {"+Phone"}, {}},
        {"a second listener replaces the first", {1, 2}, 1, {}, {"+Phone"}},
        {"the same listener again", {1, 1}, 1, {"+Phone"}, {}},
        {"a nil listener after one: subscribed, nobody told", {1, 0}, 1, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto sim = std::make_shared<SimulatedFramework>();
        // The device is attached before the registry exists, so a later subscription has to
        // announce devices that are already present.
        sim->attachDevice("dev1", {{"DeviceName", "Phone"}});
        Kestrova registry(sim);
        auto first = std::make_shared<RecordingListener>();
        auto second = std::make_shared<RecordingListener>();
        for (int which : c.listeners) {
            // For 0 the pointer stays null, which is how a row passes no listener.
            std::shared_ptr<KestrovaListener> l;
            if (which == 1)
                l = first;
            if (which == 2)
                l = second;
            EXPECT_TRUE(registry.setListener(l));
        }
        // The queue runs only after the whole listener sequence. For {1, 2} the subscription is
        // made with the first listener, yet the arrival is handled once the second is set, so only
        // the second hears "+Phone".
        drainEvents();
        EXPECT_EQ(sim->callCount("AMDeviceNotificationSubscribe"), c.subscriptions);
        EXPECT_EQ(registry.subscribed(), c.subscriptions > 0);
        EXPECT_EQ(first->events, c.heardByFirst);
        EXPECT_EQ(second->events, c.heardBySecond);
        // The list follows the subscription and not the listener: for {1, 0} nobody is told, but
        // the device is still listed.
        EXPECT_EQ(registry.devices().size(), c.subscriptions > 0 ? 1u : 0u);
    }
}

// `setListener` answers true even when the subscription fails; only `subscribed()` shows the
// failure. Passing the same listener again is enough to retry, since the registry is still
// unsubscribed.
TEST(Kestrova, AFailedSubscriptionIsSilentAndTriedAgainByTheNextListener)
{
    app();
    auto sim = std::make_shared<SimulatedFramework>();
    sim->injectFailure(failing("AMDeviceNotificationSubscribe", QString(), 1));
    sim->attachDevice("dev1", {{"DeviceName", "Phone"}});
    Kestrova registry(sim);
    auto listener = std::make_shared<RecordingListener>();

    EXPECT_TRUE(registry.setListener(listener));
    drainEvents();
    EXPECT_FALSE(registry.subscribed());
    EXPECT_TRUE(listener->events.isEmpty());

    EXPECT_TRUE(registry.setListener(listener));
    EXPECT_TRUE(spinUntil([&] { return listener->events.size() == 1; }));
    // One failed attempt and one that succeeded.
    EXPECT_EQ(sim->callCount("AMDeviceNotificationSubscribe"), 2);
    EXPECT_EQ(listener->events, QStringList{"+Phone"});
}

// A device counts as already listed when its unique id matches a listed one, whatever its handle
// or name. The first arrival wins, so "Phone again" is never heard.
TEST(Kestrova, ArrivalsAreListedOncePerUniqueId)
{
    app();
    struct Case {
        const char* name;
        std::function<void(SimulatedFramework&)> attach;
        QStringList heard;
    };
    const std::vector<Case> cases = {
        {"the same handle announced twice",
         [](SimulatedFramework& s) {
             s.attachDevice("dev1", {{"DeviceName", "Phone"}});
             s.attachDevice("dev1");
         },
         {"+Phone"}},
        {"two handles with one unique id",
         [](SimulatedFramework& s) {
             s.attachDevice("usb", {{"DeviceName", "Phone"}, {"UniqueDeviceID", "U1"}});
             s.attachDevice("wifi", {{"DeviceName", "Phone again"}, {"UniqueDeviceID", "U1"}});
         },
         {"+Phone"}},
        {"devices whose id cannot be read are each listed",
         [](SimulatedFramework& s) {
             // The order matters: the device is made known with its values, its id is taken away,
             // and only then is it announced, so the arrival finds no id to read. Two unreadable
             // ids must not count as equal, or "b" would be dropped as a duplicate of "a".
             for (const char* id : {"a", "b"}) {
                 s.addDevice(id, {{"DeviceName", QString("Phone ") + id}});
                 s.removeValue(id, "UniqueDeviceID");
                 s.attachDevice(id);
             }
         },
         {"+Phone a", "+Phone b"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto sim = std::make_shared<SimulatedFramework>();
        Kestrova registry(sim);
        auto listener = std::make_shared<RecordingListener>();
        registry.setListener(listener);
        c.attach(*sim);
        drainEvents();
        EXPECT_EQ(listener->events, c.heard);
        ASSERT_EQ(registry.devices().size(), static_cast<size_t>(c.heard.size()));
        // `mid(1)` strips the leading sign from the event, so "+Phone a" is compared as "Phone a".
        // It also pins the list to arrival order.
        for (size_t i = 0; i < registry.devices().size(); ++i)
            EXPECT_EQ(registry.devices()[i]->deviceName(), c.heard[static_cast<qsizetype>(i)].mid(1));
    }
}

TEST(Kestrova, AnArrivalThatCannotConnectIsDroppedAndItsRemovalFindsNothing)
{
    Registry r;
    auto& [sim, registry, listener] = r;
    // The failure is bound to this one device id and stays in force, so the arrival cannot get
    // past its connect.
    sim->injectFailure(failing("AMDeviceConnect", "ghost"));
    sim->attachDevice("ghost", {{"DeviceName", "Ghost"}});
    drainEvents();
    sim->detachDevice("ghost");
    drainEvents();

    EXPECT_TRUE(listener->events.isEmpty());
    EXPECT_TRUE(registry.devices().empty());
    // A connect that failed is not followed by a disconnect, and the later removal adds no call
    // because no listed device matches.
    EXPECT_EQ(callsOf(*sim, "ghost"), QStringList{"AMDeviceConnect"});
}

TEST(Kestrova, ADeviceUnpluggedBeforeItsArrivalIsHandledIsNeverListed)
{
    Registry r;
    auto& [sim, registry, listener] = r;
    sim->attachDevice("dev1", {{"DeviceName", "Phone"}});
    sim->detachDevice("dev1");   // both messages wait in the main thread's queue
    // By the time the arrival is handled the device is already gone, so neither an arrival nor a
    // removal may be reported.
    drainEvents();
    EXPECT_TRUE(listener->events.isEmpty());
    EXPECT_TRUE(registry.devices().empty());
}

TEST(Kestrova, RemovalOfAListedDeviceTellsTheListenerWithTheHandleAlreadyGone)
{
    Registry r;
    auto& [sim, registry, listener] = r;
    sim->attachDevice("dev1", {{"DeviceName", "Phone"}});
    drainEvents();
    ASSERT_EQ(registry.devices().size(), 1u);

    sim->detachDevice("dev1");
    drainEvents();
    EXPECT_EQ(listener->events, (QStringList{"+Phone", "-Phone"}));
    // The recorded flag tells whether the device still had its handle at each event. It is false
    // for the removal because the registry makes the device forget its handle before it tells the
    // listener.
    EXPECT_EQ(listener->handles, (std::vector<bool>{true, false}));
    EXPECT_TRUE(registry.devices().empty());
    // Both events carry the same object, so a listener can match a removal to its arrival by
    // pointer.
    EXPECT_EQ(listener->devices[0], listener->devices[1]);

    // Letting the removed device go reaches nothing.
    sim->clearJournal();
    // The registry has already dropped the device, so clearing the listener's list gives up the
    // references recorded here. Releasing a forgotten device must not stop a session or
    // disconnect.
    listener->devices.clear();
    EXPECT_TRUE(sim->journalNames().isEmpty());
}

TEST(Kestrova, MessagesThatMatchNothingChangeNothing)
{
    Registry r;
    auto& [sim, registry, listener] = r;
    const am_device listed = sim->attachDevice("dev1", {{"DeviceName", "Phone"}});
    drainEvents();
    auto other = std::make_shared<SimulatedFramework>();
    // The second simulation gives out a handle of its own for the same id "dev1". Sending it to
    // the first one shows that a removal is matched by handle and not by id.
    const am_device foreign = other->attachDevice("dev1");
    sim->clearJournal();

    sim->raiseDeviceEvent(foreign, ADNCI_MSG_DISCONNECTED);   // not a listed handle
    sim->raiseDeviceEvent(listed, 3);                         // not a message the registry knows
    sim->raiseDeviceEvent(nullptr, ADNCI_MSG_DISCONNECTED);
    drainEvents();

    EXPECT_EQ(listener->events, QStringList{"+Phone"});
    ASSERT_EQ(registry.devices().size(), 1u);
    EXPECT_TRUE(registry.devices()[0]->isDevice(listed));
    // The journal was cleared after the arrival's own calls, so an empty one shows that none of
    // the three messages touched the framework.
    EXPECT_TRUE(sim->journalNames().isEmpty());
}

TEST(Kestrova, AListenerWithoutOperationsIsNeverCalledAndTheListIsKept)
{
    app();
    // Both `implements...` answers are false while the callbacks still count. A registry that
    // called without asking first would show up in `calls`.
    struct Mute : KestrovaListener {
        void deviceConnected(const std::shared_ptr<AMDevice>&) override { ++calls; }
        void deviceDisconnected(const std::shared_ptr<AMDevice>&) override { ++calls; }
        bool implementsDeviceConnected() const override { return false; }
        bool implementsDeviceDisconnected() const override { return false; }
        int calls = 0;
    };
    auto sim = std::make_shared<SimulatedFramework>();
    Kestrova registry(sim);
    auto listener = std::make_shared<Mute>();
    registry.setListener(listener);
    sim->attachDevice("dev1");
    drainEvents();
    // Listing does not depend on the listener: the arrival is kept, and the removal below takes it
    // off, with nobody told.
    EXPECT_EQ(registry.devices().size(), 1u);
    sim->detachDevice("dev1");
    drainEvents();
    EXPECT_TRUE(registry.devices().empty());
    EXPECT_EQ(listener->calls, 0);
}

TEST(Kestrova, AListenerThatIsGoneIsNotCalled)
{
    Registry r;
    auto& [sim, registry, listener] = r;
    // Through the structured binding `listener` names the fixture's own member, so the reset drops
    // that reference and not a copy. The arrival must still be handled and listed.
    listener.reset();
    sim->attachDevice("dev1");
    drainEvents();
    EXPECT_EQ(registry.devices().size(), 1u);
}

TEST(Kestrova, ArrivalAndRemovalRaisedOnAnotherThreadReachTheListenerOnTheMainThread)
{
    Registry r;
    auto& [sim, registry, listener] = r;

    // Attaching on a worker thread raises the messages off the main thread. The thread is joined
    // at once, so the five are raised in order before the main thread waits for them.
    std::thread([&] {
        for (int i = 0; i < 5; ++i)
            sim->attachDevice(QString("dev%1").arg(i), {{"DeviceName", QString("P%1").arg(i)}});
    }).join();
    ASSERT_TRUE(spinUntil([&] { return listener->events.size() == 5; }));
    std::thread([&] { sim->detachDevice("dev2"); }).join();
    ASSERT_TRUE(spinUntil([&] { return listener->events.size() == 6; }));

    // Messages keep their order across the threads: the removal of "dev2" comes last although it
    // was raised by a second worker.
    EXPECT_EQ(listener->events, (QStringList{"+P0", "+P1", "+P2", "+P3", "+P4", "-P2"}));
    EXPECT_EQ(listener->mainThread, std::vector<bool>(6, true));
    // Five arrivals less one removal.
    EXPECT_EQ(registry.devices().size(), 4u);
}

TEST(Kestrova, ARegistryLetGoBeforeItsMessagesArriveIsNotReached)
{
    app();
    auto sim = std::make_shared<SimulatedFramework>();
    auto listener = std::make_shared<RecordingListener>();
    {
        // The inner scope destroys the registry while the arrival for "dev1" still waits in the
        // queue. Draining afterwards must not run a handler on it, which the absence of any
        // `AMDeviceConnect` confirms.
        Kestrova registry(sim);
        registry.setListener(listener);
        sim->attachDevice("dev1");
    }
    drainEvents();
    EXPECT_TRUE(listener->events.isEmpty());
    EXPECT_EQ(sim->callCount("AMDeviceConnect"), 0);
}

TEST(Kestrova, WaitForConnectionEndsWithTheNextMessage)
{
    app();
    auto sim = std::make_shared<SimulatedFramework>();
    Kestrova registry(sim);
    EXPECT_FALSE(registry.waitForConnection());   // not subscribed: at once

    auto listener = std::make_shared<RecordingListener>();
    registry.setListener(listener);
    // The short sleep gives the main thread time to enter `waitForConnection`, so the arrival
    // normally comes in during the wait.
    std::thread later([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        sim->attachDevice("dev1", {{"DeviceName", "Phone"}});
    });
    EXPECT_TRUE(registry.waitForConnection(5000));
    later.join();
    // The event is there without `drainEvents`, because the message is handled inside the wait,
    // before it returns.
    EXPECT_EQ(listener->events, QStringList{"+Phone"});

    EXPECT_FALSE(registry.waitForConnection(30));   // nothing comes
}

TEST(Kestrova, DetachDeviceTakesItOffTheListWithoutTellingTheListener)
{
    Registry r;
    auto& [sim, registry, listener] = r;
    sim->attachDevice("dev1", {{"DeviceName", "Phone"}});
    drainEvents();
    // The registry drops the device first, so the framework's removal message that follows finds
    // nothing to match and no "-Phone" is reported.
    registry.detachDevice(registry.devices().at(0));
    sim->detachDevice("dev1");
    drainEvents();
    EXPECT_TRUE(registry.devices().empty());
    EXPECT_EQ(listener->events, QStringList{"+Phone"});
}

TEST(Kestrova, ClientVersionIsTheFrameworks)
{
    app();
    auto sim = std::make_shared<SimulatedFramework>();
    sim->setClientVersion("AFC client 2.0");
    Kestrova registry(sim);
    EXPECT_EQ(registry.clientVersion(), "AFC client 2.0");
}

TEST(Kestrova, TerminationStopsEachListedDeviceInListOrder)
{
    app();
    auto sim = std::make_shared<SimulatedFramework>();
    Kestrova registry(sim);
    // A listener is needed only to make the registry subscribe; without the subscription the
    // devices attached below would not be listed.
    registry.setListener(std::make_shared<RecordingListener>());
    sim->attachDevice("dev1");
    sim->attachDevice("dev2");
    drainEvents();
    ASSERT_EQ(registry.devices().size(), 2u);
    // Both devices are connected and in a session, so termination has two steps to undo on each.
    for (const auto& d : registry.devices()) {
        ASSERT_TRUE(d->deviceConnect());
        ASSERT_TRUE(d->startSession());
    }
    sim->clearJournal();

    registry.applicationWillTerminate();

    QStringList calls;
    // Joining call and device name shows the interleaving: "dev1" is stopped and disconnected
    // completely before "dev2" is touched.
    for (const SimulatedFramework::Call& c : sim->journal())
        calls.append(c.name + " " + c.device);
    EXPECT_EQ(calls, (QStringList{"AMDeviceStopSession dev1", "AMDeviceDisconnect dev1", "AMDeviceStopSession dev2",
                                  "AMDeviceDisconnect dev2"}));
}

TEST(Kestrova, TheApplicationQuittingTerminatesTheDevices)
{
    app();
    auto sim = std::make_shared<SimulatedFramework>();
    Kestrova registry(sim);
    registry.setListener(std::make_shared<RecordingListener>());
    sim->attachDevice("dev1");
    drainEvents();
    ASSERT_EQ(registry.devices().size(), 1u);
    ASSERT_TRUE(registry.devices()[0]->deviceConnect());
    sim->clearJournal();

    // The zero timer fires once `exec()` is running, so the quit passes through the application's
    // normal shutdown, which the registry must react to without being called by the test.
    QTimer::singleShot(0, &app(), &QCoreApplication::quit);
    QCoreApplication::exec();

    // The device was connected without a session, so a disconnect is all there is to do.
    EXPECT_EQ(sim->journalNames(), QStringList{"AMDeviceDisconnect"});
    EXPECT_FALSE(sim->isConnected("dev1"));
}

TEST(Kestrova, TheApplicationsRegistryIsMadeOnce)
{
    app();
    Kestrova* seen[2] = {nullptr, nullptr};
    // The first use may happen on either thread. Each writes its own element of `seen`, and the
    // worker's is read only after the join, so the test adds no race of its own.
    std::thread other([&] { seen[0] = Kestrova::singleton(); });
    seen[1] = Kestrova::singleton();
    other.join();
    EXPECT_NE(seen[0], nullptr);
    EXPECT_EQ(seen[0], seen[1]);
    EXPECT_FALSE(seen[1]->subscribed());   // nothing until a listener comes
}

// One connection serves both reads, but each read opens and closes a session. The disconnect at
// the end leaves a new device idle, with `connected()` false.
TEST(AMDevice, CreationReadsNameAndIdEachInItsOwnSession)
{
    app();
    auto sim = std::make_shared<SimulatedFramework>();
    const am_device handle = sim->attachDevice("dev1", {{"DeviceName", "Phone"}, {"UniqueDeviceID", "00008030-1"}});
    auto device = AMDevice::deviceFrom(sim, handle);
    ASSERT_TRUE(device);
    EXPECT_EQ(device->deviceName(), "Phone");
    EXPECT_EQ(device->udid(), "00008030-1");
    EXPECT_EQ(sim->journalNames(),
              (QStringList{"AMDeviceConnect", "AMDeviceStartSession", "AMDeviceCopyValue", "AMDeviceStopSession",
                           "AMDeviceStartSession", "AMDeviceCopyValue", "AMDeviceStopSession", "AMDeviceDisconnect"}));
    EXPECT_FALSE(device->connected());
    EXPECT_FALSE(sim->isConnected("dev1"));
}

TEST(AMDevice, CreationThatCannotConnectHandsOverTheReasonAndLeavesNothingToRelease)
{
    app();
    auto sim = std::make_shared<SimulatedFramework>();
    const am_device handle = sim->attachDevice("dev1");
    sim->injectFailure(failing("AMDeviceConnect"));
    // No device exists to hold a last error when creation fails, so the reason comes back through
    // this argument.
    QString error;
    EXPECT_EQ(AMDevice::initWithDevice(sim, handle, error), nullptr);
    EXPECT_EQ(error, "AMDeviceConnect failed: e8000001");
    // After a failed connect there is nothing to undo, so no disconnect may follow.
    EXPECT_EQ(sim->journalNames(), QStringList{"AMDeviceConnect"});
}

TEST(AMDevice, DescriptionAndTextsNeverUseTheDeviceNameAsAFormat)
{
    // The names hold printf and `QString::arg` placeholders. If a name were used as a format, "%1"
    // or "%s" would be replaced or misread; it has to come back unchanged.
    for (const QString& name : {QString("Phone"), QString("%s%n%x"), QString("%1 %2 %L1")}) {
        auto a = attachedDevice("dev1", name);
        EXPECT_EQ(a.device->description(), "AMDevice('" + name + "')");
    }
}

// The status is printed as unsigned hexadecimal without padding: 1 gives "1" and -1 gives
// "ffffffff". Any non-zero value is a failure, positive ones too.
TEST(AMDevice, CheckStatusSetsAndClearsTheLastError)
{
    auto a = attachedDevice();
    struct Case {
        int32_t status;
        const char* from;
        std::optional<QString> text;
    };
    // The rows share one device, so their order matters: the zero status comes straight after a
    // failure and shows that success clears the earlier text.
    const std::vector<Case> cases = {
        {static_cast<int32_t>(0xe800000bu), "AMDeviceConnect", QString("AMDeviceConnect failed: e800000b")},
        {0, "AMDeviceConnect", std::nullopt},
        {1, "AMDeviceStopSession", QString("AMDeviceStopSession failed: 1")},
        {-1, "AMDeviceLookupApplications", QString("AMDeviceLookupApplications failed: ffffffff")},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(a.device->checkStatus(c.status, c.from), c.status == 0);
        EXPECT_EQ(a.device->lasterror(), c.text);
    }
}

TEST(AMDevice, ConnectAndSessionFlagsFollowOnlySuccessfulCalls)
{
    auto a = attachedDevice();
    // Only the first session start fails, so the same device can show both a refused and a
    // successful start.
    a.sim->injectFailure(failing("AMDeviceStartSession", QString(), 1));
    EXPECT_TRUE(a.device->deviceConnect());
    EXPECT_FALSE(a.device->startSession());
    EXPECT_EQ(a.device->lasterror(), "AMDeviceStartSession failed: e8000001");
    EXPECT_TRUE(a.device->connected());
    EXPECT_FALSE(a.device->insession());
    EXPECT_TRUE(a.device->startSession());
    EXPECT_TRUE(a.device->insession());
    // The successful start cleared the error left by the failed one.
    EXPECT_EQ(a.device->lasterror(), std::nullopt);
    EXPECT_TRUE(a.device->stopSession());
    // With no session open the call answers false, and the flag stays false.
    EXPECT_FALSE(a.device->stopSession());   // no session to stop
    EXPECT_FALSE(a.device->insession());
    EXPECT_TRUE(a.device->deviceDisconnect());
    EXPECT_FALSE(a.device->connected());
}

// A lookup opens only what is missing and closes only what it opened. A device connected without a
// session gets a session for the read and keeps its connection afterwards.
TEST(AMDevice, ValueLookupsReturnTheDeviceToTheStateTheyFound)
{
    struct Case {
        const char* name;
        bool connected;
        bool inSession;
        QString key;
        QStringList calls;
        std::optional<QVariant> value;
    };
    const std::vector<Case> cases = {
        {"idle device", false, false, "ProductVersion", kValueBracket, QVariant("17.1")},
        {"device in session", true, true, "ProductVersion", {"AMDeviceCopyValue"}, QVariant("17.1")},
        {"connected without a session",
         true,
         false,
         "ProductVersion",
         {"AMDeviceStartSession", "AMDeviceCopyValue", "AMDeviceStopSession"},
         QVariant("17.1")},
        {"a key the device lacks", false, false, "BasebandVersion", kValueBracket, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto a = attachedDevice();
        a.sim->setValue("dev1", "ProductVersion", "17.1");
        if (c.connected) {
            ASSERT_TRUE(a.device->deviceConnect());
        }
        if (c.inSession) {
            ASSERT_TRUE(a.device->startSession());
        }
        // Drops the calls that arranged the starting state, so `calls` lists just what the lookup
        // adds.
        a.sim->clearJournal();

        EXPECT_EQ(a.device->deviceValueForKey(c.key), c.value);
        EXPECT_EQ(a.sim->journalNames(), c.calls);
        // A key the device lacks answers nothing but leaves no error, so an empty result alone
        // does not mean failure.
        EXPECT_EQ(a.device->lasterror(), std::nullopt);
        EXPECT_EQ(a.device->connected(), c.connected);
        EXPECT_EQ(a.device->insession(), c.inSession);
        // The wrapper's flags are compared above and the framework's own state here, so the two
        // cannot drift apart unnoticed.
        EXPECT_EQ(a.sim->isConnected("dev1"), c.connected);
        EXPECT_EQ(a.sim->isInSession("dev1"), c.inSession);
    }
}

// Each row stops the lookup at a different step. What was opened before the failure is still
// closed, and a forgotten device is turned away before any framework call.
TEST(AMDevice, ValueLookupFailuresAnswerNothing)
{
    struct Case {
        const char* name;
        std::function<void(dstest::Attached&)> arrange;
        QStringList calls;
        std::optional<QString> lasterror;
    };
    const std::vector<Case> cases = {
        {"the connect fails",
         [](dstest::Attached& a) { a.sim->injectFailure(failing("AMDeviceConnect")); },
         {"AMDeviceConnect"},
         QString("AMDeviceConnect failed: e8000001")},
        // The closing disconnect succeeds and clears the session's failure.
        {"the session fails",
         [](dstest::Attached& a) { a.sim->injectFailure(failing("AMDeviceStartSession")); },
         {"AMDeviceConnect", "AMDeviceStartSession", "AMDeviceDisconnect"},
         std::nullopt},
        {"the device was forgotten",
         [](dstest::Attached& a) { a.device->forgetDevice(); },
         {},
         QString("Device was removed")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto a = attachedDevice();
        a.sim->setValue("dev1", "ProductVersion", "17.1");
        c.arrange(a);
        EXPECT_EQ(a.device->productVersion(), std::nullopt);
        EXPECT_EQ(a.sim->journalNames(), c.calls);
        EXPECT_EQ(a.device->lasterror(), c.lasterror);
        EXPECT_FALSE(a.sim->isConnected("dev1"));
    }
}

TEST(AMDevice, ValuesByDomain)
{
    auto a = attachedDevice();
    a.sim->setValue("dev1", "TotalDiskCapacity", 64000000000LL, QString("com.apple.disk_usage"));
    a.sim->setValue("dev1", "AmountDataAvailable", 1000LL, QString("com.apple.disk_usage"));
    EXPECT_EQ(a.device->deviceValueForKey(QString("TotalDiskCapacity"), QString("com.apple.disk_usage")),
              QVariant(64000000000LL));
    EXPECT_EQ(a.device->deviceValueForKey("TotalDiskCapacity"), std::nullopt);   // not in the default domain
    const std::optional<QVariant> all = a.device->allDeviceValuesForDomain("com.apple.disk_usage");
    ASSERT_TRUE(all);
    EXPECT_EQ(all->toMap().keys(), (QStringList{"AmountDataAvailable", "TotalDiskCapacity"}));
    // The first lookup made the journal's first calls: connect at index 0, session start at 1 and
    // the value read at 2. The read's `detail` carries the domain asked for.
    EXPECT_EQ(a.sim->journal().at(2).detail, QVariant("com.apple.disk_usage"));
}

TEST(AMDevice, AForgottenDeviceAnswersNoWithoutReachingTheFramework)
{
    auto a = attachedDevice();
    ASSERT_TRUE(a.device->deviceConnect());
    ASSERT_TRUE(a.device->startSession());
    // The device is forgotten while connected and in a session, the state in which teardown would
    // otherwise have the most to do.
    a.device->forgetDevice();
    a.sim->clearJournal();

    EXPECT_FALSE(a.device->isDevice(a.handle));
    EXPECT_FALSE(a.device->deviceConnect());
    EXPECT_FALSE(a.device->startSession());
    EXPECT_FALSE(a.device->stopSession());
    EXPECT_FALSE(a.device->deviceDisconnect());
    EXPECT_EQ(a.device->_startService("com.apple.afc"), nullptr);
    // The maker would return 1. Getting 0, the default value of its return type, shows that the
    // bracket gave up before calling it.
    EXPECT_EQ(a.device->factoryBracket([] { return 1; }), 0);
    a.device->applicationWillTerminate();
    // Destruction is covered as well: releasing a forgotten device makes no closing calls, even
    // though it had an open session.
    a.device.reset();
    EXPECT_TRUE(a.sim->journalNames().isEmpty());
}

TEST(AMDevice, TerminationAndReleaseStopTheSessionThenDisconnect)
{
    struct Case {
        const char* name;
        bool connect;
        bool session;
        bool forget;
        QStringList calls;
    };
    const std::vector<Case> cases = {
        {"in session", true, true, false, {"AMDeviceStopSession", "AMDeviceDisconnect"}},
        {"connected", true, false, false, {"AMDeviceDisconnect"}},
        {"idle", false, false, false, {}},
        {"forgotten in session", true, true, true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row runs twice, once through `applicationWillTerminate` and once by dropping the
        // last reference, since both must make the same closing calls.
        for (bool byRelease : {false, true}) {
            auto a = attachedDevice();
            if (c.connect) {
                ASSERT_TRUE(a.device->deviceConnect());
            }
            if (c.session) {
                ASSERT_TRUE(a.device->startSession());
            }
            // Forgetting comes after the connect and the session start, which would fail on a
            // device that was already forgotten.
            if (c.forget)
                a.device->forgetDevice();
            a.sim->clearJournal();
            if (byRelease)
                a.device.reset();
            else
                a.device->applicationWillTerminate();
            EXPECT_EQ(a.sim->journalNames(), c.calls);
        }
    }
}

// `factoryBracket` connects, starts a session, runs the maker, then stops the session and
// disconnects. Every successful step is followed by an attempt at its closing step, and the
// maker's result is returned even when the closing disconnect fails.
TEST(AMDevice, TheFactoryBracket)
{
    const QString service = "com.example.echo";
    struct Case {
        const char* name;
        std::function<void(dstest::Attached&)> arrange;
        bool made;
        QStringList calls;
        std::optional<QString> lasterror;
        bool connectedAfter;
    };
    const QStringList whole = {"AMDeviceConnect", "AMDeviceStartSession", "AMDeviceStartService", "AMDeviceStopSession",
                               "AMDeviceDisconnect"};
    const std::vector<Case> cases = {
        {"it succeeds", [](dstest::Attached&) {}, true, whole, std::nullopt, false},
        {"the session cannot start",
         [](dstest::Attached& a) { a.sim->injectFailure(failing("AMDeviceStartSession")); },
         false,
         {"AMDeviceConnect", "AMDeviceStartSession", "AMDeviceDisconnect"},
         std::nullopt,
         false},
        {"the connect fails",
         [](dstest::Attached& a) { a.sim->injectFailure(failing("AMDeviceConnect")); },
         false,
         {"AMDeviceConnect"},
         QString("AMDeviceConnect failed: e8000001"),
         false},
        {"the service is refused", [&](dstest::Attached& a) { a.sim->removeService("dev1", service); }, false, whole,
         std::nullopt, false},
        {"the closing disconnect fails",
         [](dstest::Attached& a) { a.sim->injectFailure(failing("AMDeviceDisconnect")); }, true, whole,
         QString("AMDeviceDisconnect failed: e8000001"), true},
        {"the device is in a session already",
         [](dstest::Attached& a) {
             // With a session already open, the bracket's own session start fails and its closing
             // disconnect ends the connection that existed before. The device is therefore
             // disconnected afterwards. The journal is cleared so that only the bracket's calls
             // count.
             a.device->deviceConnect();
             a.device->startSession();
             a.sim->clearJournal();
         },
         false,
         {"AMDeviceConnect", "AMDeviceStartSession", "AMDeviceDisconnect"},
         std::nullopt,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto a = attachedDevice();
        // The service is added before `arrange`, because one row removes it again.
        auto peer = a.sim->addScriptedService("dev1", service);
        c.arrange(a);
        int makerCalls = 0;
        // The maker counts its calls, so a run that never reached it can be told from one where
        // the service was refused.
        std::unique_ptr<AMService> made = a.device->factoryBracket([&] {
            ++makerCalls;
            return AMService::initWithName(service, *a.device);
        });
        EXPECT_EQ(made != nullptr, c.made);
        EXPECT_EQ(a.sim->journalNames(), c.calls);
        // A session stop appears only where a session was started, and the maker runs just in
        // those cases, once.
        EXPECT_EQ(makerCalls, c.calls.contains("AMDeviceStopSession") ? 1 : 0);
        EXPECT_EQ(a.device->lasterror(), c.lasterror);
        EXPECT_EQ(a.sim->isConnected("dev1"), c.connectedAfter);
        EXPECT_FALSE(a.sim->isInSession("dev1"));
        if (made) {
            // The connection outlives the session and the connection it was made in.
            peer->queueFrame(QVariantMap{{"Status", "Complete"}});
            EXPECT_EQ(made->sendRequestAndWaitForSingleReply(QVariantMap{{"Command", "Ping"}}),
                      QVariant(QVariantMap{{"Status", "Complete"}}));
            EXPECT_EQ(peer->receivedFrames().size(), 1u);
        }
    }
}
