#pragma once

#include "devices/DeviceManager.h"
#include "devices/iPhoneDevice.h"
#include "platform/NotificationCenter.h"

#include <memory>
#include <vector>

class AMDevice;
class Kestrova;

// The detector of iOS devices: the listener of a device services registry. Each arriving device
// handle is wrapped in an iPhoneDevice, bound, put on its media service and announced with
// "msgNewPhoneConnected" (object: the detector, userInfo {"device": the device}); its removal is
// announced with "msgPhoneDisconnected". A device that answers but refuses a session (not paired
// with this computer, or not trusted yet) is not announced as a device: the detector writes a
// line to the system log and posts "msgUnpairedPhonesChanged" with the number of such devices
// attached, again when one of them goes.
//
// The announced devices are kept in one list for the whole process, so that a detector made
// later (the device manager makes a new one at each start) still finds the devices of an
// earlier one when they go. Lookups only consider devices of the same device framework as the
// handle asked about.
//
// Main thread only: the registry calls it there.
class iPhoneDetector {
public:
    // The registry must outlive the detector; announcements go to center.
    explicit iPhoneDetector(Kestrova& registry,
                            platform::NotificationCenter& center = platform::NotificationCenter::defaultCenter());
    // Stops being the registry's listener (when it still is).
    ~iPhoneDetector();
    iPhoneDetector(const iPhoneDetector&) = delete;
    iPhoneDetector& operator=(const iPhoneDetector&) = delete;

    // What DeviceManager::setPhoneDetectorFactory() takes: a new detector on the registry,
    // listening.
    static DeviceManager::PhoneDetectorFactory factoryFor(
        Kestrova& registry, platform::NotificationCenter& center = platform::NotificationCenter::defaultCenter());

    // Becomes the registry's listener; the devices attached already arrive later, one call each,
    // from the main thread's event loop.
    void startListening();

    // Binds a new iPhoneDevice to the handle, opens its media service and announces it.
    void deviceConnected(const std::shared_ptr<AMDevice>& device);
    // Announces the removal of the listed device of that handle, and lets it go. A failure
    // raised on the way is written to the system log as "DEVICE DISCONNECT: <reason>"; the
    // removal then goes no further.
    void deviceDisconnected(const std::shared_ptr<AMDevice>& device);

    // The listed device bound to the handle. Otherwise: when the handle carries a unique id, the
    // listed device with that id; when it carries none and exactly one device is listed, that
    // one. Null when none matches.
    static iPhoneDevicePtr findPhoneDevice(const std::shared_ptr<AMDevice>& device);
    // The listed devices of the handle's framework, in the order they arrived.
    static std::vector<iPhoneDevicePtr> listedDevices(const std::shared_ptr<AMDevice>& sameFrameworkAs);
    // How many attached devices of the registry's framework refused a session.
    int unpairedCount() const;

private:
    class Listener;

    Kestrova& registry_;
    platform::NotificationCenter& center_;
    std::shared_ptr<Listener> listener_;
};
