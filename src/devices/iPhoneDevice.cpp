/*
 * Carries out the iMobileDevice operations for one attached device, through its file services and
 * its lockdown values. Binding stores the handle and reads a first set of values; connect(),
 * changeService() and withService() select a service. File operations ask serviceForThisThread()
 * where to work: the innermost withService() scope of the calling thread, or else the media area.
 * The access lock makes a group of operations one unit and may be taken again by the thread that
 * has it, the handle lock orders the calls on the device handle, and the state and value locks
 * cover short reads and writes of fields.
 */
#include "devices/iPhoneDevice.h"

#include "device_services/AFCApplicationDirectory.h"
#include "device_services/AFCDirectoryAccess.h"
#include "device_services/AMDevice.h"
#include "device_services/LocalFiles.h"
#include "device_services/ServiceFraming.h"
#include "devices/FileCopy.h"
#include "devices/Log.h"
#include "settings/Helpers.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>
#include <limits>

namespace {

// The lockdown values the device is asked for when it is bound ("SerialNumber" waits for its
// first request).
const char* const kBindingValues[] = {"DeviceName",  "BuildVersion", "FirmwareVersion", "ModelNumber",
                                      "PhoneNumber", "ProductType",  "ProductVersion",  "UniqueDeviceID"};

// App areas are served from here on as documents only.
constexpr double kDocumentsOnlyFromVersion = 8.3;

// Empty parts are skipped, so "/a/b/" gives "b" and "/" gives an empty text.
QString lastComponent(const QString& path)
{
    const QStringList parts = path.split('/', Qt::SkipEmptyParts);
    return parts.isEmpty() ? QString() : parts.last();
}

// The folder of a clean absolute device path ("/" for "/" and its entries).
QString parentOf(const QString& absolute)
{
    // In "/a/b" the last slash is at 2, which leaves "/a"; in "/a" it is at 0, which gives "/".
    const qsizetype slash = absolute.lastIndexOf('/');
    return slash <= 0 ? QStringLiteral("/") : absolute.left(slash);
}

// A name with a slash, or "..", would move the item to another folder, and a null character would
// end the name early where it is passed on as a C string.
bool isBareName(const QString& name)
{
    return !name.isEmpty() && name != "." && name != ".." && !name.contains('/') && !name.contains(QChar(0));
}

// "st_size" of the file information; 0 without one.
uint64_t sizeOf(const std::optional<AFCFileInfo>& info)
{
    // A negative size becomes 0 too; cast as it is, it would turn into a huge unsigned number.
    // Callers cannot tell an empty file from a missing one by this value.
    const std::optional<int64_t> size = info ? info->fileSize() : std::nullopt;
    return size && *size > 0 ? static_cast<uint64_t>(*size) : 0;
}

uint64_t unsignedValue(const QVariant& v)
{
    // A value that is no number gives 0 instead of a failure.
    bool ok = false;
    const qulonglong n = v.toULongLong(&ok);
    return ok ? n : 0;
}

}   // namespace

// One entry of the thread's list of devices whose access lock it holds: a locked operation, or a
// withService() scope with its selection.
struct iPhoneDevice::Held {
    // Compared by address to find the entries of one device; it owns nothing.
    const iPhoneDevice* device = nullptr;
    // Set by withService() alone. The search for a thread's service skips entries without it.
    bool scope = false;
    // Holds a reference to the scope's service, which therefore stays alive while the scope runs,
    // even when selected_ changes.
    Selection selection;
};

// Takes the device's access lock unless this thread holds it already.
class iPhoneDevice::AccessGuard {
public:
    explicit AccessGuard(const iPhoneDevice& device, bool scope = false, Selection selection = {})
        : device_(device), entry_{&device, scope, std::move(selection)}
    {
        std::vector<Held*>& held = heldOnThisThread();
        // An entry of this device in the list means that a guard further out on this thread has
        // the lock already. itemExistsAtPath() called inside withService() therefore adds an entry
        // but neither locks nor unlocks.
        owner_ = std::none_of(held.begin(), held.end(), [&](const Held* h) { return h->device == &device; });
        if (owner_)
            device_.accessLock_.lock();
        held.push_back(&entry_);
    }
    ~AccessGuard()
    {
        std::vector<Held*>& held = heldOnThisThread();
        // Removed by address, so that the entries of outer guards for the same device stay.
        held.erase(std::remove(held.begin(), held.end(), &entry_), held.end());
        if (owner_)
            device_.accessLock_.unlock();
    }
    // The thread's list holds the address of entry_, which a copied guard would not share.
    AccessGuard(const AccessGuard&) = delete;
    AccessGuard& operator=(const AccessGuard&) = delete;

    // Lets withService() fill in the selection once the service is open; until then the entry has
    // none.
    Held& entry() { return entry_; }

private:
    const iPhoneDevice& device_;
    Held entry_;
    bool owner_ = false;
};

