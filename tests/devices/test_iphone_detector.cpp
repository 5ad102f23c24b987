// The iOS detector over a registry on the simulated framework: arrivals and removals announced,
// removals matched by the unique id, unpaired devices told apart, and the device registry fed.

#include "../device_services/DeviceServicesTestSupport.h"

#include "device_services/Kestrova.h"
#include "devices/DeviceManager.h"
#include "devices/iPhoneDetector.h"

#include <QTemporaryDir>

#include <stdexcept>

namespace {

using dstest::drainEvents;
using dstest::spinUntil;

// What the detector posts on its centre: the name, the device and the object of each post.
struct Announcements {
    platform::NotificationCenter center;
    QStringList names;
    std::vector<iMobileDevicePtr> devices;
    std::vector<int> unpairedCounts;
    // Declared last, so the guards are destroyed before the centre they are registered with and
    // before the lists their callbacks fill.
    std::vector<platform::ObserverGuard> guards;

    // The callbacks capture this, so the struct has to stay where it was built; Detection holds it
    // as a plain member.
    Announcements()
    {
        for (const QString& name : {DeviceNotifications::NewPhoneConnected, DeviceNotifications::PhoneDisconnected,
                                    DeviceNotifications::UnpairedPhonesChanged}) {
            guards.emplace_back(center, center.addObserver(name, [this](const platform::Notification& n) {
                names << n.name;
                // Pushed on each post, the unpaired count included, so an index into devices and
                // the same index into names belong to one post.
                devices.push_back(DeviceNotifications::deviceFromUserInfo(n.userInfo));
                if (n.name == DeviceNotifications::UnpairedPhonesChanged)
                    unpairedCounts.push_back(n.userInfo.value(DeviceNotifications::UnpairedCountKey).toInt());
            }));
        }
    }
};

// A framework, its registry and a listening detector.
struct Detection {
    // The comma operator runs dstest::app() first and then makes the framework. The members are
    // built in the order written here, because the detector needs the registry and the centre, and
    // they go in reverse, the detector first.
    std::shared_ptr<SimulatedFramework> sim = (dstest::app(), std::make_shared<SimulatedFramework>());
    Kestrova registry{sim};
    Announcements heard;
    std::unique_ptr<iPhoneDetector> detector = std::make_unique<iPhoneDetector>(registry, heard.center);

    // Without listening the detector is not told of the registry's arrivals, and the test drives
    // it by calling deviceConnected and deviceDisconnected itself.
    explicit Detection(bool listening = true)
    {
        if (listening)
            detector->startListening();
    }
    ~Detection()
    {
        // Devices still attached go, so the process-wide list keeps nothing of this test.
        if (!detector)
            return;
        for (const auto& d : iPhoneDetector::listedDevices(anyHandle()))
            detector->deviceDisconnected(d->device());
    }
    // Null when the registry lists nothing.
    std::shared_ptr<AMDevice> anyHandle() const
    {
        const auto listed = registry.devices();
        return listed.empty() ? nullptr : listed.front();
    }

    am_device attach(const QString& id, const QVariantMap& values)
    {
        // The event queue is drained before returning, so a test can check the posts directly
        // after the call.
        const am_device h = sim->attachDevice(id, values);
        drainEvents();
        return h;
    }
};

// Gives null when the device is of another class, so a test asserts the result before using it.
std::shared_ptr<iPhoneDevice> asPhone(const iMobileDevicePtr& d) { return std::dynamic_pointer_cast<iPhoneDevice>(d); }

}   // namespace

