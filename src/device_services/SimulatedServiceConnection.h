#pragma once

#include "device_services/ScriptedServicePeer.h"
#include "device_services/ServiceConnection.h"

#include <atomic>
#include <memory>

// A service connection of the simulated framework: the client's end of a ScriptedServicePeer.
class SimulatedServiceConnection : public ServiceConnection {
public:
    SimulatedServiceConnection(std::shared_ptr<ScriptedServicePeer> peer, QString deviceId, QString serviceName);
    ~SimulatedServiceConnection() override;

    IOResult send(const char* data, size_t size) override;
    IOResult receive(char* buffer, size_t capacity, int timeoutMs) override;
    void close() override;
    bool isClosed() const override { return closed_.load(); }

    // The device went away: the stream ends, sends fail.
    void deviceGone();
    bool isDeviceGone() const { return gone_.load(); }

    const std::shared_ptr<ScriptedServicePeer>& peer() const { return peer_; }
    const QString& deviceId() const { return deviceId_; }
    const QString& serviceName() const { return serviceName_; }

private:
    const std::shared_ptr<ScriptedServicePeer> peer_;
    const QString deviceId_;
    const QString serviceName_;
    std::atomic<bool> closed_{false};
    std::atomic<bool> gone_{false};
};
