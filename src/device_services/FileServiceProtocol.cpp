/*
 * Builds file-service requests, sends them and checks the replies, one exchange at a time. Each
 * public call takes lock_, checks its arguments, packs them into header data and hands them to
 * exchange(), directly or through the helpers for calls that expect a status or a listing.
 * exchange() numbers the packet, reads one reply within the bounds its caller set and records what
 * kind came; the caller then accepts only the kind that answers its request. Failures go through
 * fail(), which keeps the reason and, when the stream is out of step, marks the service broken so
 * that later calls stop at checkConnected().
 */
#include "device_services/FileServiceProtocol.h"

#include "device_services/ServiceFraming.h"

#include <QtEndian>

#include <algorithm>
#include <cstring>
#include <limits>

namespace afcwire {
namespace {

// Not NUL-terminated, so every use passes the length 8 explicitly.
constexpr char kMagic[8] = {'C', 'F', 'A', '6', 'L', 'P', 'A', 'A'};
// A body that is not read into a caller's buffer grows by this much as it arrives, so a length
// the device never fills costs little.
constexpr uint64_t kGrowStep = 256 * 1024;

using IOStatus = ServiceConnection::IOStatus;

// Writes the same bytes on any host: 40 becomes 28 00 00 00 00 00 00 00 in hex.
void putU64(QByteArray& out, uint64_t v)
{
    char bytes[8];
    qToLittleEndian(v, bytes);
    out.append(bytes, 8);
}

uint64_t getU64(const char* p) { return qFromLittleEndian<uint64_t>(p); }

// Packs numbers as consecutive 8-byte fields, in the order given: a handle and a size make 16
// bytes of header data.
QByteArray u64s(std::initializer_list<uint64_t> values)
{
    QByteArray out;
    for (uint64_t v : values)
        putU64(out, v);
    return out;
}

// Used for failure texts only; what is sent is the number itself, so an operation without a name
// here still works and is called "request".
const char* operationNameOf(uint64_t operation)
{
    switch (operation) {
    case kReadDirectory:
        return "READ_DIR";
    case kRemovePath:
        return "REMOVE_PATH";
    case kMakeDirectory:
        return "MAKE_DIR";
    case kGetFileInfo:
        return "GET_FILE_INFO";
    case kGetDeviceInfo:
        return "GET_DEVINFO";
    case kFileOpen:
        return "FILE_OPEN";
    case kFileRead:
        return "FILE_READ";
    case kFileWrite:
        return "FILE_WRITE";
    case kFileSeek:
        return "FILE_SEEK";
    case kFileTell:
        return "FILE_TELL";
    case kFileClose:
        return "FILE_CLOSE";
    case kFileSetSize:
        return "FILE_SET_SIZE";
    case kRenamePath:
        return "RENAME_PATH";
    case kMakeLink:
        return "MAKE_LINK";
    case kSetFileModTime:
        return "SET_FILE_MOD_TIME";
    default:
        return "request";
    }
}

QString operationName(uint64_t operation) { return QString::fromLatin1(operationNameOf(operation)); }

// What a device status means, as far as the device services tell them apart.
QString statusText(int32_t status)
{
    struct Entry {
        int32_t status;
        const char* text;
    };
    static constexpr Entry kTexts[] = {
        {1, "Unknown error"},
        {2, "Invalid request header"},
        {3, "No resources"},
        {4, "Read error"},
        {5, "Write error"},
        {6, "Unknown packet type"},
        {7, "Invalid argument"},
        {8, "No such file or folder"},
        {9, "Is a folder"},
        {10, "Permission denied"},
        {11, "Not connected"},
        {12, "Operation timed out"},
        {13, "Too much data"},
        {14, "End of data"},
        {15, "Operation not supported"},
        {16, "Already exists"},
        {17, "Busy"},
        {18, "No space left"},
        {19, "Operation would block"},
        {20, "Input/output error"},
        {21, "Operation interrupted"},
        {22, "Operation in progress"},
        {23, "Internal error"},
        {32, "Not enough data"},
        {33, "Folder not empty"},
    };
    // Numbers outside the table keep their value in the text: 24 gives "Status 24".
    for (const Entry& e : kTexts) {
        if (e.status == status)
            return QString::fromLatin1(e.text);
    }
    return QStringLiteral("Status %1").arg(status);
}

}   // namespace

std::optional<uint64_t> wireOpenMode(int64_t frameworkMode)
{
    switch (frameworkMode) {
    case AFC_OPEN_READ:
        return kWireReadOnly;
    case AFC_OPEN_WRITE:
        return kWireWriteTruncate;
    case AFC_OPEN_READWRITE:
        return kWireReadWrite;
    default:
        return std::nullopt;
    }
}

// The NUL ends a string and does not start a new one: "a", NUL, "b", NUL gives two strings, not
// three. Two NULs in a row give an empty string between them, which keeps keys and values paired
// in an information list. Empty data gives no strings.
std::vector<QByteArray> splitStrings(const QByteArray& data)
{
    std::vector<QByteArray> out;
    qsizetype at = 0;
    while (at < data.size()) {
        qsizetype end = data.indexOf('\0', at);
        if (end < 0)
            end = data.size();
        out.push_back(data.mid(at, end - at));
        at = end + 1;
    }
    return out;
}

Connection::Connection(std::shared_ptr<ServiceConnection> service) : service_(std::move(service)) {}

// Runs without lock_, so the last owner must not let go while another thread is still inside a
// call.
Connection::~Connection()
{
    if (service_)
        service_->close();
}

// Waits on lock_ for an exchange under way, so it does not cut short a reply that is slow to come.
// A connection that broke but was not closed still has open_ set, and closing it answers 0.
int32_t Connection::close()
{
    std::lock_guard<std::mutex> guard(lock_);
    if (!open_)
        return kNotConnected;
    open_ = false;
    service_->close();
    return 0;
}

bool Connection::isOpen() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return open_ && !service_->isClosed() && !service_->isBroken();
}