TEST(iPhoneDetector, AnArrivalAnnouncesABoundDeviceOnItsMediaService)
{
    Detection t;
    // Added ahead of the attach so that its media folder can be filled first; the name and product
    // type follow with the attach.
    t.sim->addDevice("phone1");
    dstest::writeHostFile(t.sim->mediaFolder("phone1") + "/iTunes_Control/iTunes/MediaLibrary.sqlitedb", "db");
    t.attach("phone1", {{"DeviceName", "Pocket"}, {"ProductType", "iPhone10,3"}});
    ASSERT_EQ(t.heard.names, QStringList{DeviceNotifications::NewPhoneConnected});
    const auto phone = asPhone(t.heard.devices.front());
    ASSERT_TRUE(phone);
    EXPECT_EQ(phone->name(), "Pocket");
    EXPECT_EQ(phone->deviceType(), iMobileDeviceTypeiPhone);
    EXPECT_TRUE(phone->itemExistsAtPath("iTunes_Control/iTunes/MediaLibrary.sqlitedb", nullptr));
    ASSERT_EQ(t.registry.devices().size(), 1u);
    EXPECT_TRUE(phone->isEqualToDevice(t.registry.devices().front()));
    EXPECT_EQ(iPhoneDetector::findPhoneDevice(t.registry.devices().front()), phone);

    // Its removal names the same device; it is listed no more.
    const auto handle = t.registry.devices().front();
    t.sim->detachDevice("phone1");
    drainEvents();
    EXPECT_EQ(t.heard.names,
              (QStringList{DeviceNotifications::NewPhoneConnected, DeviceNotifications::PhoneDisconnected}));
    // Compares pointers: the removal hands out the very object that was announced, so an observer
    // can find it in its own list.
    EXPECT_EQ(t.heard.devices.back(), t.heard.devices.front());
    EXPECT_EQ(iPhoneDetector::findPhoneDevice(handle), nullptr);
    EXPECT_FALSE(phone->itemExistsAtPath("iTunes_Control", nullptr)) << "a removed device answers NO";
}

TEST(iPhoneDetector, RemovalsAreMatchedByTheUniqueId)
{
    // The detector is told of one device only; the registry is not listening.
    Detection t(/*listening=*/false);
    const auto first = AMDevice::deviceFrom(t.sim, t.sim->attachDevice("phone1", {{"DeviceName", "Listed"}}));
    ASSERT_TRUE(first);
    t.detector->deviceConnected(first);
    ASSERT_EQ(t.heard.names.size(), 1);
    const iMobileDevicePtr listed = t.heard.devices.front();

    // Handles the detector never saw: one of another device, one of the same device made anew,
    // one that carries no id.
    const auto other = AMDevice::deviceFrom(t.sim, t.sim->attachDevice("other", {{"DeviceName", "Other"}}));
    // A second AMDevice object for the same simulated device. It shares the id with the first but
    // not the pointer, so finding the listed phone through it shows that the lookup goes by id.
    const auto again = AMDevice::deviceFrom(t.sim, t.sim->handleOf("phone1"));
    t.sim->addDevice("anonymous", {{"DeviceName", "Anonymous"}});
    // Removed before the attach, so the handle made below has no id to read.
    t.sim->removeValue("anonymous", "UniqueDeviceID");
    const auto anonymous = AMDevice::deviceFrom(t.sim, t.sim->attachDevice("anonymous"));
    ASSERT_TRUE(other && again && anonymous);
    ASSERT_FALSE(anonymous->udid().has_value());
    t.heard.names.clear();
    t.heard.devices.clear();

    t.detector->deviceDisconnected(other);
    EXPECT_TRUE(t.heard.names.isEmpty()) << "another id takes nothing";
    EXPECT_EQ(iPhoneDetector::findPhoneDevice(again), asPhone(listed)) << "the same id";
    // With no id to compare, the removal falls on the single listed device. This holds only while
    // one is listed; the next test covers two.
    t.detector->deviceDisconnected(anonymous);
    EXPECT_EQ(t.heard.names, QStringList{DeviceNotifications::PhoneDisconnected}) << "no id: the one listed device";
    EXPECT_EQ(t.heard.devices, std::vector<iMobileDevicePtr>{listed});
}

