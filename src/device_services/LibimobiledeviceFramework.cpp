/*
 * Implements the device framework over libimobiledevice. USB events travel from UsbEvents on
 * libusbmuxd's monitor thread into usbDeviceEvent, which updates attached_ and hands messages to
 * dispatch_. Device calls pass through deviceFor, then work under the device's own lock: connect
 * makes the lockdown client that sessions, values and services need. A started service comes back
 * as a ServiceLink that holds its own share of the library device, so it can outlive the lockdown
 * client. File calls are forwarded to afcwire::Connection. The event lock is taken before a
 * framework's lock_, and that order must be kept.
 */
#include "device_services/LibimobiledeviceFramework.h"

#include "device_services/FileServiceProtocol.h"
#include "device_services/Log.h"
#include "device_services/ServiceFraming.h"
#include "platform/Plist.h"

#include <libimobiledevice/libimobiledevice.h>
#include <libimobiledevice/lockdown.h>
#include <libimobiledevice/service.h>
#include <plist/plist.h>
#include <usbmuxd.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#ifndef TAVREL_AFC_CLIENT_VERSION
#error "TAVREL_AFC_CLIENT_VERSION is set by the build from the library version"
#endif

namespace {

const QString kInstallationProxy = QStringLiteral("com.apple.mobile.installation_proxy");

// Longest single receive a plain connection waits before it looks whether it was closed.
constexpr int kReceiveSliceMs = 500;
// How long an app lookup may wait for each reply.
constexpr int kLookupTimeoutMs = 60000;
// The most replies one lookup reads before it gives up on the proxy.
constexpr int kMaxLookupReplies = 256;

// Folds the library's lockdown errors into the framework's statuses, many to one. The groups
// matter to callers: a missing pair record, a failed pairing and a password-protected device all
// become kNotPaired, and a missing key or value becomes NotFound. A code not listed falls to
// UndefinedError.
int32_t lockdownStatus(lockdownd_error_t error)
{
    switch (error) {
    case LOCKDOWN_E_SUCCESS:
        return AMDStatus::Success;
    case LOCKDOWN_E_INVALID_SERVICE:
    case LOCKDOWN_E_MISSING_SERVICE:
    case LOCKDOWN_E_SERVICE_PROHIBITED:
        return AMDStatus::InvalidService;
    case LOCKDOWN_E_SESSION_ACTIVE:
        return AMDStatus::SessionActive;
    case LOCKDOWN_E_SESSION_INACTIVE:
    case LOCKDOWN_E_NO_RUNNING_SESSION:
    case LOCKDOWN_E_INVALID_SESSION_ID:
    case LOCKDOWN_E_MISSING_SESSION_ID:
        return AMDStatus::SessionInactive;
    case LOCKDOWN_E_INVALID_HOST_ID:
    case LOCKDOWN_E_MISSING_HOST_ID:
    case LOCKDOWN_E_MISSING_PAIR_RECORD:
    case LOCKDOWN_E_INVALID_PAIR_RECORD:
    case LOCKDOWN_E_PASSWORD_PROTECTED:
    case LOCKDOWN_E_PAIRING_FAILED:
        return LibimobiledeviceFramework::kNotPaired;
    case LOCKDOWN_E_MISSING_KEY:
    case LOCKDOWN_E_MISSING_VALUE:
        return AMDStatus::NotFound;
    case LOCKDOWN_E_MUX_ERROR:
        return AMDStatus::NotConnected;
    case LOCKDOWN_E_RECEIVE_TIMEOUT:
        return AMDStatus::TimedOut;
    case LOCKDOWN_E_INVALID_ARG:
        return AMDStatus::InvalidArgument;
    default:
        return AMDStatus::UndefinedError;
    }
}

// A value that libimobiledevice parsed, as a QVariant: through the binary form and the shared
// reader, which refuses what nests too deep.
std::optional<QVariant> variantOf(plist_t node)
{
    // The node stays the caller's to free. The byte array copies the buffer, so the buffer can go
    // back to libplist before the copy is parsed. A node that cannot be written as binary leaves
    // bin null and gives no value.
    char* bin = nullptr;
    uint32_t length = 0;
    plist_to_bin(node, &bin, &length);
    if (bin == nullptr)
        return std::nullopt;
    const QByteArray data(bin, static_cast<qsizetype>(length));
    plist_to_bin_free(bin);
    return platform::plist::fromData(data);
}

// The HostID of the device's pair record, as usbmuxd keeps it; empty when there is none.
std::string hostIdOf(const QString& udid)
{
    char* data = nullptr;
    uint32_t size = 0;
    // A failed read and a missing record are treated alike, and freeing a null pointer is
    // harmless. The caller turns the empty result into kNotPaired, so a record that does not
    // parse, or whose HostID is not a string, also counts as no pairing.
    if (usbmuxd_read_pair_record(udid.toUtf8().constData(), &data, &size) < 0 || data == nullptr) {
        free(data);
        return {};
    }
    const QByteArray record(data, static_cast<qsizetype>(size));
    free(data);
    const std::optional<QVariant> parsed = platform::plist::fromData(record);
    if (!parsed || parsed->typeId() != QMetaType::QVariantMap)
        return {};
    const QVariant hostId = parsed->toMap().value(QStringLiteral("HostID"));
    if (hostId.typeId() != QMetaType::QString)
        return {};
    return hostId.toString().toStdString();
}

// The library's device, freed when the last holder (the device handle, a service connection
// made from it) lets it go: a connection keeps a pointer to it for TLS.
struct Idevice {
    // Takes ownership of the handle: nothing else may free it. Copying is disabled because two
    // owners would free it twice.
    explicit Idevice(idevice_t d) : device(d) {}
    ~Idevice() { idevice_free(device); }
    Idevice(const Idevice&) = delete;
    Idevice& operator=(const Idevice&) = delete;
    const idevice_t device;
};

// A service connection over libimobiledevice's service client; TLS, when the device asked for
// it, stays inside the client. With TLS a receive waits for all it asks for, which the framing
// readers do (they ask for exact counts).
class ServiceLink : public ServiceConnection {
public:
    // Takes ownership of client and a share of device. The tls flag only records how the client
    // was set up, because receive() has to wait differently on each kind.
    ServiceLink(service_client_t client, std::shared_ptr<Idevice> device, bool tls)
        : client_(client), device_(std::move(device)), tls_(tls)
    {
    }
    // The client is still set here only when the link was not closed, or close() left it to a call
    // under way. The body runs before the members are destroyed, so the client goes while device_
    // still holds the library's device.
    ~ServiceLink() override
    {
        if (client_ != nullptr)
            service_client_free(client_);
    }