std::vector<iPhoneDevice::Held*>& iPhoneDevice::heldOnThisThread()
{
    // One list per thread for all devices. The entries lie in guards on this thread's stack, so
    // their order is the order of nesting, with the innermost at the back, and reading the list
    // needs no lock.
    static thread_local std::vector<iPhoneDevice::Held*> held;
    return held;
}

const QString& iPhoneDevice::mediaServiceName()
{
    static const QString name = QStringLiteral("com.apple.afc");
    return name;
}

const QString& iPhoneDevice::wholeFileSystemServiceName()
{
    static const QString name = QStringLiteral("com.apple.afc2");
    return name;
}

iPhoneDevice::iPhoneDevice() = default;

iPhoneDevice::~iPhoneDevice() = default;

// ---- binding ---------------------------------------------------------------------------------

bool iPhoneDevice::createWithDevice(const std::shared_ptr<AMDevice>& device, bool /*enableAfc2*/)
{
    if (!device)
        return false;
    {
        std::lock_guard<std::mutex> guard(valueLock_);
        // Storage figures read through an earlier handle must not answer for the new one.
        deviceInfo_.reset();
    }
    // Held to the end, so that no other thread's call on the handle falls into the middle of the
    // session. The state and value locks are taken inside it here; taking the handle lock while
    // holding one of them would invite a deadlock.
    std::lock_guard<std::mutex> calls(handleLock_);
    // The whole file system is offered by jailbroken devices only; the probe is closed again.
    if (std::unique_ptr<AFCRootDirectory> probe = device->newAFCRootDirectory()) {
        isJailbreak_.store(true);
        probe->close();
    } else {
        isJailbreak_.store(false);
    }
    {
        std::lock_guard<std::mutex> guard(stateLock_);
        // Stored before the session is tried, so device() also answers for a device that refuses
        // one.
        handle_ = device;
    }
    // The values the window shows, all in one session. A device that answers but starts no
    // session has not been paired with this computer (or not trusted yet).
    const bool connected = device->deviceConnect();
    const bool inSession = connected && device->startSession();
    // A device that cannot be connected to at all does not count as refusing; one that connects
    // but starts no session does.
    pairingRefused_.store(connected && !inSession);
    QMap<QString, QString> read;
    if (inSession) {
        for (const char* key : kBindingValues) {
            const std::optional<QVariant> v = device->deviceValueForKey(QString::fromLatin1(key));
            const QString text = v ? serviceframing::scalarText(*v).value_or(QString()) : QString();
            // A value that is missing or has no text is left out, so attributeForKey() asks for it
            // again when it is wanted.
            if (!text.isEmpty())
                read.insert(QString::fromLatin1(key), text);
        }
    }
    // Read before the disconnect, which could put another error in its place.
    const QString failure = connected && !inSession ? device->lasterror().value_or(QString()) : QString();
    // Undone in reverse order, and each step only when its start succeeded.
    if (inSession)
        device->stopSession();
    if (connected)
        device->deviceDisconnect();
    // The answers were gathered in a local map, so readers of the cached values did not have to
    // wait for the device.
    std::lock_guard<std::mutex> guard(valueLock_);
    pairingFailure_ = failure;
    for (auto it = read.cbegin(); it != read.cend(); ++it)
        values_.insert(it.key(), it.value());
    // True also for a refused or unreachable device: the answer says that a handle was bound, and
    // pairingRefused() tells the rest.
    return true;
}

QString iPhoneDevice::pairingFailure() const
{
    std::lock_guard<std::mutex> guard(valueLock_);
    return pairingFailure_;
}

bool iPhoneDevice::connect(bool wholeFileSystem)
{
    AccessGuard guard(*this);
    // Dropped first: a connect that fails leaves nothing selected instead of the former service.
    setSelection({});
    const std::shared_ptr<AMDevice> handle = device();
    if (!handle)
        return false;
    // This branch leaves media_ as it is, so operations outside a withService() scope go on in the
    // media area.
    if (wholeFileSystem) {
        std::shared_ptr<AFCDirectoryAccess> root;
        {
            std::lock_guard<std::mutex> calls(handleLock_);
            root = handle->newAFCRootDirectory();
        }
        if (root)
            setSelection({root, ServiceKind::WholeFileSystem, {}});
        return root != nullptr;
    }
    std::shared_ptr<AFCDirectoryAccess> old;
    {
        // Swapped out under the lock, so other threads see no media service until the new one is
        // stored.
        std::lock_guard<std::mutex> state(stateLock_);
        old.swap(media_);
    }
    old.reset();   // closed outside the state lock
    std::shared_ptr<AFCDirectoryAccess> media;
    {
        std::lock_guard<std::mutex> calls(handleLock_);
        media = handle->newAFCMediaDirectory();
    }
    if (!media)
        return false;
    {
        std::lock_guard<std::mutex> state(stateLock_);
        media_ = media;
    }
    // The selection and media_ share one service object, so a following select() of the media area
    // has nothing to open.
    setSelection({media, ServiceKind::Media, {}});
    return true;
}