TEST(iPhoneDetector, ARemovalWithoutAnIdTakesNothingWhileTwoAreListed)
{
    // The counterpart of the test above: with two devices listed, taking either one on a guess
    // could drop a phone that is still attached, so the removal has no effect.
    Detection t(/*listening=*/false);
    std::vector<std::shared_ptr<AMDevice>> handles;
    for (const char* id : {"phone1", "phone2"}) {
        handles.push_back(AMDevice::deviceFrom(t.sim, t.sim->attachDevice(id, {{"DeviceName", id}})));
        ASSERT_TRUE(handles.back());
        t.detector->deviceConnected(handles.back());
    }
    ASSERT_EQ(t.heard.names.size(), 2);
    t.sim->addDevice("anonymous", {{"DeviceName", "Anonymous"}});
    t.sim->removeValue("anonymous", "UniqueDeviceID");
    const auto anonymous = AMDevice::deviceFrom(t.sim, t.sim->attachDevice("anonymous"));
    ASSERT_TRUE(anonymous);
    ASSERT_FALSE(anonymous->udid().has_value());
    t.heard.names.clear();

    t.detector->deviceDisconnected(anonymous);
    EXPECT_TRUE(t.heard.names.isEmpty()) << "which of the two went is not known";
    EXPECT_EQ(iPhoneDetector::findPhoneDevice(anonymous), nullptr);
    for (const auto& h : handles)
        EXPECT_TRUE(iPhoneDetector::findPhoneDevice(h)) << "still listed";
}

TEST(iPhoneDetector, ADeviceThatRefusesASessionIsToldAsUnpairedAndNotAnnounced)
{
    Detection t;
    // Injected before the attach, because the session is tried while the arrival is handled, and
    // limited to "locked" so that phone1 still pairs. The status does not fit a signed 32-bit
    // integer, hence the unsigned literal and the cast.
    t.sim->injectFailure(
        {.call = "AMDeviceStartSession", .status = static_cast<int32_t>(0xe8000025u), .device = "locked"});
    t.attach("locked", {{"DeviceName", "Locked"}});
    t.attach("phone1", {{"DeviceName", "Paired"}});
    EXPECT_EQ(t.heard.names,
              (QStringList{DeviceNotifications::UnpairedPhonesChanged, DeviceNotifications::NewPhoneConnected}));
    EXPECT_EQ(t.heard.unpairedCounts, std::vector<int>{1});
    EXPECT_EQ(t.detector->unpairedCount(), 1);
    // Two devices are attached, but the unpaired one is counted and not listed.
    EXPECT_EQ(iPhoneDetector::listedDevices(t.anyHandle()).size(), 1u);

    t.sim->detachDevice("locked");
    drainEvents();
    EXPECT_EQ(t.heard.names.back(), DeviceNotifications::UnpairedPhonesChanged);
    EXPECT_EQ(t.heard.unpairedCounts, (std::vector<int>{1, 0}));
    EXPECT_EQ(t.detector->unpairedCount(), 0);
    // The locked phone was never announced as connected, so its going changes the count from 1 to
    // 0 and posts no disconnection that observers could not match.
    EXPECT_EQ(t.heard.names.count(DeviceNotifications::PhoneDisconnected), 0);
}

TEST(iPhoneDetector, AFailureDuringARemovalIsLoggedAndGoesNoFurther)
{
    Detection t;
    t.attach("phone1", {{"DeviceName", "Pocket"}});
    platform::ObserverGuard thrower(t.heard.center,
                                    t.heard.center.addObserver(DeviceNotifications::PhoneDisconnected,
                                                               [](const platform::Notification&) {
                                                                   throw std::runtime_error("observer broke");
                                                               }));
    const auto handle = t.registry.devices().front();
    // Captured around the removal alone, so the text checked below comes from its handling.
    testing::internal::CaptureStderr();
    t.sim->detachDevice("phone1");
    drainEvents();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("DEVICE DISCONNECT: observer broke"), std::string::npos) << log;
    // The observer threw during the announcement and the entry stayed, so a removal that did not
    // get through can be repeated.
    EXPECT_TRUE(iPhoneDetector::findPhoneDevice(handle)) << "still listed";
    thrower.reset();
    // The simulated device is already detached and will send no further event, so the removal is
    // repeated by hand, now without the throwing observer.
    t.detector->deviceDisconnected(handle);
    EXPECT_FALSE(iPhoneDetector::findPhoneDevice(handle));
}

