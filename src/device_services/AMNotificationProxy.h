#pragma once

#include "device_services/AMService.h"

#include <QString>

#include <functional>
#include <memory>

// The device's notification proxy: observes named device notifications and posts names to the
// device. Each observer is known by a token of the caller's choosing (typically its own address,
// compared and never followed) and is called with the notification's name on the main thread,
// in the order the observers were added. An idle proxy is waited on for as long as it lives.
// Thread-safe.
class AMNotificationProxy : public AMService {
public:
    using Observer = const void*;
    using Handler = std::function<void(const QString& name)>;

    // Inside the device's factory bracket; starts listening. Null when the service cannot be
    // started or listened to.
    static std::unique_ptr<AMNotificationProxy> initWithAMDevice(AMDevice& device);
    // Shuts the proxy down and closes the connection; no observer is called once this has
    // returned on the main thread.
    ~AMNotificationProxy() override;

    // Adds the observer for the name. The first observer of a name asks the device to observe it
    // (false, with the reason, when that fails); an observer already there is not added again.
    // A null token or an empty handler is refused.
    bool addObserver(Observer observer, Handler handler, const QString& name);
    // Stops calling the observer for the name, or for every name. The device goes on sending the
    // names (it has no way to stop observing one).
    void removeObserver(Observer observer, const QString& name);
    void removeObserver(Observer observer);
    // Posts the name on the device.
    bool postNotification(const QString& name);

private:
    explicit AMNotificationProxy(AMDevice& device);

    struct Table;
    std::shared_ptr<Table> table_;
};