// Returns a copy, since another thread may replace the record once the lock is released. A later
// success does not clear it, so it has meaning only right after a call that failed.
std::optional<QVariantMap> Connection::lastErrorInfo() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return lastErrorInfo_;
}

int Connection::replyTimeout() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return replyTimeoutMs_;
}

// Takes effect with the next exchange; one under way holds lock_ and has been given its timeout
// already.
void Connection::setReplyTimeout(int ms)
{
    std::lock_guard<std::mutex> guard(lock_);
    replyTimeoutMs_ = ms;
}

// Needs lock_ held, because it writes lastErrorInfo_. It hands the status back so that callers can
// record and return in one statement. breaksStream is false when nothing was sent or the device
// refused in a reply that was read whole: the next request can then still be matched with its
// reply.
int32_t Connection::fail(int32_t status, const QString& why, bool breaksStream)
{
    lastErrorInfo_ = QVariantMap{{QStringLiteral("NSLocalizedDescription"), why}};
    if (breaksStream)
        service_->markBroken(why);
    return status;
}

// For a refusal by the device, which leaves the stream in step. Status 8 on an open reads "No such
// file or folder (FILE_OPEN answered status 8)".
int32_t Connection::deviceFailure(int32_t status, uint64_t operation)
{
    return fail(
        status,
        QStringLiteral("%1 (%2 answered status %3)").arg(statusText(status), operationName(operation)).arg(status),
        false);
}

// A NUL inside the path would end it early on the wire and shift the strings that follow, so such
// a path is refused. The limit is checked before the final NUL is added: 65536 bytes pass and
// become 65537.
std::optional<QByteArray> Connection::pathBytes(const QString& path)
{
    QByteArray bytes = path.toUtf8();
    if (bytes.contains('\0') || bytes.size() > kMaxPathBytes)
        return std::nullopt;
    bytes.append('\0');
    return bytes;
}

