#pragma once

#include "devices/DeviceNotifications.h"
#include "devices/iMobileDevice.h"
#include "devices/iPodEnvironment.h"
#include "platform/NotificationCenter.h"

#include <QString>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <vector>

class iPodDetector;

// Kinds of device the registry accepts (bits of deviceSupport()).
enum DeviceSupport : int32_t {
    DeviceSupportPods = 1,     // disk-mode iPods (512)
    DeviceSupportPhones = 2,   // iPhones (514) and iPod touches (513)
    DeviceSupportPads = 8,     // iPads (515)
};

// Told about the devices that come and go; always called on the main thread. Both operations
// are optional: a delegate that does not implement one answers false to its implements...().
class DeviceManagerDelegate {
public:
    virtual ~DeviceManagerDelegate() = default;
    virtual void DeviceAdded(const iMobileDevicePtr& /*device*/) {}
    virtual void DeviceRemoved(const iMobileDevicePtr& /*device*/) {}
    virtual bool implementsDeviceAdded() const { return true; }
    virtual bool implementsDeviceRemoved() const { return true; }
};

// The registry of connected devices. It observes the device announcements, accepts a device
// by its type code and the kind mask, keeps the accepted devices (iOS devices first, the newest
// first; disk-mode iPods after them in the order they arrived) and tells its delegate.
//
// All of its state is touched on the main thread only: an announcement posted on another thread
// is handed to the main thread, and the poster waits until it has been handled.
class DeviceManager {
public:
    // Creates and starts the iOS detector and returns it; the registry keeps the object until
    // the next start(). The iOS device services plug in here; without a factory no iOS detector
    // runs, and iOS announcements are still served for whoever posts them.
    using PhoneDetectorFactory = std::function<std::shared_ptr<void>()>;

    // The one registry of the process (first call on the main thread); it lives until the end.
    // Its iOS detector listens to the process's device services registry.
    static DeviceManager* defaultDeviceManager();

    // A registry of its own, observing center; env locates the mount table and the iPods'
    // identity sources.
    explicit DeviceManager(platform::NotificationCenter& center = platform::NotificationCenter::defaultCenter(),
                           const iPodEnvironment& env = iPodEnvironment());
    ~DeviceManager();

    DeviceManager(const DeviceManager&) = delete;
    DeviceManager& operator=(const DeviceManager&) = delete;

    int32_t deviceSupport() const { return deviceSupport_; }
    void setDeviceSupport(int32_t mask) { deviceSupport_ = mask; }
    std::shared_ptr<DeviceManagerDelegate> delegate() const { return delegate_; }
    void setDelegate(std::shared_ptr<DeviceManagerDelegate> delegate) { delegate_ = std::move(delegate); }
    void setPhoneDetectorFactory(PhoneDetectorFactory factory) { phoneDetectorFactory_ = std::move(factory); }

    // Observes the announcements the mask asks for and (re)creates both detectors. Main thread.
    bool start();
    // Ends the observations of start(); the detectors keep running.
    bool stop();

    const std::vector<iMobileDevicePtr>& devices() const { return devices_; }
    std::shared_ptr<iPodDetector> podDetector() const { return podDetector_; }

    void OnNewPhoneConnected(const platform::Notification& n);
    void OnPhoneDisconnected(const platform::Notification& n);
    void OnNewPodConnected(const platform::Notification& n);
    void OnPodDisconnected(const platform::Notification& n);

private:
    // Runs handler for n on the main thread, waiting when called elsewhere.
    void observe(const QString& name, void (DeviceManager::*handler)(const platform::Notification&));
    void removeDevice(const iMobileDevicePtr& device);

    platform::NotificationCenter& center_;
    const iPodEnvironment env_;
    std::vector<iMobileDevicePtr> devices_;
    // iPods whose removal came before their arrival: a start-up announcement reaches the main
    // thread from a thread of its own, and the volume may have gone by then. Their late arrival
    // is dropped.
    std::vector<std::weak_ptr<iMobileDevice>> removedBeforeArrival_;
    int32_t deviceSupport_ = 0;
    std::shared_ptr<void> phoneDetector_;
    std::shared_ptr<iPodDetector> podDetector_;
    std::shared_ptr<DeviceManagerDelegate> delegate_;
    PhoneDetectorFactory phoneDetectorFactory_;
    std::vector<platform::ObserverGuard> observers_;
    // Read and cleared on the main thread only.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};
