#include "devices/DeviceManager.h"

#include "device_services/Kestrova.h"
#include "devices/iPhoneDetector.h"
#include "devices/iPodDetector.h"
#include "platform/MainThread.h"
#include "platform/SystemLog.h"

#include <QVariant>

#include <algorithm>

DeviceManager* DeviceManager::defaultDeviceManager()
{
    static DeviceManager* manager = [] {
        auto* m = new DeviceManager();
        // The process's device services registry is made when detection starts, on the main thread.
        m->setPhoneDetectorFactory([]() { return iPhoneDetector::factoryFor(*Kestrova::singleton())(); });
        return m;
    }();
    return manager;
}

DeviceManager::DeviceManager(platform::NotificationCenter& center, const iPodEnvironment& env)
    : center_(center), env_(env)
{
}

DeviceManager::~DeviceManager()
{
    // Observers first: no announcement may reach a registry that is going away.
    observers_.clear();
    *alive_ = false;
}

void DeviceManager::observe(const QString& name, void (DeviceManager::*handler)(const platform::Notification&))
{
    auto token = center_.addObserver(name, [this, handler, alive = alive_](const platform::Notification& n) {
        // A start-up announcement comes from a thread of its own; the list and the delegate
        // belong to the main thread, and the poster waits until the device is handled. The
        // registry may have gone by the time the main thread gets to it.
        platform::performOnMainThreadAndWait([this, handler, alive, &n]() {
            if (*alive)
                (this->*handler)(n);
        });
    });
    observers_.emplace_back(center_, token);
}

bool DeviceManager::start()
{
    platform::systemLog(QStringLiteral("Started"));
    observers_.clear();
    if (deviceSupport_ & (DeviceSupportPhones | DeviceSupportPads)) {
        observe(DeviceNotifications::NewPhoneConnected, &DeviceManager::OnNewPhoneConnected);
        observe(DeviceNotifications::PhoneDisconnected, &DeviceManager::OnPhoneDisconnected);
    }
    if (deviceSupport_ & DeviceSupportPods) {
        observe(DeviceNotifications::NewPodConnected, &DeviceManager::OnNewPodConnected);
        observe(DeviceNotifications::PodDisconnected, &DeviceManager::OnPodDisconnected);
    }

    // The iOS detector: attached iOS devices arrive later, one callback each, on the main thread.
    phoneDetector_.reset();
    if (phoneDetectorFactory_)
        phoneDetector_ = phoneDetectorFactory_();

    // The disk-mode detector announces the volumes mounted now as it is created.
    podDetector_.reset();
    podDetector_ = iPodDetector::create(center_, env_);
    return true;
}

bool DeviceManager::stop()
{
    observers_.clear();
    return true;
}

void DeviceManager::OnNewPhoneConnected(const platform::Notification& n)
{
    const iMobileDevicePtr device = DeviceNotifications::deviceFromUserInfo(n.userInfo);
    if (!device)
        return;
    const int32_t type = device->deviceType();
    if ((type == iMobileDeviceTypeiPhone || type == iMobileDeviceTypeiPodTouch) &&
        !(deviceSupport_ & DeviceSupportPhones))
        return;
    if (type == iMobileDeviceTypeiPad && !(deviceSupport_ & DeviceSupportPads))
        return;
    platform::systemLog(QStringLiteral("new phone connected:%1").arg(device->name()));
    devices_.insert(devices_.begin(), device);
    if (delegate_ && delegate_->implementsDeviceAdded())
        delegate_->DeviceAdded(device);
}

void DeviceManager::OnPhoneDisconnected(const platform::Notification& n)
{
    const iMobileDevicePtr device = DeviceNotifications::deviceFromUserInfo(n.userInfo);
    if (!device || std::find(devices_.begin(), devices_.end(), device) == devices_.end())
        return;
    removeDevice(device);
    platform::systemLog(QStringLiteral("phone disconnected"));
    if (delegate_ && delegate_->implementsDeviceRemoved())
        delegate_->DeviceRemoved(device);
}

void DeviceManager::OnNewPodConnected(const platform::Notification& n)
{
    const iMobileDevicePtr device = DeviceNotifications::deviceFromUserInfo(n.userInfo);
    if (!device)
        return;
    if ((deviceSupport_ & DeviceSupportPods) && device->deviceType() != iMobileDeviceTypeDiskPod)
        return;
    const auto removed = std::find_if(removedBeforeArrival_.begin(), removedBeforeArrival_.end(),
                                      [&device](const std::weak_ptr<iMobileDevice>& d) { return d.lock() == device; });
    if (removed != removedBeforeArrival_.end()) {
        removedBeforeArrival_.erase(removed);
        return;
    }
    platform::systemLog(QStringLiteral("new pod connected:%1").arg(device->name()));
    devices_.push_back(device);
    if (delegate_ && delegate_->implementsDeviceAdded())
        delegate_->DeviceAdded(device);
}

void DeviceManager::OnPodDisconnected(const platform::Notification& n)
{
    const iMobileDevicePtr device = DeviceNotifications::deviceFromUserInfo(n.userInfo);
    platform::systemLog(QStringLiteral("pod disconnected"));
    if (!device)
        return;
    if (std::find(devices_.begin(), devices_.end(), device) == devices_.end()) {
        // Its arrival may still be on its way; devices gone for good drop out of the list.
        std::erase_if(removedBeforeArrival_, [](const std::weak_ptr<iMobileDevice>& d) { return d.expired(); });
        removedBeforeArrival_.push_back(device);
        return;
    }
    removeDevice(device);
    if (delegate_ && delegate_->implementsDeviceRemoved())
        delegate_->DeviceRemoved(device);
}

void DeviceManager::removeDevice(const iMobileDevicePtr& device)
{
    devices_.erase(std::remove(devices_.begin(), devices_.end(), device), devices_.end());
}
