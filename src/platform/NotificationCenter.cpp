/*
 * Delivers named notifications to handlers kept in a map by token. Tokens only grow, so handlers
 * run in the order they were added. The lock guards the map but is not held while a handler runs,
 * so a handler may add or remove observers or post again.
 */
#include "platform/NotificationCenter.h"

#include "platform/MainThread.h"

#include <vector>

namespace platform {

NotificationCenter& NotificationCenter::defaultCenter()
{
    static NotificationCenter center;
    return center;
}

NotificationCenter::Token NotificationCenter::addObserver(const QString& name, Handler handler)
{
    auto entry = std::make_shared<Entry>();
    entry->name = name;
    entry->handler = std::move(handler);
    std::lock_guard<std::mutex> g(lock_);
    Token t = next_++;
    observers_.emplace(t, std::move(entry));
    return t;
}

void NotificationCenter::removeObserver(Token token)
{
    // Holds the entry past the erase, so that the flag can still be set and the handler is not
    // destroyed under the lock.
    std::shared_ptr<Entry> entry;
    {
        std::lock_guard<std::mutex> g(lock_);
        auto it = observers_.find(token);
        if (it == observers_.end())
            return;
        entry = it->second;
        observers_.erase(it);
    }
    entry->alive = false;
}

void NotificationCenter::post(const QString& name, std::any object, QVariantMap userInfo)
{
    post(Notification{name, std::move(object), std::move(userInfo)});
}

void NotificationCenter::post(const Notification& n)
{
    // A snapshot: an observer added during delivery misses this notification, and one removed
    // meanwhile is skipped by the alive test below.
    std::vector<std::shared_ptr<Entry>> targets;
    {
        std::lock_guard<std::mutex> g(lock_);
        for (auto& [token, entry] : observers_)
            if (entry->name.isEmpty() || entry->name == n.name)
                targets.push_back(entry);
    }
    for (auto& e : targets) {
        if (!e->alive)
            continue;
        e->handler(n);
    }
}

void NotificationCenter::postOnMainThread(const QString& name, std::any object, QVariantMap userInfo)
{
    Notification n{name, std::move(object), std::move(userInfo)};
    performOnMainThread([this, n]() { post(n); });
}

}   // namespace platform