// Callers return its answer directly, and the reason of the first break is repeated in the text,
// so a late call still tells what went wrong.
int32_t Connection::checkConnected()
{
    if (!open_ || service_->isClosed())
        return fail(kNotConnected, QStringLiteral("Connection is not open"), false);
    if (service_->isBroken())
        return fail(kNotConnected, QStringLiteral("Connection is broken: %1").arg(service_->brokenReason()), false);
    return 0;
}

// Needs lock_ held for the whole exchange, or two threads could mix their bytes and take each
// other's replies. A return of 0 means only that a whole reply came and was no failing status; the
// caller must still check reply.operation for the kind it expects. sink says how many bytes a data
// reply may bring and where they go. timeoutMs is given to each receive, so a long body that keeps
// arriving can take longer in total.
int32_t Connection::exchange(uint64_t operation, const QByteArray& headerData, const char* payload,
                             uint32_t payloadSize, const Sink& sink, Reply& reply, int timeoutMs)
{
    // Cleared first, so that an operation of 0 afterwards means no whole reply was read.
    reply = Reply();
    if (const int32_t status = checkConnected())
        return status;

    // The first packet is number 1. A number is used up even when the exchange fails.
    const uint64_t number = ++packetNumber_;
    QByteArray request(kMagic, 8);
    request.reserve(kHeaderSize + headerData.size());
    // The entire length counts the payload and the header length does not: writing 1000 bytes,
    // with an 8-byte handle as header data, gives 1048 and 48.
    putU64(request, kHeaderSize + static_cast<uint64_t>(headerData.size()) + payloadSize);
    putU64(request, kHeaderSize + static_cast<uint64_t>(headerData.size()));
    putU64(request, number);
    putU64(request, operation);
    request.append(headerData);
    // The payload goes out straight from the caller's memory, which spares copying up to 8 MiB
    // into the request. A failure in either send may leave the device with part of a packet, so
    // the connection is given up.
    if (!serviceframing::sendAll(*service_, request.constData(), static_cast<size_t>(request.size())) ||
        (payloadSize > 0 && !serviceframing::sendAll(*service_, payload, payloadSize)))
        return fail(kTransportError, QStringLiteral("Can't send the %1 request").arg(operationName(operation)), true);

    char header[kHeaderSize];
    size_t got = 0;
    const IOStatus hs = serviceframing::receiveExactly(*service_, header, kHeaderSize, timeoutMs, timeoutMs, got);
    if (hs != IOStatus::Ok) {
        // Only the text differs from the failures below. A timeout also breaks the stream, because
        // the late reply would otherwise be read as the answer to the next request.
        if (hs == IOStatus::TimedOut && got == 0)
            return fail(kTransportError,
                        QStringLiteral("No reply to the %1 request in time").arg(operationName(operation)), true);
        return fail(kTransportError,
                    got == 0
                        ? QStringLiteral("Connection ended before the reply")
                        : QStringLiteral("Reply header was truncated after %1 of %2 bytes").arg(got).arg(kHeaderSize),
                    true);
    }
    if (std::memcmp(header, kMagic, 8) != 0)
        return fail(kHeaderInvalid, QStringLiteral("Reply is not a file-service packet"), true);
    const uint64_t entire = getU64(header + 8);
    const uint64_t thisLength = getU64(header + 16);
    const uint64_t replyNumber = getU64(header + 24);
    const uint64_t replyOperation = getU64(header + 32);
    // The lengths are checked before anything is read or allocated for the reply.
    if (thisLength < kHeaderSize || entire < thisLength)
        return fail(kHeaderInvalid,
                    QStringLiteral("Reply lengths are inconsistent: entire %1, header %2").arg(entire).arg(thisLength),
                    true);
    if (replyNumber != number)
        return fail(kHeaderInvalid,
                    QStringLiteral("Reply to packet %1 while waiting for %2").arg(replyNumber).arg(number), true);
    // Cannot wrap, since both lengths were found to be at least 40. Header data and payload are
    // counted together: lengths of 48 and 48 leave 8 bytes, a single number.
    const uint64_t bodySize = entire - kHeaderSize;

    uint64_t limit = 0;
    switch (replyOperation) {
    case kData:
        // With a capacity of 0, a data reply that has bytes is refused below, while an empty one
        // passes and is left for the caller to reject by its kind.
        limit = sink.capacity;
        break;
    case kStatus:
    case kFileOpenResult:
    case kFileTellResult:
        limit = kMaxSmallReply;
        // These replies start with an 8-byte number, which is later read from the body without
        // another size check.
        if (bodySize < 8)
            return fail(kHeaderInvalid, QStringLiteral("Reply of %1 bytes is too short for its code").arg(bodySize),
                        true);
        break;
    default:
        return fail(kHeaderInvalid, QStringLiteral("Reply of unknown kind %1").arg(replyOperation), true);
    }
    // Refusing leaves the announced bytes unread in the stream, so the connection can't be used
    // further.
    if (bodySize > limit)
        return fail(kTooMuchData,
                    QStringLiteral("Reply announcing %1 bytes refused: the %2 request allows at most %3")
                        .arg(bodySize)
                        .arg(operationName(operation))
                        .arg(limit),
                    true);

    const auto truncated = [&](uint64_t missing) {
        return fail(kTransportError, QStringLiteral("Reply was truncated, expected %1 more bytes").arg(missing), true);
    };
    if (replyOperation == kData && sink.buffer != nullptr) {
        // bodySize is at most the buffer's capacity here. It may be less, and the caller learns
        // the count from reply.received.
        const IOStatus bs = serviceframing::receiveExactly(*service_, sink.buffer, static_cast<size_t>(bodySize),
                                                           timeoutMs, timeoutMs, got);
        if (bs != IOStatus::Ok)
            return truncated(bodySize - got);
        reply.received = bodySize;
    } else {
        uint64_t filled = 0;
        while (filled < bodySize) {
            // A body of 600 KiB is read in steps of 256, 256 and 88 KiB, each filled before the
            // body grows again.
            const uint64_t want = std::min(bodySize - filled, kGrowStep);
            reply.body.resize(static_cast<qsizetype>(filled + want));
            const IOStatus bs = serviceframing::receiveExactly(*service_, reply.body.data() + filled,
                                                               static_cast<size_t>(want), timeoutMs, timeoutMs, got);
            filled += got;
            if (bs != IOStatus::Ok)
                return truncated(bodySize - filled);
        }
    }

    // Only a reply read whole tells what kind it was.
    reply.operation = replyOperation;
    if (reply.operation == kStatus) {
        const uint64_t code = getU64(reply.body.constData());
        if (code == 0)
            return 0;
        // Such a code would change its value when narrowed to int32_t. The reply was read whole,
        // so the stream stays in step.
        if (code > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()))
            return fail(kHeaderInvalid, QStringLiteral("Reply with the status %1").arg(code), false);
        return deviceFailure(static_cast<int32_t>(code), operation);
    }
    return 0;
}

