/*
 * Drives KNVolumeControl against a fake audio device and checks three things: what the device
 * holds afterwards, what was logged, and what observers are told. Tests set the fake's fields to
 * arrange a state or a refusal, call the control, then read the same fields back. Log lines are
 * collected through the callback given to the control, and their exact text and number matter in
 * most tests. Changes made on the device travel the other way: a registered listener posts to the
 * notification center, which delivers on the main thread once its events are processed.
 */
#include "PlayerTestSupport.h"

#include "player/PlayerNotifications.h"

#include <QThread>

#include <thread>

using namespace playertest;
using playerfakes::FakeAudioHardware;

namespace {

class VolumeControlTest : public ::testing::Test {
protected:
    void SetUp() override { app(); }

    std::shared_ptr<FakeAudioHardware> hw = std::make_shared<FakeAudioHardware>();
    platform::NotificationCenter center;
    QStringList logs;
    // Must stay the last member: its initializer uses hw, center and logs, which are built in the
    // order of declaration. It is also destroyed first, while the list its log callback writes to
    // still exists.
    KNVolumeControl control{hw, &center, [this](const QString& l) { logs << l; }};
};

}   // namespace

TEST_F(VolumeControlTest, ZeroMutesAndKeepsTheVolumeAndAVolumeUnmutes)
{
    hw->volume = 0.8f;
    control.setVolume(0.0f);
    EXPECT_EQ(hw->mute, 1u);
    EXPECT_FLOAT_EQ(hw->volume, 0.8f);
    // Comparing the whole list also shows that a request for zero logs no volume line.
    EXPECT_EQ(logs, QStringList{"Requested mute"});

    // A volume above the threshold does two things: it writes the volume and clears the mute left
    // by the call before.
    control.setVolume(0.5f);
    EXPECT_FLOAT_EQ(hw->volume, 0.5f);
    EXPECT_EQ(hw->mute, 0u);
    EXPECT_EQ(logs.last(), "Requested volume 0.50");

    // The mute threshold is strictly below 0.001.
    control.setVolume(0.001f);
    EXPECT_FLOAT_EQ(hw->volume, 0.001f);
    EXPECT_EQ(hw->mute, 0u);
    // 0.0009 falls under the threshold, so it mutes, and the 0.001 written before stays in the
    // device.
    control.setVolume(0.0009f);
    EXPECT_EQ(hw->mute, 1u);
    EXPECT_FLOAT_EQ(hw->volume, 0.001f);
}

TEST_F(VolumeControlTest, OutOfRangeRequestsChangeNothing)
{
    // One value on each side of the range. Neither is clamped to 1 or 0: the fake keeps its
    // starting volume of 0.5 and stays unmuted, so -0.1 does not mute either.
    for (float v : {1.5f, -0.1f}) {
        logs.clear();
        control.setVolume(v);
        EXPECT_EQ(logs, QStringList{QString::asprintf("Requested volume out of range (%.2f)", static_cast<double>(v))});
        EXPECT_FLOAT_EQ(hw->volume, 0.5f);
        EXPECT_EQ(hw->mute, 0u);
    }
}

TEST_F(VolumeControlTest, ReadsTheVolumeWithinZeroToOne)
{
    struct Case {
        float stored;
        float read;
    };
    // Reading does clamp, unlike setting: a device that holds 1.5 reads as 1, one that holds -0.2
    // reads as 0.
    for (Case c : {Case{0.25f, 0.25f}, Case{1.0f, 1.0f}, Case{1.5f, 1.0f}, Case{-0.2f, 0.0f}, Case{0.0f, 0.0f}}) {
        hw->volume = c.stored;
        EXPECT_FLOAT_EQ(control.volume(), c.read) << c.stored;
    }
    // A device without a readable volume also gives 0, so only the log tells it from a real volume
    // of zero. 0x2a is the id of the fake's default device.
    hw->hasVolume = false;
    EXPECT_EQ(control.volume(), 0.0f);
    EXPECT_EQ(logs.last(), "No volume returned for device 0x2a");
}

TEST_F(VolumeControlTest, WithoutADefaultDeviceEveryOperationLogsAndDoesNothing)
{
    hw->defaultDevice.reset();
    EXPECT_EQ(control.defaultOutputDeviceID(), 0u);
    EXPECT_EQ(control.volume(), 0.0f);
    // Starts as true so that a stray write of false on the failing path would be noticed.
    bool muted = true;
    EXPECT_FALSE(control.muteStatus(&muted));
    EXPECT_TRUE(muted) << "the flag is left untouched";
    control.mute();
    control.RegisterMuteChnagedListener();
    // Said once while the device is missing, not by every operation that finds none.
    EXPECT_EQ(logs, (QStringList{"Cannot find default output device!", "Unknown device"}));

    // A device id of 0 is no device either, but the lookup itself worked: the missing device
    // was said already.
    logs.clear();
    // The request is logged before the device is looked at, so that line appears even though
    // nothing can be set.
    hw->defaultDevice = 0;
    control.setVolume(0.3f);
    EXPECT_EQ(logs, (QStringList{"Requested volume 0.30"}));

    // Found, then lost again: the loss is said again.
    hw->defaultDevice = 0x2a;
    // This call finds a device, which arms the message again; the logs are cleared after it so
    // that its own request line does not count.
    control.setVolume(0.4f);
    hw->defaultDevice.reset();
    logs.clear();
    EXPECT_EQ(control.volume(), 0.0f);
    // The second read finds no device either but adds no line.
    EXPECT_EQ(control.volume(), 0.0f);
    EXPECT_EQ(logs, (QStringList{"Cannot find default output device!", "Unknown device"}));
    hw->defaultDevice = 0;
    logs.clear();
    EXPECT_EQ(control.volume(), 0.0f);
    EXPECT_TRUE(logs.isEmpty()) << logs.join(" | ").toStdString();
}