    IOResult send(const char* data, size_t size) override
    {
        // An empty send fails at once, and so does one on a closed link. Once enter() has
        // succeeded, each path must reach leave(), or the client is not freed by a later close().
        if (size == 0 || !enter())
            return {IOStatus::Failed, 0};
        uint32_t sent = 0;
        // The library counts in 32 bits, so one call is capped at 1 GiB. A size of 4294967296 cast
        // directly would become 0; with the cap it asks for 1073741824. The result holds what was
        // really sent, which may be less than size, so the caller continues from there.
        const service_error_t error =
            service_send(client_, data, static_cast<uint32_t>(std::min<size_t>(size, 1u << 30)), &sent);
        leave();
        if (error != SERVICE_E_SUCCESS || sent == 0)
            return {IOStatus::Failed, 0};
        return {IOStatus::Ok, sent};
    }

    IOResult receive(char* buffer, size_t capacity, int timeoutMs) override
    {
        if (capacity == 0 || !enter())
            return {IOStatus::Failed, 0};
        // The same 1 GiB cap as in send(), to keep a large capacity from wrapping in the cast to
        // 32 bits.
        const uint32_t want = static_cast<uint32_t>(std::min<size_t>(capacity, 1u << 30));
        // A negative timeout means no limit. It gives a deadline of now, which is not used,
        // because the code below checks for a negative timeout before it compares against the
        // deadline.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
        IOResult result{IOStatus::Failed, 0};
        for (;;) {
            // libusbmuxd reads a timeout of 0 as no limit.
            unsigned int wait = 0;
            if (!tls_) {
                // A plain connection waits in slices, so a close made meanwhile ends the wait.
                int left = kReceiveSliceMs;
                if (timeoutMs >= 0) {
                    left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                deadline - std::chrono::steady_clock::now())
                                                .count());
                    // With a timeout of 1200 ms the slices are 500, 500 and about 200. The lower
                    // bound of 1 matters when the deadline has just passed: a 0 would wait without
                    // limit, and a negative number would turn into a huge unsigned one.
                    left = std::clamp(left, 1, kReceiveSliceMs);
                }
                wait = static_cast<unsigned int>(left);
            } else if (timeoutMs >= 0) {
                // A TLS connection gets its whole timeout in one wait, so a close() made meanwhile
                // takes effect only when the call returns. A timeout of 0 becomes 1 ms, and a
                // negative one leaves wait at 0, which is no limit.
                wait = static_cast<unsigned int>(std::max(timeoutMs, 1));
            }
            uint32_t got = 0;
            const service_error_t error = service_receive_with_timeout(client_, buffer, want, &got, wait);
            // Whatever has arrived is handed back, even if it is less than asked for. A success
            // with no bytes does not count as data and falls through to the end of the loop as a
            // closed connection.
            if (error == SERVICE_E_SUCCESS && got > 0) {
                result = {IOStatus::Ok, got};
                break;
            }
            if (error == SERVICE_E_TIMEOUT) {
                // Only a slice has run out here, not the caller's time. The loop goes on unless
                // this side has closed the link or the deadline has passed, so a close is noticed
                // within about 500 ms.
                if (!tls_ && !isClosed() && (timeoutMs < 0 || std::chrono::steady_clock::now() < deadline))
                    continue;
                // A link closed by this side reports Failed instead of TimedOut, so the caller
                // does not take it for a quiet device and try again.
                result = {isClosed() ? IOStatus::Failed : IOStatus::TimedOut, 0};
                break;
            }
            // libusbmuxd reports the other end closing as a failed receive.
            result = {isClosed() ? IOStatus::Failed : IOStatus::Closed, 0};
            break;
        }
        leave();
        return result;
    }

    // Returns without waiting for input or output under way. Closing twice is harmless.
    void close() override
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (closed_)
            return;
        // Set before the client is looked at, so enter() refuses new calls from here on and
        // inFlight_ can only fall.
        closed_ = true;
        // A send or receive under way ends first; the last one frees the client.
        if (inFlight_ == 0 && client_ != nullptr) {
            service_client_free(client_);
            client_ = nullptr;
        }
    }

    bool isClosed() const override
    {
        std::lock_guard<std::mutex> guard(lock_);
        return closed_;
    }

