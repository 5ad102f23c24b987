/*
 * Keeps a table from notification name to observers and shares it with the listener callback that
 * initWithAMDevice() registers. A name arriving from the device goes through that callback to
 * relay(), which calls the handlers listed for it. addObserver() asks the device for a name the
 * table does not hold yet, while removal edits the table alone. Posting goes straight to the
 * device and does not touch the table.
 */
#include "device_services/AMNotificationProxy.h"

#include "device_services/AMDevice.h"

#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace {

const QString kNotificationProxyService = QStringLiteral("com.apple.mobile.notification_proxy");

}   // namespace

// The state the listener shares with the proxy; lock guards messages. A name with an empty list
// still counts as one the device was asked to observe.
struct AMNotificationProxy::Table {
    std::mutex lock;
    std::map<QString, std::vector<std::pair<Observer, Handler>>> messages;

    // Calls the name's observers; the list is copied first, so an observer may add or remove.
    void relay(const QString& name)
    {
        std::vector<std::pair<Observer, Handler>> observers;
        {
            std::lock_guard<std::mutex> guard(lock);
            const auto it = messages.find(name);
            if (it == messages.end())
                return;
            observers = it->second;
        }
        // The lock is released by now: std::mutex is not recursive, so a handler calling
        // addObserver() or removeObserver() could not take it again. An observer removed during
        // this loop is still called from the copy.
        for (const auto& entry : observers)
            entry.second(name);
    }
};

AMNotificationProxy::AMNotificationProxy(AMDevice& device)
    : AMService(kNotificationProxyService, device), table_(std::make_shared<Table>())
{
}

AMNotificationProxy::~AMNotificationProxy()
{
    if (!service())
        return;
    // Shutdown uses the service, so it comes before close(). The table is then emptied explicitly
    // because the listener may still hold its own share of it.
    framework()->AMDShutdownNotificationProxy(service());
    service()->close();
    std::lock_guard<std::mutex> guard(table_->lock);
    table_->messages.clear();
}

std::unique_ptr<AMNotificationProxy> AMNotificationProxy::initWithAMDevice(AMDevice& device)
{
    std::unique_ptr<AMNotificationProxy> proxy(new AMNotificationProxy(device));
    if (!proxy->service())
        return nullptr;
    // The table, not the proxy, is what the listener holds: a relayed name that is still queued
    // when the proxy goes finds no observers instead of a freed object.
    const int32_t status =
        proxy->framework()->AMDListenForNotifications(proxy->service(), [table = proxy->table_](const QString& name) {
            table->relay(name);
        });
    if (status != 0) {
        proxy->service()->close();
        return nullptr;
    }
    return proxy;
}

std::unique_ptr<AMNotificationProxy> AMDevice::newAMNotificationProxy()
{
    return factoryBracket([this] { return AMNotificationProxy::initWithAMDevice(*this); });
}

bool AMNotificationProxy::addObserver(Observer observer, Handler handler, const QString& name)
{
    if (observer == nullptr || !handler) {
        setLastError(QStringLiteral("An observer needs a token and a handler"));
        return false;
    }
    // Held across the device request too, so two threads adding the first observer of one name
    // make a single request.
    std::lock_guard<std::mutex> guard(table_->lock);
    auto it = table_->messages.find(name);
    if (it == table_->messages.end()) {
        const int32_t status = framework()->AMDObserveNotification(service(), name);
        if (status != 0) {
            // The status is shown as unsigned hex: -1 reads ffffffff.
            setLastError(QStringLiteral("AMDObserveNotification failed: %1").arg(static_cast<quint32>(status), 0, 16));
            return false;
        }
        // Entered only after the device accepted the name, so a failed request is tried again by
        // the next call.
        it = table_->messages.emplace(name, std::vector<std::pair<Observer, Handler>>{}).first;
    }
    // For a token already listed, the earlier handler stays and the new one is dropped.
    for (const auto& entry : it->second) {
        if (entry.first == observer)
            return true;
    }
    it->second.emplace_back(observer, std::move(handler));
    clearLastError();
    return true;
}

void AMNotificationProxy::removeObserver(Observer observer, const QString& name)
{
    std::lock_guard<std::mutex> guard(table_->lock);
    const auto it = table_->messages.find(name);
    if (it == table_->messages.end())
        return;
    // The name keeps its entry even when its list becomes empty, so adding an observer later sends
    // no second request.
    std::erase_if(it->second, [&](const auto& entry) { return entry.first == observer; });
}

void AMNotificationProxy::removeObserver(Observer observer)
{
    std::lock_guard<std::mutex> guard(table_->lock);
    for (auto& entry : table_->messages)
        std::erase_if(entry.second, [&](const auto& e) { return e.first == observer; });
}

bool AMNotificationProxy::postNotification(const QString& name)
{
    const int32_t status = framework()->AMDPostNotification(service(), name);
    if (status != 0) {
        setLastError(QStringLiteral("AMDPostNotification failed: %1").arg(static_cast<quint32>(status), 0, 16));
        return false;
    }
    clearLastError();
    return true;
}