bool iPhoneDevice::isEqualToDevice(const std::shared_ptr<AMDevice>& device) const
{
    // The handle object itself is compared, not the unique id. A null handle equals nothing, not
    // even an unbound device.
    return device && this->device() == device;
}

std::shared_ptr<AMDevice> iPhoneDevice::device() const
{
    // The caller gets a reference of its own, which keeps the handle alive if the device is bound
    // again meanwhile.
    std::lock_guard<std::mutex> guard(stateLock_);
    return handle_;
}

// ---- services --------------------------------------------------------------------------------

std::shared_ptr<AFCDirectoryAccess> iPhoneDevice::mediaService() const
{
    std::lock_guard<std::mutex> guard(stateLock_);
    return media_;
}

iPhoneDevice::Selection iPhoneDevice::selection() const
{
    std::lock_guard<std::mutex> guard(stateLock_);
    return selected_;
}

void iPhoneDevice::setSelection(Selection s)
{
    // Declared outside the block so that it outlives the lock: closing a service under stateLock_
    // would hold up every reader of the handle, the media service or the selection.
    Selection old;
    {
        std::lock_guard<std::mutex> guard(stateLock_);
        old = std::move(selected_);
        selected_ = std::move(s);
    }
    // A service nobody else holds is closed here, outside the state lock.
    old.service.reset();
}

std::shared_ptr<AFCDirectoryAccess> iPhoneDevice::serviceForThisThread() const
{
    const std::vector<Held*>& held = heldOnThisThread();
    // Searched from the back, so that the innermost scope wins.
    for (auto it = held.rbegin(); it != held.rend(); ++it) {
        // The scope's service is returned even when it is null, after a failed changeService().
        // The operations then fail; they do not fall back to the media area.
        if ((*it)->device == this && (*it)->scope)
            return (*it)->selection.service;
    }
    return mediaService();
}

// The callers hold the access lock. A service that is already selected is kept; otherwise a new
// selection is made. When the answer is false, nothing is selected, so no caller goes on with the
// former service by mistake.
bool iPhoneDevice::select(const QString& serviceName, bool fileSharingEnabled)
{
    const Selection current = selection();
    const std::shared_ptr<AMDevice> handle = device();
    if (serviceName == "/" || serviceName == mediaServiceName()) {
        if (current.kind == ServiceKind::Media && current.service)
            return true;
        std::shared_ptr<AFCDirectoryAccess> media = mediaService();
        // The media service may be present but closed; then it is opened anew.
        if (!media || !media->isOpen()) {
            setSelection({});
            if (handle) {
                std::lock_guard<std::mutex> calls(handleLock_);
                media = handle->newAFCMediaDirectory();
            } else {
                // Without a handle nothing can be reopened, and the closed service must not be
                // selected below.
                media.reset();
            }
            if (media) {
                // Stored as the common media service too, so that operations outside a scope also
                // get the reopened one.
                std::lock_guard<std::mutex> state(stateLock_);
                media_ = media;
            }
        }
        setSelection(media ? Selection{media, ServiceKind::Media, {}} : Selection{});
        return media != nullptr;
    }
    if (serviceName == wholeFileSystemServiceName()) {
        if (current.kind == ServiceKind::WholeFileSystem && current.service)
            return true;
        // Cleared before the attempt, so that a failure needs no further step.
        setSelection({});
        std::shared_ptr<AFCDirectoryAccess> root;
        if (handle) {
            std::lock_guard<std::mutex> calls(handleLock_);
            root = handle->newAFCRootDirectory();
        }
        if (root)
            setSelection({root, ServiceKind::WholeFileSystem, {}});
        return root != nullptr;
    }
    if (current.kind == ServiceKind::App && current.service && current.appId == serviceName)
        return true;
    setSelection({});
    std::shared_ptr<AFCDirectoryAccess> app;
    // An empty name is no bundle identifier: it fails without a request to the device.
    if (handle && !serviceName.isEmpty()) {
        std::lock_guard<std::mutex> calls(handleLock_);
        app = handle->newAFCApplicationDirectory(serviceName, fileSharingEnabled);
    }
    if (app)
        setSelection({app, ServiceKind::App, serviceName});
    return app != nullptr;
}

bool iPhoneDevice::changeService(const QString& serviceName, bool fileSharingEnabled)
{
    AccessGuard guard(*this);
    // Outside a scope this affects selected_, which file operations do not read there: they stay
    // on the media area.
    const bool selected = select(serviceName, fileSharingEnabled);
    // Inside withService() on this device, the work that follows uses the new selection.
    std::vector<Held*>& held = heldOnThisThread();
    // Only the innermost scope changes; outer ones keep their selection. A failed select is copied
    // as well and leaves the scope without a service.
    for (auto it = held.rbegin(); it != held.rend(); ++it) {
        if ((*it)->device == this && (*it)->scope) {
            (*it)->selection = selection();
            break;
        }
    }
    return selected;
}

