#pragma once

#include "devices/MountTable.h"
#include "devices/iPodDevice.h"
#include "devices/iPodEnvironment.h"
#include "platform/NotificationCenter.h"

#include <QString>
#include <QStringList>

#include <memory>
#include <mutex>
#include <vector>

class MountMonitor;

// Finds iPods in disk mode: every mounted block-device volume that holds an "iPod_Control"
// folder becomes an iPodDevice, announced with "msgNewPodConnected" (object: this detector as a
// std::shared_ptr<iPodDetector>; userInfo {"device": the device as an iMobileDevicePtr}), and
// "msgPodDisconnected" when its volume goes away.
//
// Volumes mounted already when the detector is created are announced each from a thread of its
// own; later mounts and unmounts arrive from the mount monitor on the main thread and are
// announced there, synchronously.
//
// Create it on the main thread; it follows the mount table env.mountInfoPath names. Held by
// shared pointer: the start-up threads keep it alive until they have posted.
class iPodDetector : public std::enable_shared_from_this<iPodDetector> {
public:
    // Creates the detector, scans the volumes mounted now and starts following the mount table.
    static std::shared_ptr<iPodDetector> create(platform::NotificationCenter& center,
                                                const iPodEnvironment& env = iPodEnvironment());
    ~iPodDetector();

    iPodDetector(const iPodDetector&) = delete;
    iPodDetector& operator=(const iPodDetector&) = delete;

    // True when "iPod_Control" below path exists and is a folder (a link to a folder counts).
    static bool IsPodDevicePath(const QString& path);

    // A new device for the volume at path; the flag is not used.
    std::shared_ptr<iPodDevice> CreateIPodDeviceAtPath(const QString& path, bool diskMode);
    // Posts "msgNewPodConnected" for the device, on the calling thread.
    void NotifyForNewPod(const std::shared_ptr<iPodDevice>& device);
    // The body of a start-up announcement thread.
    void AddNewPodDevice(const std::shared_ptr<iPodDevice>& device);
    // Looks at the mounted volumes and announces each new iPod from a thread of its own.
    void CheckExistingMountedDevices();
    // A volume was mounted / unmounted at path (main thread).
    void OnNewPodMounted(const QString& path);
    void OnPodUnMounted(const QString& path);

    // The known iPods and their mount paths, in the order they were found.
    std::vector<std::shared_ptr<iPodDevice>> devices() const;
    QStringList mountPaths() const;

    // The monitor behind the mount notices; tests drive it with rescan().
    MountMonitor* monitor() const { return monitor_; }

private:
    iPodDetector(platform::NotificationCenter& center, const iPodEnvironment& env);
    void start();
    bool isKnownPath(const QString& path) const;
    void addDevice(const QString& path, const std::shared_ptr<iPodDevice>& device);

    platform::NotificationCenter& center_;
    const iPodEnvironment env_;
    MountMonitor* monitor_ = nullptr;

    // The two lists change together, under syncLock_.
    QStringList podPaths_;
    std::vector<std::shared_ptr<iPodDevice>> podDevices_;
    mutable std::mutex syncLock_;
};
