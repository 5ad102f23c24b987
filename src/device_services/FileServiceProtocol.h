#pragma once

#include "device_services/MobileDeviceFramework.h"
#include "device_services/ServiceConnection.h"

#include <QByteArray>
#include <QString>
#include <QVariantMap>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

// The file service (AFC) spoken over a service connection: every request is a 40-byte
// little-endian header ("CFA6LPAA", entire length, header length, packet number, operation),
// its header data and an optional payload; every reply has the same shape and echoes the
// packet number.
//
// Replies are read with bounds: a reply's lengths are checked against each other and against
// what the request can bring back before anything is allocated for it, file bytes go straight
// into the caller's buffer, and a reply that stops short is a failure. After a framing failure
// the connection is out of step with the device and every later call fails at once.
namespace afcwire {

// Operations, as the device numbers them.
enum Operation : uint64_t {
    kStatus = 0x01,
    kData = 0x02,
    kReadDirectory = 0x03,
    kRemovePath = 0x08,
    kMakeDirectory = 0x09,
    kGetFileInfo = 0x0A,
    kGetDeviceInfo = 0x0B,
    kFileOpen = 0x0D,
    kFileOpenResult = 0x0E,
    kFileRead = 0x0F,
    kFileWrite = 0x10,
    kFileSeek = 0x11,
    kFileTell = 0x12,
    kFileTellResult = 0x13,
    kFileClose = 0x14,
    kFileSetSize = 0x15,
    kRenamePath = 0x18,
    kMakeLink = 0x1C,
    kSetFileModTime = 0x1E,
};

// Open modes on the wire. Their numbering is not the framework's: see wireOpenMode().
enum WireMode : uint64_t {
    kWireReadOnly = 1,        // r
    kWireReadWrite = 2,       // r+: read and write, no truncation
    kWireWriteTruncate = 3,   // w: creates and truncates
};

// Statuses this side gives for failures of the exchange itself (the device's own statuses pass
// through unchanged).
constexpr int32_t kHeaderInvalid = 2;     // a reply that breaks the protocol
constexpr int32_t kNotConnected = 11;     // closed here, or out of step after a failure
constexpr int32_t kTooMuchData = 13;      // a reply announcing more than the request can bring back
constexpr int32_t kTransportError = 30;   // a send or receive failed, or the stream ended inside a reply

constexpr uint32_t kHeaderSize = 40;
// The most a reply other than file bytes may carry (listings, information lists).
constexpr uint64_t kMaxListingReply = 32u * 1024u * 1024u;
// The most header data a status, handle or position reply may carry.
constexpr uint64_t kMaxSmallReply = 4096;
// The most one read request asks for and one write packet carries.
constexpr uint64_t kMaxReadRequest = 8u * 1024u * 1024u;
constexpr uint32_t kMaxWritePacket = 8u * 1024u * 1024u;
// The longest path (in UTF-8 bytes) a request may carry.
constexpr int kMaxPathBytes = 64 * 1024;
// How long a reply may take to begin, by default (milliseconds).
constexpr int kDefaultReplyTimeoutMs = 60000;

// The wire mode for a framework open mode (AFC_OPEN_*), or nullopt for an unknown mode. Mapped
// by meaning: read only, write (create and truncate), read and write (no truncation).
std::optional<uint64_t> wireOpenMode(int64_t frameworkMode);

// Splits NUL-terminated strings; a last string without its NUL is kept.
std::vector<QByteArray> splitStrings(const QByteArray& data);

// One file-service connection. Calls answer a status (0 for success). Thread-safe: one
// request and its reply form one exchange.
class Connection : public AFCConnectionHandle {
public:
    using Pairs = std::vector<std::pair<QByteArray, QByteArray>>;

    explicit Connection(std::shared_ptr<ServiceConnection> service);
    // Closes the service connection.
    ~Connection() override;

    // Closes the service connection; later calls answer kNotConnected. Closing twice answers
    // kNotConnected the second time.
    int32_t close();
    bool isOpen() const;
    const std::shared_ptr<ServiceConnection>& service() const { return service_; }

