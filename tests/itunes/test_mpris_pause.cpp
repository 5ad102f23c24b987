/*
 * Puts a hung player, a working player and a service that is no player on a message bus of the
 * test's own, then calls pauseMprisPlayers once from a fourth connection. The working player must
 * get its pause while the hung one is still blocked, the other service must get none, and the hung
 * one gets its pause after it is let go. PrivateBus starts the daemon and is declared first in the
 * test, so it outlives the connections and players on it.
 */
#include "ItunesTestSupport.h"
#include "itunes/MprisPause.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QObject>
#include <QProcess>
#include <QSemaphore>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>

// A media player's object as MPRIS names it.
class FakePlayer : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.mpris.MediaPlayer2.Player")
public:
    // Atomic, because the hung player counts in its own thread while the test reads from another.
    std::atomic<int> pauses{0};
    std::atomic<int> pings{0};
public slots:
    void Pause() { ++pauses; }
    void Ping() { ++pings; }
};

namespace {

// A private message bus for one test, so no desktop session is touched.
class PrivateBus {
public:
    // Each failure leaves address_ empty, which running() reports.
    PrivateBus()
    {
        const QString daemon = QStandardPaths::findExecutable("dbus-daemon");
        if (daemon.isEmpty() || !QFileInfo::exists("/usr/share/dbus-1/session.conf"))
            return;
        // With --nofork the daemon stays this process's child, so kill() reaches it, and it prints
        // its address as a line.
        process_.start(daemon, {"--config-file=/usr/share/dbus-1/session.conf", "--nofork", "--print-address",
                                "--address=unix:path=" + dir_.path() + "/bus"});
        if (!process_.waitForStarted(10000))
            return;
        // Ends on a whole line or on the daemon's exit; after an exit without output the address
        // stays empty.
        while (process_.state() == QProcess::Running && !process_.canReadLine())
            process_.waitForReadyRead(10000);
        address_ = QString::fromUtf8(process_.readLine()).trimmed();
    }
    ~PrivateBus()
    {
        for (const QString& name : names_)
            QDBusConnection::disconnectFromBus(name);
        process_.kill();
        process_.waitForFinished(5000);
    }
    bool running() const { return !address_.isEmpty(); }
    QDBusConnection connect(const QString& name)
    {
        names_.append(name);
        return QDBusConnection::connectToBus(address_, name);
    }

private:
    // Declared before process_ and so removed after it: the daemon's socket lies in this folder.
    QTemporaryDir dir_;
    QProcess process_;
    QString address_;
    QStringList names_;
};

}   // namespace

TEST(MprisPause, EveryPlayerIsAskedToPauseAndAHungOneHoldsNobodyUp)
{
    PrivateBus bus;
    if (!bus.running())
        GTEST_SKIP() << "dbus-daemon is not available";

    // A player whose thread does not answer: its calls wait behind a blocked event loop.
    // (The thread goes before the player.)
    FakePlayer hungPlayer;
    struct HungThread : QThread {
        QSemaphore release;
        // Releases once more in case a failed ASSERT left the test early; otherwise wait() would
        // block on the semaphore for good.
        ~HungThread() override
        {
            release.release();
            quit();
            wait();
        }
    } hungThread;
    hungPlayer.moveToThread(&hungThread);
    hungThread.start();
    // Queued before the service is registered, so the thread blocks ahead of the first Pause.
    QMetaObject::invokeMethod(
        &hungPlayer, [&hungThread] { hungThread.release.acquire(); }, Qt::QueuedConnection);
    QDBusConnection hung = bus.connect("hung");
    // Sorts before zzz_player: a caller waiting for answers in name order would get stuck here
    // first.
    ASSERT_TRUE(hung.registerService("org.mpris.MediaPlayer2.aaa_hung"));
    ASSERT_TRUE(hung.registerObject("/org/mpris/MediaPlayer2", &hungPlayer, QDBusConnection::ExportAllSlots));

    // notAPlayer has the same path and interface; its service name alone sets it apart.
    FakePlayer player, notAPlayer;
    QDBusConnection playerBus = bus.connect("player");
    ASSERT_TRUE(playerBus.registerService("org.mpris.MediaPlayer2.zzz_player"));
    ASSERT_TRUE(playerBus.registerObject("/org/mpris/MediaPlayer2", &player, QDBusConnection::ExportAllSlots));
    QDBusConnection otherBus = bus.connect("other");
    ASSERT_TRUE(otherBus.registerService("org.example.NotAPlayer"));
    ASSERT_TRUE(otherBus.registerObject("/org/mpris/MediaPlayer2", &notAPlayer, QDBusConnection::ExportAllSlots));

    QDBusConnection caller = bus.connect("caller");
    ASSERT_TRUE(caller.isConnected());
    itunes::pauseMprisPlayers(caller);
    EXPECT_TRUE(itunestest::spinUntil([&] { return player.pauses.load() == 1; }));

    // Messages from one sender arrive in order: once this ping is through, any pause sent to
    // the other name would have arrived before it.
    QDBusPendingCall ping =
        caller.asyncCall(QDBusMessage::createMethodCall("org.example.NotAPlayer", "/org/mpris/MediaPlayer2",
                                                        "org.mpris.MediaPlayer2.Player", "Ping"));
    EXPECT_TRUE(itunestest::spinUntil([&] { return ping.isFinished(); }));
    // The ping proves the object reachable, so zero pauses means that none was sent.
    EXPECT_EQ(notAPlayer.pings.load(), 1);
    EXPECT_EQ(notAPlayer.pauses.load(), 0);

    hungThread.release.release();
    EXPECT_TRUE(itunestest::spinUntil([&] { return hungPlayer.pauses.load() == 1; }))
        << "the hung player gets its pause once it runs again";
}

#include "test_mpris_pause.moc"