bool iPhoneDevice::withService(const QString& rootPath, bool fileSharingEnabled, const std::function<void()>& fn)
{
    // The enclosing withService() of this device on this thread, when there is one: its
    // selection is back when this one returns.
    const Held* enclosing = nullptr;
    const std::vector<Held*>& held = heldOnThisThread();
    // Searched before the guard below adds an entry of its own, which would otherwise be the one
    // found.
    for (auto it = held.rbegin(); it != held.rend(); ++it) {
        if ((*it)->device == this && (*it)->scope) {
            enclosing = *it;
            break;
        }
    }
    AccessGuard guard(*this, true);
    // Declared after the guard and so destroyed before it: the selection is put back while the
    // access lock is still held, also when fn throws or the service cannot be selected. With an
    // app outside and the media area inside, the app is selected again afterwards. Without an
    // enclosing scope the selection stays, and the next withService() on the same service can
    // reuse it.
    struct Restore {
        iPhoneDevice& device;
        const Held* enclosing;
        ~Restore()
        {
            if (enclosing)
                device.setSelection(enclosing->selection);
        }
    } restore{*this, enclosing};
    if (!select(rootPath, fileSharingEnabled))
        return false;
    // From here on the operations of this thread find the service; before this line the entry had
    // none.
    guard.entry().selection = selection();
    // An empty function is allowed; the answer then tells that the service could be selected.
    if (fn)
        fn();
    return true;
}

// ---- lockdown values -------------------------------------------------------------------------

QString iPhoneDevice::attributeForKey(const QString& key)
{
    {
        // The lock is released before the device is asked. Two threads that miss the same key may
        // both ask, and the later insert stays.
        std::lock_guard<std::mutex> guard(valueLock_);
        const auto it = values_.constFind(key);
        if (it != values_.constEnd())
            return it.value();
    }
    const std::shared_ptr<AMDevice> handle = device();
    if (!handle)
        return QString();
    std::optional<QVariant> v;
    {
        std::lock_guard<std::mutex> calls(handleLock_);
        v = handle->deviceValueForKey(key);
    }
    // Numbers and other single values are kept as text; a value that has no such form counts as
    // missing.
    const QString text = v ? serviceframing::scalarText(*v).value_or(QString()) : QString();
    // Nothing is kept for a value the device does not give: the next request asks again.
    if (!text.isEmpty()) {
        std::lock_guard<std::mutex> guard(valueLock_);
        values_.insert(key, text);
    }
    return text;
}

// The text is searched with regard to case: "iPod5,1" gives the iPod touch code, and an empty text
// gives the unknown code.
int32_t iPhoneDevice::deviceTypeForProductType(const QString& productType)
{
    if (productType.contains(QLatin1String("iPod")))
        return iMobileDeviceTypeiPodTouch;
    if (productType.contains(QLatin1String("iPhone")))
        return iMobileDeviceTypeiPhone;
    if (productType.contains(QLatin1String("iPad")))
        return iMobileDeviceTypeiPad;
    return iMobileDeviceTypeUnknown;
}

double iPhoneDevice::leadingDecimal(const QString& version)
{
    // Takes the first number with at most one decimal part: "8.3.1" gives 8.3, "9" gives 9.0, and
    // a text that begins with a letter gives 0.0.
    static const QRegularExpression leading(QStringLiteral("^\\s*(\\d+(?:\\.\\d+)?)"));
    const QRegularExpressionMatch m = leading.match(version);
    return m.hasMatch() ? m.captured(1).toDouble() : 0.0;
}

int32_t iPhoneDevice::deviceType() { return deviceTypeForProductType(attributeForKey(QStringLiteral("ProductType"))); }

QString iPhoneDevice::name() { return attributeForKey(QStringLiteral("DeviceName")); }
// A value the device does not give arrives here as an empty text inside the optional, not as
// nullopt, so callers have to test for empty. The same holds for the getters below.
std::optional<QString> iPhoneDevice::serialNumber() { return attributeForKey(QStringLiteral("SerialNumber")); }
std::optional<QString> iPhoneDevice::phoneNumber() { return attributeForKey(QStringLiteral("PhoneNumber")); }
std::optional<QString> iPhoneDevice::modelNumber() { return attributeForKey(QStringLiteral("ModelNumber")); }
std::optional<QString> iPhoneDevice::firmwareVersion() { return attributeForKey(QStringLiteral("FirmwareVersion")); }
std::optional<QString> iPhoneDevice::osVersion() { return attributeForKey(QStringLiteral("ProductVersion")); }
std::optional<QString> iPhoneDevice::buildVersion() { return attributeForKey(QStringLiteral("BuildVersion")); }
std::optional<QString> iPhoneDevice::uuid() { return attributeForKey(QStringLiteral("UniqueDeviceID")); }

// ---- capacity --------------------------------------------------------------------------------

