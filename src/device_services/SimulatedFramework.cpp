/*
 * Keeps an in-memory table of pretend iOS devices and answers AMDevice calls from it, backing
 * services with host folders or scripted peers. One half of the methods lets a test build devices,
 * apps, services and failure rules; the other half plays the framework. Calls on a device handle
 * pass through deviceCall, which resolves the handle, journals the call and applies failure rules
 * before the method checks its own state. A client must connect, then start a session, before it
 * can read values, look up apps or start services. State is guarded by lock_, and device events go
 * out after it is released.
 */
#include "device_services/SimulatedFramework.h"

#include "device_services/SimulatedFrameworkParts.h"

#include <QDir>
#include <QTemporaryDir>

#include <algorithm>

namespace {

const QString kMediaService = QStringLiteral("com.apple.afc");
// A new device has no entry for this service; enableWholeFileSystem adds one, so starting it
// before that gives InvalidService unless a test has registered the name itself.
const QString kRootService = QStringLiteral("com.apple.afc2");
const QString kCrashLogService = QStringLiteral("com.apple.crashreportcopymobile");
const QString kHouseArrestService = QStringLiteral("com.apple.mobile.house_arrest");

// A missing domain shares the slot of the default-constructed QString, which is where deviceNamed,
// addDevice and attachDevice put their values.
QString domainKey(const std::optional<QString>& domain) { return domain.value_or(QString()); }

// The leading slash makes relative and absolute spellings compare equal: "Documents/a/" and
// "Documents/./a" both become "/Documents/a".
QString cleanDevicePath(const QString& path) { return QDir::cleanPath(QStringLiteral("/") + path); }

// A copy of the few app fields a vend needs, so the frame handler can answer without reaching into
// the device table or taking lock_.
struct VendTarget {
    QString bundleId;
    QString container;
    // Checked for VendDocuments alone; VendContainer succeeds without it.
    bool fileSharing = false;
};

// The app-sandbox service: one vend request, answered from the app table, then the file service
// on the same connection.
ScriptedServicePeer::FrameHandler houseArrest(std::vector<VendTarget> apps)
{
    // The handler owns its app list, taken when the service was started. Apps added afterwards are
    // seen by the next connection, not by this one.
    return [apps = std::move(apps)](ScriptedServicePeer& peer, const QVariant& request) {
        // A successful vend sets the root, so from then on this handler ignores frames. A refused
        // vend leaves it unset, and the client may ask again on the same connection.
        if (peer.afcRoot())
            return;
        // A request that cannot convert to a map becomes an empty one, has no command, and so ends
        // in the UnknownCommand reply.
        const QVariantMap m = request.toMap();
        const QString command = m.value(QStringLiteral("Command")).toString();
        const QString id = m.value(QStringLiteral("Identifier")).toString();
        const bool documents = command == QLatin1String("VendDocuments");
        if (!documents && command != QLatin1String("VendContainer")) {
            peer.queueFrame(QVariantMap{{QStringLiteral("Error"), QStringLiteral("UnknownCommand")}});
            return;
        }
        auto app = std::find_if(apps.begin(), apps.end(), [&](const VendTarget& a) { return a.bundleId == id; });
        if (app == apps.end()) {
            peer.queueFrame(QVariantMap{{QStringLiteral("Error"), QStringLiteral("ApplicationLookupFailed")}});
            return;
        }
        if (documents && !app->fileSharing) {
            peer.queueFrame(QVariantMap{{QStringLiteral("Error"), QStringLiteral("InstallationLookupFailed")}});
            return;
        }
        // Either way the file service starts at the container: an app's documents are its
        // "/Documents", as the device serves them.
        peer.setAFCRoot(app->container);
        // Queued after the root is set, so the file service already has its start folder when the
        // client reads this reply.
        peer.queueFrame(QVariantMap{{QStringLiteral("Status"), QStringLiteral("Complete")}});
    };
}

}   // namespace