private:
    // Counts a call in before it uses client_. The lock is held only for the count and not for the
    // transfer itself, so close() and isClosed() do not block behind a long receive. The count is
    // what keeps the client from being freed under a running call.
    bool enter()
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (closed_ || client_ == nullptr)
            return false;
        ++inFlight_;
        return true;
    }
    void leave()
    {
        std::lock_guard<std::mutex> guard(lock_);
        // With a send and a receive under way at a close, the count goes from 2 to 1 and then to
        // 0, and only the second of them frees the client. Clearing the pointer keeps the
        // destructor from freeing it again.
        if (--inFlight_ == 0 && closed_ && client_ != nullptr) {
            service_client_free(client_);
            client_ = nullptr;
        }
    }

    // Guards closed_, inFlight_ and the release of client_.
    mutable std::mutex lock_;
    service_client_t client_;
    // Not read in this class: it is held so that the library's device outlives the client.
    const std::shared_ptr<Idevice> device_;
    const bool tls_;
    bool closed_ = false;
    int inFlight_ = 0;
};

// The process's one subscription to libusbmuxd's device events (libimobiledevice keeps a single
// callback per process), handed on to every framework that listens. It lives as long as the
// process: unsubscribing cancels and joins libusbmuxd's monitor thread.
class UsbEvents {
public:
    // The object is allocated once and not deleted, so the callback's user pointer stays valid for
    // the monitor thread until the process ends.
    static UsbEvents& instance()
    {
        static UsbEvents* events = new UsbEvents;
        return *events;
    }

    // Adds a framework and tells it of the USB devices present; false when the subscription
    // cannot be made (the next call tries again).
    bool add(LibimobiledeviceFramework* framework)
    {
        // The subscription is made without lock_: libusbmuxd takes its listener lock inside it,
        // and the callback holds that lock when it takes lock_.
        std::lock_guard<std::mutex> once(subscribeLock_);
        {
            std::lock_guard<std::mutex> guard(lock_);
            // Registered before the subscription is made, so events that arrive while it is being
            // set up already reach this framework.
            receivers_.push_back(framework);
            // Replays the attached devices for a framework that joins later. Under the same lock
            // as the registration, so an event is either part of this replay or delivered
            // afterwards, not lost between the two. For the first framework the list is still
            // empty.
            for (const QString& udid : present_)
                framework->usbDeviceEvent(udid, true);
        }
        if (subscribed_)
            return true;
        if (idevice_event_subscribe(&UsbEvents::callback, this) == IDEVICE_E_SUCCESS) {
            subscribed_ = true;
            return true;
        }
        // Takes the framework back out, so a retry does not enter it twice and no pointer to it is
        // left behind.
        remove(framework);
        return false;
    }

    // No call reaches the framework once this returns.
    void remove(LibimobiledeviceFramework* framework)
    {
        // handle() keeps this lock while it calls the receivers, so taking it waits for an event
        // in progress. For the same reason, calling this from inside usbDeviceEvent would
        // deadlock.
        std::lock_guard<std::mutex> guard(lock_);
        receivers_.erase(std::remove(receivers_.begin(), receivers_.end(), framework), receivers_.end());
    }

private:
    // Runs on libusbmuxd's monitor thread, holding its listener lock: nothing here waits for
    // another thread.
    static void callback(const idevice_event_t* event, void* user)
    {
        // The monitor thread is cancelled when the subscription ends; never inside this.
        int cancelState = 0;
        pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancelState);
        static_cast<UsbEvents*>(user)->handle(event);
        pthread_setcancelstate(cancelState, nullptr);
    }

    void handle(const idevice_event_t* event)
    {
        // Network devices are not this product's; "paired" changes nothing here.
        if (event == nullptr || event->udid == nullptr || event->conn_type != CONNECTION_USBMUXD)
            return;
        if (event->event != IDEVICE_DEVICE_ADD && event->event != IDEVICE_DEVICE_REMOVE)
            return;
        const QString udid = QString::fromUtf8(event->udid);
        const bool arrived = event->event == IDEVICE_DEVICE_ADD;
        std::lock_guard<std::mutex> guard(lock_);
        // Removing first keeps each id in the list once. If A and B are present and A is announced
        // again, the order becomes B, A.
        present_.removeAll(udid);
        if (arrived)
            present_.append(udid);
        // Each framework takes its own lock_ inside this call, while the lock here is held. Code
        // that holds a framework's lock_ must therefore not call add() or remove().
        for (LibimobiledeviceFramework* framework : receivers_)
            framework->usbDeviceEvent(udid, arrived);
    }

    std::mutex subscribeLock_;   // guards subscribed_
    bool subscribed_ = false;
    std::mutex lock_;   // guards receivers_ and present_
    std::vector<LibimobiledeviceFramework*> receivers_;
    QStringList present_;   // attached USB devices, in arrival order
};

// Gives null for a null connection and for one of another type; the file calls below answer
// InvalidArgument to that.
std::shared_ptr<afcwire::Connection> afcOf(const afc_connection& connection)
{
    return std::dynamic_pointer_cast<afcwire::Connection>(connection);
}

}   // namespace

// One attached device: its unique id, and once connected the library's device and lockdown
// client. Calls on it are serialised by its lock; a removal only marks it.
class LibimobiledeviceFramework::Device : public AMDeviceHandle {
public:
    explicit Device(QString id) : udid(std::move(id)) {}
    ~Device() override
    {
        // The lockdown client runs on a connection of the library's device: it goes first.
        if (lockdown != nullptr)
            lockdownd_client_free(lockdown);
    }

    const QString udid;
    // Atomic, because the event thread clears it without taking lock, which a slow lockdown call
    // may be holding. It goes from true to false once and does not come back: a device plugged in
    // again gets a new Device.
    std::atomic<bool> attached{true};
    // Guards idevice, lockdown and session, and is held for the whole of a lockdown exchange, so
    // that requests and replies of two callers do not mix.
    std::mutex lock;
    // Made by the first connect and kept over a disconnect, so a later connect uses it again.
    // Service links share it.
    std::shared_ptr<Idevice> idevice;
    // Null while not connected. It is owned here and freed by AMDeviceDisconnect or the
    // destructor.
    lockdownd_client_t lockdown = nullptr;
    // No value means no session; an empty string means a session that the device gave no id for.
    // The two must be kept apart.
    std::optional<std::string> session;
};

