/*
 * Plays the device's side of a service connection in memory, so that client code can run against
 * scripted replies. Replies wait in a queue of pieces that take hands to the connection's receive;
 * bytes the client sends go through give, which cuts them into frames, keeps them and passes them
 * to the handler. One mutex guards the peer's state, and one condition variable wakes both blocked
 * receives and waitForFrames. The closed and gone flags belong to the connection, so setting
 * either must be followed by detached or wake, or a blocked receive would sleep on.
 */
#include "device_services/ScriptedServicePeer.h"

#include "device_services/ServiceFraming.h"
#include "device_services/SimulatedServiceConnection.h"
#include "platform/Plist.h"

#include <plist/plist.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

namespace {

using IOStatus = ServiceConnection::IOStatus;

// Goes through XML because libplist can parse that into its own tree and write the tree out as
// binary. XML that does not parse gives an empty array, which queueBinaryFrame then sends as a
// frame of length 0.
QByteArray binaryForm(const QVariant& value)
{
    const QByteArray xml = platform::plist::toXml(value);
    plist_t root = nullptr;
    plist_from_xml(xml.constData(), static_cast<uint32_t>(xml.size()), &root);
    if (root == nullptr)
        return {};
    char* bin = nullptr;
    uint32_t length = 0;
    plist_to_bin(root, &bin, &length);
    QByteArray out(bin ? bin : "", bin ? static_cast<qsizetype>(length) : 0);
    plist_to_bin_free(bin);
    plist_free(root);
    return out;
}

}   // namespace

void ScriptedServicePeer::queueBytes(const QByteArray& piece)
{
    // An empty piece would make take report Ok with 0 bytes, against the rule that Ok moves at
    // least one.
    if (piece.isEmpty())
        return;
    std::lock_guard<std::mutex> guard(lock_);
    outgoing_.push_back(piece);
    changed_.notify_all();
}

void ScriptedServicePeer::queueFrame(const QVariant& plist, size_t pieceSize)
{
    const QByteArray bytes = serviceframing::frameBytes(platform::plist::toXml(plist));
    if (pieceSize == 0) {
        queueBytes(bytes);
        return;
    }
    // mid stops at the end of the data, so the last piece may be shorter: a 10-byte frame with
    // pieceSize 4 is queued as 4, 4 and 2 bytes.
    for (qsizetype at = 0; at < bytes.size(); at += static_cast<qsizetype>(pieceSize))
        queueBytes(bytes.mid(at, static_cast<qsizetype>(pieceSize)));
}

void ScriptedServicePeer::queueBinaryFrame(const QVariant& plist)
{
    queueBytes(serviceframing::frameBytes(binaryForm(plist)));
}

void ScriptedServicePeer::closeWhenDrained()
{
    std::lock_guard<std::mutex> guard(lock_);
    closeWhenDrained_ = true;
    // Wakes a receive already waiting on an empty queue, so that it returns Closed now and not at
    // its timeout.
    changed_.notify_all();
}

void ScriptedServicePeer::setFrameHandler(FrameHandler handler)
{
    std::lock_guard<std::mutex> guard(lock_);
    handler_ = std::move(handler);
}

void ScriptedServicePeer::limitSendsTo(size_t bytes)
{
    std::lock_guard<std::mutex> guard(lock_);
    sendLimit_ = bytes;
}

void ScriptedServicePeer::failSendsAfter(std::optional<size_t> bytes)
{
    std::lock_guard<std::mutex> guard(lock_);
    // The limit is compared with all bytes received since the peer was made, those before this
    // call included.
    failAfter_ = bytes;
}

size_t ScriptedServicePeer::pendingBytes() const
{
    std::lock_guard<std::mutex> guard(lock_);
    size_t n = 0;
    for (const QByteArray& piece : outgoing_)
        n += static_cast<size_t>(piece.size());
    return n;
}

QByteArray ScriptedServicePeer::received() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return received_;
}

std::vector<QVariant> ScriptedServicePeer::receivedFrames() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return frames_;
}

bool ScriptedServicePeer::waitForFrames(size_t count, int timeoutMs) const
{
    std::unique_lock<std::mutex> guard(lock_);
    // frames_ is never emptied, so count is a running total: after waiting for 2 frames, wait for
    // 3 to see the next one.
    return changed_.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] { return frames_.size() >= count; });
}

bool ScriptedServicePeer::clientClosed() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return clientClosed_;
}

int ScriptedServicePeer::connectionCount() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return connections_;
}

std::optional<QString> ScriptedServicePeer::afcRoot() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return afcRoot_;
}

void ScriptedServicePeer::setAFCRoot(const std::optional<QString>& folder)
{
    std::lock_guard<std::mutex> guard(lock_);
    afcRoot_ = folder;
}

void ScriptedServicePeer::attached()
{
    std::lock_guard<std::mutex> guard(lock_);
    ++connections_;
}

void ScriptedServicePeer::detached()
{
    std::lock_guard<std::mutex> guard(lock_);
    // Stays true once set, even if another connection attaches to this peer later.
    clientClosed_ = true;
    changed_.notify_all();
}

void ScriptedServicePeer::wake()
{
    // The caller sets its flag without this lock. Taking it here means a receive has either not
    // yet tested the flag or is already waiting, so the wake cannot fall between the two.
    std::lock_guard<std::mutex> guard(lock_);
    changed_.notify_all();
}