SimulatedFramework::SimulatedFramework() = default;

SimulatedFramework::~SimulatedFramework() = default;

// ---- inner helpers (lock_ held) ----

SimulatedFramework::Device* SimulatedFramework::findDevice(const QString& id)
{
    // Linear search by id. The pointer leads to the heap object held by the unique_ptr, so it
    // stays valid when devices_ grows.
    for (auto& d : devices_) {
        if (d->id == id)
            return d.get();
    }
    return nullptr;
}

const SimulatedFramework::Device* SimulatedFramework::findDevice(const QString& id) const
{
    for (const auto& d : devices_) {
        if (d->id == id)
            return d.get();
    }
    return nullptr;
}

// Makes a host folder under one temporary directory, created on first use and shared by all
// devices. The running number keeps names apart: two devices get "1-device" and "2-device".
// QTemporaryDir deletes the tree when temp_ is destroyed.
QString SimulatedFramework::newFolder(const QString& name)
{
    if (!temp_)
        temp_ = std::make_unique<QTemporaryDir>();
    const QString path = QDir::cleanPath(temp_->path() + QStringLiteral("/%1-%2").arg(++folders_).arg(name));
    QDir().mkpath(path);
    return path;
}

// Finds the device or creates it with its default folders and values. The setters rely on this, so
// configuring an unknown id creates that device instead of failing. The caller must hold lock_.
SimulatedFramework::Device& SimulatedFramework::deviceNamed(const QString& id)
{
    if (Device* d = findDevice(id))
        return *d;
    auto d = std::make_unique<Device>();
    d->id = id;
    d->base = newFolder(QStringLiteral("device"));
    d->folders[kMediaService] = d->base + QStringLiteral("/media");
    d->folders[kCrashLogService] = d->base + QStringLiteral("/crashes");
    QDir().mkpath(d->folders[kMediaService]);
    QDir().mkpath(d->folders[kCrashLogService]);
    // Written before the caller's values are merged in, so addDevice or attachDevice can override
    // it by passing the same key.
    d->values[QString()][QStringLiteral("UniqueDeviceID")] = id;
    // A list of pairs, not a map, so order is kept and setDeviceInfoPairs can supply repeated
    // keys.
    d->deviceInfo = {{QStringLiteral("Model"), QStringLiteral("iPhone")},
                     {QStringLiteral("FSTotalBytes"), QStringLiteral("64000000000")},
                     {QStringLiteral("FSFreeBytes"), QStringLiteral("32000000000")},
                     {QStringLiteral("FSBlockSize"), QStringLiteral("4096")}};
    devices_.push_back(std::move(d));
    return *devices_.back();
}

// Resolves a handle to its device, or null if it is not the handle of the current attachment. A
// null handle fails the cast and also gives null.
SimulatedFramework::Device* SimulatedFramework::deviceFor(const am_device& handle)
{
    auto* h = dynamic_cast<DeviceHandle*>(handle.get());
    if (h == nullptr)
        return nullptr;
    Device* d = findDevice(h->id);
    // Comparing the handle object, not just the id, rejects stale handles: after a detach and a
    // new attach the id matches again, but the device holds a new DeviceHandle and the old one
    // stays dead.
    if (d == nullptr || !d->attached || d->handle.get() != h)
        return nullptr;
    return d;
}

void SimulatedFramework::record(const QString& name, const QString& device, const QString& argument,
                                const QVariant& detail)
{
    journal_.push_back({name, device, argument, detail});
}

