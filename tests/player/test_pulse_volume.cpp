// The system volume over libpulse: against no server at all, and against a PulseAudio server
// with a null sink that the test starts for itself (its own runtime folder, nothing system-wide).

#include "PlayerTestSupport.h"

#include "player/PlayerNotifications.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QThread>

#include <cmath>

using namespace playertest;

// The server address names a socket path in a fresh temporary folder where nothing listens, so
// each call has to cope with having no output device.
TEST(PulseVolumeWithoutServer, EveryOperationFindsNoDevice)
{
    app();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QStringList logs;
    KNVolumeControl control(pulseAudioHardware("unix:" + dir.path() + "/no-server"), nullptr,
                            [&](const QString& l) { logs << l; });
    EXPECT_EQ(control.volume(), 0.0f);
    // Construction and the first read together log exactly these two lines; the read itself falls
    // back to 0.
    EXPECT_EQ(logs, (QStringList{"Cannot find default output device!", "Unknown device"}));
    // Starts as true so that a write of false by the failing call would show up; the call must
    // return false and leave the variable alone.
    bool muted = true;
    EXPECT_FALSE(control.muteStatus(&muted));
    EXPECT_TRUE(muted);
    // From here on only new messages count: setVolume() still logs its request, but neither it nor
    // the listener registration repeats the missing-device lines.
    logs.clear();
    control.setVolume(0.5f);
    control.RegisterVolumeChangedListener();
    EXPECT_EQ(logs, (QStringList{"Requested volume 0.50"})) << "the missing device was said already";
}

// Runs a private PulseAudio process whose files all live under one temporary folder. Call start()
// first; server() gives a usable address only after it has returned true.
class PulseServer {
public:
    // Starts the server; false (with the reason) when it cannot.
    bool start(QString* why)
    {
        const QString exe = QStandardPaths::findExecutable("pulseaudio");
        if (exe.isEmpty()) {
            *why = "pulseaudio is not installed";
            return false;
        }
        if (!dir_.isValid()) {
            *why = "no temporary folder";
            return false;
        }
        const QString root = dir_.path();
        for (const char* sub : {"run", "state", "config"})
            QDir(root).mkpath(sub);
        socket_ = root + "/run/native";
        // The sink is loaded before it is named as the default. Anonymous access lets the test's
        // clients connect without sharing the server's cookie, since the server has a different
        // HOME.
        const QByteArray script = "load-module module-null-sink sink_name=tavrel_test_sink\n"
                                  "load-module module-native-protocol-unix auth-anonymous=1 socket=" +
                                  socket_.toUtf8() +
                                  "\n"
                                  "set-default-sink tavrel_test_sink\n";
        if (!testsupport::writeFile(root + "/test.pa", script)) {
            *why = "cannot write the server script";
            return false;
        }
        // Begins empty rather than as a copy of the test's environment, so the server sees only
        // the variables inserted below and no desktop session settings.
        QProcessEnvironment env;
        env.insert("PATH", "/usr/bin:/bin");
        env.insert("HOME", root);
        env.insert("XDG_RUNTIME_DIR", root + "/run");
        env.insert("PULSE_RUNTIME_PATH", root + "/run");
        env.insert("PULSE_STATE_PATH", root + "/state");
        env.insert("PULSE_CONFIG_PATH", root + "/config");
        process_.setProcessEnvironment(env);
        process_.setProcessChannelMode(QProcess::MergedChannels);
        // -n skips the default startup script, leaving test.pa as the only configuration. Staying
        // in the foreground keeps the server a direct child, so stop() can signal it. It also
        // exits by itself after 30 seconds without clients.
        process_.start(exe, {"-n", "-F", root + "/test.pa", "--daemonize=no", "--exit-idle-time=30",
                             "--use-pid-file=no", "--disable-shm=yes", "--log-target=stderr", "--log-level=error"});
        if (!process_.waitForStarted(5000)) {
            *why = "pulseaudio did not start: " + process_.errorString();
            return false;
        }
        // A started process is not yet a listening one, so the socket file is the sign of
        // readiness: 200 polls of 25 ms give it about 5 seconds.
        for (int i = 0; i < 200 && !QFileInfo::exists(socket_); ++i) {
            if (process_.state() == QProcess::NotRunning)
                break;
            QThread::msleep(25);
        }
        if (!QFileInfo::exists(socket_)) {
            *why = "pulseaudio did not open its socket: " + QString::fromLocal8Bit(process_.readAll());
            stop();
            return false;
        }
        return true;
    }

    // Does nothing when no process is running, so the destructor may call it again after a failed
    // start(). A polite terminate gets 5 seconds before the kill.
    void stop()
    {
        if (process_.state() == QProcess::NotRunning)
            return;
        process_.terminate();
        if (!process_.waitForFinished(5000)) {
            process_.kill();
            process_.waitForFinished(2000);
        }
    }

    ~PulseServer() { stop(); }
    QString server() const { return "unix:" + socket_; }

private:
    // Declared before process_, so it is destroyed after it, and the folder outlives the server
    // that uses it.
    QTemporaryDir dir_;
    QProcess process_;
    QString socket_;
};

