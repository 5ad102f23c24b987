/*
 * Carries device messages from the thread that raises them to the subscribers' callbacks on the
 * main thread. The list keeps only weak references, so the handle given to the caller is what
 * holds a subscription alive. Delivery copies the list under the lock, then queues one task per
 * live entry, and that task looks its subscription up again when it runs.
 */
#include "device_services/DeviceEventDispatch.h"

#include "platform/MainThread.h"

#include <algorithm>

class DeviceEventDispatch::Subscription : public AMDeviceNotificationHandle {
public:
    explicit Subscription(MobileDeviceFramework::NotificationCallback cb) : callback(std::move(cb)) {}
    const MobileDeviceFramework::NotificationCallback callback;
};

am_device_notification DeviceEventDispatch::subscribe(MobileDeviceFramework::NotificationCallback callback)
{
    auto s = std::make_shared<Subscription>(std::move(callback));
    std::lock_guard<std::mutex> guard(lock_);
    // Expired entries are removed only here, so the list can hold dead ones until the next
    // subscribe(); readers must check for them.
    subscriptions_.erase(std::remove_if(subscriptions_.begin(), subscriptions_.end(),
                                        [](const std::weak_ptr<Subscription>& w) { return w.expired(); }),
                         subscriptions_.end());
    subscriptions_.push_back(s);
    return s;
}

void DeviceEventDispatch::deliver(const am_device& device, uint32_t message)
{
    // Works on a copy so that nothing is queued while lock_ is held.
    std::vector<std::weak_ptr<Subscription>> targets;
    {
        std::lock_guard<std::mutex> guard(lock_);
        targets = subscriptions_;
    }
    for (const std::weak_ptr<Subscription>& w : targets) {
        // The last handle may go between these two calls; deliverTo() then gets null and does
        // nothing.
        if (!w.expired())
            deliverTo(w.lock(), device, message);
    }
}

void DeviceEventDispatch::deliverTo(const am_device_notification& subscription, const am_device& device,
                                    uint32_t message)
{
    auto s = std::dynamic_pointer_cast<Subscription>(subscription);
    if (!s)
        return;
    // The queued task must not own the subscription, or a handle dropped before it runs would
    // still be called.
    std::weak_ptr<Subscription> weak = s;
    s.reset();
    platform::performOnMainThread([weak, device, message] {
        // Held only for the call: a subscriber that lets its handle go inside its own callback
        // gets no further message.
        if (std::shared_ptr<Subscription> live = weak.lock()) {
            am_device_notification_callback_info info;
            info.dev = device;
            info.msg = message;
            if (live->callback)
                live->callback(info);
        }
    });
}

bool DeviceEventDispatch::hasSubscribers() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return std::any_of(subscriptions_.begin(), subscriptions_.end(),
                       [](const std::weak_ptr<Subscription>& w) { return !w.expired(); });
}