// Returns the status of the first failure rule that applies to this call, or 0 when none does.
// Empty call, device or path fields in a rule match everything. Changes the rules' counters, so it
// must run once per simulated call, with lock_ held.
int32_t SimulatedFramework::injected(const QString& call, const QString& device, const QString& path,
                                     std::optional<std::optional<QVariantMap>>* errorInfo, uint64_t* bytes)
{
    for (size_t i = 0; i < failures_.size(); ++i) {
        Failure& f = failures_[i];
        // A used-up rule stays in the list and is skipped, which keeps the indexes of failures_
        // and failureCalls_ aligned.
        if (f.times == 0)
            continue;
        if (!f.call.isEmpty() && f.call != call)
            continue;
        if (!f.device.isEmpty() && f.device != device)
            continue;
        // Here path is whatever the caller passed as its argument; for calls through deviceCall
        // that may be a value key or a service name. Both sides get the same cleaning, so such
        // names still compare correctly.
        if (!f.path.isEmpty() && cleanDevicePath(f.path) != cleanDevicePath(path))
            continue;
        // Counts matching calls and lets the first f.after of them through. With after = 2 and
        // times = 1, calls one and two see counts 0 and 1 and pass, call three sees 2 and fails,
        // and times drops to 0. A call stopped by an earlier rule does not reach this counter.
        if (failureCalls_[i]++ < f.after)
            continue;
        // A negative times is not counted down, so such a rule keeps firing until clearFailures.
        if (f.times > 0)
            --f.times;
        if (bytes != nullptr)
            *bytes = f.bytes;
        if (errorInfo != nullptr) {
            // The outer optional says that the rule has decided the error information; the inner
            // one says whether there is a dictionary. In the None case the outer is set around an
            // empty inner, which differs from leaving *errorInfo untouched.
            switch (f.errorInfo) {
            case Failure::ErrorInfo::Described:
                *errorInfo =
                    std::optional<QVariantMap>(QVariantMap{{QStringLiteral("NSLocalizedDescription"), f.description}});
                break;
            case Failure::ErrorInfo::WithoutDescription:
                *errorInfo = std::optional<QVariantMap>(QVariantMap{{QStringLiteral("Code"), f.status}});
                break;
            case Failure::ErrorInfo::None:
                *errorInfo = std::optional<QVariantMap>();
                break;
            }
        }
        // Zero means "no failure" to callers, so a rule without a status of its own still has to
        // return something else.
        return f.status != 0 ? f.status : AMDStatus::UndefinedError;
    }
    return 0;
}

// ---- the test's side ----

void SimulatedFramework::addDevice(const QString& id, const QVariantMap& values)
{
    // Merges the values into the default domain, overwriting equal keys. It neither changes the
    // attachment nor raises an event.
    std::lock_guard<std::mutex> guard(lock_);
    Device& d = deviceNamed(id);
    for (auto it = values.constBegin(); it != values.constEnd(); ++it)
        d.values[QString()][it.key()] = it.value();
}

am_device SimulatedFramework::attachDevice(const QString& id, const QVariantMap& values)
{
    am_device handle;
    {
        std::lock_guard<std::mutex> guard(lock_);
        Device& d = deviceNamed(id);
        for (auto it = values.constBegin(); it != values.constEnd(); ++it)
            d.values[QString()][it.key()] = it.value();
        // Attaching twice keeps the existing handle, so clients holding it are not cut off, though
        // the connected message below is sent again.
        if (!d.attached) {
            d.handle = std::make_shared<DeviceHandle>(id);
            d.attached = true;
        }
        handle = d.handle;
    }
    // Delivered outside the lock because std::mutex is not recursive: a subscriber that called
    // back into this object on the same thread would deadlock.
    dispatch_.deliver(handle, ADNCI_MSG_CONNECTED);
    return handle;
}

