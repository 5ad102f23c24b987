#pragma once

#include <QByteArray>
#include <QString>
#include <QVariant>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

class SimulatedServiceConnection;

// The device's end of a simulated service connection. A test queues what the device sends, in
// pieces of its choosing, and reads back what the client sent; a frame handler can answer each
// request as it arrives. The simulated file services use the same peer with a folder to serve.
// Thread-safe.
class ScriptedServicePeer {
public:
    // Called, outside the peer's lock, with each whole frame the client sends (an invalid
    // QVariant for a frame that is no property list). It may queue replies.
    using FrameHandler = std::function<void(ScriptedServicePeer& peer, const QVariant& request)>;

    // Bytes the device sends. Each piece is taken by receives of its own: a receive never joins
    // two pieces, so a reply can be fed in any split, one byte at a time included.
    void queueBytes(const QByteArray& piece);
    // One frame holding plist as XML; pieceSize > 0 splits the frame's bytes into pieces of that size.
    void queueFrame(const QVariant& plist, size_t pieceSize = 0);
    // One frame holding plist in the binary form.
    void queueBinaryFrame(const QVariant& plist);
    // The device closes its end once everything queued has been taken.
    void closeWhenDrained();

    void setFrameHandler(FrameHandler handler);
    // Each send takes at most this many bytes (0: no limit), so clients must loop.
    void limitSendsTo(size_t bytes);
    // Once this many bytes have been taken, sends fail (nullopt: never).
    void failSendsAfter(std::optional<size_t> bytes);

    // How many queued bytes the client has not taken yet.
    size_t pendingBytes() const;
    // Every byte the client sent, and its whole frames parsed.
    QByteArray received() const;
    std::vector<QVariant> receivedFrames() const;
    // Waits until at least count frames have arrived; false when time ran out first.
    bool waitForFrames(size_t count, int timeoutMs) const;
    // Whether the client closed a connection to this peer, and how many it opened.
    bool clientClosed() const;
    int connectionCount() const;

    // The host folder served as the file service on connections to this peer; none for
    // services that do not speak it (or an app-sandbox service before its vend).
    std::optional<QString> afcRoot() const;
    void setAFCRoot(const std::optional<QString>& folder);

private:
    friend class SimulatedServiceConnection;
    struct Result {
        int status;   // ServiceConnection::IOStatus
        size_t bytes;
    };
    void attached();
    void detached();
    Result take(char* buffer, size_t capacity, int timeoutMs, const SimulatedServiceConnection& from);
    Result give(const char* data, size_t size, const SimulatedServiceConnection& from);
    void wake();

    mutable std::mutex lock_;
    mutable std::condition_variable changed_;
    std::deque<QByteArray> outgoing_;
    bool closeWhenDrained_ = false;
    QByteArray received_;
    size_t parsed_ = 0;
    std::vector<QVariant> frames_;
    FrameHandler handler_;
    size_t sendLimit_ = 0;
    std::optional<size_t> failAfter_;
    bool clientClosed_ = false;
    int connections_ = 0;
    std::optional<QString> afcRoot_;
};
