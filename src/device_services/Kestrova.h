#pragma once

#include "device_services/AMDevice.h"
#include "device_services/MobileDeviceFramework.h"

#include <QMetaObject>
#include <QString>

#include <memory>
#include <mutex>
#include <vector>

class QEventLoop;

// Told of each attached iOS device and of its removal, on the main thread. Both operations are
// optional: a listener that does not implement one answers false to its implements...().
class KestrovaListener {
public:
    virtual ~KestrovaListener() = default;
    virtual void deviceConnected(const std::shared_ptr<AMDevice>& /*device*/) {}
    virtual void deviceDisconnected(const std::shared_ptr<AMDevice>& /*device*/) {}
    virtual bool implementsDeviceConnected() const { return true; }
    virtual bool implementsDeviceDisconnected() const { return true; }
};

// The registry of attached iOS devices: it subscribes once to the framework's device messages,
// keeps the attached devices in the order they arrived and tells its one listener of each
// arrival and removal. Messages are handled on the main thread; the list is read from any thread.
class Kestrova {
public:
    // The application's registry over the system's device framework, made at the first call.
    // It lives until the process ends.
    static Kestrova* singleton();

    // A registry over framework. Create it on the main thread: it follows the application's
    // aboutToQuit when there is an application object.
    explicit Kestrova(std::shared_ptr<MobileDeviceFramework> framework);
    // Ends a running waitForConnection() and lets the devices go.
    ~Kestrova();

    Kestrova(const Kestrova&) = delete;
    Kestrova& operator=(const Kestrova&) = delete;

    const std::shared_ptr<MobileDeviceFramework>& framework() const { return framework_; }

    // Replaces the listener (not owned: one that is gone is not called). The first non-null
    // listener subscribes to device messages; a subscription that fails is tried again by the
    // next non-null listener. Always true. Main thread.
    bool setListener(const std::shared_ptr<KestrovaListener>& listener);
    // Whether listener is the current one.
    bool isListener(const KestrovaListener* listener) const;
    bool subscribed() const { return subscribed_; }

    // The attached devices in the order they arrived.
    std::vector<std::shared_ptr<AMDevice>> devices() const;

    // Handles one framework message: 1 an arrival, 2 a removal; anything else is ignored.
    void Notify(const am_device_notification_callback_info& info);

    // Runs the main thread's event loop until the next arrival or removal has been handled, then
    // true; false at once when not subscribed, or when timeoutMs (unless negative) passed first.
    bool waitForConnection(int timeoutMs = -1);

    // Takes the device off the list; the listener is not told.
    void detachDevice(const std::shared_ptr<AMDevice>& device);

    QString clientVersion() const;

    // Each listed device stops its session and disconnects, in list order.
    void applicationWillTerminate();

private:
    void deviceArrived(const am_device& handle);
    void deviceRemoved(const am_device& handle);
    void stopWaiting();

    const std::shared_ptr<MobileDeviceFramework> framework_;
    std::weak_ptr<KestrovaListener> listener_;
    bool subscribed_ = false;
    am_device_notification notification_;
    mutable std::mutex listLock_;
    std::vector<std::shared_ptr<AMDevice>> devices_;
    bool waitingInRunLoop_ = false;
    bool waitEnded_ = false;
    QEventLoop* waitLoop_ = nullptr;
    QMetaObject::Connection quitObserver_;
};
