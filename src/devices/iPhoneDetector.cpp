/*
 * Turns device handles that arrive and leave into iPhoneDevice objects and notifications. The
 * registry calls a small Listener, which passes the call on while its detector still exists. An
 * arrival is wrapped and bound; then it either joins the process-wide list and is announced, or,
 * when it refuses a session, its bare handle joins the unpaired list and the new count is posted.
 * A removal is looked up among the unpaired handles first, then among the listed devices. One
 * mutex protects both lists and is released before a notification is posted, so observers can call
 * the lookups.
 */
#include "devices/iPhoneDetector.h"

#include "device_services/AMDevice.h"
#include "device_services/Kestrova.h"
#include "devices/DeviceNotifications.h"
#include "platform/SystemLog.h"

#include <algorithm>
#include <exception>
#include <mutex>

namespace {

// The devices announced so far, and the attached ones that refused a session, of every
// framework; the same for every detector of the process.
struct ProcessDevices {
    // Guards both lists. It is not recursive, so code that holds it must not call listedDevices(),
    // findPhoneDevice() or unpairedCount().
    std::mutex lock;
    std::vector<iPhoneDevicePtr> listed;
    // Bare handles: they are counted, and recognised again when the device goes.
    std::vector<std::shared_ptr<AMDevice>> unpaired;
};

// Never destroyed, like the registry whose devices it holds: nothing reaches a device framework
// while the process ends.
ProcessDevices& processDevices()
{
    static ProcessDevices* devices = new ProcessDevices;
    return *devices;
}

// The pointer serves as an identity to compare; null for a null handle.
const MobileDeviceFramework* frameworkOf(const std::shared_ptr<AMDevice>& device)
{
    return device ? device->framework().get() : nullptr;
}

// A null framework matches every device, so a lookup without a handle considers the whole list.
bool sameFramework(const iPhoneDevicePtr& phone, const MobileDeviceFramework* framework)
{
    return !framework || frameworkOf(phone->device()) == framework;
}

// The same device: the same handle object, or the same unique id of the same framework.
bool sameDevice(const std::shared_ptr<AMDevice>& a, const std::shared_ptr<AMDevice>& b)
{
    if (!a || !b)
        return false;
    if (a == b)
        return true;
    // A missing or empty id matches nothing; otherwise two handles that give no id would pass for
    // one device.
    const std::optional<QString> id = a->udid();
    return frameworkOf(a) == frameworkOf(b) && id && !id->isEmpty() && b->udid() == id;
}

// The caller holds the lock. With three unpaired handles, two of them from this framework, the
// answer is 2.
int unpairedOf(ProcessDevices& all, const MobileDeviceFramework* framework)
{
    return static_cast<int>(std::count_if(all.unpaired.begin(), all.unpaired.end(),
                                          [&](const auto& d) { return frameworkOf(d) == framework; }));
}

}   // namespace

// The registry's listener; the detector is not shared, so this small object stands for it.
class iPhoneDetector::Listener : public KestrovaListener {
public:
    explicit Listener(iPhoneDetector* owner) : owner(owner) {}
    void deviceConnected(const std::shared_ptr<AMDevice>& device) override
    {
        // A call that comes after the detector is gone ends here.
        if (owner)
            owner->deviceConnected(device);
    }
    void deviceDisconnected(const std::shared_ptr<AMDevice>& device) override
    {
        if (owner)
            owner->deviceDisconnected(device);
    }
    iPhoneDetector* owner;
};

iPhoneDetector::iPhoneDetector(Kestrova& registry, platform::NotificationCenter& center)
    : registry_(registry), center_(center), listener_(std::make_shared<Listener>(this))
{
}

iPhoneDetector::~iPhoneDetector()
{
    // Cleared before the registry is touched. The registry's listener is removed only when it is
    // still this one: a newer detector may have set its own, which must stay.
    listener_->owner = nullptr;
    if (registry_.isListener(listener_.get()))
        registry_.setListener(nullptr);
}

DeviceManager::PhoneDetectorFactory iPhoneDetector::factoryFor(Kestrova& registry, platform::NotificationCenter& center)
{
    // Both references are captured, so the registry and the center must outlive the factory as
    // well. The shared_ptr<void> still runs the detector's destructor.
    return [&registry, &center]() -> std::shared_ptr<void> {
        auto detector = std::make_shared<iPhoneDetector>(registry, center);
        detector->startListening();
        return detector;
    };
}

void iPhoneDetector::startListening() { registry_.setListener(listener_); }

