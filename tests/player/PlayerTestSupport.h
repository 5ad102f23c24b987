/*
 * Runs a real MusicPlayer over a folder that acts as the device, with fakes for sound, time and
 * audio hardware. SetUp() makes the services, but the player is made by the first player() call,
 * so a test can arrange settings and hardware before it starts. request() posts the play
 * notification; waitForSounds() and waitIdle() then run the event loop until the copies are done.
 * TearDown() destroys the player before the services it uses.
 */
#pragma once

#include "FolderDevice.h"
#include "PlayerFakes.h"
#include "TestEnvironment.h"
#include "player/PlayerNotifications.h"

#include "media_library/MediaLoader.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"
#include "player/KNVolumeControl.h"
#include "player/MusicPlayer.h"
#include "settings/Settings.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace playertest {

// Qt allows one application object at a time, so an existing one is reused. The arguments are
// static because QCoreApplication keeps referring to them for as long as it lives.
inline QCoreApplication& app()
{
    static int argc = 1;
    static char name[] = "test_player";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* a =
        QCoreApplication::instance() ? QCoreApplication::instance() : new QCoreApplication(argc, argv);
    return *a;
}

// Runs the event loop until pred holds or the time is up; answers pred.
inline bool waitFor(const std::function<bool()>& pred, int ms = 5000)
{
    QDeadlineTimer deadline(ms);
    // The condition is tested before the deadline, so one that already holds succeeds without
    // running the event loop at all.
    while (!pred()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

// A player over a folder device, fake sounds, a fake clock and fake audio hardware.
class PlayerFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        app();
        // A failure here keeps the test body from running, but TearDown() still runs, with no
        // player to destroy.
        ASSERT_TRUE(deviceDir.isValid() && tempDir.isValid() && configDir.isValid());
        device = testsupport::FolderDevice::create(deviceDir.path());
        loader = std::make_shared<MediaLoader>(device);
        defaults = std::make_unique<platform::UserDefaults>(configDir.path(), "player-test");
        settings = std::make_unique<Settings>(*defaults);
        hardware = std::make_shared<playerfakes::FakeAudioHardware>();
        volume = std::make_shared<KNVolumeControl>(hardware, &center, [this](const QString& l) { logs << l; });
        clock = std::make_shared<playerfakes::FakeClock>();
    }

    void TearDown() override
    {
        // Some tests call TearDown() themselves to end the player midway. The framework's later
        // call then finds an empty pointer, and a player() call in between makes a new player.
        player_.reset();
        QCoreApplication::processEvents();
    }

    MusicPlayer& player()
    {
        if (!player_) {
            MusicPlayerServices s;
            s.openSound = sounds.factory();
            s.clock = clock;
            s.volumeControl = volume;
            s.center = &center;
            s.settings = settings.get();
            s.pauseOtherPlayers = [this] { ++othersPaused; };
            s.tempFolder = tempDir.path();
            player_ = std::make_unique<MusicPlayer>(s);
        }
        return *player_;
    }

    // A device file "/Music/<file>" holding "SOUND <title>" (or the given bytes).
    PlayTrackItem track(const QString& file, const QString& title, qint64 pid, const QByteArray& bytes = {})
    {
        // Calling this again with the same file name changes what the device holds. Empty bytes
        // stand for the default content, so an empty file cannot be made this way.
        const QString local = deviceDir.path() + "/Music/" + file;
        testsupport::writeFile(local, bytes.isEmpty() ? ("SOUND " + title).toUtf8() : bytes);
        PlayTrackItem item;
        item.path = "/Music/" + file;
        item.title = title;
        item.pid = pid;
        return item;
    }

    std::vector<PlayTrackItem> tracks(int n)
    {
        std::vector<PlayTrackItem> list;
        // tracks(3) gives t0.mp3 to t2.mp3 with pids 100 to 102, so a reported pid of 101 means
        // index 1.
        for (int i = 0; i < n; ++i)
            list.push_back(track(QString("t%1.mp3").arg(i), QString("Track %1").arg(i), 100 + i));
        return list;
    }

    // Posts "msgPlayTracks" as the tracks page does.
    void request(const std::vector<PlayTrackItem>& list, int index, QObject* owner = nullptr,
                 const QByteArray& selector = "reloadData")
    {
        // Makes the player if there is none yet, since a notification posted earlier would find no
        // player to act on it.
        player();
        PlayTracksInfo info;
        info.tracks = list;
        info.loader = loader;
        info.currentIndex = index;
        info.owner = owner;
        info.selector = selector;
        center.post(PlayerNotifications::PlayTracks, {}, info.toUserInfo());
    }

    // Waits until n sounds have been opened and no copy is running.
    std::shared_ptr<playerfakes::FakeSoundState> waitForSounds(size_t n)
    {
        // n counts from the start of the test, not from the last request. Waiting for the copies
        // as well means that no overtaken one is still writing when the test looks at the files.
        const bool ok = waitFor([&] { return sounds.opened.size() >= n && player().copiesRunning() == 0; });
        EXPECT_TRUE(ok) << "opened " << sounds.opened.size() << " of " << n;
        return sounds.opened.size() >= n ? sounds.opened[n - 1] : nullptr;
    }

    bool waitIdle()
    {
        // This holds at once when no copy was ever started, so it is of use only after a request.
        return waitFor([&] { return player().copiesRunning() == 0; });
    }

    QStringList tempFiles() const { return QDir(tempDir.path()).entryList(QDir::Files | QDir::Hidden); }

    QTemporaryDir deviceDir, tempDir, configDir;
    std::shared_ptr<testsupport::FolderDevice> device;
    MediaLoaderPtr loader;
    std::unique_ptr<platform::UserDefaults> defaults;
    std::unique_ptr<Settings> settings;
    // The volume control and the player are given its address. It is declared before them and so
    // destroyed after them.
    platform::NotificationCenter center;
    std::shared_ptr<playerfakes::FakeAudioHardware> hardware;
    std::shared_ptr<KNVolumeControl> volume;
    std::shared_ptr<playerfakes::FakeClock> clock;
    playerfakes::FakeSoundFactory sounds;
    QStringList logs;
    int othersPaused = 0;

private:
    std::unique_ptr<MusicPlayer> player_;
};

}   // namespace playertest