ScriptedServicePeer::Result ScriptedServicePeer::take(char* buffer, size_t capacity, int timeoutMs,
                                                      const SimulatedServiceConnection& from)
{
    std::unique_lock<std::mutex> guard(lock_);
    const auto ready = [&] {
        return from.isClosed() || from.isDeviceGone() || !outgoing_.empty() || closeWhenDrained_;
    };
    // The result of the timed wait is not needed: the checks below work out from the state why it
    // ended.
    if (timeoutMs < 0)
        changed_.wait(guard, ready);
    else
        changed_.wait_for(guard, std::chrono::milliseconds(timeoutMs), ready);
    // A close on the client's side comes before queued data, while a vanished device or
    // closeWhenDrained_ is looked at after it, so bytes already queued are still delivered in
    // those cases.
    if (from.isClosed())
        return {static_cast<int>(IOStatus::Failed), 0};
    if (!outgoing_.empty()) {
        QByteArray& front = outgoing_.front();
        // With a 10-byte piece and a capacity of 4, three receives get 4, 4 and 2 bytes; the next
        // piece waits for a receive of its own.
        const size_t n = std::min(capacity, static_cast<size_t>(front.size()));
        std::copy_n(front.constData(), n, buffer);
        if (n == static_cast<size_t>(front.size()))
            outgoing_.pop_front();
        else
            front.remove(0, static_cast<qsizetype>(n));
        return {static_cast<int>(IOStatus::Ok), n};
    }
    if (closeWhenDrained_ || from.isDeviceGone())
        return {static_cast<int>(IOStatus::Closed), 0};
    return {static_cast<int>(IOStatus::TimedOut), 0};
}

ScriptedServicePeer::Result ScriptedServicePeer::give(const char* data, size_t size,
                                                      const SimulatedServiceConnection& from)
{
    std::vector<QVariant> newFrames;
    FrameHandler handler;
    size_t n = 0;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (from.isClosed() || from.isDeviceGone())
            return {static_cast<int>(IOStatus::Failed), 0};
        n = size;
        if (sendLimit_ > 0)
            n = std::min(n, sendLimit_);
        if (failAfter_) {
            const size_t taken = static_cast<size_t>(received_.size());
            // Takes what is left of the allowance: with a limit of 10 and 8 bytes received, a send
            // of 5 moves 2, and the next one gets 0 and fails.
            n = taken >= *failAfter_ ? 0 : std::min(n, *failAfter_ - taken);
        }
        if (n == 0)
            return {static_cast<int>(IOStatus::Failed), 0};
        received_.append(data, static_cast<qsizetype>(n));
        // Whole frames of what has arrived so far.
        for (;;) {
            // parsed_ is the offset of the first byte not yet cut into a frame; received_ itself
            // keeps everything for received().
            const size_t available = static_cast<size_t>(received_.size()) - parsed_;
            if (available < 4)
                break;
            const auto* p = reinterpret_cast<const unsigned char*>(received_.constData()) + parsed_;
            const size_t length = (size_t(p[0]) << 24) | (size_t(p[1]) << 16) | (size_t(p[2]) << 8) | size_t(p[3]);
            // An incomplete frame stays where it is, and a later give tries again from the same
            // header.
            if (available - 4 < length)
                break;
            const QByteArray body = received_.mid(static_cast<qsizetype>(parsed_ + 4), static_cast<qsizetype>(length));
            parsed_ += 4 + length;
            QVariant frame;
            if (!body.isEmpty()) {
                if (std::optional<QVariant> v = platform::plist::fromData(body))
                    frame = *v;
            }
            // An empty or unreadable body is recorded as an invalid QVariant, so the frame still
            // counts for waitForFrames.
            frames_.push_back(frame);
            newFrames.push_back(frame);
        }
        handler = handler_;
        changed_.notify_all();
    }
    // Runs after the lock is released, because a handler that queues a reply takes the same
    // non-recursive mutex and would deadlock. It runs on the sending thread, so replies it queues
    // directly are there before send returns.
    if (handler) {
        for (const QVariant& frame : newFrames)
            handler(*this, frame);
    }
    return {static_cast<int>(IOStatus::Ok), n};
}

SimulatedServiceConnection::SimulatedServiceConnection(std::shared_ptr<ScriptedServicePeer> peer, QString deviceId,
                                                       QString serviceName)
    : peer_(std::move(peer)), deviceId_(std::move(deviceId)), serviceName_(std::move(serviceName))
{
    peer_->attached();
}

SimulatedServiceConnection::~SimulatedServiceConnection() { close(); }

ServiceConnection::IOResult SimulatedServiceConnection::send(const char* data, size_t size)
{
    // Answered here because give treats moving 0 bytes as a failure.
    if (size == 0)
        return {IOStatus::Ok, 0};
    const ScriptedServicePeer::Result r = peer_->give(data, size, *this);
    return {static_cast<IOStatus>(r.status), r.bytes};
}

ServiceConnection::IOResult SimulatedServiceConnection::receive(char* buffer, size_t capacity, int timeoutMs)
{
    // With no room, take could report Ok without moving a byte, and a looping caller would never
    // finish.
    if (capacity == 0)
        return {IOStatus::Failed, 0};
    const ScriptedServicePeer::Result r = peer_->take(buffer, capacity, timeoutMs, *this);
    return {static_cast<IOStatus>(r.status), r.bytes};
}

void SimulatedServiceConnection::close()
{
    // The exchange lets just the first close reach the peer, so an explicit close followed by the
    // destructor is reported once. The flag is set before detached wakes the waiters, who test it.
    if (closed_.exchange(true))
        return;
    peer_->detached();
}

void SimulatedServiceConnection::deviceGone()
{
    gone_.store(true);
    peer_->wake();
}