TEST(iPhoneDetector, TheDeviceRegistryListsThePhonesOfEachDetectorItMade)
{
    Detection t;
    // The fixture's detector goes first, so that the ones the manager makes are the listeners.
    t.detector.reset();

    // The registry's own detector, made at each start; the first one's device still goes after
    // a second start.
    QTemporaryDir dir;
    iPodEnvironment env;
    env.mountInfoPath = dir.filePath("no-mountinfo");
    DeviceManager manager(t.heard.center, env);
    manager.setDeviceSupport(DeviceSupportPods | DeviceSupportPhones | DeviceSupportPads);
    // Set before start(), which makes its detector through this factory.
    manager.setPhoneDetectorFactory(iPhoneDetector::factoryFor(t.registry, t.heard.center));
    manager.start();
    t.attach("phone1", {{"DeviceName", "First"}, {"ProductType", "iPhone10,3"}});
    t.attach("pad1", {{"DeviceName", "Tablet"}, {"ProductType", "iPad7,5"}});
    ASSERT_EQ(manager.devices().size(), 2u);
    // The latest arrival comes first: the tablet was attached after the phone and has index 0.
    EXPECT_EQ(manager.devices()[0]->name(), "Tablet");
    EXPECT_EQ(manager.devices()[1]->name(), "First");

    // Started again without a stop. Both devices were announced by the earlier detector, so the
    // removal of phone1 tests that the new one still finds it and that the manager drops it.
    manager.start();
    t.sim->detachDevice("phone1");
    drainEvents();
    ASSERT_EQ(manager.devices().size(), 1u);
    EXPECT_EQ(manager.devices()[0]->name(), "Tablet");

    // After the second start an arrival is listed once.
    t.attach("phone2", {{"DeviceName", "Second"}, {"ProductType", "iPhone10,3"}});
    ASSERT_EQ(manager.devices().size(), 2u);
    EXPECT_EQ(manager.devices()[0]->name(), "Second");
    t.sim->detachDevice("phone2");
    drainEvents();
    ASSERT_EQ(manager.devices().size(), 1u);
    manager.stop();
    // The fixture's destructor returns early here because its detector is gone, so the tablet is
    // detached by the test itself.
    t.sim->detachDevice("pad1");
    drainEvents();
}

TEST(iPhoneDetector, ADetectorThatGoesIsNoLongerTheListener)
{
    Detection t;
    t.detector.reset();
    t.attach("phone1", {{"DeviceName", "Unheard"}});
    EXPECT_TRUE(t.heard.names.isEmpty());
    EXPECT_EQ(t.registry.devices().size(), 1u) << "the registry still lists the handle";

    // A new detector hears the next arrival.
    t.detector = std::make_unique<iPhoneDetector>(t.registry, t.heard.center);
    t.detector->startListening();
    t.attach("phone2", {{"DeviceName", "Heard"}});
    // One post and not two: phone1 arrived while no detector was listening, and startListening
    // does not announce it afterwards.
    EXPECT_EQ(t.heard.names, QStringList{DeviceNotifications::NewPhoneConnected});
}

TEST(iPhoneDetector, ARemovalWhileItsArrivalIsStillBeingHandledIsAnnounced)
{
    // The first device's arrival selects it and loads it behind a modal window, inside the
    // announcement; the cable pulled meanwhile is delivered by that window's event loop.
    Detection t;
    // The values are given here, so the attach below passes an empty map.
    t.sim->addDevice("phone1", {{"DeviceName", "Pocket"}});
    // Registered after the fixture's own observers and released before them, being declared after
    // t. It detaches the phone and drains events inside the arrival's post, which nests the
    // removal in the arrival.
    platform::ObserverGuard loader(t.heard.center, t.heard.center.addObserver(DeviceNotifications::NewPhoneConnected,
                                                                              [&t](const platform::Notification&) {
                                                                                  t.sim->detachDevice("phone1");
                                                                                  drainEvents();
                                                                              }));
    t.attach("phone1", {});
    // The removal can be matched only if the device is already listed when its arrival is
    // announced; listing it afterwards would lose the disconnection and leave a phone that is gone
    // in the list.
    ASSERT_EQ(t.heard.names,
              (QStringList{DeviceNotifications::NewPhoneConnected, DeviceNotifications::PhoneDisconnected}));
    EXPECT_EQ(t.heard.devices.back(), t.heard.devices.front());
    // Asked with a null handle, since the only device attached in this test has gone.
    const auto listed = iPhoneDetector::listedDevices(nullptr);
    EXPECT_EQ(std::find(listed.begin(), listed.end(), asPhone(t.heard.devices.front())), listed.end())
        << "the device that went is listed no more";
}