// The zero capacity keeps a data reply from bringing any bytes. A whole reply of another kind,
// such as a file handle, breaks the connection, since the device is then not answering what was
// asked.
int32_t Connection::statusExchange(uint64_t operation, const QByteArray& headerData)
{
    Reply reply;
    const int32_t status = exchange(operation, headerData, nullptr, 0, Sink{nullptr, 0}, reply, replyTimeoutMs_);
    if (status != 0)
        return status;
    if (reply.operation != kStatus)
        return fail(kHeaderInvalid,
                    QStringLiteral("The %1 request was answered without a status").arg(operationName(operation)), true);
    return 0;
}

// body is assigned only on success, so a failed listing leaves the caller's value as it was.
int32_t Connection::listingExchange(uint64_t operation, const QByteArray& headerData, QByteArray& body)
{
    Reply reply;
    const int32_t status =
        exchange(operation, headerData, nullptr, 0, Sink{nullptr, kMaxListingReply}, reply, replyTimeoutMs_);
    if (status != 0)
        return status;
    if (reply.operation != kData)
        return fail(kHeaderInvalid,
                    QStringLiteral("The %1 request was answered without data").arg(operationName(operation)), true);
    body = std::move(reply.body);
    return 0;
}

namespace {

// Keeps the device's order, and a repeated key stays as two pairs. Testing i + 1 rather than
// subtracting from the size keeps an empty list from wrapping around.
Connection::Pairs pairsOf(const QByteArray& body)
{
    const std::vector<QByteArray> strings = splitStrings(body);
    Connection::Pairs pairs;
    // A key without its value (an odd count) is left out.
    for (size_t i = 0; i + 1 < strings.size(); i += 2)
        pairs.emplace_back(strings[i], strings[i + 1]);
    return pairs;
}

}   // namespace

