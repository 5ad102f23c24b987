#pragma once

// Fakes for the file tree and the file browser's controller: a progress that writes down its
// reports, a browser that writes down its calls, a folder device whose listings a test can
// script, and a simulated iOS device with apps.

#include "../device_services/DeviceServicesTestSupport.h"
#include "FolderDevice.h"
#include "QtPrinters.h"
#include "TestEnvironment.h"

#include "device_services/AMDevice.h"
#include "device_services/SimulatedFramework.h"
#include "devices/iPhoneDevice.h"
#include "file_browser/FileSystemBrowser.h"
#include "file_browser/FileSystemNode.h"
#include "platform/MainThread.h"
#include "platform/Progress.h"

#include <QStringList>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>

namespace fbtest {

// The application object, made once (the main thread's hand-overs need one).
inline QCoreApplication& app() { return dstest::app(); }

// Writes down every report in order, as "wait", "cancel 0", "job <text> <0|1>", "task <text>",
// "indeterminate <0|1>", "tasks <current>/<total>", "bytes <current>/<total>" and "close".
// onTask runs on the reporting thread after each task line (to press Cancel at a point).
class RecordingProgress : public platform::Progress {
public:
    void waitForRunning() override { record("wait"); }
    void startTask(const QString& message) override
    {
        record("task " + message);
        if (onTask)
            onTask(message);
    }
    void startJob(const QString& message, bool showProgress) override
    {
        record(QString("job %1 %2").arg(message).arg(showProgress ? 1 : 0));
    }
    void updateTaskProgress(int current, int total) override { record(QString("tasks %1/%2").arg(current).arg(total)); }
    void updateJobProgress(int64_t current, int64_t total) override
    {
        record(QString("bytes %1/%2").arg(current).arg(total));
    }
    void setIndeterminateTask(bool on) override { record(QString("indeterminate %1").arg(on ? 1 : 0)); }
    bool canceled() const override { return canceledFlag.load(); }
    void setCancel(bool cancel) override
    {
        record(QString("cancel %1").arg(cancel ? 1 : 0));
        canceledFlag.store(cancel);
    }
    void close() override
    {
        record("close");
        closed.store(true);
    }

    QStringList reports() const
    {
        std::lock_guard<std::mutex> g(lock);
        return reports_;
    }
    // The reports that begin with one of the prefixes, in order.
    QStringList reportsStartingWith(const QStringList& prefixes) const
    {
        QStringList out;
        for (const QString& r : reports())
            for (const QString& p : prefixes)
                if (r.startsWith(p)) {
                    out << r;
                    break;
                }
        return out;
    }

    std::function<void(const QString&)> onTask;
    std::atomic<bool> canceledFlag{false};
    std::atomic<bool> closed{false};

private:
    void record(const QString& r)
    {
        std::lock_guard<std::mutex> g(lock);
        reports_ << r;
    }
    mutable std::mutex lock;
    QStringList reports_;
};

// Writes down the calls, "loadColumnZero" and "reload <n>"; showProgress() serves the main
// thread until the progress was closed, as the progress window's modal loop does.
class RecordingBrowser : public FileSystemBrowser {
public:
    explicit RecordingBrowser(RecordingProgress& progress) : progress_(progress) {}

    int lastColumn() const override { return last; }
    void loadColumnZero() override { calls << "loadColumnZero"; }
    void reloadColumn(int column) override
    {
        calls << QString("reload %1").arg(column);
        if (onReload)
            onReload(column);
    }
    void showStatus(const QString& text) override { statuses << text; }
    void enableCommands(const CommandStates& s) override { states = s; }
    void showProgress() override
    {
        onMainThread = platform::isMainThread();
        platform::pollEventLoopUntil([this] { return progress_.closed.load(); });
    }

    int last = -1;
    QStringList calls;
    QStringList statuses;
    CommandStates states;
    bool onMainThread = false;
    std::function<void(int)> onReload;

private:
    RecordingProgress& progress_;
};

// A folder device whose listings of chosen folders come from the test, as given (names such as
// ".", ".." or "a/b" included); other folders list as the folder device does.
class ScriptedListingDevice : public testsupport::FolderDevice {
public:
    using testsupport::FolderDevice::FolderDevice;

    // folder path -> (folder names, file names)
    std::map<QString, std::pair<QStringList, QStringList>> listings;
    std::atomic<int> listingCalls{0};

    std::vector<iMobileFileSystemNode> contentsOfDirectory(const QString& path, int32_t pathType) override
    {
        ++listingCalls;
        const auto it = listings.find(fullPath(path));
        if (it == listings.end())
            return FolderDevice::contentsOfDirectory(path, pathType);
        std::vector<iMobileFileSystemNode> out;
        if (pathType != iMobilePathTypeFiles)
            for (const QString& n : it->second.first)
                out.emplace_back(n, fullPath(path), true);
        if (pathType != iMobilePathTypeFolders)
            for (const QString& n : it->second.second)
                out.emplace_back(n, fullPath(path), false);
        return out;
    }
};

inline const QString kPhoneId = QStringLiteral("phone1");

// A simulated iOS device, bound and on its media service as the detector leaves it.
struct Phone {
    std::shared_ptr<SimulatedFramework> sim;
    std::shared_ptr<AMDevice> handle;
    iPhoneDevicePtr device = std::make_shared<iPhoneDevice>();
    QString media;

    explicit Phone(const QString& productVersion = QStringLiteral("9.0"),
                   const std::function<void(SimulatedFramework&)>& before = {})
    {
        app();
        sim = std::make_shared<SimulatedFramework>();
        sim->addDevice(kPhoneId,
                       {{"DeviceName", "Pocket"}, {"ProductType", "iPhone10,3"}, {"ProductVersion", productVersion}});
        if (before)
            before(*sim);
        media = sim->mediaFolder(kPhoneId);
        handle = AMDevice::deviceFrom(sim, sim->attachDevice(kPhoneId));
        EXPECT_TRUE(handle);
        EXPECT_TRUE(device->createWithDevice(handle, true));
        EXPECT_TRUE(device->connect(false));
    }

    // An app with file sharing on or off; answers its container folder.
    QString addApp(const QString& bundleId, const QString& displayName, bool fileSharing = true)
    {
        QVariantMap attributes{{"ApplicationType", "User"}, {"UIFileSharingEnabled", fileSharing}};
        if (!displayName.isNull())
            attributes.insert("CFBundleDisplayName", displayName);
        return sim->addApp(kPhoneId, bundleId, attributes);
    }

    // The paths the journal names for a call.
    QStringList pathsOf(const QString& call) const
    {
        QStringList out;
        for (const auto& c : sim->journal())
            if (c.name == call)
                out << c.argument;
        return out;
    }
};

// The names of the nodes, in order.
inline QStringList namesOf(const std::optional<FileSystemNodeList>& nodes)
{
    QStringList out;
    if (nodes)
        for (const FileSystemNodePtr& n : *nodes)
            out << n->displayName();
    return out;
}

inline FileSystemNodePtr childNamed(const FileSystemNodePtr& node, const QString& name)
{
    if (const std::optional<FileSystemNodeList> list = node->children())
        for (const FileSystemNodePtr& c : *list)
            if (c->displayName() == name)
                return c;
    return nullptr;
}

}   // namespace fbtest
