// The file service spoken over a service connection, against a scripted device: the requests'
// bytes, the replies it accepts, and those it refuses without reading or allocating what they
// announce.
#include "DeviceServicesTestSupport.h"

#include "device_services/FileServiceProtocol.h"
#include "device_services/LibimobiledeviceFramework.h"
#include "device_services/SimulatedServiceConnection.h"

#include <QtEndian>

#include <cstring>
#include <functional>

namespace {

using afcwire::Connection;

// All numbers on this wire are eight bytes, least significant first: u64(7) is the byte 07
// followed by seven zero bytes.
QByteArray u64(uint64_t v)
{
    QByteArray b(8, '\0');
    qToLittleEndian(v, b.data());
    return b;
}

// One packet as the device sends it. entire and thisLength replace the lengths when given.
QByteArray packet(uint64_t op, uint64_t number, const QByteArray& headerData = {}, const QByteArray& payload = {},
                  std::optional<uint64_t> entire = std::nullopt, std::optional<uint64_t> thisLength = std::nullopt,
                  const QByteArray& magic = "CFA6LPAA")
{
    // The header is 40 bytes: the magic (8), then the entire length, this length, packet number
    // and operation, 8 each. This length covers the header and header data, and the entire length
    // adds the payload. Five payload bytes after an 8-byte handle give 48 and 53. The overrides
    // let a test announce lengths that the bytes do not bear out.
    return magic + u64(entire.value_or(40 + headerData.size() + payload.size())) +
           u64(thisLength.value_or(40 + headerData.size())) + u64(number) + u64(op) + headerData + payload;
}

// The code travels as header data, so both lengths of a status are 48.
QByteArray status(uint64_t number, uint64_t code) { return packet(afcwire::kStatus, number, u64(code)); }

// The bytes travel as payload, so this length stays 40 and only the entire length grows with them.
QByteArray data(uint64_t number, const QByteArray& bytes) { return packet(afcwire::kData, number, {}, bytes); }

// Without a recorded error this is an empty string, so a check for some text fails instead of
// crashing.
QString description(const Connection& c)
{
    return c.lastErrorInfo().value_or(QVariantMap()).value("NSLocalizedDescription").toString();
}

// A client connection over a simulated service whose far end is the scripted peer. Tests queue
// replies on the peer, call afc, then look at what the peer received. Replies carry packet
// numbers, so they must be queued in the order of the calls, counting from 1.
struct Wire {
    Wire()
    {
        dstest::app();
        peer = std::make_shared<ScriptedServicePeer>();
        service = std::make_shared<SimulatedServiceConnection>(peer, "dev1", "com.apple.afc");
        afc = std::make_shared<Connection>(service);
        // A reply that a test forgot to script ends the call after two seconds instead of blocking
        // the run.
        afc->setReplyTimeout(2000);
    }
    // The requests sent so far, cut into packets: (operation, header data, payload).
    struct Request {
        uint64_t number;
        uint64_t op;
        QByteArray headerData;
        QByteArray payload;
    };
    // Parses from the first byte sent each time it is called, so the result holds every request
    // since the connection began and the index of a request is its number less one.
    std::vector<Request> requests() const
    {
        const QByteArray bytes = peer->received();
        std::vector<Request> out;
        // Bytes at the end that do not make up a full header are left out, so a request cut off
        // inside its header does not show up.
        for (qsizetype at = 0; at + 40 <= bytes.size();) {
            const char* p = bytes.constData() + at;
            // This is EXPECT and not ASSERT because ASSERT macros return without a value and so
            // cannot stand in a function that returns one.
            EXPECT_EQ(QByteArray(p, 8), QByteArray("CFA6LPAA"));
            const auto entire = qFromLittleEndian<uint64_t>(p + 8);
            const auto thisLength = qFromLittleEndian<uint64_t>(p + 16);
            // Header data runs from byte 40 to this length, and the payload from there to the
            // entire length. For the write of "hello" the lengths are 48 and 53: 8 bytes of
            // handle, then 5 of payload.
            out.push_back(
                {qFromLittleEndian<uint64_t>(p + 24), qFromLittleEndian<uint64_t>(p + 32),
                 bytes.mid(at + 40, static_cast<qsizetype>(thisLength) - 40),
                 bytes.mid(at + static_cast<qsizetype>(thisLength), static_cast<qsizetype>(entire - thisLength))});
            at += static_cast<qsizetype>(entire);
        }
        return out;
    }