    int32_t deviceInfo(Pairs& pairs);
    int32_t fileInfo(const QString& path, Pairs& pairs);
    // Every name, "." and ".." included, in the device's order.
    int32_t readDirectory(const QString& path, std::vector<QByteArray>& names);
    int32_t makeDirectory(const QString& path);
    int32_t removePath(const QString& path);
    int32_t renamePath(const QString& from, const QString& to);
    int32_t makeLink(int64_t type, const QString& target, const QString& linkPath);
    // Answers the failures of the exchange; deviceStatus is what the device answered when it did.
    int32_t setModificationTime(const QString& path, uint64_t nanoseconds, int timeoutMs, int32_t& deviceStatus);

    int32_t openFile(const QString& path, uint64_t wireMode, uint64_t& handle);
    // Reads up to length bytes (at most kMaxReadRequest in one request) into buffer; length
    // becomes the count, 0 at the end of the file. A length of 0 sends nothing; it answers 0 only
    // while the connection is usable.
    int32_t readFile(uint64_t handle, char* buffer, uint64_t& length);
    // Writes all of bytes, in packets of at most kMaxWritePacket (none for a length of 0, which
    // answers 0 only while the connection is usable).
    int32_t writeFile(uint64_t handle, const char* bytes, uint32_t length);
    int32_t seekFile(uint64_t handle, int64_t offset, int32_t whence);
    int32_t tellFile(uint64_t handle, uint64_t& position);
    int32_t setFileSize(uint64_t handle, uint64_t size);
    int32_t closeFile(uint64_t handle);

    // {"NSLocalizedDescription": why} of the last failure; nullopt before any.
    std::optional<QVariantMap> lastErrorInfo() const;

    // How long a reply may take to begin (milliseconds); a begun reply may stall as long.
    int replyTimeout() const;
    void setReplyTimeout(int ms);

private:
    struct Reply {
        uint64_t operation = 0;
        QByteArray body;         // header data and payload of a reply not read into a buffer
        uint64_t received = 0;   // bytes read into the caller's buffer
    };
    // Where a DATA reply's bytes go: a caller's buffer of capacity bytes, or (buffer null) a
    // body of at most capacity bytes.
    struct Sink {
        char* buffer = nullptr;
        uint64_t capacity = 0;
    };

    // 0 while the connection is open and in step; otherwise kNotConnected, with the reason.
    int32_t checkConnected();
    // One exchange (lock_ held): sends the request and reads its reply. A STATUS reply with a
    // non-zero code answers that code.
    int32_t exchange(uint64_t operation, const QByteArray& headerData, const char* payload, uint32_t payloadSize,
                     const Sink& sink, Reply& reply, int timeoutMs);
    // An exchange whose only good answer is STATUS 0.
    int32_t statusExchange(uint64_t operation, const QByteArray& headerData);
    int32_t listingExchange(uint64_t operation, const QByteArray& headerData, QByteArray& body);
    // Records why the call failed; breaks the connection for failures of the stream.
    int32_t fail(int32_t status, const QString& why, bool breaksStream);
    int32_t deviceFailure(int32_t status, uint64_t operation);
    // The path as request bytes (UTF-8 and its NUL), or nullopt for a path that cannot be sent.
    static std::optional<QByteArray> pathBytes(const QString& path);

    const std::shared_ptr<ServiceConnection> service_;
    mutable std::mutex lock_;
    bool open_ = true;
    uint64_t packetNumber_ = 0;
    int replyTimeoutMs_ = kDefaultReplyTimeoutMs;
    std::optional<QVariantMap> lastErrorInfo_;
};

// A key/value list of device or file information.
class InfoList : public AFCDictionaryHandle {
public:
    Connection::Pairs pairs;
    size_t next = 0;
};

// A folder's names, read at once.
class FolderList : public AFCDirectoryHandle {
public:
    std::vector<QByteArray> names;
    size_t next = 0;
};

// A pending change of a modification time.
class ModTimeOperation : public AFCOperationHandle {
public:
    QString path;
    uint64_t nanoseconds = 0;
    std::optional<int32_t> result;
};

}   // namespace afcwire