// One server is shared by the whole suite, while each test gets its own control, log and
// notification center. Sink state therefore carries over between tests unless SetUp() resets it.
class PulseVolumeTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        app();
        server_ = new PulseServer;
        if (!server_->start(&why_)) {
            // A null server_ marks the failed start; why_ keeps the reason for the skip message in
            // SetUp().
            delete server_;
            server_ = nullptr;
        }
    }
    static void TearDownTestSuite()
    {
        delete server_;
        server_ = nullptr;
    }

    void SetUp() override
    {
        // Skipping here leaves control null and the test body unrun; TearDown() still runs, and
        // resetting a null pointer is harmless.
        if (!server_)
            GTEST_SKIP() << why_.toStdString();
        control = std::make_unique<KNVolumeControl>(pulseAudioHardware(server_->server()), &center,
                                                    [this](const QString& l) { logs << l; });
        ASSERT_NE(control->defaultOutputDeviceID(), 0u) << logs.join(" | ").toStdString();
        // Gives every test the same starting level on the shared sink. The log is cleared
        // afterwards so this request does not appear in the exact comparisons.
        control->setVolume(0.5f);
        logs.clear();
    }

    void TearDown() override
    {
        // The control goes first, while the center and the log it refers to still exist; events
        // already queued are then processed before the fixture is destroyed.
        control.reset();
        QCoreApplication::processEvents();
    }

    static PulseServer* server_;
    static QString why_;
    platform::NotificationCenter center;
    QStringList logs;
    std::unique_ptr<KNVolumeControl> control;
};

PulseServer* PulseVolumeTest::server_ = nullptr;
QString PulseVolumeTest::why_;

TEST_F(PulseVolumeTest, SetsAndReadsBackTheVolumeAndMute)
{
    control->setVolume(0.4f);
    EXPECT_NEAR(control->volume(), 0.4f, 0.001);
    bool muted = true;
    ASSERT_TRUE(control->muteStatus(&muted));
    EXPECT_FALSE(muted);

    // Zero is handled as a mute request, not as a level: the sink keeps 0.4 and only its mute flag
    // changes.
    control->setVolume(0.0f);
    ASSERT_TRUE(control->muteStatus(&muted));
    EXPECT_TRUE(muted);
    EXPECT_NEAR(control->volume(), 0.4f, 0.001) << "muting leaves the volume";

    // A non-zero volume also lifts the mute set by the zero request.
    control->setVolume(0.7f);
    ASSERT_TRUE(control->muteStatus(&muted));
    EXPECT_FALSE(muted);
    EXPECT_NEAR(control->volume(), 0.7f, 0.001);

    control->mute();
    ASSERT_TRUE(control->muteStatus(&muted));
    EXPECT_TRUE(muted);
    control->unmute();
    ASSERT_TRUE(control->muteStatus(&muted));
    EXPECT_FALSE(muted);
    // "Requested mute" sits before 0.70, so it comes from setVolume(0.0f); the direct mute() and
    // unmute() calls add no lines.
    EXPECT_EQ(logs, (QStringList{"Requested volume 0.40", "Requested mute", "Requested volume 0.70"}));
}

TEST_F(PulseVolumeTest, AVolumeAboveFullReadsAsFull)
{
    // A second connection writes 1.5 straight to the device. It reads 1.5 back, while the control
    // caps the same level at 1.0.
    auto other = pulseAudioHardware(server_->server());
    const AudioObjectID device = control->defaultOutputDeviceID();
    ASSERT_TRUE(other->setFloat32(device, AudioProperty::VirtualMasterVolume, 1.5f));
    EXPECT_NEAR(*other->getFloat32(device, AudioProperty::VirtualMasterVolume), 1.5f, 0.001);
    EXPECT_EQ(control->volume(), 1.0f);
}

TEST_F(PulseVolumeTest, ChangesByAnotherClientAreReportedOnTheMainThread)
{
    // Each entry pairs the notification's payload with whether it was delivered on the
    // application's thread.
    std::vector<std::pair<QVariantMap, bool>> seen;
    const auto token =
        center.addObserver(PlayerNotifications::SystemVolumeChanged, [&](const platform::Notification& n) {
            seen.emplace_back(n.objectAs<QVariantMap>(), QThread::currentThread() == app().thread());
        });
    control->RegisterVolumeChangedListener();
    control->RegisterMuteChnagedListener();
    ASSERT_TRUE(logs.isEmpty()) << logs.join(" | ").toStdString();

    // Another program changes the volume, then the mute state.
    auto other = pulseAudioHardware(server_->server());
    const AudioObjectID device = control->defaultOutputDeviceID();
    ASSERT_TRUE(other->setFloat32(device, AudioProperty::VirtualMasterVolume, 0.3f));
    ASSERT_TRUE(waitFor([&] { return !seen.empty(); })) << "no volume report";
    // A volume report carries an empty map, whereas a mute report names its action, which is how
    // observers tell them apart.
    EXPECT_TRUE(seen.back().first.isEmpty());
    EXPECT_TRUE(seen.back().second);

    // Empties the list so that the next wait needs a report that arrives after this point.
    seen.clear();
    ASSERT_TRUE(other->setUInt32(device, AudioProperty::Mute, 1));
    ASSERT_TRUE(waitFor([&] { return !seen.empty(); })) << "no mute report";
    EXPECT_EQ(seen.back().first, (QVariantMap{{"action", "mute"}}));
    EXPECT_TRUE(seen.back().second);

    // Once unregistered, changes are no longer reported.
    control->UnregisterVolumeChangedListener();
    control->UnregisterMuteChnagedListener();
    EXPECT_TRUE(logs.isEmpty()) << logs.join(" | ").toStdString();
    seen.clear();
    // The sink is still muted from above, so this is a real change that a listener left registered
    // could report.
    ASSERT_TRUE(other->setUInt32(device, AudioProperty::Mute, 0));
    // The condition never holds, so the wait runs to its limit and gives a stray report time to
    // arrive before the list is checked.
    waitFor([] { return false; }, 300);
    EXPECT_TRUE(seen.empty());
    center.removeObserver(token);
}
