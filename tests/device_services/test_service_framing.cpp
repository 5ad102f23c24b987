/*
 * Checks the framing of property lists over a service connection, a four-byte length with the high
 * byte first and then the body, and the exchanges built on it. Replies are queued on a scripted
 * peer before the call that reads them; the tests then compare the answer, the last error, the
 * bytes the peer received and whether the connection is broken. One rule runs through the cases: a
 * failure partway through a frame breaks the connection for good, while a whole frame with bad
 * content leaves the next one readable. The DeviceLink tests run on a second connection that
 * performs its handshake while it is made.
 */
#include "DeviceServicesTestSupport.h"

#include "device_services/AMService.h"
#include "device_services/ServiceFraming.h"
#include "platform/Plist.h"

#include <QPoint>

#include <cmath>
#include <cstring>

using dstest::attachedDevice;

namespace {

const QString kService = "com.example.service";

// Writes the high byte first; each cast keeps the low eight bits. A length of 40 gives 00 00 00
// 28, and 33554433 gives 02 00 00 01.
QByteArray lengthBytes(quint32 n)
{
    QByteArray b(4, '\0');
    b[0] = static_cast<char>(n >> 24);
    b[1] = static_cast<char>(n >> 16);
    b[2] = static_cast<char>(n >> 8);
    b[3] = static_cast<char>(n);
    return b;
}

// The length counts the encoded bytes of the XML, not its characters, and leaves out its own four
// bytes.
QByteArray frame(const QVariant& v)
{
    const QByteArray xml = platform::plist::toXml(v);
    return lengthBytes(static_cast<quint32>(xml.size())) + xml;
}

// A device with one scripted service, and a connection to it made in the device's bracket.
struct Fixture {
    // `factoryBracket` has closed the session and the connection by the time it returns, so each
    // test starts with just the service connection open. The journal is cleared of that set-up.
    Fixture()
    {
        a = attachedDevice();
        peer = a.sim->addScriptedService("dev1", kService);
        service = a.device->factoryBracket([&] { return AMService::initWithName(kService, *a.device); });
        a.sim->clearJournal();
    }
    // A DeviceLink connection; the peer must hold its handshake already.
    std::unique_ptr<AMDLService> makeDL()
    {
        // The handshake runs inside `initWithName`, so a refused one makes the bracket return
        // null.
        return a.device->factoryBracket([&] { return AMDLService::initWithName(kService, *a.device); });
    }
    // A DeviceLink connection after a handshake that succeeds.
    std::unique_ptr<AMDLService> makeReadyDL()
    {
        // Both replies are queued before the connection is made, in the order the handshake reads
        // them. The answer it sends stays in `peer->received()`, so later checks of sent bytes
        // have to allow for it.
        peer->queueFrame(QVariantList{"DLMessageVersionExchange", 300, 0});
        peer->queueFrame(QVariantList{"DLMessageDeviceReady"});
        return makeDL();
    }
    // Members are destroyed in reverse order, so `service` goes before the device and the
    // simulation it was made from.
    dstest::Attached a;
    std::shared_ptr<ScriptedServicePeer> peer;
    std::unique_ptr<AMService> service;
};

class RecordingDelegate : public AMServiceDelegate {
public:
    void operationStarted(const QVariant& r) override
    {
        // Start and completion are logged with the request's `Command`, while `operationContinues`
        // is given the device's replies.
        log.append("started " + r.toMap().value("Command").toString());
    }
    void operationContinues(const QVariant& r) override
    {
        const QVariantMap m = r.toMap();
        // An error takes precedence over a status: a reply holding both "APIInternalError" and
        // "Complete" is logged as "continues APIInternalError".
        log.append("continues " + (m.contains("Error") ? m.value("Error") : m.value("Status")).toString());
    }
    void operationCompleted(const QVariant& r) override
    {
        log.append("completed " + r.toMap().value("Command").toString());
    }
    QStringList log;
};

}   // namespace

