#pragma once

#include "device_services/MobileDeviceFramework.h"

#include <mutex>
#include <vector>

// The subscriptions of one framework and the road their messages take: every message is queued
// to the main thread without waiting (the thread that raises it may hold locks the main thread
// needs), and reaches each subscription that is still held when it is delivered, in the order
// raised. Thread-safe.
class DeviceEventDispatch {
public:
    // A new subscription; delivery to it stops once the last holder lets it go.
    am_device_notification subscribe(MobileDeviceFramework::NotificationCallback callback);
    // Queues the message for every live subscription.
    void deliver(const am_device& device, uint32_t message);
    // Queues the message for one subscription (devices present when it subscribed).
    static void deliverTo(const am_device_notification& subscription, const am_device& device, uint32_t message);
    // Whether any subscription is still held.
    bool hasSubscribers() const;

private:
    class Subscription;
    mutable std::mutex lock_;
    std::vector<std::weak_ptr<Subscription>> subscriptions_;
};
