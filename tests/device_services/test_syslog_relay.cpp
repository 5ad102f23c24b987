// The device's log stream: records cut from reads of any size, delivered on the main thread by
// the relay's own reader.

#include "ScriptedDevice.h"

#include "device_services/AMSyslogRelay.h"
#include "device_services/SyslogRecords.h"

namespace {

using dstest::ScriptedDevice;

const QString kSyslog = "com.apple.syslog_relay";

// The size is passed because the texts hold NULs, where a plain conversion would stop:
// "\nabc\0\0def" is 9 bytes, but only the first 4 would be kept.
QByteArray bytes(const char* text, size_t size) { return QByteArray(text, static_cast<qsizetype>(size)); }

// What the splitter makes of the pieces: its records, then what it still holds.
std::pair<QList<QByteArray>, std::optional<QByteArray>> split(const QList<QByteArray>& pieces)
{
    // One splitter takes all the pieces in order, since it has to carry an unfinished record from
    // one feed to the next.
    SyslogRecordSplitter splitter;
    QList<QByteArray> records;
    for (const QByteArray& piece : pieces)
        splitter.feed(piece.constData(), static_cast<size_t>(piece.size()), [&](const QByteArray& r) { records << r; });
    return {records, splitter.finish()};
}

// The handler keeps a pointer to this object, so it must outlive the relay. The tests declare it
// before the relay, which is then destroyed first.
struct Heard {
    QStringList records;
    std::vector<bool> onMain;
    AMSyslogRelay::RecordHandler handler()
    {
        return [this](const QString& r) {
            // Both lists grow together, so onMain[i] tells on which thread records[i] arrived.
            records << r;
            onMain.push_back(dstest::onMainThread());
        };
    }
};

}   // namespace

