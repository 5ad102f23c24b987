#include "devices/iPodDetector.h"

#include "devices/DeviceNotifications.h"
#include "devices/MountMonitor.h"

#include <QDir>
#include <QFileInfo>
#include <QThread>

#include <thread>

iPodDetector::iPodDetector(platform::NotificationCenter& center, const iPodEnvironment& env)
    : center_(center), env_(env)
{
}

std::shared_ptr<iPodDetector> iPodDetector::create(platform::NotificationCenter& center, const iPodEnvironment& env)
{
    std::shared_ptr<iPodDetector> detector(new iPodDetector(center, env));
    detector->start();
    return detector;
}

void iPodDetector::start()
{
    monitor_ = new MountMonitor(env_.mountInfoPath);
    CheckExistingMountedDevices();

    // The monitor may outlive the detector by a turn of the event loop (see the destructor), so
    // its notices reach the detector only while it exists.
    std::weak_ptr<iPodDetector> weak = weak_from_this();
    QObject::connect(monitor_, &MountMonitor::mounted, monitor_, [weak](const MountEntry& e) {
        if (auto self = weak.lock())
            self->OnNewPodMounted(e.mountPoint);
    });
    QObject::connect(monitor_, &MountMonitor::unmounted, monitor_, [weak](const MountEntry& e) {
        if (auto self = weak.lock())
            self->OnPodUnMounted(e.mountPoint);
    });
}

iPodDetector::~iPodDetector()
{
    // The last owner may be a start-up announcement thread; the monitor belongs to the thread
    // that created it and is deleted there.
    if (monitor_ == nullptr)
        return;
    if (QThread::currentThread() == monitor_->thread())
        delete monitor_;
    else
        monitor_->deleteLater();
}

bool iPodDetector::IsPodDevicePath(const QString& path)
{
    // QFileInfo follows a final symbolic link, so a link to a folder counts as a folder.
    return QFileInfo(QDir(path).filePath(QStringLiteral("iPod_Control"))).isDir();
}

std::shared_ptr<iPodDevice> iPodDetector::CreateIPodDeviceAtPath(const QString& path, bool /*diskMode*/)
{
    return std::make_shared<iPodDevice>(path, env_);
}

void iPodDetector::NotifyForNewPod(const std::shared_ptr<iPodDevice>& device)
{
    center_.post(DeviceNotifications::NewPodConnected, shared_from_this(),
                 DeviceNotifications::userInfoForDevice(device));
}

void iPodDetector::AddNewPodDevice(const std::shared_ptr<iPodDevice>& device) { NotifyForNewPod(device); }

bool iPodDetector::isKnownPath(const QString& path) const
{
    std::lock_guard<std::mutex> g(syncLock_);
    return podPaths_.contains(path);
}

void iPodDetector::addDevice(const QString& path, const std::shared_ptr<iPodDevice>& device)
{
    std::lock_guard<std::mutex> g(syncLock_);
    podPaths_.append(path);
    podDevices_.push_back(device);
}

void iPodDetector::CheckExistingMountedDevices()
{
    if (monitor_ == nullptr)
        return;
    for (const MountEntry& e : monitor_->mounts()) {
        const QString path = QDir::cleanPath(e.mountPoint);
        if (isKnownPath(path) || !IsPodDevicePath(path))
            continue;
        std::shared_ptr<iPodDevice> device = CreateIPodDeviceAtPath(path, true);
        addDevice(path, device);
        // The thread keeps the detector alive until it has posted.
        std::thread([self = shared_from_this(), device]() { self->AddNewPodDevice(device); }).detach();
    }
}

void iPodDetector::OnNewPodMounted(const QString& mountPath)
{
    const QString path = QDir::cleanPath(mountPath);
    if (isKnownPath(path) || !IsPodDevicePath(path))
        return;
    std::shared_ptr<iPodDevice> device = CreateIPodDeviceAtPath(path, true);
    addDevice(path, device);
    NotifyForNewPod(device);
}

void iPodDetector::OnPodUnMounted(const QString& mountPath)
{
    const QString path = QDir::cleanPath(mountPath);
    std::shared_ptr<iPodDevice> device;
    {
        // Off the lists before the removal is told: its receivers may run an event loop (the
        // window loads the next device), in which a volume mounted at the same path is new.
        std::lock_guard<std::mutex> g(syncLock_);
        for (qsizetype i = 0; i < static_cast<qsizetype>(podDevices_.size()); ++i)
            if (podDevices_[i]->mountPath() == path) {
                device = podDevices_[i];
                podDevices_.erase(podDevices_.begin() + i);
                podPaths_.removeAt(i);
                break;
            }
    }
    if (!device)
        return;
    center_.post(DeviceNotifications::PodDisconnected, shared_from_this(),
                 DeviceNotifications::userInfoForDevice(device));
}

std::vector<std::shared_ptr<iPodDevice>> iPodDetector::devices() const
{
    std::lock_guard<std::mutex> g(syncLock_);
    return podDevices_;
}

QStringList iPodDetector::mountPaths() const
{
    std::lock_guard<std::mutex> g(syncLock_);
    return podPaths_;
}