TEST(ServiceFraming, ASentRequestIsItsLengthAndItsXMLExactly)
{
    // The expected text is spelled out instead of being built with `frame()`, so a change in the
    // XML writer shows up here. The keys come in sorted order because `QVariantMap` keeps them
    // sorted.
    const QByteArray xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                           "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
                           "<plist version=\"1.0\">\n"
                           "<dict>\n"
                           "\t<key>Command</key>\n"
                           "\t<string>Browse</string>\n"
                           "\t<key>Limit</key>\n"
                           "\t<integer>5</integer>\n"
                           "</dict>\n"
                           "</plist>\n";
    // A limit of 0 leaves sends whole, or the request could not go out at all. With 1 or 3 the
    // sender has to continue after partial sends, and 3 splits even the four-byte length into 3 +
    // 1.
    for (size_t perSend : {size_t(0), size_t(1), size_t(3)}) {
        SCOPED_TRACE(perSend);
        Fixture f;
        ASSERT_TRUE(f.service);
        f.peer->limitSendsTo(perSend);   // the connection takes a few bytes per send
        EXPECT_TRUE(f.service->sendXMLRequest(QVariantMap{{"Command", "Browse"}, {"Limit", 5}}));
        EXPECT_EQ(f.peer->received(), lengthBytes(static_cast<quint32>(xml.size())) + xml);
        EXPECT_EQ(f.service->lasterror(), std::nullopt);
    }
}

TEST(ServiceFraming, ARequestThatIsNoPropertyListSendsNothing)
{
    // The bad value appears alone, inside a dictionary and inside an array. The whole request must
    // be converted before its length is sent, or a half-written frame would be left behind.
    for (const QVariant& bad : {QVariant(), QVariant(QPoint(1, 2)), QVariant(QVariantMap{{"Where", QPoint(1, 2)}}),
                                QVariant(QVariantList{QVariant()})}) {
        Fixture f;
        EXPECT_FALSE(f.service->sendXMLRequest(bad));
        EXPECT_EQ(f.service->lasterror(), "Can't convert request to XML");
        EXPECT_TRUE(f.peer->received().isEmpty());
        // Nothing went out, so the connection is still good.
        EXPECT_TRUE(f.service->sendXMLRequest(QVariantMap{{"Command", "Ping"}}));
    }
}

TEST(ServiceFraming, AFailedSendBreaksTheConnection)
{
    struct Case {
        size_t failAfter;
        const char* text;
    };
    // Budgets of 0 and 2 run out within the four-byte length; 10 runs out six bytes into the body,
    // which is why the text differs.
    for (const Case& c : {Case{0, "Can't send message size"}, Case{2, "Can't send message size"},
                          Case{10, "Can't send message text"}}) {
        SCOPED_TRACE(c.failAfter);
        Fixture f;
        f.peer->failSendsAfter(c.failAfter);
        EXPECT_FALSE(f.service->sendXMLRequest(QVariantMap{{"Command", "Ping"}}));
        EXPECT_EQ(f.service->lasterror(), c.text);
        // Sending works again and a good reply is waiting, yet both directions must still refuse:
        // the break is remembered and not tested afresh.
        f.peer->failSendsAfter(std::nullopt);
        f.peer->queueFrame(QVariantMap{{"Status", "Complete"}});
        EXPECT_FALSE(f.service->sendXMLRequest(QVariantMap{{"Command", "Ping"}}));
        // The first reason is kept and given a prefix, so later failures still name the original
        // cause.
        EXPECT_EQ(f.service->lasterror(), QString("Connection is broken: ") + c.text);
        EXPECT_EQ(f.service->readXMLReply(), std::nullopt);
        // The peer holds just the bytes accepted before the failure, so the second request added
        // nothing.
        EXPECT_EQ(static_cast<size_t>(f.peer->received().size()), c.failAfter);
    }
}

