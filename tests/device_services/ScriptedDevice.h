#pragma once

// A device whose one service is a scripted peer that answers requests by their name: the
// "Command" of a dictionary, the first element of an array. Each request of a name takes the
// next group of replies queued for that name; a name with no group left gets no answer.

#include "DeviceServicesTestSupport.h"

#include <QDebug>

#include <deque>
#include <map>
#include <mutex>
#include <vector>

// Readable property-list values in GoogleTest messages.
inline void PrintTo(const QVariant& v, std::ostream* os)
{
    QString text;
    QDebug(&text).nospace() << v;
    *os << text.toStdString();
}

namespace dstest {

// The name of a request as the services send them.
inline QString requestName(const QVariant& request)
{
    if (request.typeId() == QMetaType::QVariantList) {
        const QVariantList items = request.toList();
        return items.isEmpty() ? QString() : items.at(0).toString();
    }
    const QVariantMap m = request.toMap();
    return m.contains("Command") ? m.value("Command").toString() : m.value("command").toString();
}

class ScriptedDevice {
public:
    explicit ScriptedDevice(const QString& serviceName) : a_(attachedDevice())
    {
        peer = a_.sim->addScriptedService("dev1", serviceName);
        peer->setFrameHandler([this](ScriptedServicePeer& p, const QVariant& request) {
            std::vector<QVariant> replies;
            {
                std::lock_guard<std::mutex> guard(lock_);
                auto& groups = script_[requestName(request)];
                if (groups.empty())
                    return;
                replies = std::move(groups.front());
                groups.pop_front();
            }
            for (const QVariant& reply : replies)
                p.queueFrame(reply);
        });
    }

    // The next request named name is answered with replies (none: a request that gets no answer,
    // so that a later one of the name gets the next group).
    void on(const QString& name, std::vector<QVariant> replies)
    {
        std::lock_guard<std::mutex> guard(lock_);
        script_[name].push_back(std::move(replies));
    }

    AMDevice& device() { return *a_.device; }
    SimulatedFramework& sim() { return *a_.sim; }

    // The requests sent from the index on, and their names.
    std::vector<QVariant> sent(size_t from = 0) const
    {
        const std::vector<QVariant> all = peer->receivedFrames();
        return from >= all.size() ? std::vector<QVariant>{} : std::vector<QVariant>(all.begin() + from, all.end());
    }
    QStringList sentNames(size_t from = 0) const
    {
        QStringList names;
        for (const QVariant& r : sent(from))
            names << requestName(r);
        return names;
    }

    std::shared_ptr<ScriptedServicePeer> peer;

private:
    Attached a_;
    std::mutex lock_;
    std::map<QString, std::deque<std::vector<QVariant>>> script_;
};

}   // namespace dstest