int32_t Connection::deviceInfo(Pairs& pairs)
{
    std::lock_guard<std::mutex> guard(lock_);
    QByteArray body;
    const int32_t status = listingExchange(kGetDeviceInfo, QByteArray(), body);
    if (status == 0)
        pairs = pairsOf(body);
    return status;
}

// A path that can't be sent is refused before any byte goes out, so the connection stays usable;
// the other path calls do the same. pairs is replaced only on success.
int32_t Connection::fileInfo(const QString& path, Pairs& pairs)
{
    std::lock_guard<std::mutex> guard(lock_);
    const std::optional<QByteArray> p = pathBytes(path);
    if (!p)
        return fail(AFCStatus::InvalidArgument, QStringLiteral("Path cannot be sent"), false);
    QByteArray body;
    const int32_t status = listingExchange(kGetFileInfo, *p, body);
    if (status == 0)
        pairs = pairsOf(body);
    return status;
}

int32_t Connection::readDirectory(const QString& path, std::vector<QByteArray>& names)
{
    std::lock_guard<std::mutex> guard(lock_);
    const std::optional<QByteArray> p = pathBytes(path);
    if (!p)
        return fail(AFCStatus::InvalidArgument, QStringLiteral("Path cannot be sent"), false);
    QByteArray body;
    const int32_t status = listingExchange(kReadDirectory, *p, body);
    if (status == 0)
        names = splitStrings(body);
    return status;
}

int32_t Connection::makeDirectory(const QString& path)
{
    std::lock_guard<std::mutex> guard(lock_);
    const std::optional<QByteArray> p = pathBytes(path);
    if (!p)
        return fail(AFCStatus::InvalidArgument, QStringLiteral("Path cannot be sent"), false);
    return statusExchange(kMakeDirectory, *p);
}

int32_t Connection::removePath(const QString& path)
{
    std::lock_guard<std::mutex> guard(lock_);
    const std::optional<QByteArray> p = pathBytes(path);
    if (!p)
        return fail(AFCStatus::InvalidArgument, QStringLiteral("Path cannot be sent"), false);
    const int32_t status = statusExchange(kRemovePath, *p);
    // Devices answer the removal of a folder that is not empty with "unknown error".
    if (status == AFCStatus::UnknownError)
        return deviceFailure(AFCStatus::DirectoryNotEmpty, kRemovePath);
    return status;
}

int32_t Connection::renamePath(const QString& from, const QString& to)
{
    std::lock_guard<std::mutex> guard(lock_);
    const std::optional<QByteArray> a = pathBytes(from);
    const std::optional<QByteArray> b = pathBytes(to);
    if (!a || !b)
        return fail(AFCStatus::InvalidArgument, QStringLiteral("Path cannot be sent"), false);
    // Each path brings its own NUL, which is what separates the two: "a" and "b" travel as four
    // bytes, the old name first.
    return statusExchange(kRenamePath, *a + *b);
}