std::optional<QVariantMap> iPhoneDevice::deviceInformation()
{
    {
        // The first successful reading answers until createWithDevice() clears it.
        std::lock_guard<std::mutex> guard(valueLock_);
        if (deviceInfo_)
            return deviceInfo_;
    }
    // The media area's information: the figures of the device's storage, whatever service the
    // file browser works on. A failed read is tried again at the next request.
    const std::shared_ptr<AFCDirectoryAccess> media = mediaService();
    std::optional<QVariantMap> info = media ? media->deviceInfo() : std::nullopt;
    if (info) {
        std::lock_guard<std::mutex> guard(valueLock_);
        // Another thread may have stored its reading while this one asked. The first one stays, so
        // capacity() and freeCapacity() answer from the same figures.
        if (!deviceInfo_)
            deviceInfo_ = info;
        return deviceInfo_;
    }
    return std::nullopt;
}

uint64_t iPhoneDevice::capacity()
{
    const std::optional<QVariantMap> info = deviceInformation();
    // 0 stands for a failed read as well as for a missing or unreadable figure.
    return info ? unsignedValue(info->value(QStringLiteral("FSTotalBytes"))) : 0;
}

uint64_t iPhoneDevice::freeCapacity()
{
    const std::optional<QVariantMap> info = deviceInformation();
    return info ? unsignedValue(info->value(QStringLiteral("FSFreeBytes"))) : 0;
}

// ---- apps ------------------------------------------------------------------------------------

std::vector<AppBundleRecord> iPhoneDevice::appBundles()
{
    {
        std::lock_guard<std::mutex> guard(valueLock_);
        // An empty list does not count as cached, so a device that gave no apps is asked again at
        // the next call.
        if (!apps_.empty())
            return apps_;
    }
    // The version "8.3.1" reads as 8.3 and sets this, "8.2" does not. An unknown version reads as
    // 0.0 and does not either. The version is fetched before the handle lock is taken, because
    // attributeForKey() may take that lock itself.
    const bool documentsOnly =
        leadingDecimal(attributeForKey(QStringLiteral("ProductVersion"))) >= kDocumentsOnlyFromVersion;
    const std::shared_ptr<AMDevice> handle = device();
    std::optional<std::vector<AMApplication>> installed;
    if (handle) {
        std::lock_guard<std::mutex> calls(handleLock_);
        installed = handle->installedApplications();
    }
    std::vector<AppBundleRecord> records;
    // A failed request gives an empty list here, and the loop does nothing.
    for (const AMApplication& app : installed.value_or(std::vector<AMApplication>())) {
        const QString id = app.bundleid().value_or(QString());
        if (id.isEmpty())
            continue;
        // An app without a name is shown under its identifier, so no record has an empty name.
        const QString name = app.appname().value_or(QString()).isEmpty() ? id : *app.appname();
        if (documentsOnly) {
            // An app that does not share its documents has no area to serve and is left out.
            if (app.fileSharingEnabled())
                records.push_back({name, id, true, QStringLiteral("/Documents")});
        } else {
            // On older systems every app with an identifier is listed, with its container's root
            // as the start folder.
            records.push_back({name, id, false, QStringLiteral("/")});
        }
    }
    std::lock_guard<std::mutex> guard(valueLock_);
    apps_ = records;
    return records;
}

// ---- paths and item tests --------------------------------------------------------------------

QString iPhoneDevice::fullPath(const QString& path) { return Helpers::lexicallyCleanPath(path); }

uint64_t iPhoneDevice::getSizeOfItemAtPath(const QString& path)
{
    // The local reference keeps the service alive during the request, even when another thread
    // replaces media_.
    const std::shared_ptr<AFCDirectoryAccess> service = serviceForThisThread();
    return sizeOf(service ? service->getFileInfo(fullPath(path)) : std::nullopt);
}

QDateTime iPhoneDevice::creationDateOfItemAtPath(const QString& path)
{
    const std::shared_ptr<AFCDirectoryAccess> service = serviceForThisThread();
    const std::optional<AFCFileInfo> info = service ? service->getFileInfo(fullPath(path)) : std::nullopt;
    if (!info)
        return QDateTime::currentDateTime();
    // "st_ctime" in nanoseconds when the device gives it; devices commonly give "st_birthtime".
    bool ok = false;
    // Whole seconds are kept: 1500000000900000000 gives 1500000000, and the fraction is dropped.
    // Without this value the creation date of the information is used, and failing that the
    // current date.
    const qlonglong ns = info->value(QStringLiteral("st_ctime")).toLongLong(&ok);
    if (ok && info->contains(QStringLiteral("st_ctime")))
        return QDateTime::fromSecsSinceEpoch(ns / 1000000000LL, Qt::UTC);
    return info->creation().value_or(QDateTime::currentDateTime());
}

