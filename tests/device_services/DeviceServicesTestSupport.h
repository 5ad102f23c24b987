#pragma once

#include "device_services/AMDevice.h"
#include "device_services/Kestrova.h"
#include "device_services/SimulatedFramework.h"

#include "../support/QtPrinters.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <QThread>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace dstest {

inline QCoreApplication& app()
{
    static int argc = 1;
    static char name[] = "test_device_services";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* a =
        QCoreApplication::instance() ? QCoreApplication::instance() : new QCoreApplication(argc, argv);
    return *a;
}

inline bool onMainThread() { return QThread::currentThread() == app().thread(); }

// Runs the event loop until pred holds or the time is up.
inline bool spinUntil(const std::function<bool()>& pred, int ms = 5000)
{
    QElapsedTimer t;
    t.start();
    while (!pred() && t.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return pred();
}

// Lets everything queued to the main thread run.
inline void drainEvents()
{
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

// Writes a host file, making its folders.
inline bool writeHostFile(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

inline QByteArray readHostFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// A listener that writes down what it hears: "+name" for an arrival, "-name" for a removal,
// with whether the device still had its handle and whether the call came on the main thread.
class RecordingListener : public KestrovaListener {
public:
    void deviceConnected(const std::shared_ptr<AMDevice>& device) override
    {
        events.append("+" + device->deviceName().value_or("?"));
        devices.push_back(device);
        handles.push_back(device->handle() != nullptr);
        mainThread.push_back(onMainThread());
    }
    void deviceDisconnected(const std::shared_ptr<AMDevice>& device) override
    {
        events.append("-" + device->deviceName().value_or("?"));
        devices.push_back(device);
        handles.push_back(device->handle() != nullptr);
        mainThread.push_back(onMainThread());
    }

    QStringList events;
    std::vector<std::shared_ptr<AMDevice>> devices;
    std::vector<bool> handles;
    std::vector<bool> mainThread;
};

// A simulated device already known to the framework with a name, and the handle made for it.
struct Attached {
    std::shared_ptr<SimulatedFramework> sim;
    am_device handle;
    std::shared_ptr<AMDevice> device;
};

inline Attached attachedDevice(const QString& id = "dev1", const QString& name = "Phone")
{
    app();
    Attached a;
    a.sim = std::make_shared<SimulatedFramework>();
    a.handle = a.sim->attachDevice(id, {{"DeviceName", name}});
    a.device = AMDevice::deviceFrom(a.sim, a.handle);
    a.sim->clearJournal();
    return a;
}

}   // namespace dstest