LibimobiledeviceFramework::LibimobiledeviceFramework()
{
    // Debug output would print every exchanged plist, pair data included.
    idevice_set_debug_level(0);
}

// Must come first: it waits for an event being delivered, and after it the members can be
// destroyed without the monitor thread using them. It does nothing for a framework that was not
// registered.
LibimobiledeviceFramework::~LibimobiledeviceFramework() { UsbEvents::instance().remove(this); }

void LibimobiledeviceFramework::usbDeviceEvent(const QString& udid, bool arrived)
{
    // Held over the delivery as well, so messages enter dispatch_ in the order of the events, and
    // a new subscriber's replay cannot interleave with them.
    std::lock_guard<std::mutex> guard(lock_);
    auto it = attached_.find(udid);
    if (arrived) {
        std::shared_ptr<Device> device;
        // A repeated arrival reuses the known Device, so handles already given out stay equal to
        // the new one. The message is still sent, and receivers have to cope with a second
        // arrival.
        if (it != attached_.end())
            device = it->second;
        else
            device = attached_.emplace(udid, std::make_shared<Device>(udid)).first->second;
        dispatch_.deliver(device, ADNCI_MSG_CONNECTED);
        return;
    }
    // A removal of an id that is not listed sends nothing, so a subscriber gets no removal for a
    // device this framework did not announce.
    if (it == attached_.end())
        return;
    std::shared_ptr<Device> device = it->second;
    // Marked before the message goes out, so whoever handles it already finds that new calls on
    // the handle fail with DeviceRemoved. A call that has passed deviceFor runs on to its own end.
    // The local pointer keeps the Device alive past the erase.
    device->attached.store(false);
    attached_.erase(it);
    dispatch_.deliver(device, ADNCI_MSG_DISCONNECTED);
}

int32_t LibimobiledeviceFramework::AMDeviceNotificationSubscribe(NotificationCallback callback,
                                                                 am_device_notification& notification)
{
    {
        // A lock of its own, because add() calls back into usbDeviceEvent, which takes lock_:
        // holding lock_ here would deadlock. A failed registration leaves registered_ false, and
        // the next subscriber tries again.
        std::lock_guard<std::mutex> guard(registerLock_);
        if (!registered_) {
            if (!UsbEvents::instance().add(this))
                return AMDStatus::UndefinedError;
            registered_ = true;
        }
    }
    // Subscribing and replaying under one lock means that a device plugged in meanwhile reaches
    // the new subscriber either through the replay or as an event of its own, not by both ways and
    // not by neither.
    std::lock_guard<std::mutex> guard(lock_);
    notification = dispatch_.subscribe(std::move(callback));
    // Devices already attached arrive for the new subscriber at once, as for the first one.
    for (const auto& entry : attached_)
        DeviceEventDispatch::deliverTo(notification, entry.second, ADNCI_MSG_CONNECTED);
    return AMDStatus::Success;
}

std::shared_ptr<LibimobiledeviceFramework::Device> LibimobiledeviceFramework::deviceFor(const am_device& handle,
                                                                                        int32_t& status) const
{
    // The common entry check of the device calls. The cast gives null for a null handle as well as
    // for another implementation's handle. The answer is a snapshot: the device can still be
    // unplugged right after it, and the library call then fails by itself.
    auto device = std::dynamic_pointer_cast<Device>(handle);
    if (!device) {
        status = AMDStatus::InvalidArgument;
        return nullptr;
    }
    if (!device->attached.load()) {
        status = AMDStatus::DeviceRemoved;
        return nullptr;
    }
    status = AMDStatus::Success;
    return device;
}

int32_t LibimobiledeviceFramework::AMDeviceConnect(const am_device& handle)
{
    int32_t status = 0;
    std::shared_ptr<Device> device = deviceFor(handle, status);
    if (!device)
        return status;
    std::lock_guard<std::mutex> guard(device->lock);
    // Connecting twice succeeds and keeps the existing client, so one disconnect undoes any number
    // of connects.
    if (device->lockdown != nullptr)
        return AMDStatus::Success;
    if (!device->idevice) {
        idevice_t raw = nullptr;
        // Looks the device up among the USB devices only, to match the events, which are filtered
        // to USB too.
        const idevice_error_t found =
            idevice_new_with_options(&raw, device->udid.toUtf8().constData(), IDEVICE_LOOKUP_USBMUX);
        if (found != IDEVICE_E_SUCCESS || raw == nullptr) {
            qCDebug(lcServices).noquote()
                << "cannot reach the device" << device->udid << "through usbmuxd: error" << found;
            return AMDStatus::NotFound;
        }
        // Stored before the lockdown step, so if that fails the next connect starts from here
        // without a new lookup.
        device->idevice = std::make_shared<Idevice>(raw);
    }
    // Without the handshake: that one pairs when there is no pair record.
    lockdownd_client_t lockdown = nullptr;
    const lockdownd_error_t error = lockdownd_client_new(device->idevice->device, &lockdown, kLabel);
    if (error != LOCKDOWN_E_SUCCESS || lockdown == nullptr) {
        qCDebug(lcServices).noquote() << "no lockdown connection to" << device->udid << ": lockdown error" << error;
        // The library can report success and still leave no client; that must not reach the caller
        // as success.
        return error != LOCKDOWN_E_SUCCESS ? lockdownStatus(error) : AMDStatus::NotConnected;
    }
    device->lockdown = lockdown;
    return AMDStatus::Success;
}