    std::shared_ptr<ScriptedServicePeer> peer;
    std::shared_ptr<SimulatedServiceConnection> service;
    std::shared_ptr<Connection> afc;
};

}   // namespace

TEST(FileServiceProtocol, RequestsCarryTheirFieldsAndNumberThePackets)
{
    Wire w;
    // The size is given because the names are separated by zero bytes, and a plain literal would
    // end at the first one: 2 + 3 + 6 + 10 = 21.
    w.peer->queueBytes(data(1, QByteArray(".\0..\0Music\0hello.txt\0", 21)));
    w.peer->queueBytes(packet(afcwire::kFileOpenResult, 2, u64(7)));
    w.peer->queueBytes(status(3, 0));
    w.peer->queueBytes(status(4, 0));
    w.peer->queueBytes(packet(afcwire::kFileTellResult, 5, u64(12345)));
    w.peer->queueBytes(status(6, 0));
    w.peer->queueBytes(status(7, 0));

    std::vector<QByteArray> names;
    ASSERT_EQ(w.afc->readDirectory("/", names), 0);
    EXPECT_EQ(names, (std::vector<QByteArray>{".", "..", "Music", "hello.txt"}));
    uint64_t handle = 0;
    // The path holds a letter outside ASCII so that its encoding shows: the request must carry it
    // as UTF-8, in which é takes two bytes.
    ASSERT_EQ(w.afc->openFile("/Music/é.mp3", afcwire::kWireWriteTruncate, handle), 0);
    EXPECT_EQ(handle, 7u);
    ASSERT_EQ(w.afc->writeFile(handle, "hello", 5), 0);
    ASSERT_EQ(w.afc->seekFile(handle, -2, 2), 0);
    uint64_t position = 0;
    ASSERT_EQ(w.afc->tellFile(handle, position), 0);
    EXPECT_EQ(position, 12345u);
    ASSERT_EQ(w.afc->makeLink(AFC_LINK_SYMBOLIC, "target", "/link"), 0);
    ASSERT_EQ(w.afc->renamePath("/old", "/new"), 0);

    const auto sent = w.requests();
    ASSERT_EQ(sent.size(), 7u);
    // Numbers start at 1 and grow by one per request, whatever the operation. A reply is matched
    // to its request by this number.
    for (size_t i = 0; i < sent.size(); ++i)
        EXPECT_EQ(sent[i].number, i + 1);
    EXPECT_EQ(sent[0].op, afcwire::kReadDirectory);
    EXPECT_EQ(sent[0].headerData, QByteArray("/\0", 2));
    EXPECT_EQ(sent[1].op, afcwire::kFileOpen);
    // The mode comes first, here 3 for write and truncate, and then the path with a closing zero
    // byte.
    EXPECT_EQ(sent[1].headerData, u64(3) + QString("/Music/é.mp3").toUtf8() + QByteArray(1, '\0'));
    // The bytes of a write travel as payload after the handle.
    EXPECT_EQ(sent[2].op, afcwire::kFileWrite);
    EXPECT_EQ(sent[2].headerData, u64(7));
    EXPECT_EQ(sent[2].payload, QByteArray("hello"));
    // The order on the wire is handle, origin, offset, while the call takes the offset before the
    // origin. The offset of -2 is sent as its 64-bit two's complement, 0xFFFFFFFFFFFFFFFE.
    EXPECT_EQ(sent[3].headerData, u64(7) + u64(2) + u64(static_cast<uint64_t>(-2)));
    // A link names its target first, then the link.
    EXPECT_EQ(sent[5].headerData, u64(2) + QByteArray("target\0/link\0", 13));
    // A rename names the path it renames first, then its new path.
    EXPECT_EQ(sent[6].op, afcwire::kRenamePath);
    EXPECT_EQ(sent[6].headerData, QByteArray("/old\0/new\0", 10));
}