QDateTime iPhoneDevice::modificationDateOfItemAtPath(const QString& path)
{
    const std::shared_ptr<AFCDirectoryAccess> service = serviceForThisThread();
    const std::optional<AFCFileInfo> info = service ? service->getFileInfo(fullPath(path)) : std::nullopt;
    return info ? info->modification().value_or(QDateTime::currentDateTime()) : QDateTime::currentDateTime();
}

bool iPhoneDevice::isDirectoryAtPath(const QString& path)
{
    // Looked at before fullPath() is applied to the path; "a/.." is a folder by its text and costs
    // no request.
    const QString last = lastComponent(path);
    if (last == "." || last == "..")
        return true;
    const std::shared_ptr<AFCDirectoryAccess> service = serviceForThisThread();
    const std::optional<AFCFileInfo> info = service ? service->getFileInfo(fullPath(path)) : std::nullopt;
    return info && info->isDirectory();
}

bool iPhoneDevice::isLinkAtPath(const QString& path)
{
    const std::shared_ptr<AFCDirectoryAccess> service = serviceForThisThread();
    const std::optional<AFCFileInfo> info = service ? service->getFileInfo(fullPath(path)) : std::nullopt;
    return info && info->isSymLink();
}

bool iPhoneDevice::itemExistsAtPath(const QString& path, bool* isDirectory)
{
    // Set before anything can fail, so the caller finds a defined value whatever the answer is.
    if (isDirectory)
        *isDirectory = false;
    // Keeps the two requests together, so that no other locked operation changes the item between
    // them. isDirectoryAtPath() runs on the same thread and so finds the same service.
    AccessGuard guard(*this);
    const std::shared_ptr<AFCDirectoryAccess> service = serviceForThisThread();
    if (!service || !service->fileExistsAtPath(fullPath(path)))
        return false;
    if (isDirectory)
        *isDirectory = isDirectoryAtPath(path);
    return true;
}

std::vector<iMobileFileSystemNode> iPhoneDevice::contentsOfDirectory(const QString& path, int32_t pathType)
{
    // An unknown kind gives an empty list without a request.
    if (pathType != iMobilePathTypeFolders && pathType != iMobilePathTypeFiles && pathType != iMobilePathTypeAll)
        return {};
    const QString folder = fullPath(path);
    // Held for the whole listing, which asks the device about the names one by one: 200 names can
    // mean 201 requests.
    AccessGuard guard(*this);
    const std::shared_ptr<AFCDirectoryAccess> service = serviceForThisThread();
    const std::optional<QStringList> names = service ? service->directoryContents(folder) : std::nullopt;
    if (!names)
        return {};
    std::vector<iMobileFileSystemNode> folders, files;
    for (const QString& name : *names) {
        // Links and every other kind of item count as files.
        if (isDirectoryAtPath(Helpers::appendPathComponent(folder, name))) {
            if (pathType != iMobilePathTypeFiles)
                folders.push_back(iMobileFileSystemNode::iMobileFileSystemNodeWithDirectory(name, folder));
        } else if (pathType != iMobilePathTypeFolders) {
            files.push_back(iMobileFileSystemNode::iMobileFileSystemNodeWithFile(name, folder));
        }
    }
    // Folders come first, then files, each group in the order in which the device gave the names.
    folders.insert(folders.end(), std::make_move_iterator(files.begin()), std::make_move_iterator(files.end()));
    return folders;
}

// ---- changes ---------------------------------------------------------------------------------

bool iPhoneDevice::createDirectory(const QString& path)
{
    AccessGuard guard(*this);
    const std::shared_ptr<AFCDirectoryAccess> service = serviceForThisThread();
    return service && service->mkdir(fullPath(path));
}

bool iPhoneDevice::renameItemAtPath(const QString& path, const QString& newName)
{
    // Checked first, so that a rename cannot move the item out of its folder.
    if (!isBareName(newName))
        return false;
    const QString from = fullPath(path);
    if (from == "/")
        return false;
    // "/a/b" with the new name "c" becomes "/a/c".
    const QString to = Helpers::appendPathComponent(parentOf(from), newName);
    // Has to come before the test for an existing item, which would find the item itself and
    // refuse.
    if (to == from)
        return true;
    // Covers both the test and the rename, so that no other locked operation can create the new
    // name in between.
    AccessGuard guard(*this);
    const std::shared_ptr<AFCDirectoryAccess> service = serviceForThisThread();
    // The device would replace what has the new name; that item stays instead.
    if (!service || service->fileExistsAtPath(to))
        return false;
    return service->rename(from, to);
}

bool iPhoneDevice::deleteItemAtPath(const QString& path)
{
    const QString target = fullPath(path);
    // The root of the service is refused before the device is asked.
    if (target == "/")
        return false;
    AccessGuard guard(*this);
    const std::shared_ptr<AFCDirectoryAccess> service = serviceForThisThread();
    return service && service->unlink(target);
}

// ---- contents --------------------------------------------------------------------------------

