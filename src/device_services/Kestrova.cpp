/*
 * Keeps the list of attached devices in step with the framework's messages and passes changes on
 * to a weakly held listener. Notify routes a message to the arrival or removal handler, which
 * changes devices_ under listLock_, calls the listener with that lock released, and then
 * stopWaiting ends a running waitForConnection. listLock_ also guards the wait flags and
 * waitLoop_, so a stop from another thread cannot reach a loop that has gone out of scope.
 */
#include "device_services/Kestrova.h"

#include "device_services/SystemFramework.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <algorithm>

Kestrova* Kestrova::singleton()
{
    static std::mutex classLock;
    static Kestrova* instance = nullptr;
    std::lock_guard<std::mutex> guard(classLock);
    // Built under classLock, so two threads making the first call at once get the same registry.
    if (instance == nullptr)
        instance = new Kestrova(makeSystemFramework());
    return instance;
}

Kestrova::Kestrova(std::shared_ptr<MobileDeviceFramework> framework) : framework_(std::move(framework))
{
    // Without an application object quitObserver_ stays a default connection, and disconnecting
    // that in the destructor does nothing.
    if (QCoreApplication* app = QCoreApplication::instance())
        quitObserver_ = QObject::connect(app, &QCoreApplication::aboutToQuit, [this] { applicationWillTerminate(); });
}

Kestrova::~Kestrova()
{
    QObject::disconnect(quitObserver_);
    // Dropping the subscription first: no message reaches this registry from now on.
    notification_.reset();
    stopWaiting();
    std::vector<std::shared_ptr<AMDevice>> devices;
    {
        // The swap empties the list under the lock, but the devices are released after it, so no
        // device destructor runs while listLock_ is held.
        std::lock_guard<std::mutex> guard(listLock_);
        devices.swap(devices_);
    }
}

bool Kestrova::setListener(const std::shared_ptr<KestrovaListener>& listener)
{
    listener_ = listener;
    if (!listener || subscribed_)
        return true;
    am_device_notification notification;
    const int32_t status = framework_->AMDeviceNotificationSubscribe(
        [this](const am_device_notification_callback_info& info) { Notify(info); }, notification);
    // A failed attempt leaves subscribed_ false, which is what lets a later call get past the
    // check above.
    if (status == 0 && notification) {
        notification_ = std::move(notification);
        subscribed_ = true;
    }
    return true;
}

bool Kestrova::isListener(const KestrovaListener* listener) const { return listener_.lock().get() == listener; }

std::vector<std::shared_ptr<AMDevice>> Kestrova::devices() const
{
    std::lock_guard<std::mutex> guard(listLock_);
    return devices_;
}

void Kestrova::Notify(const am_device_notification_callback_info& info)
{
    if (info.msg == ADNCI_MSG_CONNECTED)
        deviceArrived(info.dev);
    else if (info.msg == ADNCI_MSG_DISCONNECTED)
        deviceRemoved(info.dev);
    else
        return;
    stopWaiting();
}

void Kestrova::deviceArrived(const am_device& handle)
{
    std::shared_ptr<AMDevice> device = AMDevice::deviceFrom(framework_, handle);
    if (!device)
        return;
    {
        std::lock_guard<std::mutex> guard(listLock_);
        const std::optional<QString> id = device->udid();
        for (const std::shared_ptr<AMDevice>& listed : devices_) {
            // A device whose id cannot be read matches nothing here, so it is added even if it is
            // already listed.
            if (id && listed->udid() == id)
                return;
        }
        devices_.push_back(device);
    }
    // The locked pointer keeps the listener alive through the call. listLock_ is not recursive, so
    // it must be free here for the listener to call devices().
    if (std::shared_ptr<KestrovaListener> listener = listener_.lock()) {
        if (listener->implementsDeviceConnected())
            listener->deviceConnected(device);
    }
}

void Kestrova::deviceRemoved(const am_device& handle)
{
    std::shared_ptr<AMDevice> device;
    {
        std::lock_guard<std::mutex> guard(listLock_);
        auto it = std::find_if(devices_.begin(), devices_.end(),
                               [&](const std::shared_ptr<AMDevice>& d) { return d->isDevice(handle); });
        if (it == devices_.end())
            return;
        device = *it;
        device->forgetDevice();
        devices_.erase(it);
    }
    if (std::shared_ptr<KestrovaListener> listener = listener_.lock()) {
        if (listener->implementsDeviceDisconnected())
            listener->deviceDisconnected(device);
    }
}

bool Kestrova::waitForConnection(int timeoutMs)
{
    if (!subscribed_)
        return false;
    QEventLoop loop;
    {
        std::lock_guard<std::mutex> guard(listLock_);
        // One wait runs at a time: a second call, nested or from another thread, gets false and
        // leaves the first alone.
        if (waitingInRunLoop_)
            return false;
        waitingInRunLoop_ = true;
        waitEnded_ = false;
        waitLoop_ = &loop;
    }
    // The timer quits the loop without setting waitEnded_, so a timeout returns false. The loop is
    // its context object, so a timer still pending dies with it.
    if (timeoutMs >= 0)
        QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    loop.exec();
    std::lock_guard<std::mutex> guard(listLock_);
    waitingInRunLoop_ = false;
    waitLoop_ = nullptr;
    return waitEnded_;
}

void Kestrova::stopWaiting()
{
    std::lock_guard<std::mutex> guard(listLock_);
    if (!waitingInRunLoop_ || waitLoop_ == nullptr)
        return;
    waitEnded_ = true;
    // Queued, so it also works when the loop runs on another thread.
    QMetaObject::invokeMethod(waitLoop_, &QEventLoop::quit, Qt::QueuedConnection);
}

void Kestrova::detachDevice(const std::shared_ptr<AMDevice>& device)
{
    std::lock_guard<std::mutex> guard(listLock_);
    devices_.erase(std::remove(devices_.begin(), devices_.end(), device), devices_.end());
}

QString Kestrova::clientVersion() const { return framework_->AFCGetClientVersionString(); }

void Kestrova::applicationWillTerminate()
{
    // devices() returns a copy, so listLock_ is free while the devices shut down.
    for (const std::shared_ptr<AMDevice>& device : devices())
        device->applicationWillTerminate();
}
