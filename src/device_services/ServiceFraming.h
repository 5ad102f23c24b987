#pragma once

#include "device_services/ServiceConnection.h"

#include <QByteArray>
#include <QString>
#include <QVariant>

#include <cstdint>
#include <optional>

// The message format the device services share: a 4-byte big-endian length, then that many bytes
// of property list (XML when we send; XML or binary when the device does).
namespace serviceframing {

// A reply announcing more than this is refused before anything is allocated for it.
constexpr uint32_t kMaxFrameLength = 32u * 1024u * 1024u;
// How long a reply may take to begin, and how long the rest of a begun frame may stall.
constexpr int kDefaultReplyTimeoutMs = 30000;

// Sends every byte of data, looping over partial sends. False when the connection fails first.
bool sendAll(ServiceConnection& connection, const char* data, size_t size);

// Receives exactly size bytes into out. The first receive waits firstTimeoutMs, the later ones
// restTimeoutMs (negative: no limit). got tells how many arrived before a failure; a receive
// that moves nothing counts as a failure.
ServiceConnection::IOStatus receiveExactly(ServiceConnection& connection, char* out, size_t size, int firstTimeoutMs,
                                           int restTimeoutMs, size_t& got);

// Whether value is made only of what a property list can hold (dictionaries with text keys,
// arrays, text, numbers, booleans, dates, data), nested no deeper than the shared reader accepts.
bool isPropertyListValue(const QVariant& value);
// The text of a scalar value (text, number, boolean); nullopt for anything else.
std::optional<QString> scalarText(const QVariant& value);
// The XML form of a request, or nullopt when it is no property-list value.
std::optional<QByteArray> requestToXml(const QVariant& request);

// The bytes of one frame: the length, then the body.
QByteArray frameBytes(const QByteArray& body);

// Sends one frame. nullopt on success; otherwise the failure text ("Can't send message size",
// "Can't send message text", or why the connection was broken before), and the connection is
// then broken: part of a frame may have gone out.
std::optional<QString> writeFrame(ServiceConnection& connection, const QByteArray& body);

struct FrameRead {
    enum class Kind {
        Frame,      // body holds a whole frame
        Empty,      // a frame of length 0: no property list
        TimedOut,   // nothing of a new frame arrived in time; the stream is still in step
        Failed,     // error says why; the connection is broken
    };
    Kind kind = Kind::Failed;
    QByteArray body;
    QString error;
};

// Reads one frame. Waits up to firstByteTimeoutMs for its first byte and up to restTimeoutMs for
// each later piece (negative: no limit). A length split over several receives is joined; a
// length above kMaxFrameLength, a stream that ends or stalls inside a frame, and a failed
// receive break the connection. A broken connection fails at once.
FrameRead readFrame(ServiceConnection& connection, int firstByteTimeoutMs, int restTimeoutMs);

}   // namespace serviceframing