TEST(ServiceFraming, RepliesInAnySplitAndInBothFormsAreRead)
{
    // "Müller" has six characters but takes seven bytes in UTF-8. A length counted in characters
    // would end the frame too early and put the next read out of step.
    const QVariantMap reply{{"Status", "Complete"}, {"Total", 3}, {"Name", "Müller"}};
    struct Case {
        const char* name;
        std::function<void(ScriptedServicePeer&)> queue;
    };
    const std::vector<Case> cases = {
        {"one piece", [&](ScriptedServicePeer& p) { p.queueFrame(reply); }},
        {"one byte at a time", [&](ScriptedServicePeer& p) { p.queueFrame(reply, 1); }},
        {"the length split 1 + 3",
         [&](ScriptedServicePeer& p) {
             const QByteArray bytes = frame(reply);
             p.queueBytes(bytes.left(1));
             p.queueBytes(bytes.mid(1, 3));
             p.queueBytes(bytes.mid(4));
         }},
        {"binary", [&](ScriptedServicePeer& p) { p.queueBinaryFrame(reply); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        c.queue(*f.peer);
        // A second frame follows each reply. Reading it correctly shows that the first read took
        // neither too few nor too many bytes.
        f.peer->queueFrame(QVariantList{"next"});
        EXPECT_EQ(f.service->readXMLReply(), QVariant(reply));
        EXPECT_EQ(f.service->lasterror(), std::nullopt);
        EXPECT_EQ(f.service->readXMLReply(), QVariant(QVariantList{"next"}));   // still in step
    }
}

TEST(ServiceFraming, ATruncatedReplyNamesTheMissingBytesAndBreaksTheConnection)
{
    Fixture f;
    // The length promises 40 bytes, 10 arrive and the stream ends, so 30 are reported as missing.
    f.peer->queueBytes(lengthBytes(40));
    f.peer->queueBytes(QByteArray(10, 'x'));
    f.peer->closeWhenDrained();
    EXPECT_EQ(f.service->readXMLReply(), std::nullopt);
    EXPECT_EQ(f.service->lasterror(), "Reply was truncated, expected 30 more bytes");
    EXPECT_TRUE(f.service->service()->isBroken());

    // The second read answers from the stored reason, with the prefix added, and does not try the
    // stream again.
    EXPECT_EQ(f.service->readXMLReply(), std::nullopt);
    EXPECT_EQ(f.service->lasterror(), "Connection is broken: Reply was truncated, expected 30 more bytes");
}

TEST(ServiceFraming, AShortLengthFailsAndBreaksTheConnection)
{
    Fixture f;
    // The size is passed explicitly because a string starting with a zero byte would otherwise
    // count as empty.
    f.peer->queueBytes(QByteArray("\0\0", 2));
    f.peer->closeWhenDrained();
    EXPECT_EQ(f.service->readXMLReply(), std::nullopt);
    EXPECT_EQ(f.service->lasterror(), "Can't receive reply size");
    EXPECT_TRUE(f.service->service()->isBroken());
}

TEST(ServiceFraming, AnOversizedLengthIsRefusedBeforeReadingItsBody)
{
    // Covers the largest length four bytes can hold and the smallest one refused, 33554433, which
    // is one above the limit.
    for (quint32 length : {0xFFFFFFFFu, serviceframing::kMaxFrameLength + 1}) {
        SCOPED_TRACE(length);
        Fixture f;
        f.peer->queueBytes(lengthBytes(length));
        f.peer->queueBytes(QByteArray(100, 'x'));
        f.peer->queueFrame(QVariantMap{{"Status", "Complete"}});
        // Counted before the read, so the check below can show that only the four length bytes
        // were taken and the refusal came ahead of the body.
        const size_t queued = f.peer->pendingBytes();
        EXPECT_EQ(f.service->readXMLReply(), std::nullopt);
        EXPECT_EQ(f.service->lasterror(),
                  QString("Reply of %1 bytes refused: the limit is 33554432 bytes").arg(length));
        EXPECT_EQ(f.peer->pendingBytes(), queued - 4);   // nothing of the body was read
        // The refused body is still in the stream, so the next length cannot be found. The
        // connection is broken for sending too.
        EXPECT_FALSE(f.service->sendXMLRequest(QVariantMap{{"Command", "Ping"}}));
        EXPECT_TRUE(f.service->lasterror()->startsWith("Connection is broken: Reply of"));
        EXPECT_TRUE(f.peer->received().isEmpty());
    }
}

TEST(ServiceFraming, AnEmptyFrameKeepsTheLastErrorAndTheStreamInStep)
{
    Fixture f;
    f.peer->queueFrame(QVariantMap{{"Error", "APIInternalError"}});
    // A length of zero is a complete frame without a body, so there is nothing to parse and the
    // stream stays in step.
    f.peer->queueBytes(lengthBytes(0));
    f.peer->queueFrame(QVariantMap{{"Status", "Complete"}});
    EXPECT_FALSE(f.service->sendRequestAndWaitUntilDone(QVariantMap{{"Command", "Install"}}));
    EXPECT_EQ(f.service->lasterror(), "APIInternalError");

    // The read answers nothing, yet it neither sets an error nor clears the old one. Callers
    // cannot take an empty answer for a new failure.
    EXPECT_EQ(f.service->readXMLReply(), std::nullopt);
    EXPECT_EQ(f.service->lasterror(), "APIInternalError");
    EXPECT_FALSE(f.service->service()->isBroken());
    EXPECT_EQ(f.service->readXMLReply(), QVariant(QVariantMap{{"Status", "Complete"}}));
    // The next real reply does clear the error.
    EXPECT_EQ(f.service->lasterror(), std::nullopt);
}

TEST(ServiceFraming, AWholeBodyThatDoesNotParseLeavesTheStreamInStep)
{
    // Three whole bodies that do not parse: plain text, XML with an unclosed dictionary, and a
    // binary header followed by two stray bytes (8 + 2 = 10). The length was honoured each time,
    // so the next frame starts where it should.
    for (const QByteArray& body : {QByteArray("not a plist"), QByteArray("<plist><dict><key>a</key></plist>"),
                                   QByteArray("bplist00\x01\x02", 10)}) {
        Fixture f;
        f.peer->queueBytes(lengthBytes(static_cast<quint32>(body.size())) + body);
        f.peer->queueFrame(QVariantMap{{"Status", "Complete"}});
        EXPECT_EQ(f.service->readXMLReply(), std::nullopt);
        EXPECT_EQ(f.service->lasterror(), "Reply is not a property list");
        EXPECT_EQ(f.service->readXMLReply(), QVariant(QVariantMap{{"Status", "Complete"}}));
    }
}

TEST(ServiceFraming, AQuietStreamIsNoFailureButAStallInsideAFrameIs)
{
    Fixture f;
    // A short timeout of 20 ms keeps the deliberate stalls below brief.
    f.service->setReplyTimeout(20);
    // Nothing of a frame had arrived, so the caller may simply read again; `lastReplyTimedOut` is
    // how it tells this from a failure.
    EXPECT_EQ(f.service->readXMLReply(), std::nullopt);
    EXPECT_TRUE(f.service->lastReplyTimedOut());
    EXPECT_FALSE(f.service->service()->isBroken());
    f.peer->queueFrame(QVariantList{"DLMessagePing", "x"});
    EXPECT_EQ(f.service->readXMLReply(), QVariant(QVariantList{"DLMessagePing", "x"}));
    EXPECT_FALSE(f.service->lastReplyTimedOut());

    // The length promises 20 bytes and three arrive, leaving 17. Once a frame has begun, the same
    // timeout is a truncation and breaks the connection.
    f.peer->queueBytes(lengthBytes(20) + "abc");
    EXPECT_EQ(f.service->readXMLReply(), std::nullopt);
    EXPECT_FALSE(f.service->lastReplyTimedOut());
    EXPECT_EQ(f.service->lasterror(), "Reply was truncated, expected 17 more bytes");
    EXPECT_TRUE(f.service->service()->isBroken());

    // A stall inside the length is a stall inside a frame too: the stream is out of step.
    Fixture g;
    g.service->setReplyTimeout(20);
    g.peer->queueBytes(lengthBytes(20).left(2));
    EXPECT_EQ(g.service->readXMLReply(), std::nullopt);
    EXPECT_FALSE(g.service->lastReplyTimedOut());
    EXPECT_EQ(g.service->lasterror(), "Can't receive reply size");
    EXPECT_TRUE(g.service->service()->isBroken());
}

namespace {

// A connection that hands out its pieces one per receive and notes the time each receive was
// given; with nothing left it times out.
class TimeoutRecorder : public ServiceConnection {
public:
    explicit TimeoutRecorder(std::vector<QByteArray> pieces) : pieces_(std::move(pieces)) {}
    IOResult send(const char*, size_t size) override { return {IOStatus::Ok, size}; }
    IOResult receive(char* buffer, size_t capacity, int timeoutMs) override
    {
        // Noted before the outcome is known, so a receive that times out is recorded as well.
        waits.push_back(timeoutMs);
        if (next_ == pieces_.size())
            return {IOStatus::TimedOut, 0};
        QByteArray& piece = pieces_[next_];
        // Hands over at most what was asked for. What is left of a piece stays for the next
        // receive, and `next_` moves on only when the piece is used up.
        const size_t n = std::min(capacity, static_cast<size_t>(piece.size()));
        std::memcpy(buffer, piece.constData(), n);
        piece.remove(0, static_cast<qsizetype>(n));
        if (piece.isEmpty())
            ++next_;
        return {IOStatus::Ok, n};
    }
    void close() override {}
    bool isClosed() const override { return false; }
    std::vector<int> waits;

private:
    std::vector<QByteArray> pieces_;
    size_t next_ = 0;
};

}   // namespace

// A listener polls with a short wait for the first byte of a frame; once a frame has begun, each
// later piece of its length and of its body gets the long wait.
TEST(ServiceFraming, OnlyTheFirstByteOfAFrameWaitsTheFirstTime)
{
    const QByteArray length = lengthBytes(5);
    TimeoutRecorder quiet({});
    // The waits 7 and 900 differ so that the record shows which one each receive was given. A
    // quiet stream is tried once with the short wait and then reported as timed out.
    EXPECT_EQ(serviceframing::readFrame(quiet, 7, 900).kind, serviceframing::FrameRead::Kind::TimedOut);
    EXPECT_EQ(quiet.waits, (std::vector<int>{7}));

    TimeoutRecorder split({length.left(1), length.mid(1), "ab", "cde"});
    const serviceframing::FrameRead r = serviceframing::readFrame(split, 7, 900);
    EXPECT_EQ(r.kind, serviceframing::FrameRead::Kind::Frame);
    EXPECT_EQ(r.body, "abcde");
    // Four receives: the first length byte waits 7, then the other three length bytes, "ab" and
    // "cde" each wait 900.
    EXPECT_EQ(split.waits, (std::vector<int>{7, 900, 900, 900}));
}

// The start and the completion are reported even when the send fails or the stream ends, so a
// delegate can pair them. The boolean answer and the last error carry the outcome.
TEST(ServiceFraming, ExchangesUntilDoneTellTheDelegateInOrder)
{
    struct Case {
        const char* name;
        std::vector<QVariantMap> replies;
        bool closeAfter;
        bool sendFails;
        bool answer;
        QStringList log;
        std::optional<QString> lasterror;
    };
    // "Complete" ends the loop, so the reply after it is left in the queue. An error ends it too
    // and makes the answer false, even when the same reply says "Complete".
    const std::vector<Case> cases = {
        {"busy then complete",
         {{{"Status", "Busy"}}, {{"Status", "Complete"}}, {{"Status", "Never read"}}},
         false,
         false,
         true,
         {"started Install", "continues Busy", "continues Complete", "completed Install"},
         std::nullopt},
        {"busy then an error",
         {{{"Status", "Busy"}}, {{"Error", "APIInternalError"}, {"Status", "Complete"}}},
         false,
         false,
         false,
         {"started Install", "continues Busy", "continues APIInternalError", "completed Install"},
         QString("APIInternalError")},
        {"the stream ends",
         {{{"Status", "Busy"}}},
         true,
         false,
         false,
         {"started Install", "continues Busy", "completed Install"},
         QString("Can't receive reply size")},
        {"the send fails",
         {},
         false,
         true,
         false,
         {"started Install", "completed Install"},
         QString("Can't send message size")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        RecordingDelegate delegate;
        f.service->setDelegate(&delegate);
        for (const QVariantMap& r : c.replies)
            f.peer->queueFrame(r);
        // Ends the stream after the queued replies, so the next read fails while looking for a
        // length instead of waiting.
        if (c.closeAfter)
            f.peer->closeWhenDrained();
        if (c.sendFails)
            f.peer->failSendsAfter(0);
        EXPECT_EQ(f.service->sendRequestAndWaitUntilDone(QVariantMap{{"Command", "Install"}}), c.answer);
        EXPECT_EQ(delegate.log, c.log);
        EXPECT_EQ(f.service->lasterror(), c.lasterror);
    }
}

TEST(ServiceFraming, ADelegateWithoutOperationsIsNotCalled)
{
    // The callbacks count their calls while each `implements...` answers false, so a service that
    // called without asking would be noticed.
    struct Mute : AMServiceDelegate {
        void operationStarted(const QVariant&) override { ++calls; }
        void operationContinues(const QVariant&) override { ++calls; }
        void operationCompleted(const QVariant&) override { ++calls; }
        bool implementsOperationStarted() const override { return false; }
        bool implementsOperationContinues() const override { return false; }
        bool implementsOperationCompleted() const override { return false; }
        int calls = 0;
    };
    Fixture f;
    Mute mute;
    f.service->setDelegate(&mute);
    f.peer->queueFrame(QVariantMap{{"Status", "Complete"}});
    // Leaving the delegate out does not change the result of the exchange.
    EXPECT_TRUE(f.service->sendRequestAndWaitUntilDone(QVariantMap{{"Command", "Install"}}));
    EXPECT_EQ(mute.calls, 0);
}

// The device's offer is compared with 300.100, the major first and the minor only when the majors
// are equal. So 100.999 is accepted, while 301.0 is refused although its minor is smaller.
TEST(ServiceFraming, VersionExchange)
{
    struct Case {
        const char* name;
        QVariant offer;
        QVariant ready;   // the device's second message
        bool answer;
        // Whether "DLVersionsOk" was sent, which is separate from `answer`: it goes out before the
        // ready message is read, so an exchange can still fail after it.
        bool answered;
        std::optional<QString> lasterror;
    };
    const auto offer = [](qlonglong major, qlonglong minor) {
        return QVariant(QVariantList{"DLMessageVersionExchange", major, minor});
    };
    const QString truncated = "Response truncated";
    const QVariant ready = QVariantList{"DLMessageDeviceReady"};
    const QVariant bye = QVariantList{"DLMessageDisconnect", "bye"};
    const std::vector<Case> cases = {
        {"the same version", offer(300, 100), ready, true, true, std::nullopt},
        {"an older major with a larger minor", offer(100, 999), ready, true, true, std::nullopt},
        {"a newer minor", offer(300, 101), ready, false, false,
         QString("Device protocol version 300.101 is newer than 300.100")},
        {"a newer major", offer(301, 0), ready, false, false,
         QString("Device protocol version 301.0 is newer than 300.100")},
        {"an offer of two elements", QVariantList{"DLMessageVersionExchange", 300}, ready, false, false, truncated},
        {"an offer that is no array", QVariantMap{{"Major", 300}}, ready, false, false, truncated},
        {"a version that is no number", QVariantList{"DLMessageVersionExchange", "300", 100}, ready, false, false,
         QString("Device protocol version is not a number")},
        // Reals beyond every 64-bit integer, and reals that are no number at all.
        {"a major of 1e300", QVariantList{"DLMessageVersionExchange", 1e300, 0}, ready, false, false,
         QString("Device protocol version is not a number")},
        {"a minor of -1e300", QVariantList{"DLMessageVersionExchange", 300, -1e300}, ready, false, false,
         QString("Device protocol version is not a number")},
        {"a major that is not a number", QVariantList{"DLMessageVersionExchange", std::nan(""), 0}, ready, false, false,
         QString("Device protocol version is not a number")},
        {"a real major of 300", QVariantList{"DLMessageVersionExchange", 300.0, 100}, ready, true, true, std::nullopt},
        {"no ready message after it", offer(300, 100), bye, false, true,
         QString("Expected 'DLMessageDeviceReady', got 'DLMessageDisconnect'")},
        {"an empty array after it", offer(300, 100), QVariantList{}, false, true, truncated},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.peer->queueFrame(c.offer);
        // Queued for the refused offers too, so a failure there comes from the offer itself and
        // not from a missing second message.
        f.peer->queueFrame(c.ready);
        EXPECT_EQ(f.service->versionExchangeWithMajor(300, 100), c.answer);
        EXPECT_EQ(f.service->lasterror(), c.lasterror);
        if (c.answered)
            EXPECT_EQ(f.peer->received(), frame(QVariantList{"DLMessageVersionExchange", "DLVersionsOk", 300, 100}));
        else
            EXPECT_TRUE(f.peer->received().isEmpty());
    }
}

// A plain read passes over an empty frame without an error, but an exchange needs an answer, so
// each one has to turn it into a failure with a text.
TEST(ServiceFraming, AReplyFrameThatHoldsNothingFailsEachExchangeWithItsReason)
{
    struct Case {
        const char* name;
        std::function<bool(Fixture&)> exchange;   // true when it succeeded
    };
    const QByteArray nothing = lengthBytes(0);
    const Case cases[] = {
        {"until done",
         [&](Fixture& f) {
             f.peer->queueBytes(nothing);
             return f.service->sendRequestAndWaitUntilDone(QVariantMap{{"Command", "Go"}});
         }},
        {"the version exchange's offer",
         [&](Fixture& f) {
             f.peer->queueBytes(nothing);
             return f.service->versionExchangeWithMajor(300, 0);
         }},
        {"the version exchange's ready message",
         [&](Fixture& f) {
             // A good offer comes first, so the empty frame falls on the second read of the
             // exchange.
             f.peer->queueFrame(QVariantList{"DLMessageVersionExchange", 300, 0});
             f.peer->queueBytes(nothing);
             return f.service->versionExchangeWithMajor(300, 0);
         }},
        {"a DeviceLink message",
         [&](Fixture& f) {
             // The handshake takes its two messages while the connection is made. Queued any
             // earlier, the empty frame would have been read as the device's offer.
             std::unique_ptr<AMDLService> dl = f.makeReadyDL();
             // Answering true makes the check below fail, so a broken handshake is not taken for
             // the expected failure.
             if (!dl)
                 return true;
             f.peer->queueBytes(nothing);
             const bool answered = dl->sendDLProcessMessage(QVariantMap{{"MessageType", "Ping"}}, "Pong").has_value();
             // `dl` is gone when this returns, so its error is copied to the fixture's service,
             // where the shared check reads it.
             f.service->setLastError(dl->lasterror().value_or("no reason"));
             return answered;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        EXPECT_FALSE(c.exchange(f));
        EXPECT_EQ(f.service->lasterror(), "The device sent an empty reply");
    }
}

TEST(ServiceFraming, DisconnectMessages)
{
    for (const std::optional<QString>& text :
         {std::optional<QString>(), std::optional<QString>(QString()), std::optional<QString>("So long")}) {
        Fixture f;
        EXPECT_TRUE(f.service->disconnectWithMessage(text));
        // An absent text and an empty one are both sent as the placeholder, so the message keeps
        // its two elements.
        const QString sent = text && !text->isEmpty() ? *text : QString("___EmptyParameterString___");
        EXPECT_EQ(f.peer->received(), frame(QVariantList{"DLMessageDisconnect", sent}));
    }
}

TEST(ServiceFraming, TheInputStreamReadsWhatFollowsTheReply)
{
    Fixture f;
    f.peer->queueFrame(QVariantMap{{"Status", "Acknowledged"}});
    // These bytes have no length in front. They can be read whole only if `readXMLReply` stopped
    // exactly at the end of its frame.
    f.peer->queueBytes("raw archive bytes");
    f.peer->closeWhenDrained();
    ASSERT_TRUE(f.service->readXMLReply());
    std::unique_ptr<ServiceInputStream> in = f.service->inputStreamFromSocket();
    QByteArray got;
    // A four-byte buffer makes the stream give up its 17 bytes over at least five reads.
    char buffer[4];
    for (;;) {
        const ServiceConnection::IOResult r = in->read(buffer, sizeof buffer, 1000);
        // Anything but `Ok` ends the loop, and the closed peer brings that about once its bytes
        // are used up.
        if (r.status != ServiceConnection::IOStatus::Ok)
            break;
        got.append(buffer, static_cast<qsizetype>(r.bytes));
    }
    EXPECT_EQ(got, "raw archive bytes");
}

// One device reply to a DeviceLink step: whether the step answers, and the text it leaves.
struct ReplyCase {
    const char* name;
    QVariant reply;
    bool answered;
    std::optional<QString> lasterror;
};

// A disconnect in place of the expected message fails the step, with the device's own reason as
// the last error. A reply that is no array, is empty or is a disconnect without a reason counts as
// truncated.
TEST(DeviceLink, WaitForResponse)
{
    // The name "%2 %1 %s" must appear unchanged in the error; if it were used as a format, its
    // markers would be replaced.
    const std::vector<ReplyCase> cases = {
        {"the expected message", QVariantList{"DLMessageProcessMessage", QVariantMap{}}, true, std::nullopt},
        {"the device disconnects", QVariantList{"DLMessageDisconnect", "Device is locked"}, false,
         QString("Device is locked")},
        {"a disconnect without a reason", QVariantList{"DLMessageDisconnect"}, false, QString("Response truncated")},
        {"another message", QVariantList{"DLMessagePing"}, false,
         QString("Expected 'DLMessageProcessMessage', got 'DLMessagePing'")},
        {"a name with format characters", QVariantList{"%2 %1 %s"}, false,
         QString("Expected 'DLMessageProcessMessage', got '%2 %1 %s'")},
        {"an empty array", QVariantList{}, false, QString("Response truncated")},
        {"a dictionary", QVariantMap{{"MessageType", "DLMessageProcessMessage"}}, false, QString("Response truncated")},
    };
    for (const ReplyCase& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        std::unique_ptr<AMDLService> dl = f.makeReadyDL();
        ASSERT_TRUE(dl);
        // Queued only now, because the handshake reads from the same queue and would have taken
        // this reply for one of its own.
        f.peer->queueFrame(c.reply);
        const std::optional<QVariantList> got = dl->waitForDLResponse("DLMessageProcessMessage");
        EXPECT_EQ(got.has_value(), c.answered);
        EXPECT_EQ(dl->lasterror(), c.lasterror);
    }
}

// The answer goes out after a valid offer and before the device's next message. A device that then
// disconnects has therefore still received it, but no connection is made.
TEST(DeviceLink, TheHandshakeEchoesTheDevicesMajorAndWaitsUntilReady)
{
    struct Case {
        const char* name;
        std::vector<QVariant> replies;
        bool made;
        QByteArray sent;
    };
    // Three elements, ending with the device's major. `versionExchangeWithMajor` sends four, its
    // own major and minor included.
    const QByteArray answer = frame(QVariantList{"DLMessageVersionExchange", "DLVersionsOk", 300});
    const std::vector<Case> cases = {
        {"ready",
         {QVariantList{"DLMessageVersionExchange", 300, 0}, QVariantList{"DLMessageDeviceReady"}},
         true,
         answer},
        {"refused",
         {QVariantList{"DLMessageVersionExchange", 300, 0}, QVariantList{"DLMessageDisconnect", "No"}},
         false,
         answer},
        {"an offer without a minor", {QVariantList{"DLMessageVersionExchange", 300}}, false, QByteArray()},
        {"no offer", {QVariantList{"DLMessageDeviceReady"}}, false, QByteArray()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        for (const QVariant& r : c.replies)
            f.peer->queueFrame(r);
        // Lets the rows with a single reply end in a closed stream instead of a wait.
        f.peer->closeWhenDrained();
        std::unique_ptr<AMDLService> dl = f.makeDL();
        EXPECT_EQ(dl != nullptr, c.made);
        // The fixture's own service sends nothing here, so the received bytes are the handshake's
        // alone.
        EXPECT_EQ(f.peer->received(), c.sent);
    }
}

// The answer must be a process message whose dictionary has the expected `MessageType`. An
// `ErrorMessage` fails the call with the device's text, and a message without its dictionary is
// reported as too short.
TEST(DeviceLink, ProcessMessages)
{
    const std::vector<ReplyCase> cases = {
        {"the expected type", QVariantList{"DLMessageProcessMessage", QVariantMap{{"MessageType", "ScreenShotReply"}}},
         true, std::nullopt},
        {"the device's error", QVariantList{"DLMessageProcessMessage", QVariantMap{{"ErrorMessage", "Locked"}}}, false,
         QString("Locked")},
        {"another type", QVariantList{"DLMessageProcessMessage", QVariantMap{{"MessageType", "Other"}}}, false,
         QString("Expected 'ScreenShotReply', got 'Other'")},
        {"one element", QVariantList{"DLMessageProcessMessage"}, false, QString("Reply is too short")},
        {"a disconnect", QVariantList{"DLMessageDisconnect", "Gone"}, false, QString("Gone")},
    };
    for (const ReplyCase& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        std::unique_ptr<AMDLService> dl = f.makeReadyDL();
        ASSERT_TRUE(dl);
        f.peer->queueFrame(c.reply);
        // The peer already holds the handshake's answer, so the request is whatever comes after
        // this point.
        const QByteArray before = f.peer->received();
        const std::optional<QVariantMap> got =
            dl->sendDLProcessMessage(QVariantMap{{"MessageType", "ScreenShotRequest"}}, "ScreenShotReply");
        EXPECT_EQ(got.has_value(), c.answered);
        EXPECT_EQ(dl->lasterror(), c.lasterror);
        // The dictionary is sent as the second element of a "DLMessageProcessMessage" array. This
        // holds for the failing rows too, since the request goes out before the reply is looked
        // at.
        EXPECT_EQ(f.peer->received().mid(before.size()),
                  frame(QVariantList{"DLMessageProcessMessage", QVariantMap{{"MessageType", "ScreenShotRequest"}}}));
    }
}