int32_t Connection::makeLink(int64_t type, const QString& target, const QString& linkPath)
{
    std::lock_guard<std::mutex> guard(lock_);
    const std::optional<QByteArray> t = pathBytes(target);
    const std::optional<QByteArray> l = pathBytes(linkPath);
    if (!t || !l || (type != AFC_LINK_HARD && type != AFC_LINK_SYMBOLIC))
        return fail(AFCStatus::InvalidArgument, QStringLiteral("Link cannot be sent"), false);
    // The order is fixed: the type as 8 bytes, then the target, then the path of the link itself.
    return statusExchange(kMakeLink, u64s({static_cast<uint64_t>(type)}) + *t + *l);
}

int32_t Connection::setModificationTime(const QString& path, uint64_t nanoseconds, int timeoutMs, int32_t& deviceStatus)
{
    std::lock_guard<std::mutex> guard(lock_);
    deviceStatus = 0;
    const std::optional<QByteArray> p = pathBytes(path);
    if (!p)
        return fail(AFCStatus::InvalidArgument, QStringLiteral("Path cannot be sent"), false);
    Reply reply;
    const int32_t status =
        exchange(kSetFileModTime, u64s({nanoseconds}) + *p, nullptr, 0, Sink{nullptr, 0}, reply, timeoutMs);
    // Tested before status, because a refusal by the device also makes exchange() return non-zero.
    // If the device answers 10, this returns 0 with deviceStatus 10; if no whole reply came,
    // operation is still 0 and the exchange's own failure is returned below.
    if (reply.operation == kStatus) {
        deviceStatus = status;
        return 0;
    }
    if (status != 0)
        return status;
    // Reached by a whole reply of another kind, such as empty data, which exchange() itself
    // accepts.
    return fail(kHeaderInvalid, QStringLiteral("The SET_FILE_MOD_TIME request was answered without a status"), true);
}

int32_t Connection::openFile(const QString& path, uint64_t wireMode, uint64_t& handle)
{
    std::lock_guard<std::mutex> guard(lock_);
    const std::optional<QByteArray> p = pathBytes(path);
    if (!p)
        return fail(AFCStatus::InvalidArgument, QStringLiteral("Path cannot be sent"), false);
    Reply reply;
    const int32_t status =
        exchange(kFileOpen, u64s({wireMode}) + *p, nullptr, 0, Sink{nullptr, 0}, reply, replyTimeoutMs_);
    if (status != 0)
        return status;
    if (reply.operation != kFileOpenResult)
        return fail(kHeaderInvalid, QStringLiteral("The FILE_OPEN request was answered without a file handle"), true);
    const uint64_t h = getU64(reply.body.constData());
    // The other calls take handle 0 to mean no file, so it can't be passed on as an open one.
    // handle keeps its old value on every failure.
    if (h == 0)
        return fail(kHeaderInvalid, QStringLiteral("The device opened the file as handle 0"), false);
    handle = h;
    return 0;
}

// One call makes at most one request: asked for 20 MiB, it brings back 8 MiB at most, and the
// caller repeats until length is 0. A count below what was asked is not by itself the end of the
// file.
int32_t Connection::readFile(uint64_t handle, char* buffer, uint64_t& length)
{
    std::lock_guard<std::mutex> guard(lock_);
    const uint64_t asked = std::min(length, kMaxReadRequest);
    // Cleared before the checks, so a failed call never leaves the requested size standing as a
    // count.
    length = 0;
    if (handle == 0 || (buffer == nullptr && asked > 0))
        return fail(AFCStatus::InvalidArgument, QStringLiteral("No file or no buffer"), false);
    // Nothing asked sends nothing; on a closed or broken connection it fails all the same, so it
    // is never taken for the end of the file.
    if (asked == 0)
        return checkConnected();
    Reply reply;
    // asked is both the size requested and the capacity of the buffer, so a device that sends more
    // is refused before the buffer is touched.
    const int32_t status =
        exchange(kFileRead, u64s({handle, asked}), nullptr, 0, Sink{buffer, asked}, reply, replyTimeoutMs_);
    if (status != 0)
        return status;
    // Only data is an answer to a read: a bare success status would read as the end of the file.
    if (reply.operation != kData)
        return fail(kHeaderInvalid, QStringLiteral("The FILE_READ request was answered without data"), true);
    length = reply.received;
    return 0;
}