void iPhoneDetector::deviceConnected(const std::shared_ptr<AMDevice>& device)
{
    if (!device)
        return;
    auto phone = std::make_shared<iPhoneDevice>();
    // This talks to the device; pairingRefused() means something only afterwards.
    phone->createWithDevice(device, true);
    ProcessDevices& all = processDevices();
    if (phone->pairingRefused()) {
        platform::systemLog(
            QStringLiteral("DEVICE NOT PAIRED: %1 (%2)")
                .arg(device->udid().value_or(QStringLiteral("an attached device")), phone->pairingFailure()));
        int count = 0;
        {
            // A handle of a device already noted is not added again, so the count does not grow.
            std::lock_guard<std::mutex> guard(all.lock);
            if (std::none_of(all.unpaired.begin(), all.unpaired.end(),
                             [&](const auto& d) { return sameDevice(d, device); }))
                all.unpaired.push_back(device);
            count = unpairedOf(all, frameworkOf(device));
        }
        center_.post(DeviceNotifications::UnpairedPhonesChanged, this,
                     {{DeviceNotifications::UnpairedCountKey, count}});
        return;
    }
    // Whether the media service opened is not examined: its operations fail without it.
    phone->connect(false);
    // Listed before it is announced: the announcement may select the device and load it behind a
    // modal window, whose event loop delivers the device's removal before the post returns.
    {
        std::lock_guard<std::mutex> guard(all.lock);
        all.listed.push_back(phone);
    }
    center_.post(DeviceNotifications::NewPhoneConnected, this, DeviceNotifications::userInfoForDevice(phone));
}

void iPhoneDetector::deviceDisconnected(const std::shared_ptr<AMDevice>& device)
{
    ProcessDevices& all = processDevices();
    // Observers run inside this block; what they throw is logged and does not travel back into the
    // registry.
    try {
        bool wasUnpaired = false;
        int count = 0;
        {
            std::lock_guard<std::mutex> guard(all.lock);
            const auto before = all.unpaired.size();
            all.unpaired.erase(std::remove_if(all.unpaired.begin(), all.unpaired.end(),
                                              [&](const auto& d) { return sameDevice(d, device); }),
                               all.unpaired.end());
            // A shorter list tells that this device was one of the unpaired.
            wasUnpaired = all.unpaired.size() != before;
            count = unpairedOf(all, frameworkOf(device));
        }
        if (wasUnpaired) {
            center_.post(DeviceNotifications::UnpairedPhonesChanged, this,
                         {{DeviceNotifications::UnpairedCountKey, count}});
            return;
        }
        // Called without the lock, because the lookup takes it.
        const iPhoneDevicePtr phone = findPhoneDevice(device);
        if (!phone)
            return;
        // Posted while the device is still listed, so an observer that looks it up finds it.
        center_.post(DeviceNotifications::PhoneDisconnected, this, DeviceNotifications::userInfoForDevice(phone));
        std::lock_guard<std::mutex> guard(all.lock);
        all.listed.erase(std::remove(all.listed.begin(), all.listed.end(), phone), all.listed.end());
    } catch (const std::exception& e) {
        platform::systemLog(QStringLiteral("DEVICE DISCONNECT: %1").arg(QString::fromLocal8Bit(e.what())));
    } catch (...) {
        platform::systemLog(QStringLiteral("DEVICE DISCONNECT: unknown failure"));
    }
}

iPhoneDevicePtr iPhoneDetector::findPhoneDevice(const std::shared_ptr<AMDevice>& device)
{
    // A copy of the list, so the lock is not held while the devices are asked for their ids.
    const std::vector<iPhoneDevicePtr> candidates = listedDevices(device);
    for (const iPhoneDevicePtr& phone : candidates) {
        if (phone->isEqualToDevice(device))
            return phone;
    }
    // A removal is matched by the unique id; only one without any id takes the one device listed.
    const std::optional<QString> id = device ? device->udid() : std::nullopt;
    if (id && !id->isEmpty()) {
        for (const iPhoneDevicePtr& phone : candidates) {
            const std::shared_ptr<AMDevice> bound = phone->device();
            if (bound && bound->udid() == id)
                return phone;
        }
        // With the id "A" and "B" as the sole listed device, the answer is null, not "B".
        return nullptr;
    }
    // With two devices listed and no id, a choice would be a guess.
    return candidates.size() == 1 ? candidates.front() : nullptr;
}

std::vector<iPhoneDevicePtr> iPhoneDetector::listedDevices(const std::shared_ptr<AMDevice>& sameFrameworkAs)
{
    ProcessDevices& all = processDevices();
    const MobileDeviceFramework* framework = frameworkOf(sameFrameworkAs);
    std::lock_guard<std::mutex> guard(all.lock);
    std::vector<iPhoneDevicePtr> out;
    std::copy_if(all.listed.begin(), all.listed.end(), std::back_inserter(out),
                 [&](const iPhoneDevicePtr& phone) { return sameFramework(phone, framework); });
    return out;
}

int iPhoneDetector::unpairedCount() const
{
    ProcessDevices& all = processDevices();
    std::lock_guard<std::mutex> guard(all.lock);
    return unpairedOf(all, registry_.framework().get());
}