int32_t LibimobiledeviceFramework::AMDeviceDisconnect(const am_device& handle)
{
    // Does not go through deviceFor, because a device that was unplugged still has a client to
    // free. The status then says DeviceRemoved although the cleanup was done.
    auto device = std::dynamic_pointer_cast<Device>(handle);
    if (!device)
        return AMDStatus::InvalidArgument;
    std::lock_guard<std::mutex> guard(device->lock);
    if (device->lockdown == nullptr)
        return device->attached.load() ? AMDStatus::NotConnected : AMDStatus::DeviceRemoved;
    // Freeing the client stops a session it still holds.
    lockdownd_client_free(device->lockdown);
    device->lockdown = nullptr;
    // A session belongs to its lockdown connection. If the id were left here, the next connect
    // would find SessionActive without having started one.
    device->session.reset();
    return device->attached.load() ? AMDStatus::Success : AMDStatus::DeviceRemoved;
}

int32_t LibimobiledeviceFramework::AMDeviceStartSession(const am_device& handle)
{
    int32_t status = 0;
    std::shared_ptr<Device> device = deviceFor(handle, status);
    if (!device)
        return status;
    std::lock_guard<std::mutex> guard(device->lock);
    // The order of the checks decides the status: not connected is reported before an active
    // session, and both before the pair record is read.
    if (device->lockdown == nullptr)
        return AMDStatus::NotConnected;
    if (device->session)
        return AMDStatus::SessionActive;
    // Without a HostID the library would send StartSession all the same: nothing is sent.
    const std::string hostId = hostIdOf(device->udid);
    if (hostId.empty())
        return kNotPaired;
    char* sessionId = nullptr;
    int tls = 0;
    const lockdownd_error_t error = lockdownd_start_session(device->lockdown, hostId.c_str(), &sessionId, &tls);
    if (error != LOCKDOWN_E_SUCCESS) {
        qCDebug(lcServices).noquote() << "no session with" << device->udid << ": lockdown error" << error;
        // The id is allocated by the library with malloc, so it is freed on this path and after
        // the copy below.
        free(sessionId);
        return lockdownStatus(error);
    }
    // A missing id is stored as an empty string, not as no value, so the session still counts as
    // running and a second start is refused.
    device->session = std::string(sessionId ? sessionId : "");
    free(sessionId);
    return AMDStatus::Success;
}

int32_t LibimobiledeviceFramework::AMDeviceStopSession(const am_device& handle)
{
    int32_t status = 0;
    std::shared_ptr<Device> device = deviceFor(handle, status);
    if (!device)
        return status;
    std::lock_guard<std::mutex> guard(device->lock);
    if (!device->session)
        return AMDStatus::SessionInactive;
    if (device->lockdown == nullptr)
        return AMDStatus::NotConnected;
    // A session the device gave no id for has nothing to stop by.
    if (!device->session->empty()) {
        // If the device refuses, the session stays recorded, and the caller can try to stop it
        // again or disconnect.
        const lockdownd_error_t error = lockdownd_stop_session(device->lockdown, device->session->c_str());
        if (error != LOCKDOWN_E_SUCCESS)
            return lockdownStatus(error);
    }
    device->session.reset();
    return AMDStatus::Success;
}

std::optional<QVariant> LibimobiledeviceFramework::AMDeviceCopyValue(const am_device& handle,
                                                                     const std::optional<QString>& domain,
                                                                     const std::optional<QString>& key)
{
    int32_t status = 0;
    std::shared_ptr<Device> device = deviceFor(handle, status);
    if (!device)
        return std::nullopt;
    std::lock_guard<std::mutex> guard(device->lock);
    if (device->lockdown == nullptr)
        return std::nullopt;
    // An absent domain or key is passed as a null pointer, while an empty string is passed as an
    // empty string. The byte arrays are locals because the pointers taken from them must stay
    // valid through the call.
    const QByteArray domainBytes = domain ? domain->toUtf8() : QByteArray();
    const QByteArray keyBytes = key ? key->toUtf8() : QByteArray();
    // The reply is read and parsed by libimobiledevice itself, which allocates whatever length
    // lockdownd announces: it lies outside the bounds of the shared framing.
    plist_t value = nullptr;
    const lockdownd_error_t error = lockdownd_get_value(device->lockdown, domain ? domainBytes.constData() : nullptr,
                                                        key ? keyBytes.constData() : nullptr, &value);
    // No value for a failed request, a success without data, a device not connected or one already
    // removed: the caller cannot tell these apart.
    if (error != LOCKDOWN_E_SUCCESS || value == nullptr) {
        if (value != nullptr)
            plist_free(value);
        return std::nullopt;
    }
    // Converted to Qt values before the library's node is freed.
    std::optional<QVariant> out = variantOf(value);
    plist_free(value);
    return out;
}