void SimulatedFramework::detachDevice(const QString& id)
{
    am_device handle;
    {
        std::lock_guard<std::mutex> guard(lock_);
        Device* d = findDevice(id);
        // Detaching an unknown or already detached device is a quiet no-op, with no event.
        if (d == nullptr || !d->attached)
            return;
        // Keeps the handle alive past the reset, since the disconnected message must still carry
        // it. By the time subscribers see it, deviceFor rejects it and calls on it return
        // DeviceRemoved.
        handle = d->handle;
        d->handle.reset();
        d->attached = false;
        d->connected = false;
        d->inSession = false;
        for (const ConnectionRecord& r : connections_) {
            if (r.device != id)
                continue;
            // Connections are held weakly, so one the client has already released is skipped;
            // those still alive are told the device has gone.
            if (std::shared_ptr<SimulatedServiceConnection> c = r.connection.lock())
                c->deviceGone();
        }
    }
    dispatch_.deliver(handle, ADNCI_MSG_DISCONNECTED);
}

void SimulatedFramework::raiseDeviceEvent(const am_device& handle, uint32_t message)
{
    // Sends the message as given and leaves the device table alone, so a test can raise events
    // that do not match the recorded state.
    dispatch_.deliver(handle, message);
}

am_device SimulatedFramework::handleOf(const QString& id) const
{
    std::lock_guard<std::mutex> guard(lock_);
    const Device* d = findDevice(id);
    return d && d->attached ? d->handle : nullptr;
}

bool SimulatedFramework::isConnected(const QString& id) const
{
    std::lock_guard<std::mutex> guard(lock_);
    const Device* d = findDevice(id);
    return d && d->connected;
}

bool SimulatedFramework::isInSession(const QString& id) const
{
    std::lock_guard<std::mutex> guard(lock_);
    const Device* d = findDevice(id);
    return d && d->inSession;
}

void SimulatedFramework::setValue(const QString& id, const QString& key, const QVariant& value,
                                  const std::optional<QString>& domain)
{
    std::lock_guard<std::mutex> guard(lock_);
    deviceNamed(id).values[domainKey(domain)][key] = value;
}

void SimulatedFramework::removeValue(const QString& id, const QString& key, const std::optional<QString>& domain)
{
    std::lock_guard<std::mutex> guard(lock_);
    deviceNamed(id).values[domainKey(domain)].remove(key);
}

QString SimulatedFramework::mediaFolder(const QString& id) const
{
    std::lock_guard<std::mutex> guard(lock_);
    const Device* d = findDevice(id);
    return d ? d->folders.at(kMediaService) : QString();
}

QString SimulatedFramework::crashLogFolder(const QString& id) const
{
    std::lock_guard<std::mutex> guard(lock_);
    const Device* d = findDevice(id);
    return d ? d->folders.at(kCrashLogService) : QString();
}

QString SimulatedFramework::enableWholeFileSystem(const QString& id, const QString& folder)
{
    std::lock_guard<std::mutex> guard(lock_);
    Device& d = deviceNamed(id);
    // Without a folder the root is a "root" directory under the device's own temporary folder. A
    // given folder is made absolute, so a later change of working directory does not move it.
    QString path = folder.isEmpty() ? d.base + QStringLiteral("/root") : QDir::cleanPath(QDir(folder).absolutePath());
    QDir().mkpath(path);
    d.folders[kRootService] = path;
    d.withdrawn.removeAll(kRootService);
    return path;
}

void SimulatedFramework::serveFolder(const QString& id, const QString& serviceName, const QString& folder)
{
    std::lock_guard<std::mutex> guard(lock_);
    Device& d = deviceNamed(id);
    // A name should live in one place: registering a folder drops a scripted peer of that name and
    // lifts an earlier withdrawal. Unlike enableWholeFileSystem, this does not create the folder.
    d.folders[serviceName] = QDir::cleanPath(QDir(folder).absolutePath());
    d.scripted.erase(serviceName);
    d.withdrawn.removeAll(serviceName);
}

std::shared_ptr<ScriptedServicePeer> SimulatedFramework::addScriptedService(const QString& id,
                                                                            const QString& serviceName)
{
    std::lock_guard<std::mutex> guard(lock_);
    Device& d = deviceNamed(id);
    auto peer = std::make_shared<ScriptedServicePeer>();
    // The stored peer is handed to each connection to this service, so they share its script and
    // state, and the returned pointer lets the test drive it. Folder services get a new peer per
    // connection instead.
    d.scripted[serviceName] = peer;
    d.folders.erase(serviceName);
    d.withdrawn.removeAll(serviceName);
    return peer;
}