TEST(SyslogRecords, RecordsRunToANulAndMayStraddleReads)
{
    const qsizetype max = static_cast<qsizetype>(SyslogRecordSplitter::kMaxRecordBytes);
    struct Case {
        const char* name;
        QList<QByteArray> pieces;
        QList<QByteArray> records;
        // What finish() still holds; nullopt when the pieces end on a finished record or on
        // newlines that were skipped.
        std::optional<QByteArray> rest;
    };
    // In the first case the leading newline is dropped, the first NUL ends "abc", the second would
    // end an empty record and so delivers nothing, and "def" is held. A record is cut at max bytes
    // at the latest: with max - 1 x's and a two-byte character, the character would end at max +
    // 1, so the cut falls back to max - 1. A run of \x80 has no character start to fall back to
    // and is cut at max.
    const std::vector<Case> cases = {
        {"newline, abc, two NULs, def", {bytes("\nabc\0\0def", 9)}, {"abc"}, QByteArray("def")},
        {"a record split over reads",
         {"Mar  1 kernel", bytes("[0] <Notice>: up\0", 17)},
         {"Mar  1 kernel[0] <Notice>: up"},
         std::nullopt},
        {"split byte by byte", {"a", "b", bytes("\0", 1), "\n", "c", bytes("\0", 1)}, {"ab", "c"}, std::nullopt},
        {"newlines only before a record", {"\n\n", bytes("\nx\ny\n\0", 6)}, {"x\ny\n"}, std::nullopt},
        {"empty records", {bytes("\0\0\n\0\n", 5)}, {}, std::nullopt},
        {"a NUL first in the next read", {"abc", bytes("\0def\0", 5)}, {"abc", "def"}, std::nullopt},
        {"nothing", {}, {}, std::nullopt},
        {"no NUL ever", {QByteArray(max + 10, 'x')}, {QByteArray(max, 'x')}, QByteArray(10, 'x')},
        {"exactly the bound, then its NUL",
         {QByteArray(max, 'x') + bytes("\0", 1)},
         {QByteArray(max, 'x')},
         std::nullopt},
        {"too long, then its NUL",
         {QByteArray(max - 1, 'x'), bytes("yz\0", 3)},
         {QByteArray(max - 1, 'x') + "y", "z"},
         std::nullopt},
        // A cut goes before a character that it would split, so each piece is text of its own.
        {"a two-byte character at a long record's cut",
         {QByteArray(max - 1, 'x') + bytes("\xc3\xa9\0", 3)},
         {QByteArray(max - 1, 'x'), "\xc3\xa9"},
         std::nullopt},
        {"a four-byte character at a long record's cut",
         {QByteArray(max - 2, 'x') + bytes("\xf0\x9f\x98\x80z\0", 6)},
         {QByteArray(max - 2, 'x'), "\xf0\x9f\x98\x80z"},
         std::nullopt},
        {"a character that ends at the cut",
         {QByteArray(max - 2, 'x') + bytes("\xc3\xa9z\0", 4)},
         {QByteArray(max - 2, 'x') + "\xc3\xa9", "z"},
         std::nullopt},
        {"bytes that are no UTF-8 are cut at the bound",
         {QByteArray(max + 1, '\x80') + bytes("\0", 1)},
         {QByteArray(max, '\x80'), "\x80"},
         std::nullopt},
        {"a newline after a long record's cut stays in it",
         {QByteArray(max, 'x') + bytes("\nq\0", 3)},
         {QByteArray(max, 'x'), "\nq"},
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [records, rest] = split(c.pieces);
        EXPECT_EQ(records, c.records);
        EXPECT_EQ(rest, c.rest);
    }
}

TEST(SyslogRelay, OneRecordFromANewlineAbcTwoNulsAndDefOnTheMainThread)
{
    ScriptedDevice d(kSyslog);
    Heard heard;
    auto relay = d.device().newAMSyslogRelay(heard.handler());
    ASSERT_TRUE(relay);
    // Creating the relay leaves the device disconnected; the log stream runs on over the service
    // connection alone.
    EXPECT_FALSE(d.sim().isConnected("dev1"));
    d.peer->queueBytes(bytes("\nabc\0\0def", 9));
    // Waiting for the record alone would not do: the queue must be empty too, so that "def" has
    // been read before the next piece is added.
    ASSERT_TRUE(dstest::spinUntil([&] { return !heard.records.isEmpty() && d.peer->pendingBytes() == 0; }));
    // Gives any surplus delivery, such as an empty record from the second NUL, the chance to show
    // up before the count is checked.
    dstest::drainEvents();
    EXPECT_EQ(heard.records, QStringList{"abc"});
    EXPECT_EQ(heard.onMain, std::vector<bool>{true});

    // "def" was not lost: the next read finishes it.
    d.peer->queueBytes(bytes("ghi\0", 4));
    ASSERT_TRUE(dstest::spinUntil([&] { return heard.records.size() == 2; }));
    EXPECT_EQ(heard.records.last(), "defghi");
    EXPECT_TRUE(relay->isReading());
}

TEST(SyslogRelay, RecordsLargerThanOneReadArriveWhole)
{
    ScriptedDevice d(kSyslog);
    Heard heard;
    auto relay = d.device().newAMSyslogRelay(heard.handler());
    // One piece of exactly a buffer's size, its NUL last, then more: the reads take it in two.
    const QByteArray first = QByteArray(AMSyslogRelay::kReadBufferSize - 1, 'a') + bytes("\0", 1);
    // Holds characters of two and three bytes, so the comparison below also shows that records are
    // decoded as UTF-8.
    const QByteArray second = QString::fromUtf8("caf\u00e9 \u2603").toUtf8() + bytes("\0", 1);
    d.peer->queueBytes(first + second);
    ASSERT_TRUE(dstest::spinUntil([&] { return heard.records.size() == 2; }));
    // One character fewer than the buffer's size, as the closing NUL is not part of the record.
    EXPECT_EQ(heard.records.at(0), QString(AMSyslogRelay::kReadBufferSize - 1, 'a'));
    EXPECT_EQ(heard.records.at(1), QString::fromUtf8("caf\u00e9 \u2603"));
}

TEST(SyslogRelay, AnIdleStreamIsWaitedOnAndItsEndDeliversTheUnfinishedRecord)
{
    ScriptedDevice d(kSyslog);
    Heard heard;
    auto relay = d.device().newAMSyslogRelay(heard.handler());
    // Several polls pass without a byte.
    QThread::msleep(350);
    // A quiet stream is neither an end nor an error: the reader goes on and lasterror stays unset.
    EXPECT_TRUE(relay->isReading());
    EXPECT_EQ(relay->lasterror(), std::nullopt);

    // There is no NUL, so the splitter holds these bytes and only the end of the stream can
    // release them.
    d.peer->queueBytes("last words");
    d.peer->closeWhenDrained();
    // Both conditions are needed, since the reader ends on its own thread while the last record
    // still has to pass through the main thread's events.
    ASSERT_TRUE(dstest::spinUntil([&] { return !relay->isReading() && heard.records.size() == 1; }));
    EXPECT_EQ(heard.records, QStringList{"last words"});
    EXPECT_EQ(relay->lasterror(), QString("The device closed the log stream"));
}

TEST(SyslogRelay, AMainThreadThatFallsBehindPausesTheReading)
{
    ScriptedDevice d(kSyslog);
    Heard heard;
    auto relay = d.device().newAMSyslogRelay(heard.handler());
    // Ten records more than may be in flight, so that the first piece alone takes the reader past
    // its limit.
    const int burst = static_cast<int>(AMSyslogRelay::kMaxRecordsInFlight) + 10;
    QByteArray many;
    // Each record is one digit and a NUL, and the digit follows the index, so a record lost or out
    // of place can show up in the check at burst - 1.
    for (int i = 0; i < burst; ++i)
        many += QByteArray::number(i % 10) + '\0';
    d.peer->queueBytes(many);
    d.peer->queueBytes(bytes("after\0", 6));
    // The main thread runs no events meanwhile: the reader stops before the second read.
    QThread::msleep(300);
    // The second piece is still with the peer: the pause holds data back at the source instead of
    // piling it up in the main thread's queue.
    EXPECT_GT(d.peer->pendingBytes(), 0u);
    EXPECT_TRUE(heard.records.isEmpty());

    // Running events again frees the reader, and nothing was dropped by the pause: the whole burst
    // arrives, plus "after".
    ASSERT_TRUE(dstest::spinUntil([&] { return heard.records.size() == burst + 1; }));
    EXPECT_EQ(heard.records.at(burst - 1), QString::number((burst - 1) % 10));
    EXPECT_EQ(heard.records.last(), "after");

    // A relay let go while its reader waits ends all the same, and delivers nothing more.
    ScriptedDevice other(kSyslog);
    Heard none;
    auto paused = other.device().newAMSyslogRelay(none.handler());
    other.peer->queueBytes(many);
    other.peer->queueBytes(bytes("after\0", 6));
    QThread::msleep(300);
    // The reader waits for a main thread that is itself busy here, so the reset must wake it; if
    // it only waited for the queue to empty, the test would hang.
    paused.reset();
    dstest::drainEvents();
    EXPECT_TRUE(none.records.isEmpty());
}

TEST(SyslogRelay, NothingReachesTheHandlerOnceTheRelayIsGone)
{
    ScriptedDevice d(kSyslog);
    Heard heard;
    auto relay = d.device().newAMSyslogRelay(heard.handler());
    d.peer->queueBytes(bytes("queued\0", 7));
    // Taken by the reader and handed to the main thread, whose events do not run meanwhile.
    for (int i = 0; i < 500 && d.peer->pendingBytes() > 0; ++i)
        QThread::msleep(10);
    // The loop gives up after about 5 seconds (500 waits of 10 ms), and this stops the test if the
    // reader has not taken the bytes by then.
    ASSERT_EQ(d.peer->pendingBytes(), 0u);
    // An empty queue shows only that the bytes were read; the pause gives the reader time to hand
    // the record on to the main thread.
    QThread::msleep(50);
    // The record may already be waiting in the main thread's queue at this point, so ending the
    // reader is not enough: the delivery itself must come to nothing when the events run below.
    relay.reset();
    EXPECT_TRUE(d.peer->clientClosed());
    dstest::drainEvents();
    EXPECT_TRUE(heard.records.isEmpty());
}