// The caller must hold device.lock. On failure service is left untouched and whatever was made on
// the way is freed here.
int32_t LibimobiledeviceFramework::startService(Device& device, const QString& name,
                                                std::shared_ptr<ServiceConnection>& service)
{
    if (device.lockdown == nullptr || !device.idevice)
        return AMDStatus::NotConnected;
    // The StartService reply, like every lockdown reply, is parsed by libimobiledevice.
    lockdownd_service_descriptor_t descriptor = nullptr;
    const lockdownd_error_t error = lockdownd_start_service(device.lockdown, name.toUtf8().constData(), &descriptor);
    // Port 0 is no usable service even when lockdownd reports success, so that case ends as
    // InvalidService.
    if (error != LOCKDOWN_E_SUCCESS || descriptor == nullptr || descriptor->port == 0) {
        qCDebug(lcServices).noquote() << "the device" << device.udid << "did not start" << name << ": lockdown error"
                                      << error;
        lockdownd_service_descriptor_free(descriptor);
        return error != LOCKDOWN_E_SUCCESS ? lockdownStatus(error) : AMDStatus::InvalidService;
    }
    // Remembered before the field is cleared below, since it decides both the TLS switch and how
    // the link waits.
    const bool tls = descriptor->ssl_enabled != 0;
    // The client is made plain and TLS switched on here: service_client_new ignores a failed
    // switch and would leave a plain connection the device cannot read.
    descriptor->ssl_enabled = 0;
    service_client_t client = nullptr;
    const service_error_t made = service_client_new(device.idevice->device, descriptor, &client);
    // The descriptor is needed only to connect, so it is freed before the result is checked and
    // the paths below need not do it.
    lockdownd_service_descriptor_free(descriptor);
    if (made != SERVICE_E_SUCCESS || client == nullptr) {
        qCDebug(lcServices).noquote() << "cannot connect to" << name << "on" << device.udid << ": service error"
                                      << made;
        return AMDStatus::NotConnected;
    }
    // If TLS was asked for and cannot be started, the connection is dropped and not handed out
    // plain.
    if (tls && service_enable_ssl(client) != SERVICE_E_SUCCESS) {
        qCDebug(lcServices).noquote() << "cannot start TLS on" << name << "of" << device.udid;
        service_client_free(client);
        return AMDStatus::NotConnected;
    }
    // From here the link owns the client and frees it. Its share of the library's device lets it
    // go on after a disconnect.
    service = std::make_shared<ServiceLink>(client, device.idevice, tls);
    return AMDStatus::Success;
}

int32_t LibimobiledeviceFramework::AMDeviceStartService(const am_device& handle, const QString& name,
                                                        std::shared_ptr<ServiceConnection>& service)
{
    int32_t status = 0;
    std::shared_ptr<Device> device = deviceFor(handle, status);
    if (!device)
        return status;
    std::lock_guard<std::mutex> guard(device->lock);
    return startService(*device, name, service);
}

int32_t LibimobiledeviceFramework::AMDeviceLookupApplications(const am_device& handle, const QVariantMap& options,
                                                              QVariantMap& result)
{
    int32_t status = 0;
    std::shared_ptr<Device> device = deviceFor(handle, status);
    if (!device)
        return status;
    std::shared_ptr<ServiceConnection> service;
    {
        // The lock covers only the start of the service. The exchange that follows can take up to
        // a minute for a reply, and other calls on the device go on meanwhile.
        std::lock_guard<std::mutex> guard(device->lock);
        status = startService(*device, kInstallationProxy, service);
    }
    if (status != AMDStatus::Success)
        return status;
    status = installationproxy::lookup(*service, options, result, kLookupTimeoutMs);
    // Closed whatever the lookup returned: the connection serves this one request, and the next
    // lookup starts a new one.
    service->close();
    return status;
}

// ---- the file service ----

int32_t LibimobiledeviceFramework::AFCConnectionOpen(const std::shared_ptr<ServiceConnection>& service,
                                                     afc_connection& connection)
{
    if (!service)
        return AFCStatus::InvalidArgument;
    // Refused here, so that a file connection does not start on a service that has already failed.
    // On an error connection keeps its former value.
    if (service->isClosed() || service->isBroken())
        return AFCStatus::NotConnected;
    connection = std::make_shared<afcwire::Connection>(service);
    return AFCStatus::Success;
}

int32_t LibimobiledeviceFramework::AFCConnectionClose(const afc_connection& connection)
{
    auto afc = afcOf(connection);
    return afc ? afc->close() : AFCStatus::InvalidArgument;
}

int32_t LibimobiledeviceFramework::AFCDeviceInfoOpen(const afc_connection& connection, afc_dictionary& info)
{
    auto afc = afcOf(connection);
    if (!afc)
        return AFCStatus::InvalidArgument;
    // The whole list is fetched now and AFCKeyValueRead walks it later without the device. It goes
    // to the caller only on success; otherwise info is left as it was.
    auto list = std::make_unique<afcwire::InfoList>();
    const int32_t status = afc->deviceInfo(list->pairs);
    if (status == AFCStatus::Success)
        info = std::move(list);
    return status;
}

int32_t LibimobiledeviceFramework::AFCFileInfoOpen(const afc_connection& connection, const QString& path,
                                                   afc_dictionary& info)
{
    auto afc = afcOf(connection);
    if (!afc)
        return AFCStatus::InvalidArgument;
    auto list = std::make_unique<afcwire::InfoList>();
    const int32_t status = afc->fileInfo(path, list->pairs);
    if (status == AFCStatus::Success)
        info = std::move(list);
    return status;
}

int32_t LibimobiledeviceFramework::AFCKeyValueRead(const afc_dictionary& info, const char** key, const char** value)
{
    auto* list = dynamic_cast<afcwire::InfoList*>(info.get());
    if (list == nullptr || key == nullptr || value == nullptr)
        return AFCStatus::InvalidArgument;
    *key = nullptr;
    *value = nullptr;
    // Hands out one pair per call. With two pairs the first two calls return them, and the third
    // leaves both pointers null with Success, which marks the end. The pointers lead into the
    // list's own storage, so they hold only as long as info does.
    if (list->next < list->pairs.size()) {
        const auto& pair = list->pairs[list->next++];
        *key = pair.first.constData();
        *value = pair.second.constData();
    }
    return AFCStatus::Success;
}