// lock_ is held across all packets, so no other call on this connection comes between them. If a
// later packet fails, the earlier ones have already been accepted by the device, and the status
// does not tell how many.
int32_t Connection::writeFile(uint64_t handle, const char* bytes, uint32_t length)
{
    std::lock_guard<std::mutex> guard(lock_);
    if (handle == 0 || (bytes == nullptr && length > 0))
        return fail(AFCStatus::InvalidArgument, QStringLiteral("No file or no bytes"), false);
    if (length == 0)
        return checkConnected();
    uint32_t done = 0;
    while (done < length) {
        // 20 MiB goes out as packets of 8, 8 and 4 MiB. Each must be answered with success before
        // the next is sent, and no offset is sent with them.
        const uint32_t part = std::min(length - done, kMaxWritePacket);
        Reply reply;
        const int32_t status =
            exchange(kFileWrite, u64s({handle}), bytes + done, part, Sink{nullptr, 0}, reply, replyTimeoutMs_);
        if (status != 0)
            return status;
        if (reply.operation != kStatus)
            return fail(kHeaderInvalid, QStringLiteral("The FILE_WRITE request was answered without a status"), true);
        done += part;
    }
    return 0;
}

int32_t Connection::seekFile(uint64_t handle, int64_t offset, int32_t whence)
{
    std::lock_guard<std::mutex> guard(lock_);
    if (handle == 0 || whence < 0 || whence > 2)
        return fail(AFCStatus::InvalidArgument, QStringLiteral("No file, or an unknown origin"), false);
    // The origin goes before the offset, unlike in this method's parameters. The cast keeps the
    // bits of a negative offset: -1 travels as eight FF bytes.
    return statusExchange(kFileSeek, u64s({handle, static_cast<uint64_t>(whence), static_cast<uint64_t>(offset)}));
}

int32_t Connection::tellFile(uint64_t handle, uint64_t& position)
{
    std::lock_guard<std::mutex> guard(lock_);
    if (handle == 0)
        return fail(AFCStatus::InvalidArgument, QStringLiteral("No file"), false);
    Reply reply;
    const int32_t status = exchange(kFileTell, u64s({handle}), nullptr, 0, Sink{nullptr, 0}, reply, replyTimeoutMs_);
    if (status != 0)
        return status;
    if (reply.operation != kFileTellResult)
        return fail(kHeaderInvalid, QStringLiteral("The FILE_TELL request was answered without a position"), true);
    // exchange() has already made sure that a reply of this kind holds at least these 8 bytes.
    position = getU64(reply.body.constData());
    return 0;
}

int32_t Connection::setFileSize(uint64_t handle, uint64_t size)
{
    std::lock_guard<std::mutex> guard(lock_);
    if (handle == 0)
        return fail(AFCStatus::InvalidArgument, QStringLiteral("No file"), false);
    return statusExchange(kFileSetSize, u64s({handle, size}));
}

// No list of open handles is kept on this side, so it is for the device to judge a non-zero handle
// that was closed before.
int32_t Connection::closeFile(uint64_t handle)
{
    std::lock_guard<std::mutex> guard(lock_);
    if (handle == 0)
        return fail(AFCStatus::InvalidArgument, QStringLiteral("No file"), false);
    return statusExchange(kFileClose, u64s({handle}));
}

}   // namespace afcwire