void SimulatedFramework::removeService(const QString& id, const QString& serviceName)
{
    std::lock_guard<std::mutex> guard(lock_);
    Device& d = deviceNamed(id);
    d.folders.erase(serviceName);
    d.scripted.erase(serviceName);
    // Erasing the entries is not enough for the house arrest service, which AMDeviceStartService
    // builds on demand without an entry in either map. This list is what stops it.
    if (!d.withdrawn.contains(serviceName))
        d.withdrawn.append(serviceName);
}

std::vector<SimulatedFramework::ServiceRecord> SimulatedFramework::serviceConnections(const QString& id) const
{
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<ServiceRecord> out;
    for (const ConnectionRecord& r : connections_) {
        // An empty id selects the connections of all devices.
        if (!id.isEmpty() && r.device != id)
            continue;
        std::shared_ptr<SimulatedServiceConnection> c = r.connection.lock();
        // An expired weak pointer means the connection object is gone, which is reported as
        // closed.
        out.push_back({r.device, r.name, !c || c->isClosed()});
    }
    return out;
}

int SimulatedFramework::openAFCConnectionCount() const
{
    std::lock_guard<std::mutex> guard(lock_);
    int n = 0;
    for (const std::weak_ptr<AFC>& w : afcConnections_) {
        // Counts objects that are still alive and still marked open; one that was closed but is
        // still referenced is left out.
        if (std::shared_ptr<AFC> a = w.lock(); a && a->open)
            ++n;
    }
    return n;
}

int SimulatedFramework::openFileCount() const
{
    std::lock_guard<std::mutex> guard(lock_);
    int n = 0;
    for (const std::weak_ptr<AFC>& w : afcConnections_) {
        // Adds up the file tables of the AFC objects still alive, without looking at their open
        // flag.
        if (std::shared_ptr<AFC> a = w.lock())
            n += static_cast<int>(a->files.size());
    }
    return n;
}

QString SimulatedFramework::addApp(const QString& id, const QString& bundleId, const QVariantMap& attributes)
{
    std::lock_guard<std::mutex> guard(lock_);
    Device& d = deviceNamed(id);
    App app;
    app.bundleId = bundleId;
    app.attributes = attributes;
    if (!app.attributes.contains(QStringLiteral("CFBundleIdentifier")))
        app.attributes.insert(QStringLiteral("CFBundleIdentifier"), bundleId);
    // This is the device-side path that application lookups report. The folder holding the app's
    // files on the host is app.container, which is also the return value.
    if (!app.attributes.contains(QStringLiteral("Container")))
        app.attributes.insert(QStringLiteral("Container"),
                              QStringLiteral("/private/var/mobile/Containers/Data/Application/") + bundleId);
    app.container = d.base + QStringLiteral("/apps/%1").arg(d.apps.size() + 1);
    QDir().mkpath(app.container + QStringLiteral("/Documents"));
    // Adding a bundle id again replaces its entry, so there is one entry per id for vends and
    // lookups to find.
    d.apps.erase(std::remove_if(d.apps.begin(), d.apps.end(), [&](const App& a) { return a.bundleId == bundleId; }),
                 d.apps.end());
    d.apps.push_back(app);
    return app.container;
}

void SimulatedFramework::setDeviceInfo(const QString& id, const QString& key, const QString& value)
{
    std::lock_guard<std::mutex> guard(lock_);
    Device& d = deviceNamed(id);
    // Changes the first pair with this key in place, keeping the order; a new key goes to the end.
    for (auto& pair : d.deviceInfo) {
        if (pair.first == key) {
            pair.second = value;
            return;
        }
    }
    d.deviceInfo.append({key, value});
}