TEST(FileServiceProtocol, ReadsGoIntoTheCallersBufferAndTellTheEndFromAFailure)
{
    Wire w;
    const QByteArray bytes = "0123456789abcdef";
    // A reply in one-byte pieces is joined.
    const QByteArray reply = data(1, bytes);
    // The reply is 40 + 16 = 56 bytes, so both the header and the data have to be put together
    // from many receives.
    for (char c : reply)
        w.peer->queueBytes(QByteArray(1, c));
    w.peer->queueBytes(status(2, 32));   // a status in the middle of the file
    w.peer->queueBytes(data(3, {}));     // the end
    w.peer->queueBytes(status(4, 0));    // a success status is no answer to a read

    char buffer[64];
    // The length works both ways: it goes in as the room in the buffer and comes back as the bytes
    // read. It is set again before each call because the call overwrites it.
    uint64_t length = sizeof buffer;
    ASSERT_EQ(w.afc->readFile(9, buffer, length), 0);
    EXPECT_EQ(QByteArray(buffer, static_cast<qsizetype>(length)), bytes);
    EXPECT_EQ(w.requests()[0].headerData, u64(9) + u64(64));

    length = sizeof buffer;
    // A status from the device is returned as it stands, and the length drops to 0 so that nobody
    // takes old buffer contents for data.
    EXPECT_EQ(w.afc->readFile(9, buffer, length), 32);
    EXPECT_EQ(length, 0u);
    EXPECT_TRUE(w.afc->isOpen()) << "a device status leaves the stream in step";

    length = sizeof buffer;
    // The end of the file is success with length 0. The refusal above also has length 0, so only
    // the return value tells the two apart.
    EXPECT_EQ(w.afc->readFile(9, buffer, length), 0);
    EXPECT_EQ(length, 0u);

    length = sizeof buffer;
    // If the success code were passed on, the caller would see 0 with length 0 and take it for the
    // end of the file.
    EXPECT_NE(w.afc->readFile(9, buffer, length), 0);
    EXPECT_EQ(length, 0u);
}