TEST_F(VolumeControlTest, ReportsWhatTheDeviceCannotDo)
{
    struct Case {
        const char* name;
        std::function<void(FakeAudioHardware&)> arrange;
        // 0.0 takes the mute path; 0.3 writes the volume and then unmutes.
        float request;
        QString log;
        // Each case starts at volume 0.5 and mute 1, so 0.5 here means the volume was not written
        // and a mute of 1 means no unmute got through.
        float volumeAfter;
        uint32_t muteAfter;
    };
    // An unsupported volume ends the call before the unmute, so mute stays 1, but a failed volume
    // write does not, so mute becomes 0. If only muting is unsupported, the 0.3 is written and the
    // mute stays.
    const std::vector<Case> cases{
        {"volume not settable", [](auto& h) { h.volumeSettable = false; }, 0.3f,
         "Device 0x2a does not support volume control", 0.5f, 1},
        {"no mute to mute with", [](auto& h) { h.hasMute = false; }, 0.0f,
         "Device 0x2a does not support volume control", 0.5f, 1},
        {"mute not settable after a volume", [](auto& h) { h.muteSettable = false; }, 0.3f,
         "Device 0x2a does not support muting", 0.3f, 1},
        {"volume write fails, unmute goes on", [](auto& h) { h.failVolumeWrite = true; }, 0.3f,
         "Unable to set volume for device 0x2a", 0.5f, 0},
        {"mute write fails", [](auto& h) { h.failMuteWrite = true; }, 0.0f, "Unable to set volume for device 0x2a",
         0.5f, 1},
    };
    for (const Case& c : cases) {
        // A new fake for each case, so one refusal does not carry over to the next. The fixture's
        // control was built with the earlier fake, which is why the loop makes its own.
        hw = std::make_shared<FakeAudioHardware>();
        hw->mute = 1;
        c.arrange(*hw);
        KNVolumeControl k(hw, &center, [this](const QString& l) { logs << l; });
        logs.clear();
        k.setVolume(c.request);
        // Looks for the line among others, since setVolume logs the request as well.
        EXPECT_TRUE(logs.contains(c.log)) << c.name << ": " << logs.join(" | ").toStdString();
        EXPECT_FLOAT_EQ(hw->volume, c.volumeAfter) << c.name;
        EXPECT_EQ(hw->mute, c.muteAfter) << c.name;
    }
}

TEST_F(VolumeControlTest, MuteStatusAnswersWhetherItCouldRead)
{
    hw->mute = 1;
    bool muted = false;
    EXPECT_TRUE(control.muteStatus(&muted));
    EXPECT_TRUE(muted);
    // A null pointer is accepted: the result still says whether the state could be read.
    EXPECT_TRUE(control.muteStatus(nullptr));
    hw->mute = 2;   // only exactly 1 is muted
    EXPECT_TRUE(control.muteStatus(&muted));
    EXPECT_FALSE(muted);

    control.unmute();
    EXPECT_EQ(hw->mute, 0u);
    control.mute();
    EXPECT_EQ(hw->mute, 1u);

    hw->hasMute = false;
    EXPECT_FALSE(control.muteStatus(&muted));
    control.unmute();
    EXPECT_EQ(logs.last(), "Device 0x2a does not support volume control");
}

TEST_F(VolumeControlTest, ChangesArePostedToTheMainThreadWithTheirKind)
{
    std::vector<std::pair<QVariantMap, bool>> seen;   // record, delivered on the main thread
    const auto token =
        center.addObserver(PlayerNotifications::SystemVolumeChanged, [&](const platform::Notification& n) {
            seen.emplace_back(n.objectAs<QVariantMap>(), QThread::currentThread() == app().thread());
        });
    control.RegisterVolumeChangedListener();
    control.RegisterMuteChnagedListener();
    EXPECT_TRUE(logs.isEmpty()) << logs.join(" | ").toStdString();

    // The writes come from a second thread, as a device callback would. Joining it first means
    // both changes have happened before the list is looked at, so an empty list proves they were
    // queued.
    std::thread audio([&] {
        hw->setUInt32(0x2a, AudioProperty::Mute, 1);
        hw->setFloat32(0x2a, AudioProperty::VirtualMasterVolume, 0.9f);
    });
    audio.join();
    EXPECT_TRUE(seen.empty()) << "handed over, not delivered on the audio thread";
    ASSERT_TRUE(waitFor([&] { return seen.size() == 2; }));
    // The order of the writes is kept. A mute change carries an action entry, a volume change an
    // empty record, and observers tell the two apart by that.
    EXPECT_EQ(seen[0].first, (QVariantMap{{"action", "mute"}}));
    EXPECT_TRUE(seen[0].second);
    EXPECT_TRUE(seen[1].first.isEmpty());
    EXPECT_TRUE(seen[1].second);

    control.UnregisterVolumeChangedListener();
    control.UnregisterMuteChnagedListener();
    EXPECT_FALSE(hw->listening(AudioProperty::Mute));
    // Unregistering a second time does no harm beyond a log line.
    control.UnregisterMuteChnagedListener();
    EXPECT_EQ(logs.last(), "Failed to unregister listener");
    // The observer writes to a local list by reference, so it has to be gone before the test
    // returns; the center lives longer.
    center.removeObserver(token);
}

TEST_F(VolumeControlTest, AListenerThatCannotBeAddedIsLogged)
{
    hw->failListen = true;
    control.RegisterVolumeChangedListener();
    EXPECT_EQ(logs, QStringList{"Failed to register listener"});
}