void SimulatedFramework::setDeviceInfoPairs(const QString& id, const QList<QPair<QString, QString>>& pairs)
{
    std::lock_guard<std::mutex> guard(lock_);
    deviceNamed(id).deviceInfo = pairs;
}

void SimulatedFramework::addFileInfoPairs(const QString& hostPath, const QList<QPair<QString, QString>>& pairs)
{
    std::lock_guard<std::mutex> guard(lock_);
    // Repeated calls for one path accumulate, while setFileInfoPairs replaces what it held. Both
    // clean the path first, so different spellings of it share an entry.
    extraFileInfo_[QDir::cleanPath(hostPath)].append(pairs);
}

void SimulatedFramework::setFileInfoPairs(const QString& hostPath, const QList<QPair<QString, QString>>& pairs)
{
    std::lock_guard<std::mutex> guard(lock_);
    fixedFileInfo_[QDir::cleanPath(hostPath)] = pairs;
}

void SimulatedFramework::setClientVersion(const QString& version)
{
    std::lock_guard<std::mutex> guard(lock_);
    clientVersion_ = version;
}

void SimulatedFramework::injectFailure(const Failure& failure)
{
    std::lock_guard<std::mutex> guard(lock_);
    failures_.push_back(failure);
    // Rule i keeps its call count in failureCalls_[i], so the two vectors must grow and be cleared
    // together.
    failureCalls_.push_back(0);
}

void SimulatedFramework::clearFailures()
{
    std::lock_guard<std::mutex> guard(lock_);
    failures_.clear();
    failureCalls_.clear();
}

std::vector<SimulatedFramework::Call> SimulatedFramework::journal() const
{
    std::lock_guard<std::mutex> guard(lock_);
    // Returns a copy, so the test can walk it without the lock while further calls are recorded.
    return journal_;
}

QStringList SimulatedFramework::journalNames(const QString& id) const
{
    std::lock_guard<std::mutex> guard(lock_);
    QStringList names;
    for (const Call& c : journal_) {
        // Entries recorded without a device, such as the notification subscription, appear only
        // when id is empty.
        if (id.isEmpty() || c.device == id)
            names.append(c.name);
    }
    return names;
}

int SimulatedFramework::callCount(const QString& name) const
{
    std::lock_guard<std::mutex> guard(lock_);
    return static_cast<int>(
        std::count_if(journal_.begin(), journal_.end(), [&](const Call& c) { return c.name == name; }));
}

void SimulatedFramework::clearJournal()
{
    std::lock_guard<std::mutex> guard(lock_);
    journal_.clear();
}

void SimulatedFramework::noteProxyCall(const char* name, const QString& argument)
{
    std::lock_guard<std::mutex> guard(lock_);
    // Logged with no device, so filtering journalNames by an id leaves these entries out.
    record(QString::fromLatin1(name), QString(), argument);
}

// ---- device calls ----

int32_t SimulatedFramework::AMDeviceNotificationSubscribe(NotificationCallback callback,
                                                          am_device_notification& notification)
{
    std::vector<am_device> present;
    {
        std::lock_guard<std::mutex> guard(lock_);
        record(QStringLiteral("AMDeviceNotificationSubscribe"), QString());
        // The call is journaled first, so a refused subscription still shows up. On failure
        // notification is left as the caller passed it.
        if (const int32_t status = injected(QStringLiteral("AMDeviceNotificationSubscribe"), QString(), QString()))
            return status;
        notification = dispatch_.subscribe(std::move(callback));
        // Handles are gathered under the lock and delivered after it is released, for the same
        // reason as in attachDevice.
        for (const auto& d : devices_) {
            if (d->attached)
                present.push_back(d->handle);
        }
    }
    // Devices attached already arrive at once, as they do over USB.
    for (const am_device& handle : present)
        DeviceEventDispatch::deliverTo(notification, handle, ADNCI_MSG_CONNECTED);
    return AMDStatus::Success;
}