namespace {

// Reads from the file's position until length bytes arrived or the file ended; nil when a read
// fails (never the bytes before it) or more than kMaxInMemoryFileBytes would be held. Closes it.
std::optional<QByteArray> readUpTo(AFCFileReference& file, uint64_t length)
{
    QByteArray data;
    // At least one byte and at most one chunk: a length of 10 needs 10 bytes. With a length of 0
    // the loop below does not run, and the result is an empty array, not nil.
    std::vector<char> buffer(static_cast<size_t>(std::clamp<uint64_t>(length, 1, iPhoneDevice::kChunkSize)));
    while (static_cast<uint64_t>(data.size()) < length) {
        // The last request is cut to what is still missing, so no byte beyond length is taken.
        const uint64_t want = std::min<uint64_t>(buffer.size(), length - static_cast<uint64_t>(data.size()));
        const uint64_t n = file.readN(want, buffer.data());
        if (n == 0) {
            // A count of 0 can mean the end of the file or a failure; this call tells which. The
            // end before length bytes is no failure: the shorter data is returned.
            if (file.lastReadFailed())
                return std::nullopt;
            break;
        }
        // Tested before the bytes are added. Exactly 1073741824 bytes still pass, one more does
        // not.
        if (static_cast<uint64_t>(data.size()) + n > kMaxInMemoryFileBytes)
            return std::nullopt;
        data.append(buffer.data(), static_cast<qsizetype>(n));
    }
    file.closeFile();
    return data;
}

}   // namespace

std::optional<QByteArray> iPhoneDevice::contentsOfFileAtPath(const QString& path)
{
    AccessGuard guard(*this);
    const std::shared_ptr<AFCDirectoryAccess> service = serviceForThisThread();
    std::unique_ptr<AFCFileReference> file = service ? service->openForRead(fullPath(path)) : nullptr;
    if (!file)
        return std::nullopt;
    // The largest length stands for no limit: the end of the file or the memory limit stops the
    // reading.
    return readUpTo(*file, std::numeric_limits<uint64_t>::max());
}