int32_t LibimobiledeviceFramework::AFCKeyValueClose(afc_dictionary info)
{
    // info is taken by value, so this call's hold on the list ends on return. Nothing is sent to
    // the device, and a null or foreign object gives InvalidArgument.
    return dynamic_cast<afcwire::InfoList*>(info.get()) ? AFCStatus::Success : AFCStatus::InvalidArgument;
}

int32_t LibimobiledeviceFramework::AFCDirectoryOpen(const afc_connection& connection, const QString& path,
                                                    afc_directory& folder)
{
    auto afc = afcOf(connection);
    if (!afc)
        return AFCStatus::InvalidArgument;
    // All names are read at this point, so later changes on the device do not show in a listing
    // already open.
    auto list = std::make_unique<afcwire::FolderList>();
    const int32_t status = afc->readDirectory(path, list->names);
    if (status == AFCStatus::Success)
        folder = std::move(list);
    return status;
}

int32_t LibimobiledeviceFramework::AFCDirectoryRead(const afc_connection& /*connection*/, const afc_directory& folder,
                                                    const char** name)
{
    // The connection is not needed, because the names are already in the list. A null name with
    // Success marks the end. The pointer handed out belongs to the list and must not be used after
    // AFCDirectoryClose.
    auto* list = dynamic_cast<afcwire::FolderList*>(folder.get());
    if (list == nullptr || name == nullptr)
        return AFCStatus::InvalidArgument;
    *name = list->next < list->names.size() ? list->names[list->next++].constData() : nullptr;
    return AFCStatus::Success;
}

int32_t LibimobiledeviceFramework::AFCDirectoryClose(const afc_connection& /*connection*/, afc_directory folder)
{
    return dynamic_cast<afcwire::FolderList*>(folder.get()) ? AFCStatus::Success : AFCStatus::InvalidArgument;
}

int32_t LibimobiledeviceFramework::AFCDirectoryCreate(const afc_connection& connection, const QString& path)
{
    auto afc = afcOf(connection);
    return afc ? afc->makeDirectory(path) : AFCStatus::InvalidArgument;
}

int32_t LibimobiledeviceFramework::AFCRemovePath(const afc_connection& connection, const QString& path)
{
    auto afc = afcOf(connection);
    return afc ? afc->removePath(path) : AFCStatus::InvalidArgument;
}

int32_t LibimobiledeviceFramework::AFCRenamePath(const afc_connection& connection, const QString& oldPath,
                                                 const QString& newPath)
{
    auto afc = afcOf(connection);
    return afc ? afc->renamePath(oldPath, newPath) : AFCStatus::InvalidArgument;
}

int32_t LibimobiledeviceFramework::AFCLinkPath(const afc_connection& connection, int64_t type, const QString& target,
                                               const QString& newPath)
{
    auto afc = afcOf(connection);
    // The link type goes through unchecked, unlike the open mode in AFCFileRefOpen, which is
    // translated first.
    return afc ? afc->makeLink(type, target, newPath) : AFCStatus::InvalidArgument;
}

int32_t LibimobiledeviceFramework::AFCFileRefOpen(const afc_connection& connection, const QString& path, int64_t mode,
                                                  afc_file_ref& file)
{
    auto afc = afcOf(connection);
    // The caller's mode is translated to the one used on the wire. A mode with no translation is
    // refused before anything is sent.
    const std::optional<uint64_t> wireMode = afcwire::wireOpenMode(mode);
    if (!afc || !wireMode)
        return AFCStatus::InvalidArgument;
    return afc->openFile(path, *wireMode, file);
}

int32_t LibimobiledeviceFramework::AFCFileRefRead(const afc_connection& connection, afc_file_ref file, void* buffer,
                                                  uint64_t& length)
{
    auto afc = afcOf(connection);
    if (!afc) {
        // length is both the size asked for and the count read. It is cleared here so that a
        // caller who looks only at it does not take the untouched buffer for data.
        length = 0;
        return AFCStatus::InvalidArgument;
    }
    return afc->readFile(file, static_cast<char*>(buffer), length);
}

int32_t LibimobiledeviceFramework::AFCFileRefWrite(const afc_connection& connection, afc_file_ref file,
                                                   const void* bytes, uint32_t length)
{
    auto afc = afcOf(connection);
    return afc ? afc->writeFile(file, static_cast<const char*>(bytes), length) : AFCStatus::InvalidArgument;
}

int32_t LibimobiledeviceFramework::AFCFileRefSeek(const afc_connection& connection, afc_file_ref file, int64_t offset,
                                                  int32_t whence)
{
    auto afc = afcOf(connection);
    return afc ? afc->seekFile(file, offset, whence) : AFCStatus::InvalidArgument;
}

int32_t LibimobiledeviceFramework::AFCFileRefTell(const afc_connection& connection, afc_file_ref file,
                                                  uint64_t& position)
{
    auto afc = afcOf(connection);
    return afc ? afc->tellFile(file, position) : AFCStatus::InvalidArgument;
}

int32_t LibimobiledeviceFramework::AFCFileRefSetFileSize(const afc_connection& connection, afc_file_ref file,
                                                         uint64_t size)
{
    auto afc = afcOf(connection);
    return afc ? afc->setFileSize(file, size) : AFCStatus::InvalidArgument;
}

int32_t LibimobiledeviceFramework::AFCFileRefClose(const afc_connection& connection, afc_file_ref file)
{
    auto afc = afcOf(connection);
    return afc ? afc->closeFile(file) : AFCStatus::InvalidArgument;
}

// Only describes the change; nothing is sent until AFCConnectionProcessOperation runs it.
afc_operation LibimobiledeviceFramework::AFCOperationCreateSetModTime(const QString& path, uint64_t nanoseconds)
{
    auto operation = std::make_unique<afcwire::ModTimeOperation>();
    operation->path = path;
    operation->nanoseconds = nanoseconds;
    return operation;
}