// Each reply breaks the protocol or announces more than its request allows: the call fails with
// a text, nothing of what it announced is read, and every later call fails at once.
TEST(FileServiceProtocol, RepliesThatBreakTheProtocolAreRefusedAndEndTheConnection)
{
    struct Case {
        const char* name;
        // The two kinds have different limits. A read allows only as much as the caller asked for,
        // while a listing has no size of its own to compare with.
        bool read;   // a read of 256 KiB, else a folder listing
        QByteArray reply;
        int32_t status;
        QString text;
    };
    // As the entire length, with a header of 40, this announces 4294967295 - 40 = 4294967255
    // bytes, the number in the expected texts.
    const uint64_t huge = 0xFFFFFFFFull;
    // The other numbers come about the same way. A read of 256 KiB allows 262144 bytes, so 262145
    // is one too many. A data packet with 40 bytes of payload is 80 long; cut to 50 it has its
    // header and 10 bytes, and 30 are missing. A status needs 8 bytes for its code, so 7 are too
    // few. Operation 0x55 is 85 in the text.
    const std::vector<Case> cases = {
        {"read announcing 0xFFFFFFFF", true, packet(afcwire::kData, 1, {}, {}, huge, 40), afcwire::kTooMuchData,
         "Reply announcing 4294967255 bytes refused: the FILE_READ request allows at most 262144"},
        {"listing announcing 0xFFFFFFFF", false, packet(afcwire::kData, 1, {}, {}, huge, 40), afcwire::kTooMuchData,
         "Reply announcing 4294967255 bytes refused"},
        {"both lengths 0xFFFFFFFF", true, packet(afcwire::kData, 1, {}, {}, huge, huge), afcwire::kTooMuchData,
         "refused"},
        {"read bringing more than asked", true, data(1, QByteArray(256 * 1024 + 1, 'x')), afcwire::kTooMuchData,
         "262145 bytes refused"},
        {"entire below the header", true, packet(afcwire::kData, 1, {}, {}, 48, 56), afcwire::kHeaderInvalid,
         "Reply lengths are inconsistent: entire 48, header 56"},
        {"header below 40", false, packet(afcwire::kData, 1, {}, {}, 40, 39), afcwire::kHeaderInvalid, "inconsistent"},
        {"another packet's reply", false, data(7, "x"), afcwire::kHeaderInvalid,
         "Reply to packet 7 while waiting for 1"},
        {"no magic", false, packet(afcwire::kData, 1, {}, {}, std::nullopt, std::nullopt, "XXXXXXXX"),
         afcwire::kHeaderInvalid, "not a file-service packet"},
        {"status without its code", false, packet(afcwire::kStatus, 1, "abc"), afcwire::kHeaderInvalid, "too short"},
        {"status a byte short of its code", false, packet(afcwire::kStatus, 1, "abcdefg"), afcwire::kHeaderInvalid,
         "Reply of 7 bytes is too short"},
        {"status with a huge code", false, packet(afcwire::kStatus, 1, {}, {}, huge, huge), afcwire::kTooMuchData,
         "refused"},
        {"unknown reply", false, packet(0x55, 1, u64(0)), afcwire::kHeaderInvalid, "Reply of unknown kind 85"},
        {"stream ending inside the body", false, data(1, QByteArray(40, 'x')).left(50), afcwire::kTransportError,
         "Reply was truncated, expected 30 more bytes"},
        {"stream ending inside the data of a read", true, data(1, QByteArray(40, 'x')).left(50),
         afcwire::kTransportError, "Reply was truncated, expected 30 more bytes"},
        {"stream ending inside the header", true, data(1, "x").left(20), afcwire::kTransportError,
         "Reply header was truncated after 20 of 40 bytes"},
        {"no reply at all", false, {}, afcwire::kTransportError, "Connection ended before the reply"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Wire w;
        w.peer->queueBytes(c.reply);
        // Closing after the queued bytes is what turns the cut replies into truncated ones. On an
        // open connection the client would wait for the rest until its timeout.
        w.peer->closeWhenDrained();
        std::vector<char> buffer(256 * 1024);
        // The length asked for is also the limit of the reply, so the buffer is exactly the 262144
        // bytes named in the expected text.
        uint64_t length = buffer.size();
        std::vector<QByteArray> names;
        const int32_t got = c.read ? w.afc->readFile(1, buffer.data(), length) : w.afc->readDirectory("/", names);
        EXPECT_EQ(got, c.status);
        EXPECT_TRUE(description(*w.afc).contains(c.text)) << description(*w.afc).toStdString();
        if (c.read) {
            EXPECT_EQ(length, 0u);
        }
        // After such a reply nobody can tell where the next packet starts, so the connection gives
        // up the stream for good instead of reading on.
        EXPECT_FALSE(w.afc->isOpen());
        // Taken after the failing call and compared below, so that the one request already sent
        // does not count.
        const qsizetype sentBefore = w.peer->received().size();
        EXPECT_EQ(w.afc->makeDirectory("/after"), afcwire::kNotConnected);
        // Nor does a read of nothing answer as the end of a file.
        uint64_t nothing = 0;
        EXPECT_EQ(w.afc->readFile(1, buffer.data(), nothing), afcwire::kNotConnected);
        EXPECT_EQ(w.peer->received().size(), sentBefore) << "nothing is sent on a broken connection";
    }
}

// A well-formed reply of another kind than the request's answer is no answer: the call fails, and
// the stream is taken to be out of step.
TEST(FileServiceProtocol, ARequestAnsweredWithTheWrongKindOfReplyFails)
{
    struct Case {
        const char* name;
        // The call is a function so that each case can also check inside it that its output
        // argument was left alone.
        std::function<int32_t(Connection&)> call;
        QByteArray reply;
        QString text;
    };
    const std::vector<Case> cases = {
        {"listing answered with a status",
         [](Connection& c) {
             // The list starts with an entry of its own. A failed listing must leave it there,
             // neither cleared nor half filled.
             std::vector<QByteArray> names{"stale"};
             const int32_t got = c.readDirectory("/", names);
             EXPECT_EQ(names, (std::vector<QByteArray>{"stale"}));
             return got;
         },
         status(1, 0), "The READ_DIR request was answered without data"},
        {"new folder answered with data", [](Connection& c) { return c.makeDirectory("/new"); }, data(1, {}),
         "The MAKE_DIR request was answered without a status"},
        {"write answered with data", [](Connection& c) { return c.writeFile(3, "hello", 5); }, data(1, {}),
         "The FILE_WRITE request was answered without a status"},
        {"position answered with a status",
         [](Connection& c) {
             // A value that no reply contains, so a position written in spite of the failure would
             // show.
             uint64_t position = 77;
             const int32_t got = c.tellFile(3, position);
             EXPECT_EQ(position, 77u);
             return got;
         },
         status(1, 0), "The FILE_TELL request was answered without a position"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Wire w;
        w.peer->queueBytes(c.reply);
        // The packet itself is well formed, yet the result is the same status as for a broken
        // header, and the connection ends the same way.
        EXPECT_EQ(c.call(*w.afc), afcwire::kHeaderInvalid);
        EXPECT_EQ(description(*w.afc), c.text);
        EXPECT_FALSE(w.afc->isOpen());
    }
}

// What one request may carry is bounded: a larger read asks for the most one request may, and a
// larger write goes out in several packets.
TEST(FileServiceProtocol, LargeReadsAndWritesAreCutToWhatOneRequestCarries)
{
    Wire w;
    w.peer->queueBytes(data(1, "abc"));
    // The buffer has room for 100 bytes more than one request may ask for, so the cut shows in the
    // length that is sent.
    std::vector<char> buffer(afcwire::kMaxReadRequest + 100);
    uint64_t length = buffer.size();
    ASSERT_EQ(w.afc->readFile(9, buffer.data(), length), 0);
    // A short answer is handed on as it is. The call does not send more requests to fill the
    // buffer, so a caller who wants more has to call again.
    EXPECT_EQ(length, 3u);
    ASSERT_EQ(w.requests().size(), 1u);
    EXPECT_EQ(w.requests()[0].headerData, u64(9) + u64(afcwire::kMaxReadRequest));

    // Two packets need two statuses. Their numbers go on from the read above, which was packet 1.
    w.peer->queueBytes(status(2, 0));
    w.peer->queueBytes(status(3, 0));
    // Five bytes over the limit: the first packet is full and the second carries just those five.
    const QByteArray bytes(static_cast<qsizetype>(afcwire::kMaxWritePacket) + 5, 'w');
    ASSERT_EQ(w.afc->writeFile(9, bytes.constData(), static_cast<uint32_t>(bytes.size())), 0);
    const auto sent = w.requests();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[1].payload.size(), qsizetype(afcwire::kMaxWritePacket));
    EXPECT_EQ(sent[2].payload, QByteArray(5, 'w'));
}

TEST(FileServiceProtocol, NoReplyInTimeIsAFailure)
{
    Wire w;
    // The peer has nothing queued and does not close, so the timeout is the only way out, and a
    // short one keeps the test quick.
    w.afc->setReplyTimeout(50);
    EXPECT_EQ(w.afc->makeDirectory("/slow"), afcwire::kTransportError);
    EXPECT_TRUE(description(*w.afc).contains("No reply to the MAKE_DIR request in time"));
}

TEST(FileServiceProtocol, DeviceStatusesPassThroughWithAText)
{
    Wire w;
    w.peer->queueBytes(status(1, 8));
    w.peer->queueBytes(status(2, 1));   // how a device refuses to remove a folder that is not empty
    // A well-formed reply whose handle is 0. It has to fail, because the caller could not tell it
    // from having no file.
    w.peer->queueBytes(packet(afcwire::kFileOpenResult, 3, u64(0)));
    EXPECT_EQ(w.afc->makeDirectory("/a/b"), AFCStatus::NotFound);
    // The text names the request and the raw status besides the plain reason, so a log shows what
    // the device really answered.
    EXPECT_EQ(description(*w.afc), "No such file or folder (MAKE_DIR answered status 8)");
    EXPECT_EQ(w.afc->removePath("/full"), AFCStatus::DirectoryNotEmpty);
    uint64_t handle = 99;
    EXPECT_NE(w.afc->openFile("/x", afcwire::kWireReadOnly, handle), 0) << "handle 0 is no open file";
    // The handle is written only when the open succeeds.
    EXPECT_EQ(handle, 99u);
    // All three replies were well formed, so the stream is still in step. A refused call does not
    // end the connection the way a broken reply does.
    EXPECT_TRUE(w.afc->isOpen());
}

TEST(FileServiceProtocol, WritesAreSentWholeOrFail)
{
    Wire w;
    // A null pointer is fine as long as the size is 0. No reply is queued either, so the call must
    // succeed without waiting for one.
    EXPECT_EQ(w.afc->writeFile(3, nullptr, 0), 0);
    EXPECT_TRUE(w.peer->received().isEmpty()) << "an empty write sends nothing";

    // A connection that takes only part of the bytes before failing.
    w.peer->failSendsAfter(40 + 8 + 100);
    const QByteArray bytes(1000, 'y');
    EXPECT_EQ(w.afc->writeFile(3, bytes.constData(), 1000), afcwire::kTransportError);
    EXPECT_FALSE(w.afc->isOpen());
    // The state is checked before the shortcut for empty writes. Otherwise this would answer 0
    // like the first write above.
    EXPECT_EQ(w.afc->writeFile(3, nullptr, 0), afcwire::kNotConnected) << "an empty write on a broken connection";
    w.afc->close();
    EXPECT_EQ(w.afc->writeFile(3, nullptr, 0), afcwire::kNotConnected) << "an empty write on a closed connection";
}

TEST(FileServiceProtocol, PathsThatCannotBeSentAreRefusedHere)
{
    Wire w;
    // Paths end at a zero byte on the wire, so this one would reach the device as "a" and the
    // folder would be made under the wrong name.
    EXPECT_EQ(w.afc->makeDirectory(QString("a") + QChar(0) + "b"), AFCStatus::InvalidArgument);
    // One byte over the limit. The letters are ASCII, so characters and bytes count the same here.
    EXPECT_EQ(w.afc->makeDirectory(QString(afcwire::kMaxPathBytes + 1, 'p')), AFCStatus::InvalidArgument);
    // The origin goes up to 2, the value used above for a seek from the end.
    EXPECT_EQ(w.afc->seekFile(3, 0, 3), AFCStatus::InvalidArgument);
    EXPECT_EQ(w.afc->makeLink(3, "target", "/link"), AFCStatus::InvalidArgument);
    // The refusal comes before anything is sent, so no packet number is used up, no reply is
    // awaited and the connection stays usable.
    EXPECT_TRUE(w.peer->received().isEmpty());
    EXPECT_TRUE(w.afc->isOpen());
}

TEST(FileServiceProtocol, StringListsAndPairs)
{
    // A zero byte ends a string, so two in a row leave an empty one between them. The last string
    // counts even without its closing zero.
    EXPECT_EQ(afcwire::splitStrings(QByteArray("a\0\0b", 4)), (std::vector<QByteArray>{"a", "", "b"}));
    EXPECT_TRUE(afcwire::splitStrings({}).empty());

    Wire w;
    // An empty value survives; a key without a value is left out.
    w.peer->queueBytes(data(1, QByteArray("Model\0iPhone\0Empty\0\0Odd\0", 24)));
    Connection::Pairs pairs;
    ASSERT_EQ(w.afc->deviceInfo(pairs), 0);
    // The reply holds five strings: Model, iPhone, Empty, an empty one and Odd. Taken two at a
    // time they make two pairs, and Odd is left over. If the empty string were skipped, Empty
    // would be paired with Odd.
    ASSERT_EQ(pairs.size(), 2u);
    EXPECT_EQ(pairs[0], (std::pair<QByteArray, QByteArray>("Model", "iPhone")));
    EXPECT_EQ(pairs[1], (std::pair<QByteArray, QByteArray>("Empty", "")));
}

// The framework over a scripted connection: open modes by meaning, the key/value and folder
// readers, the modification time as one exchange.
TEST(LibimobiledeviceFramework, FileServiceCallsOverAServiceConnection)
{
    // Only the service and the peer are used here. The framework opens a connection of its own
    // over that service, so its packet numbers start at 1 as well.
    Wire w;
    LibimobiledeviceFramework framework;
    afc_connection afc;
    ASSERT_EQ(framework.AFCConnectionOpen(w.service, afc), 0);

    struct Mode {
        int64_t framework;
        uint64_t wire;
    };
    // The framework's modes and those on the wire are different numbers and need a real
    // translation: writing is sent as 3, reading and writing as 2.
    const Mode modes[] = {{AFC_OPEN_READ, 1}, {AFC_OPEN_WRITE, 3}, {AFC_OPEN_READWRITE, 2}};
    uint64_t number = 0;
    for (const Mode& m : modes) {
        // The counter goes up with each reply queued, and must keep step with the requests the
        // framework sends or the reply is refused as another packet's.
        w.peer->queueBytes(packet(afcwire::kFileOpenResult, ++number, u64(5)));
        afc_file_ref file = 0;
        ASSERT_EQ(framework.AFCFileRefOpen(afc, "/f", m.framework, file), 0);
        EXPECT_EQ(file, 5u);
        EXPECT_EQ(w.requests().back().headerData.left(8), u64(m.wire)) << "mode " << m.framework;
    }
    afc_file_ref file = 0;
    // An unknown mode is refused before sending. The counter stays where it is, and the next reply
    // would not match if a request had gone out.
    EXPECT_EQ(framework.AFCFileRefOpen(afc, "/f", 4, file), AFCStatus::InvalidArgument);

    // The literal is split after the first zero because "\011" would be read as one octal escape,
    // a tab. The size is 8 + 3 + 8 + 8 = 27.
    w.peer->queueBytes(data(++number, QByteArray("st_size\0"
                                                 "11\0st_ifmt\0S_IFREG\0",
                                                 27)));
    afc_dictionary info;
    ASSERT_EQ(framework.AFCFileInfoOpen(afc, "/hello.txt", info), 0);
    QStringList read;
    const char* key = nullptr;
    const char* value = nullptr;
    // The end of the pairs is reported as success with a null key, so both the status and the key
    // have to be looked at.
    while (framework.AFCKeyValueRead(info, &key, &value) == 0 && key != nullptr)
        read << QString("%1=%2").arg(key, value);
    EXPECT_EQ(read, (QStringList{"st_size=11", "st_ifmt=S_IFREG"}));
    // Closing takes the dictionary over, hence the move. info must not be read after this.
    EXPECT_EQ(framework.AFCKeyValueClose(std::move(info)), 0);

    w.peer->queueBytes(status(++number, 8));
    afc_operation op = framework.AFCOperationCreateSetModTime("/missing", 1'700'000'000'000'000'000ull);
    ASSERT_TRUE(op);
    // The call says whether the exchange took place, not what the device made of it. The device's
    // status 8 is kept in the operation and has to be asked for separately.
    EXPECT_EQ(framework.AFCConnectionProcessOperation(afc, op, framework.AFCConnectionGetIOTimeout(afc)), 0);
    EXPECT_EQ(framework.AFCOperationGetResultStatus(op), AFCStatus::NotFound);
    // The time goes first, then the path with its closing zero byte.
    EXPECT_EQ(w.requests().back().headerData, u64(1'700'000'000'000'000'000ull) + QByteArray("/missing\0", 9));

    EXPECT_EQ(framework.AFCConnectionClose(afc), 0);
    // Closing the connection closes the service underneath as well, and later calls on the same
    // handle fail instead of reaching a closed stream.
    EXPECT_TRUE(w.service->isClosed());
    EXPECT_EQ(framework.AFCDirectoryCreate(afc, "/x"), afcwire::kNotConnected);
    // Only the start is compared, so the test holds for any 1.x release of the library.
    EXPECT_TRUE(framework.AFCGetClientVersionString().startsWith("libimobiledevice 1."));
}

TEST(LibimobiledeviceFramework, HandlesOfAnotherFrameworkAreRefused)
{
    dstest::app();
    SimulatedFramework sim;
    // The handle is a valid one, only made by the simulated framework. The real one must notice
    // that before it uses anything inside.
    const am_device foreign = sim.attachDevice("dev1");
    LibimobiledeviceFramework framework;
    EXPECT_EQ(framework.AMDeviceConnect(foreign), AMDStatus::InvalidArgument);
    EXPECT_EQ(framework.AMDeviceStartSession(foreign), AMDStatus::InvalidArgument);
    EXPECT_FALSE(framework.AMDeviceCopyValue(foreign, std::nullopt, QString("DeviceName")));
    std::shared_ptr<ServiceConnection> service;
    EXPECT_EQ(framework.AMDeviceStartService(foreign, "com.apple.afc", service), AMDStatus::InvalidArgument);
    // A refused start leaves the caller's pointer empty.
    EXPECT_FALSE(service);
}

TEST(InstallationProxy, LookupMergesRepliesUntilCompleteAndRefusesErrors)
{
    struct Case {
        const char* name;
        std::vector<QVariant> replies;
        // Used for bytes that cannot be written as a proper frame, such as a size prefix with
        // nothing behind it.
        QByteArray raw;   // sent after the replies
        int32_t status;
        QStringList apps;
    };
    const QVariantMap notes{{"CFBundleIdentifier", "com.example.notes"}, {"ApplicationType", "User"}};
    const QVariantMap settings{{"CFBundleIdentifier", "com.example.system"}, {"ApplicationType", "System"}};
    // Replies are read until one has the status Complete, and their results are merged. In the
    // second case the first reply says BrowsingApplications, so reading goes on, and the entry
    // "bad" is dropped because its value is no dictionary. The expected names stand in
    // alphabetical order because that is how QVariantMap lists its keys.
    const std::vector<Case> cases = {
        {"one reply",
         {QVariantMap{{"LookupResult", QVariantMap{{"com.example.notes", notes}}}, {"Status", "Complete"}}},
         {},
         0,
         {"com.example.notes"}},
        {"in two replies",
         {QVariantMap{{"LookupResult", QVariantMap{{"com.example.notes", notes}}}, {"Status", "BrowsingApplications"}},
          QVariantMap{{"LookupResult", QVariantMap{{"com.example.system", settings}, {"bad", 3}}},
                      {"Status", "Complete"}}},
         {},
         0,
         {"com.example.notes", "com.example.system"}},
        {"refused", {QVariantMap{{"Error", "InvalidArgument"}}}, {}, AMDStatus::UndefinedError, {}},
        {"not a dictionary", {QVariantList{"Complete"}}, {}, AMDStatus::UndefinedError, {}},
        {"announcing 0xFFFFFFFF", {}, QByteArray("\xff\xff\xff\xff", 4), AMDStatus::UndefinedError, {}},
        {"closed without a reply", {}, {}, AMDStatus::UndefinedError, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dstest::app();
        auto peer = std::make_shared<ScriptedServicePeer>();
        SimulatedServiceConnection service(peer, "dev1", "com.apple.mobile.installation_proxy");
        for (const QVariant& r : c.replies)
            peer->queueFrame(r);
        peer->queueBytes(c.raw);
        // Everything is queued before the call, and the close comes last. A lookup that waits for
        // one reply too many meets the end of the connection at once.
        peer->closeWhenDrained();
        // The old entry must be gone after a successful lookup: the keys compared below hold only
        // what the device sent.
        QVariantMap result{{"stale", 1}};
        const QVariantMap options{{"ReturnAttributes", QStringList{"CFBundleIdentifier", "ApplicationType"}}};
        EXPECT_EQ(installationproxy::lookup(service, options, result, 2000), c.status);
        if (c.status == 0) {
            EXPECT_EQ(result.keys(), c.apps);
        }
        // There is one request however many replies come, and it is sent in the failing cases too.
        ASSERT_EQ(peer->receivedFrames().size(), 1u);
        const QVariantMap sent = peer->receivedFrames()[0].toMap();
        EXPECT_EQ(sent.value("Command").toString(), "Lookup");
        EXPECT_EQ(sent.value("ClientOptions").toMap().value("ReturnAttributes").toStringList(),
                  (QStringList{"CFBundleIdentifier", "ApplicationType"}));
    }
}
