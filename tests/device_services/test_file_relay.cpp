// The file relay: one request, then the device's archive streamed to the output until the
// device closes the connection.

#include "ScriptedDevice.h"

#include "device_services/AMFileRelay.h"

#include <QBuffer>
#include <QTemporaryDir>

namespace {

using dstest::ScriptedDevice;

// The same service name starts every scripted device in this file, so the relay client is the one
// under test throughout.
const QString kRelay = "com.apple.mobile.file_relay";

// An output that takes at most limit bytes in all, then writes short.
class ShortOutput : public QIODevice {
public:
    // The limit counts bytes over the whole life of the output, not per write, so a run of small
    // writes reaches it too.
    explicit ShortOutput(qint64 limit) : limit_(limit) {}
    QByteArray data;

protected:
    // Nothing can be read back through the device. Tests look at data directly.
    qint64 readData(char*, qint64) override { return -1; }
    qint64 writeData(const char* bytes, qint64 size) override
    {
        // What is left is the limit less what was already taken. With a limit of 1500, a first
        // write of 1024 is taken whole and the next gets 1500 - 1024 = 476, which are the numbers
        // in the short write case's error text. Once the limit is reached, n is 0.
        const qint64 n = std::min(size, limit_ - static_cast<qint64>(data.size()));
        data.append(bytes, n);
        return n;
    }

private:
    qint64 limit_;
};

struct RelayDevice : ScriptedDevice {
    RelayDevice() : ScriptedDevice(kRelay) {}
    std::unique_ptr<AMFileRelay> make()
    {
        // The factory can answer null, so the timeout is set only on a real relay and the null is
        // passed on for the test to assert on.
        auto relay = device().newAMFileRelay();
        if (relay)
            relay->setReplyTimeout(2000);
        return relay;
    }
    // The device answers the request with reply, then sends bytes in pieces, and closes when
    // close is set.
    void answers(const QVariantMap& reply, const QByteArray& bytes, int pieceSize, bool close)
    {
        // The lambda copies reply, bytes, pieceSize and close, because it runs when the request
        // arrives, after answers() has returned and its arguments may be gone.
        peer->setFrameHandler([=](ScriptedServicePeer& p, const QVariant&) {
            p.queueFrame(reply);
            // The last piece may be shorter: 5000 bytes in pieces of 700 go out as seven full
            // pieces and one of 100. Empty bytes queue nothing.
            for (qsizetype at = 0; at < bytes.size(); at += pieceSize)
                p.queueBytes(bytes.mid(at, pieceSize));
            if (close)
                p.closeWhenDrained();
        });
    }
    void streams(const QByteArray& bytes, int pieceSize)
    {
        answers(QVariantMap{{"Status", "Acknowledged"}}, bytes, pieceSize, true);
    }
};

QByteArray archiveBytes(int size)
{
    QByteArray b(size, Qt::Uninitialized);
    // The values run 3, 10, 17 and so on, and repeat only after 256 bytes because 7 is odd. A
    // piece of 700 bytes is no multiple of 256, so a lost or swapped piece changes the result.
    for (int i = 0; i < size; ++i)
        b[i] = static_cast<char>((i * 7 + 3) & 0xFF);
    return b;
}

}   // namespace

TEST(FileRelay, TheArchiveIsWrittenWholeAndTheRelayServesOnce)
{
    RelayDevice d;
    const QByteArray archive = archiveBytes(5000);
    d.streams(archive, 700);
    auto relay = d.make();
    ASSERT_TRUE(relay);
    QByteArray out;
    QBuffer buffer(&out);
    ASSERT_TRUE(relay->getFileSets({"CrashReporter", "Network"}, &buffer));
    EXPECT_EQ(out, archive);
    EXPECT_FALSE(buffer.isOpen());   // opened here, so closed here
    EXPECT_EQ(relay->lasterror(), std::nullopt);
    EXPECT_EQ(d.sent(), (std::vector<QVariant>{QVariantMap{{"Sources", QVariantList{"CrashReporter", "Network"}}}}));
    EXPECT_TRUE(d.peer->clientClosed());

    // A second request is refused before anything happens: the device still has one request, and
    // the new output is not even opened.
    QBuffer again;
    EXPECT_FALSE(relay->getFileSet("SystemConfiguration", &again));
    EXPECT_EQ(relay->lasterror(), QString("AlreadyUsed"));
    EXPECT_EQ(d.sent().size(), 1u);
    EXPECT_FALSE(again.isOpen());
}