// Reads the id without checking the attachment, so the journal can still name the device when a
// call uses a stale handle. A null handle gives a null string.
QString SimulatedFramework::handleId(const am_device& handle)
{
    auto* h = dynamic_cast<DeviceHandle*>(handle.get());
    return h ? h->id : QString();
}

// Common entry for calls on a handle, with lock_ held. Returns the device, or null with status set
// to what the caller should return. The journal entry comes first, so failed calls are logged as
// well. A dead handle is answered before the failure rules are consulted, so it uses up none of
// them.
SimulatedFramework::Device* SimulatedFramework::deviceCall(const QString& name, const am_device& handle,
                                                           int32_t& status, const QString& argument,
                                                           const QVariant& detail)
{
    Device* d = deviceFor(handle);
    record(name, d ? d->id : handleId(handle), argument, detail);
    if (d == nullptr) {
        status = AMDStatus::DeviceRemoved;
        return nullptr;
    }
    // The assignment is intended: a nonzero result is both the condition and the status handed
    // back.
    if ((status = injected(name, d->id, argument)))
        return nullptr;
    return d;
}

int32_t SimulatedFramework::AMDeviceConnect(const am_device& device)
{
    std::lock_guard<std::mutex> guard(lock_);
    int32_t status = 0;
    Device* d = deviceCall(QStringLiteral("AMDeviceConnect"), device, status);
    if (d == nullptr)
        return status;
    // Connecting again while connected also succeeds and leaves a running session alone.
    d->connected = true;
    return AMDStatus::Success;
}

int32_t SimulatedFramework::AMDeviceDisconnect(const am_device& device)
{
    std::lock_guard<std::mutex> guard(lock_);
    int32_t status = 0;
    Device* d = deviceCall(QStringLiteral("AMDeviceDisconnect"), device, status);
    if (d == nullptr)
        return status;
    if (!d->connected)
        return AMDStatus::NotConnected;
    d->connected = false;
    // A session cannot outlive its connection, so reconnecting requires a new
    // AMDeviceStartSession.
    d->inSession = false;
    return AMDStatus::Success;
}

int32_t SimulatedFramework::AMDeviceStartSession(const am_device& device)
{
    std::lock_guard<std::mutex> guard(lock_);
    int32_t status = 0;
    Device* d = deviceCall(QStringLiteral("AMDeviceStartSession"), device, status);
    if (d == nullptr)
        return status;
    if (!d->connected)
        return AMDStatus::NotConnected;
    if (d->inSession)
        return AMDStatus::SessionActive;
    d->inSession = true;
    return AMDStatus::Success;
}

int32_t SimulatedFramework::AMDeviceStopSession(const am_device& device)
{
    std::lock_guard<std::mutex> guard(lock_);
    int32_t status = 0;
    Device* d = deviceCall(QStringLiteral("AMDeviceStopSession"), device, status);
    if (d == nullptr)
        return status;
    if (!d->inSession)
        return AMDStatus::SessionInactive;
    d->inSession = false;
    return AMDStatus::Success;
}

std::optional<QVariant> SimulatedFramework::AMDeviceCopyValue(const am_device& device,
                                                              const std::optional<QString>& domain,
                                                              const std::optional<QString>& key)
{
    std::lock_guard<std::mutex> guard(lock_);
    int32_t status = 0;
    Device* d = deviceCall(QStringLiteral("AMDeviceCopyValue"), device, status, key.value_or(QString()),
                           domain ? QVariant(*domain) : QVariant());
    // This call has no status to return, so a dead handle, an injected failure, a missing session
    // and an unknown key all look the same to the client: no value.
    if (d == nullptr || !d->connected || !d->inSession)
        return std::nullopt;
    auto values = d->values.find(domainKey(domain));
    if (values == d->values.end())
        return std::nullopt;
    // Without a key the answer is the whole domain as one map.
    if (!key)
        return QVariant(values->second);
    auto value = values->second.constFind(*key);
    if (value == values->second.constEnd())
        return std::nullopt;
    return *value;
}

