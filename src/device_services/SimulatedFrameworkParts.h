#pragma once

// The inner state of SimulatedFramework, shared by its two source files.

#include "device_services/SimulatedFramework.h"
#include "device_services/SimulatedServiceConnection.h"

#include <QByteArray>

#include <map>
#include <utility>
#include <vector>

#include <unistd.h>

struct SimulatedFramework::App {
    QString bundleId;
    QVariantMap attributes;
    QString container;
};

class SimulatedFramework::DeviceHandle : public AMDeviceHandle {
public:
    explicit DeviceHandle(QString deviceId) : id(std::move(deviceId)) {}
    const QString id;
};

struct SimulatedFramework::Device {
    QString id;
    std::shared_ptr<DeviceHandle> handle;   // the handle while attached
    bool attached = false;
    bool connected = false;
    bool inSession = false;
    std::map<QString, QVariantMap> values;   // by domain; "" is the default domain
    std::map<QString, QString> folders;      // file services: service name to host folder
    std::map<QString, std::shared_ptr<ScriptedServicePeer>> scripted;
    QStringList withdrawn;   // services taken away by the test
    std::vector<App> apps;
    QList<QPair<QString, QString>> deviceInfo;
    QString base;   // the device's own folder
};

struct SimulatedFramework::ConnectionRecord {
    QString device;
    QString name;
    std::weak_ptr<SimulatedServiceConnection> connection;
};

// One file-service connection: a served folder and its open files.
class SimulatedFramework::AFC : public AFCConnectionHandle {
public:
    struct File {
        int fd = -1;
        QString path;   // as opened
    };

    AFC(QString deviceId, QString rootFolder, std::shared_ptr<SimulatedServiceConnection> over)
        : device(std::move(deviceId)), root(std::move(rootFolder)), service(std::move(over))
    {
    }
    ~AFC() override { closeFiles(); }

    void closeFiles()
    {
        for (auto& entry : files)
            ::close(entry.second.fd);
        files.clear();
    }

    const QString device;
    const QString root;
    const std::shared_ptr<SimulatedServiceConnection> service;
    bool open = true;
    std::map<afc_file_ref, File> files;
    afc_file_ref nextFile = 1;
    std::optional<QVariantMap> lastErrorInfo;
};

class SimulatedFramework::FileList : public AFCDictionaryHandle {
public:
    QString device;
    QString path;
    std::vector<std::pair<QByteArray, QByteArray>> pairs;
    size_t next = 0;
};

class SimulatedFramework::Folder : public AFCDirectoryHandle {
public:
    QString device;
    QString path;
    std::vector<QByteArray> names;
    size_t next = 0;
};

class SimulatedFramework::Operation : public AFCOperationHandle {
public:
    QString path;
    uint64_t nanoseconds = 0;
    std::optional<int32_t> result;
};