std::optional<QByteArray> iPhoneDevice::readFileAtPath(const QString& path, uint64_t offset, uint64_t length)
{
    AccessGuard guard(*this);
    const std::shared_ptr<AFCDirectoryAccess> service = serviceForThisThread();
    std::unique_ptr<AFCFileReference> file = service ? service->openForRead(fullPath(path)) : nullptr;
    if (!file)
        return std::nullopt;
    // No file reaches that far: nothing to read there.
    if (offset > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        return QByteArray();
    // The offset fits the signed type because of the test above; the 0 makes it count from the
    // start of the file.
    if (!file->seek(static_cast<int64_t>(offset), 0))
        return std::nullopt;
    return readUpTo(*file, length);
}

// ---- copies ----------------------------------------------------------------------------------

bool iPhoneDevice::finish(int64_t done, int64_t total)
{
    // Runs after each copied block, not just the last. The delegate is loaded anew each time, so
    // one that is set or removed during a copy counts from the next block on.
    const CopyProgress progress(delegate_.load());
    // Asked before the report, which is made in either case: a stopped copy still reports the
    // bytes it has written.
    const bool goOn = progress.shouldContinue();
    progress.report(done, total);
    return goOn;
}

bool iPhoneDevice::downloadFile(const QString& devicePath, const QString& localTarget)
{
    if (localTarget.isEmpty())
        return false;
    const QString source = fullPath(devicePath);
    // The size is asked for only when progress is reported: it costs a request, which for small
    // files is a good part of the copy. Without it the read loop alone tells a whole copy (the
    // end of the file) from a broken one (a failed read). The information of a link gives the
    // length of its own text, while the copy reads what it leads to: for a link the size is only
    // the total of the progress reports.
    const bool reporting = delegate_.load() != nullptr;
    bool sizeTellsTheEnd = false;
    // -1 stands for a size that was not asked for; the log line then leaves out the "of" part.
    int64_t total = -1;
    if (reporting) {
        const std::shared_ptr<AFCDirectoryAccess> service = serviceForThisThread();
        const std::optional<AFCFileInfo> info = service ? service->getFileInfo(source) : std::nullopt;
        total = static_cast<int64_t>(sizeOf(info));
        // For a link whose text has 20 bytes and which leads to a file of 5000, done ends at 5000
        // and total at 20, and the copy is whole all the same.
        sizeTellsTheEnd = !(info && info->isSymLink());
    }
    // Held to the end of the copy: locked operations of other threads wait until it is finished.
    AccessGuard guard(*this);
    const std::shared_ptr<AFCDirectoryAccess> service = serviceForThisThread();
    // Opened before anything local is made, so a missing source leaves no new folder or file
    // behind.
    std::unique_ptr<AFCFileReference> in = service ? service->openForRead(source) : nullptr;
    if (!in)
        return false;
    // The copy can start: the local folders on the way are made (a failure shows at the next step).
    const QString folder = QFileInfo(localTarget).absolutePath();
    if (!QFileInfo(folder).isDir())
        QDir().mkpath(folder);
    QString reason;
    std::unique_ptr<localfiles::TemporaryFile> out = localfiles::TemporaryFile::createBeside(localTarget, reason);
    if (!out) {
        qCDebug(lcDevices).noquote() << "cannot copy" << source << "to" << localTarget << ":" << reason;
        in->closeFile();
        return false;
    }
    std::vector<char> buffer(kChunkSize);
    int64_t done = 0;
    bool reachedEnd = false;
    for (;;) {
        const uint64_t n = in->readN(buffer.size(), buffer.data());
        if (n == 0) {
            // Set here and nowhere else. A failed write or a stop by the delegate leaves it false,
            // even when the block just written was the last one.
            reachedEnd = !in->lastReadFailed();
            break;
        }
        if (!out->write(buffer.data(), static_cast<size_t>(n), reason))
            break;
        done += static_cast<int64_t>(n);
        if (!finish(done, total))
            break;
    }
    in->closeFile();
    // Only a whole copy takes the target's place; anything else leaves the target as it was.
    if (!reachedEnd || (sizeTellsTheEnd && done != total)) {
        // This branch also takes a file that ended early: 600 bytes read where the device had
        // given 1000.
        const QString of = total >= 0 ? QString(" of %1").arg(total) : QString();
        qCDebug(lcDevices).noquote() << "the copy of" << source << "to" << localTarget
                                     << QString("stopped after %1%2 bytes").arg(done).arg(of)
                                     << (reason.isEmpty() ? QString() : ": " + reason);
        return false;
    }
    if (!out->commitReplacing(reason)) {
        qCDebug(lcDevices).noquote() << "cannot put the copy of" << source << "in place as" << localTarget << ":"
                                     << reason;
        return false;
    }
    return true;
}

bool iPhoneDevice::uploadFile(const QString& devicePath, const QString& localSource)
{
    // The source first: a file that is missing or cannot be read changes nothing on the device.
    QString reason;
    std::unique_ptr<localfiles::Reader> in = localfiles::Reader::open(localSource, reason);
    if (!in) {
        qCDebug(lcDevices).noquote() << "cannot open the file to upload" << localSource << ":" << reason;
        return false;
    }
    // Used for the progress reports and the log; the end of the upload is told by the read loop,
    // so a file that grows meanwhile is still copied to its end.
    const int64_t total = in->size();
    const QString target = fullPath(devicePath);
    // The root has no name that a new file could take.
    if (target == "/")
        return false;
    AccessGuard guard(*this);
    const std::shared_ptr<AFCDirectoryAccess> service = serviceForThisThread();
    if (!service)
        return false;
    // The bytes go to a new file beside the target, which takes its place only when every byte
    // arrived (a file or link there is replaced itself, never written through): a copy cut short
    // leaves what was there as it was. A folder there (an empty one) cannot be renamed over: it
    // is removed, once the new file is whole.
    const std::optional<AFCFileInfo> existing = service->getFileInfo(target);
    // Found out before the copy begins, since it decides how the new file takes its place at the
    // end.
    const bool folderThere = existing && existing->isDirectory();
    // For "/a/b" the new file lies in "/a", so the final rename stays within one folder.
    const QString partial =
        Helpers::appendPathComponent(parentOf(target), localfiles::partNameFor(lastComponent(target)));
    std::unique_ptr<AFCFileReference> out = service->openForWrite(partial);
    if (!out)
        return false;
    std::vector<char> buffer(kChunkSize);
    int64_t done = 0;
    bool reachedEnd = false;
    for (;;) {
        // Three outcomes: nullopt is a failed read, 0 is the end of the file, and any other number
        // is the count of bytes to send.
        const std::optional<size_t> n = in->read(buffer.data(), buffer.size(), reason);
        if (!n)
            break;
        if (*n == 0) {
            reachedEnd = true;
            break;
        }
        if (!out->writeN(*n, buffer.data()))
            break;
        done += static_cast<int64_t>(*n);
        // A stop after the last block also counts as cut short, because the end is seen only by
        // the next read.
        if (!finish(done, total))
            break;
    }
    // The last report is 100 of 100, whatever ended the copy.
    CopyProgress(delegate_.load()).report(100, 100);
    // Closed before the file is renamed or removed. A close that fails makes the whole upload
    // fail, since bytes may be missing on the device.
    const bool closed = out->closeFile();
    if (!reachedEnd || !closed) {
        qCDebug(lcDevices).noquote() << "the upload of" << localSource << "to" << target << "stopped after" << done
                                     << "of" << total << "bytes" << (reason.isEmpty() ? QString() : ": " + reason);
        // The incomplete file is taken away again; whether that works does not change the answer.
        service->unlink(partial);
        return false;
    }
    // The order matters: when the folder cannot be removed, the rename is not tried, and the new
    // file is removed instead.
    if ((folderThere && !service->unlink(target)) || !service->rename(partial, target)) {
        service->unlink(partial);
        return false;
    }
    return true;
}