int32_t LibimobiledeviceFramework::AFCConnectionProcessOperation(const afc_connection& connection,
                                                                 const afc_operation& operation, double timeoutSeconds)
{
    auto afc = afcOf(connection);
    auto* op = dynamic_cast<afcwire::ModTimeOperation*>(operation.get());
    if (!afc || op == nullptr)
        return AFCStatus::InvalidArgument;
    int timeoutMs = afc->replyTimeout();
    // Zero or a negative timeout falls back to the connection's reply timeout. The cap of one hour
    // is applied before the cast, as a very large number of seconds would not fit an int. For
    // example 2.5 s gives 2500 ms, while 0.0005 s is cut to 0 and raised to 1 below.
    if (timeoutSeconds > 0)
        timeoutMs = static_cast<int>(std::min(timeoutSeconds * 1000.0, 3600.0 * 1000.0));
    int32_t result = 0;
    // Two outcomes are kept apart: status tells whether the exchange worked, result is what the
    // operation itself came to.
    const int32_t status = afc->setModificationTime(op->path, op->nanoseconds, std::max(timeoutMs, 1), result);
    if (status != AFCStatus::Success)
        return status;
    // Stored even if it is an error code. Success from this call therefore does not mean the time
    // was set; AFCOperationGetResultStatus tells that.
    op->result = result;
    return AFCStatus::Success;
}

int32_t LibimobiledeviceFramework::AFCOperationGetResultStatus(const afc_operation& operation)
{
    auto* op = dynamic_cast<afcwire::ModTimeOperation*>(operation.get());
    // An operation that was not run, or whose exchange failed, has no result and reports
    // UnknownError.
    return op ? op->result.value_or(AFCStatus::UnknownError) : AFCStatus::InvalidArgument;
}

double LibimobiledeviceFramework::AFCConnectionGetIOTimeout(const afc_connection& connection)
{
    auto afc = afcOf(connection);
    // The timeout is kept in milliseconds and returned in seconds, so 2500 gives 2.5. A connection
    // that is null or of another type gets the default, as there is no status to report an error
    // by.
    return (afc ? afc->replyTimeout() : afcwire::kDefaultReplyTimeoutMs) / 1000.0;
}

std::optional<QVariantMap> LibimobiledeviceFramework::AFCConnectionCopyLastErrorInfo(const afc_connection& connection)
{
    auto afc = afcOf(connection);
    return afc ? afc->lastErrorInfo() : std::nullopt;
}

QString LibimobiledeviceFramework::AFCGetClientVersionString() { return QStringLiteral(TAVREL_AFC_CLIENT_VERSION); }

// ---- the installation proxy ----

namespace installationproxy {

// Sends one Lookup request and gathers the answer, which may come in several replies. result is
// written only when the lookup completes, so a failure halfway leaves the caller's map unchanged.
// The service is not closed here; that is the caller's part.
int32_t lookup(ServiceConnection& service, const QVariantMap& options, QVariantMap& result, int timeoutMs)
{
    const std::optional<QByteArray> request = serviceframing::requestToXml(
        QVariantMap{{QStringLiteral("Command"), QStringLiteral("Lookup")}, {QStringLiteral("ClientOptions"), options}});
    if (!request)
        return AMDStatus::InvalidArgument;
    // writeFrame returns something that tests true when the write failed.
    if (serviceframing::writeFrame(service, *request))
        return AMDStatus::WriteError;
    QVariantMap found;
    // Bounds the number of replies, so a proxy that keeps talking without finishing cannot hold
    // the caller in this loop for good. Time is bounded for each read, not for the whole lookup.
    for (int replies = 0; replies < kMaxLookupReplies; ++replies) {
        const serviceframing::FrameRead frame = serviceframing::readFrame(service, timeoutMs, timeoutMs);
        // An empty frame is skipped, but it counts towards the limit.
        if (frame.kind == serviceframing::FrameRead::Kind::Empty)
            continue;
        if (frame.kind == serviceframing::FrameRead::Kind::TimedOut)
            return AMDStatus::TimedOut;
        if (frame.kind != serviceframing::FrameRead::Kind::Frame)
            return AMDStatus::UndefinedError;
        const std::optional<QVariant> parsed = platform::plist::fromData(frame.body);
        if (!parsed || parsed->typeId() != QMetaType::QVariantMap)
            return AMDStatus::UndefinedError;
        const QVariantMap reply = parsed->toMap();
        // An error reply ends the lookup, and what earlier replies brought is dropped with found.
        if (reply.contains(QStringLiteral("Error")))
            return AMDStatus::UndefinedError;
        const QVariant part = reply.value(QStringLiteral("LookupResult"));
        if (part.typeId() == QMetaType::QVariantMap) {
            const QVariantMap apps = part.toMap();
            for (auto it = apps.constBegin(); it != apps.constEnd(); ++it) {
                // Entries that are not dictionaries are left out, so each value in result is a
                // map. An app named again in a later reply replaces the earlier entry.
                if (it.value().typeId() == QMetaType::QVariantMap)
                    found.insert(it.key(), it.value());
            }
        }
        const QVariant state = reply.value(QStringLiteral("Status"));
        // A reply that carries the result and no status ends the lookup as well.
        if (state.toString() == QLatin1String("Complete") || (!state.isValid() && part.isValid())) {
            result = found;
            return AMDStatus::Success;
        }
    }
    // Reached when the reply limit is used up without an end; a partial list is not passed off as
    // a full one.
    return AMDStatus::UndefinedError;
}

}   // namespace installationproxy
