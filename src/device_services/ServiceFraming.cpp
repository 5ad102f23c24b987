/*
 * Carries messages over a byte stream as a four-byte length, highest byte first, followed by the
 * body. requestToXml checks and encodes a value, writeFrame sends it, and readFrame returns the
 * raw body of a reply for the caller to parse. A failure that may leave the stream inside a frame
 * marks the connection broken, and writeFrame and readFrame test that mark first, so body bytes
 * are not mistaken for a length. A timeout before the first byte, an empty frame or a request
 * refused for its size leaves the connection usable.
 */
#include "device_services/ServiceFraming.h"

#include "platform/Plist.h"

#include <QDateTime>

#include <algorithm>

namespace serviceframing {
namespace {

// Walks the whole tree, and one unsuitable item refuses all of it. depth counts the containers
// around v: with a limit of 2, a list in a list may hold numbers, but a third list, at depth 2, is
// refused.
bool isValue(const QVariant& v, int depth)
{
    switch (v.typeId()) {
    case QMetaType::Bool:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Char:
    case QMetaType::SChar:
    case QMetaType::UChar:
    case QMetaType::Double:
    case QMetaType::Float:
    case QMetaType::QString:
    case QMetaType::QByteArray:
    case QMetaType::QStringList:
        return true;
    case QMetaType::QDateTime:
        return v.toDateTime().isValid();
    case QMetaType::QVariantList:
        if (depth >= platform::plist::kMaxNesting)
            return false;
        for (const QVariant& item : v.toList()) {
            if (!isValue(item, depth + 1))
                return false;
        }
        return true;
    case QMetaType::QVariantMap: {
        if (depth >= platform::plist::kMaxNesting)
            return false;
        const QVariantMap m = v.toMap();
        for (auto it = m.constBegin(); it != m.constEnd(); ++it) {
            if (!isValue(it.value(), depth + 1))
                return false;
        }
        return true;
    }
    case QMetaType::QVariantHash: {
        if (depth >= platform::plist::kMaxNesting)
            return false;
        const QVariantHash m = v.toHash();
        for (auto it = m.constBegin(); it != m.constEnd(); ++it) {
            if (!isValue(it.value(), depth + 1))
                return false;
        }
        return true;
    }
    // An invalid QVariant ends up here too, so a null inside a map or list makes the whole request
    // unsendable.
    default:
        return false;
    }
}

FrameRead failed(ServiceConnection& c, const QString& error)
{
    c.markBroken(error);
    FrameRead r;
    r.kind = FrameRead::Kind::Failed;
    r.error = error;
    return r;
}

QString brokenText(const ServiceConnection& c)
{
    return QStringLiteral("Connection is broken: %1").arg(c.brokenReason());
}

}   // namespace

// got is set on failure as well, which lets readFrame tell an idle line from a cut-off frame. The
// timeouts apply to each receive, not to the whole, so a slow trickle can take longer than either.
ServiceConnection::IOStatus receiveExactly(ServiceConnection& c, char* out, size_t size, int firstTimeoutMs,
                                           int restTimeoutMs, size_t& got)
{
    got = 0;
    while (got < size) {
        const ServiceConnection::IOResult r =
            c.receive(out + got, size - got, got == 0 ? firstTimeoutMs : restTimeoutMs);
        if (r.status != ServiceConnection::IOStatus::Ok)
            return r.status;
        if (r.bytes == 0)
            return ServiceConnection::IOStatus::Failed;   // a transport that moves nothing would spin
        // The cap keeps got from passing size, where size - got would wrap to a huge count.
        got += std::min(r.bytes, size - got);
    }
    return ServiceConnection::IOStatus::Ok;
}

// False does not say how much was sent, so the caller has to assume that the stream stopped
// partway.
bool sendAll(ServiceConnection& connection, const char* data, size_t size)
{
    size_t sent = 0;
    while (sent < size) {
        const ServiceConnection::IOResult r = connection.send(data + sent, size - sent);
        if (r.status != ServiceConnection::IOStatus::Ok || r.bytes == 0)
            return false;
        sent += std::min(r.bytes, size - sent);
    }
    return true;
}

bool isPropertyListValue(const QVariant& value) { return isValue(value, 0); }

// Numbers and booleans become text, true as "true"; lists, maps, dates and byte arrays give
// nullopt.
std::optional<QString> scalarText(const QVariant& value)
{
    switch (value.typeId()) {
    case QMetaType::QString:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Double:
    case QMetaType::Bool:
        return value.toString();
    default:
        return std::nullopt;
    }
}

std::optional<QByteArray> requestToXml(const QVariant& request)
{
    if (!isPropertyListValue(request))
        return std::nullopt;
    QByteArray xml = platform::plist::toXml(request);
    // An empty result means the encoding failed; sent as it is, it would go out as a frame of
    // length 0.
    if (xml.isEmpty() || static_cast<quint64>(xml.size()) > kMaxFrameLength)
        return std::nullopt;
    return xml;
}

namespace {

void putLength(char* out, quint32 n)
{
    // A length of 300 is 0x12C and is written as 00 00 01 2C.
    out[0] = static_cast<char>((n >> 24) & 0xFF);
    out[1] = static_cast<char>((n >> 16) & 0xFF);
    out[2] = static_cast<char>((n >> 8) & 0xFF);
    out[3] = static_cast<char>(n & 0xFF);
}

}   // namespace

QByteArray frameBytes(const QByteArray& body)
{
    QByteArray out(4, Qt::Uninitialized);
    putLength(out.data(), static_cast<quint32>(body.size()));
    out.append(body);
    return out;
}

std::optional<QString> writeFrame(ServiceConnection& connection, const QByteArray& body)
{
    if (connection.isBroken())
        return brokenText(connection);
    // Tested before any byte goes out, so a refusal does not mark the connection broken.
    if (static_cast<quint64>(body.size()) > kMaxFrameLength)
        return QStringLiteral("Request of %1 bytes is too large to send").arg(body.size());
    char header[4];
    putLength(header, static_cast<quint32>(body.size()));
    if (!sendAll(connection, header, 4)) {
        const QString error = QStringLiteral("Can't send message size");
        connection.markBroken(error);
        return error;
    }
    if (!sendAll(connection, body.constData(), static_cast<size_t>(body.size()))) {
        const QString error = QStringLiteral("Can't send message text");
        connection.markBroken(error);
        return error;
    }
    return std::nullopt;
}

FrameRead readFrame(ServiceConnection& connection, int firstByteTimeoutMs, int restTimeoutMs)
{
    if (connection.isBroken()) {
        FrameRead r;
        r.error = brokenText(connection);
        return r;
    }
    unsigned char header[4];
    size_t got = 0;
    const ServiceConnection::IOStatus hs =
        receiveExactly(connection, reinterpret_cast<char*>(header), 4, firstByteTimeoutMs, restTimeoutMs, got);
    // Harmless only while nothing has arrived. If 2 of the 4 header bytes came before the timeout,
    // the next read would start in mid-header, so that case falls through to the failure below.
    if (hs == ServiceConnection::IOStatus::TimedOut && got == 0) {
        FrameRead r;
        r.kind = FrameRead::Kind::TimedOut;
        r.error = QStringLiteral("Timed out waiting for a reply");
        return r;
    }
    if (hs != ServiceConnection::IOStatus::Ok)
        return failed(connection, QStringLiteral("Can't receive reply size"));

    const quint32 length =
        (quint32(header[0]) << 24) | (quint32(header[1]) << 16) | (quint32(header[2]) << 8) | quint32(header[3]);
    // A complete frame without a body: the stream stands at the next header and stays usable.
    if (length == 0) {
        FrameRead r;
        r.kind = FrameRead::Kind::Empty;
        return r;
    }
    // The refused body is still to come on the stream, which is why this breaks the connection.
    if (length > kMaxFrameLength)
        return failed(
            connection,
            QStringLiteral("Reply of %1 bytes refused: the limit is %2 bytes").arg(length).arg(kMaxFrameLength));

    // The buffer grows with what arrives, so a length the device never fills costs nothing.
    QByteArray body;
    size_t filled = 0;
    while (filled < length) {
        // Reads at most 262144 bytes a round: a body of 600000 takes rounds of 262144, 262144 and
        // 75712.
        const size_t want = std::min<size_t>(length - filled, 256 * 1024);
        body.resize(static_cast<qsizetype>(filled + want));
        size_t part = 0;
        const ServiceConnection::IOStatus bs =
            receiveExactly(connection, body.data() + filled, want, restTimeoutMs, restTimeoutMs, part);
        // Added before the status is checked, so the error counts a partial round: 30 bytes of 100
        // reports 70 more expected.
        filled += part;
        if (bs != ServiceConnection::IOStatus::Ok)
            return failed(connection,
                          QStringLiteral("Reply was truncated, expected %1 more bytes").arg(length - filled));
    }
    FrameRead r;
    r.kind = FrameRead::Kind::Frame;
    r.body = std::move(body);
    return r;
}

}   // namespace serviceframing