int32_t SimulatedFramework::AMDeviceStartService(const am_device& device, const QString& name,
                                                 std::shared_ptr<ServiceConnection>& service)
{
    std::lock_guard<std::mutex> guard(lock_);
    int32_t status = 0;
    Device* d = deviceCall(QStringLiteral("AMDeviceStartService"), device, status, name);
    if (d == nullptr)
        return status;
    if (!d->connected)
        return AMDStatus::NotConnected;
    if (!d->inSession)
        return AMDStatus::SessionInactive;
    std::shared_ptr<ScriptedServicePeer> peer;
    // The first match wins: a folder, then a scripted peer, then the built-in house arrest
    // service. A test can therefore replace the built-in one by registering its own under that
    // name.
    if (auto folder = d->folders.find(name); folder != d->folders.end()) {
        peer = std::make_shared<ScriptedServicePeer>();
        peer->setAFCRoot(folder->second);
    } else if (auto scripted = d->scripted.find(name); scripted != d->scripted.end()) {
        peer = scripted->second;
    } else if (name == kHouseArrestService && !d->withdrawn.contains(name)) {
        std::vector<VendTarget> apps;
        for (const App& a : d->apps) {
            apps.push_back(
                {a.bundleId, a.container, a.attributes.value(QStringLiteral("UIFileSharingEnabled")).toBool()});
        }
        peer = std::make_shared<ScriptedServicePeer>();
        // The app list is copied here, so the handler does not depend on d->apps or lock_ when a
        // request arrives later.
        peer->setFrameHandler(houseArrest(std::move(apps)));
    } else {
        return AMDStatus::InvalidService;
    }
    auto connection = std::make_shared<SimulatedServiceConnection>(peer, d->id, name);
    // Only a weak reference is kept on record, so the client's pointer decides how long the
    // connection lives and serviceConnections can tell when it was dropped.
    connections_.push_back({d->id, name, connection});
    service = connection;
    return AMDStatus::Success;
}

int32_t SimulatedFramework::AMDeviceLookupApplications(const am_device& device, const QVariantMap& options,
                                                       QVariantMap& result)
{
    std::lock_guard<std::mutex> guard(lock_);
    int32_t status = 0;
    Device* d = deviceCall(QStringLiteral("AMDeviceLookupApplications"), device, status, QString(), options);
    if (d == nullptr)
        return status;
    if (!d->connected)
        return AMDStatus::NotConnected;
    if (!d->inSession)
        return AMDStatus::SessionInactive;
    const QVariant asked = options.value(QStringLiteral("ReturnAttributes"));
    // Tells "not asked" from "asked for nothing". Without ReturnAttributes all attributes come
    // back; with an empty list each app is still listed, but with an empty map. Asking for just
    // CFBundleIdentifier gives one entry per app, since addApp makes sure that key exists.
    const bool filter = asked.typeId() == QMetaType::QVariantList || asked.typeId() == QMetaType::QStringList;
    const QStringList names = asked.toStringList();
    QVariantMap out;
    for (const App& app : d->apps) {
        QVariantMap attributes;
        for (auto it = app.attributes.constBegin(); it != app.attributes.constEnd(); ++it) {
            if (!filter || names.contains(it.key()))
                attributes.insert(it.key(), it.value());
        }
        out.insert(app.bundleId, attributes);
    }
    // Assigned at the very end, so the early returns above leave the caller's map unchanged.
    result = out;
    return AMDStatus::Success;
}

QString SimulatedFramework::AFCGetClientVersionString()
{
    std::lock_guard<std::mutex> guard(lock_);
    // Journaled without a device and without consulting the failure rules, since the call has no
    // status to carry an error.
    record(QStringLiteral("AFCGetClientVersionString"), QString());
    return clientVersion_;
}
