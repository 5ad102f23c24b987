/*
 * Sends commands to a device's notification proxy and hands its notifications to a callback on the
 * main thread. AMDListenForNotifications gives a connection one ProxyListener, whose thread reads
 * frames in run() until it is stopped, the read fails or the proxy reports its death.
 * proxyListeners_, guarded by proxyLock_, finds the listener by the connection's address. Shutdown
 * and the destructor take listeners out of that map first and then join their threads in
 * stopListener, without holding the lock.
 */
#include "device_services/MobileDeviceFramework.h"

#include "device_services/ServiceFraming.h"
#include "platform/MainThread.h"
#include "platform/Plist.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>

namespace {

// How often a listener looks up from an idle connection to see whether it is to stop.
constexpr int kListenerPollMs = 100;
// How long a shut-down waits for the proxy to confirm before the listener is stopped anyway.
constexpr int kProxyDeathWaitMs = 1000;

// A command that cannot be turned into XML is refused before anything is sent; no reply is read
// here.
int32_t sendCommand(ServiceConnection& service, const QVariantMap& command)
{
    const std::optional<QByteArray> xml = serviceframing::requestToXml(command);
    if (!xml)
        return AMDStatus::InvalidArgument;
    return serviceframing::writeFrame(service, *xml) ? AMDStatus::WriteError : AMDStatus::Success;
}

}   // namespace

struct MobileDeviceFramework::ProxyListener {
    // Held for the listener's lifetime, so the connection outlives the reading thread and its
    // address, the map's key, cannot pass to another connection.
    std::shared_ptr<ServiceConnection> service;
    ProxyNotificationCallback callback;
    // Queued callbacks run only while this holds.
    std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>>(true);
    std::atomic<bool> stop{false};
    std::mutex lock;
    std::condition_variable endedChanged;
    bool ended = false;
    std::thread thread;

    void run()
    {
        while (!stop.load()) {
            serviceframing::FrameRead r =
                serviceframing::readFrame(*service, kListenerPollMs, serviceframing::kDefaultReplyTimeoutMs);
            if (r.kind == serviceframing::FrameRead::Kind::TimedOut || r.kind == serviceframing::FrameRead::Kind::Empty)
                continue;
            if (r.kind == serviceframing::FrameRead::Kind::Failed)
                break;
            const std::optional<QVariant> message = platform::plist::fromData(r.body);
            // A body that is no dictionary is skipped; one odd message does not end the listening.
            if (!message || message->typeId() != QMetaType::QVariantMap)
                continue;
            const QVariantMap m = message->toMap();
            const QString command = m.value(QStringLiteral("Command")).toString();
            if (command == QLatin1String("ProxyDeath"))
                break;
            if (command != QLatin1String("RelayNotification"))
                continue;
            const QVariant nameValue = m.value(QStringLiteral("Name"));
            // Checked before toString, which would also turn a number into text.
            if (nameValue.typeId() != QMetaType::QString)
                continue;
            // Captures copies and not the listener, since the queued call may run after the
            // listener is gone; alive is looked at when it runs, not when it is queued.
            platform::performOnMainThread([alive = alive, callback = callback, name = nameValue.toString()] {
                if (alive->load() && callback)
                    callback(name);
            });
        }
        // Reached on every way out of the loop. Setting ended under the lock keeps stopListener
        // from missing the wake-up between its check and its wait.
        std::lock_guard<std::mutex> guard(lock);
        ended = true;
        endedChanged.notify_all();
    }
};

MobileDeviceFramework::MobileDeviceFramework() = default;

MobileDeviceFramework::~MobileDeviceFramework()
{
    std::map<ServiceConnection*, std::shared_ptr<ProxyListener>> listeners;
    {
        std::lock_guard<std::mutex> guard(proxyLock_);
        listeners.swap(proxyListeners_);
    }
    for (auto& entry : listeners)
        stopListener(entry.second, false);
}