TEST(FileRelay, AnOutputAlreadyOpenStaysOpenAndKeepsWhatWasThere)
{
    RelayDevice d;
    d.streams("tail", 2);
    auto relay = d.make();
    QByteArray out = "head:";
    QBuffer buffer(&out);
    // Append makes writing start at the end. Without it the position would be 0 and the archive
    // would go over "head:".
    buffer.open(QIODevice::WriteOnly | QIODevice::Append);
    ASSERT_TRUE(relay->getFileSet("Network", &buffer));
    EXPECT_TRUE(buffer.isOpen());
    EXPECT_EQ(out, "head:tail");
    EXPECT_EQ(d.sent(), (std::vector<QVariant>{QVariantMap{{"Sources", QVariantList{"Network"}}}}));
}

TEST(FileRelay, FailuresSayWhyAndKeepWhatWasWritten)
{
    struct Case {
        const char* name;
        std::function<void(RelayDevice&)> script;
        qint64 outputLimit;   // -1: an output that takes everything
        QString error;
        QByteArray written;
    };
    // Each script leads to a different way of failing, and written says what the output must hold
    // afterwards. In the error reply case the device still sends bytes after its refusal, and none
    // of them may reach the output.
    const std::vector<Case> cases = {
        {"error reply",
         [](RelayDevice& d) {
             d.answers({{"Error", "InvalidSource"}}, "never read", 10, true);
         },
         -1, "InvalidSource", ""},
        {"no reply", [](RelayDevice& d) { d.peer->closeWhenDrained(); }, -1, "Can't receive reply size", ""},
        {"empty reply",
         [](RelayDevice& d) {
             // Four zero bytes are a size prefix announcing a frame of length 0, which is a reply
             // with nothing in it and not a missing reply.
             d.peer->setFrameHandler(
                 [](ScriptedServicePeer& p, const QVariant&) { p.queueBytes(QByteArray(4, '\0')); });
         },
         -1, "The device sent an empty reply", ""},
        {"short write", [](RelayDevice& d) { d.streams(archiveBytes(3000), 3000); }, 1500,
         "File truncated on write, nr=1024 nw=476", archiveBytes(1500)},
        {"stall",
         [](RelayDevice& d) {
             // The connection stays open after "part", so only the timeout can end the transfer.
             // The bytes that came before it stay in the output.
             d.answers({{"Status", "Acknowledged"}}, "part", 4, false);
         },
         -1, "Timed out waiting for the file data", "part"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RelayDevice d;
        c.script(d);
        auto relay = d.make();
        // This replaces the 2000 ms from make(), since the stall case has to wait the whole
        // timeout out.
        relay->setReplyTimeout(200);
        QByteArray out;
        QBuffer buffer(&out);
        ShortOutput shortOutput(c.outputLimit);
        QIODevice* output = c.outputLimit < 0 ? static_cast<QIODevice*>(&buffer) : &shortOutput;
        // The short output is handed over open, while the QBuffer is left closed for the relay to
        // open, so the failures cover both ways of passing an output.
        if (c.outputLimit >= 0)
            shortOutput.open(QIODevice::WriteOnly);
        EXPECT_FALSE(relay->getFileSet("CrashReporter", output));
        EXPECT_EQ(relay->lasterror(), c.error);
        EXPECT_EQ(c.outputLimit < 0 ? out : shortOutput.data, c.written);
        EXPECT_TRUE(d.peer->clientClosed());
    }
}

TEST(FileRelay, AFileOutputFailsWhenItsBytesCannotReachTheDisk)
{
    // /dev/full takes writes into the buffer and refuses them when they reach it.
    if (!QFileInfo::exists("/dev/full"))
        GTEST_SKIP() << "no /dev/full";
    // 2000 bytes fit in QFile's own write buffer, so the writes themselves can succeed and the
    // error appears only at the flush. A relay that ignored the flush would report success here.
    RelayDevice d;
    d.streams(archiveBytes(2000), 2000);
    auto relay = d.make();
    QFile full("/dev/full");
    EXPECT_FALSE(relay->getFileSet("Network", &full));
    EXPECT_TRUE(relay->lasterror().has_value());
    EXPECT_FALSE(full.isOpen());
}