void MobileDeviceFramework::stopListener(const std::shared_ptr<ProxyListener>& listener, bool waitForDeath)
{
    // Cleared first, so callbacks already queued, and those still queued during the wait below, do
    // nothing when their turn comes.
    listener->alive->store(false);
    if (waitForDeath) {
        std::unique_lock<std::mutex> guard(listener->lock);
        listener->endedChanged.wait_for(guard, std::chrono::milliseconds(kProxyDeathWaitMs),
                                        [&] { return listener->ended; });
    }
    listener->stop.store(true);
    // The thread works on a raw pointer to the listener, so it must have finished before the last
    // reference goes; an idle one notices stop at its next poll.
    if (listener->thread.joinable())
        listener->thread.join();
}

int32_t MobileDeviceFramework::AMDListenForNotifications(const std::shared_ptr<ServiceConnection>& service,
                                                         ProxyNotificationCallback callback)
{
    noteProxyCall("AMDListenForNotifications", QString());
    if (!service)
        return AMDStatus::InvalidArgument;
    std::lock_guard<std::mutex> guard(proxyLock_);
    auto existing = proxyListeners_.find(service.get());
    // A listener that ended by itself stays in the map until it is replaced here, shut down or
    // destroyed with the framework. One still running makes the call fail, as two threads would
    // split the frames between them.
    if (existing != proxyListeners_.end()) {
        bool ended = false;
        {
            std::lock_guard<std::mutex> g(existing->second->lock);
            ended = existing->second->ended;
        }
        if (!ended)
            return AMDStatus::InvalidArgument;
        // Short, because setting ended is the last thing run() does, and free of deadlock, because
        // run() does not take proxyLock_.
        existing->second->thread.join();
        proxyListeners_.erase(existing);
    }
    auto listener = std::make_shared<ProxyListener>();
    listener->service = service;
    listener->callback = std::move(callback);
    // Started after service and callback are set, since run() reads both without a lock.
    listener->thread = std::thread([l = listener.get()] { l->run(); });
    proxyListeners_.emplace(service.get(), std::move(listener));
    return AMDStatus::Success;
}

int32_t MobileDeviceFramework::AMDObserveNotification(const std::shared_ptr<ServiceConnection>& service,
                                                      const QString& name)
{
    noteProxyCall("AMDObserveNotification", name);
    if (!service)
        return AMDStatus::InvalidArgument;
    // Success means only that the request was written; notifications arrive through the listener.
    return sendCommand(*service, {{QStringLiteral("Command"), QStringLiteral("ObserveNotification")},
                                  {QStringLiteral("Name"), name}});
}

int32_t MobileDeviceFramework::AMDPostNotification(const std::shared_ptr<ServiceConnection>& service,
                                                   const QString& name)
{
    noteProxyCall("AMDPostNotification", name);
    if (!service)
        return AMDStatus::InvalidArgument;
    return sendCommand(*service, {{QStringLiteral("Command"), QStringLiteral("PostNotification")},
                                  {QStringLiteral("Name"), name}});
}

int32_t MobileDeviceFramework::AMDShutdownNotificationProxy(const std::shared_ptr<ServiceConnection>& service)
{
    noteProxyCall("AMDShutdownNotificationProxy", QString());
    if (!service)
        return AMDStatus::InvalidArgument;
    std::shared_ptr<ProxyListener> listener;
    {
        std::lock_guard<std::mutex> guard(proxyLock_);
        auto it = proxyListeners_.find(service.get());
        if (it != proxyListeners_.end()) {
            listener = it->second;
            // Once it is out of the map, no second shut-down or destructor can join the same
            // thread.
            proxyListeners_.erase(it);
        }
    }
    // Sent while the listener still runs, since its thread is the one that reads the ProxyDeath
    // answer. If sending fails there is no answer to wait for, and the listener is stopped at
    // once.
    const int32_t status = sendCommand(*service, {{QStringLiteral("Command"), QStringLiteral("Shutdown")}});
    if (listener)
        stopListener(listener, status == AMDStatus::Success);
    return status;
}
