/*
 * Lets a test play the part of the sound backend, the wall clock and the audio device, and see
 * what the player asked of each. The factory reads a file into a shared state and gives the player
 * a sound that records its calls there; the test holds the same state and sends reports back
 * through the delegate. The clock ticks only when told to. The audio device keeps one volume and
 * one mute flag, and a change calls the registered listener on the thread that made it, once the
 * lock is released.
 */
#pragma once

// Fakes of the player's seams: sounds, the clock and the audio hardware. Header-only, so the
// widget tests can use them too.

#include "player/AudioHardware.h"
#include "player/PlayerClock.h"
#include "player/PreviewSound.h"

#include <QFile>
#include <QString>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace playerfakes {

// What a test sees of one opened fake sound; it outlives the sound itself.
struct FakeSoundState {
    QString path;
    QByteArray content;   // the file as it was when opened
    // Set through setDelegate() and cleared with the sound, so a report sent after the release
    // reaches nobody.
    PreviewSoundDelegate* delegate = nullptr;
    PreviewSound* sound = nullptr;   // null once the player released it
    bool playing = false;
    // Counts play() only. A resume() sets playing without adding here, so a track started again
    // from its beginning shows 2, while one paused and resumed stays at 1.
    int plays = 0;
    int pauses = 0;
    int stops = 0;
    int seeks = 0;   // the times the player set the position
    double duration = 0.0;
    double position = 0.0;

    bool alive() const { return sound != nullptr; }
    // The sound's reports, as the backend would send them.
    void finish(bool finished = true)
    {
        // Cleared before the report, so a delegate that asks isPlaying() from inside the callback
        // already sees a sound that has ended.
        playing = false;
        if (sound && delegate)
            delegate->soundDidFinishPlaying(sound, finished);
    }
    void fail()
    {
        playing = false;
        if (sound && delegate)
            delegate->soundDidFail(sound, "not a sound");
    }
    void learnDuration(double seconds)
    {
        // Stored before the report, so duration() gives the new length if the delegate asks for it
        // during the call.
        duration = seconds;
        if (sound && delegate)
            delegate->soundDurationChanged(sound, seconds);
    }
};

class FakeSound : public PreviewSound {
public:
    explicit FakeSound(std::shared_ptr<FakeSoundState> s) : s_(std::move(s)) { s_->sound = this; }
    ~FakeSound() override
    {
        // The state lives on in the factory's list, so both pointers are cleared here; otherwise a
        // later finish() or fail() would call through a destroyed sound. The counters stay, so a
        // test can still ask how often stop() was called.
        s_->sound = nullptr;
        s_->delegate = nullptr;
        s_->playing = false;
    }
    void setDelegate(PreviewSoundDelegate* d) override { s_->delegate = d; }
    void play() override
    {
        s_->playing = true;
        ++s_->plays;
    }
    void pause() override
    {
        s_->playing = false;
        ++s_->pauses;
    }
    void resume() override { s_->playing = true; }
    void stop() override
    {
        s_->playing = false;
        ++s_->stops;
    }
    bool isPlaying() const override { return s_->playing; }
    double duration() const override { return s_->duration; }
    double currentTime() const override { return s_->position; }
    void setCurrentTime(double seconds) override
    {
        // Only the player's own seeks come through here; a test that writes position directly
        // moves the sound without adding to seeks.
        s_->position = seconds;
        ++s_->seeks;
    }

private:
    std::shared_ptr<FakeSoundState> s_;
};

// Opens files whose content begins with "SOUND"; any other file cannot be opened.
class FakeSoundFactory {
public:
    // In order of opening and never emptied, so opened[n - 1] is the nth sound of the whole test,
    // even after that sound has been released.
    std::vector<std::shared_ptr<FakeSoundState>> opened;
    std::vector<QString> refused;

    PreviewSoundFactory factory()
    {
        // The function holds this factory by address, so the factory must outlive the player that
        // uses it.
        return [this](const QString& path) -> std::unique_ptr<PreviewSound> {
            QFile f(path);
            QByteArray content;
            // A file that cannot be opened leaves content empty and fails the same check as a
            // wrong beginning, so both end up in refused with a null sound.
            if (f.open(QIODevice::ReadOnly))
                content = f.readAll();
            if (!content.startsWith("SOUND")) {
                refused.push_back(path);
                return nullptr;
            }
            auto state = std::make_shared<FakeSoundState>();
            state->path = path;
            state->content = content;
            opened.push_back(state);
            return std::make_unique<FakeSound>(state);
        };
    }

    std::shared_ptr<FakeSoundState> last() const { return opened.empty() ? nullptr : opened.back(); }
};

// Wall time set by the test; the repeating timer fires when the test says so.
class FakeClock : public PlayerClock {
public:
    qint64 now = 1'700'000'000;
    // Keeps its value after stopRepeating(); isRepeating() tells whether the timer still runs.
    int interval = 0;

    qint64 currentTimeSeconds() const override { return now; }
    void startRepeating(int intervalMs, std::function<void()> tick) override
    {
        interval = intervalMs;
        tick_ = std::move(tick);
    }
    void stopRepeating() override { tick_ = nullptr; }
    bool isRepeating() const override { return static_cast<bool>(tick_); }
    void tick()
    {
        if (tick_) {
            // A copy is called, because the tick may stop or restart the timer, which would
            // replace tick_ while it is running.
            auto t = tick_;
            t();
        }
    }

private:
    std::function<void()> tick_;
};

// One system object and at most one output device, with failures to order.
class FakeAudioHardware : public AudioHardware {
public:
    std::optional<AudioObjectID> defaultDevice = 0x2a;   // nullopt: the lookup fails
    float volume = 0.5f;
    uint32_t mute = 0;
    bool hasVolume = true, hasMute = true;
    bool volumeSettable = true, muteSettable = true;
    // A write ordered to fail returns false before the value changes, so no listener hears of it.
    bool failVolumeWrite = false, failMuteWrite = false;
    bool failListen = false;

    bool hasProperty(AudioObjectID object, AudioProperty p) override
    {
        std::lock_guard<std::mutex> g(lock_);
        if (object == kAudioSystemObject)
            return p == AudioProperty::DefaultOutputDevice && defaultDevice.has_value();
        if (!isDevice(object))
            return false;
        return p == AudioProperty::Mute ? hasMute : p == AudioProperty::VirtualMasterVolume ? hasVolume : false;
    }
    std::optional<uint32_t> getUInt32(AudioObjectID object, AudioProperty p) override
    {
        std::lock_guard<std::mutex> g(lock_);
        if (object == kAudioSystemObject && p == AudioProperty::DefaultOutputDevice)
            return defaultDevice;
        if (isDevice(object) && p == AudioProperty::Mute && hasMute)
            return mute;
        return std::nullopt;
    }
    std::optional<float> getFloat32(AudioObjectID object, AudioProperty p) override
    {
        std::lock_guard<std::mutex> g(lock_);
        if (isDevice(object) && p == AudioProperty::VirtualMasterVolume && hasVolume)
            return volume;
        return std::nullopt;
    }
    bool setUInt32(AudioObjectID object, AudioProperty p, uint32_t value) override
    {
        // Copied under the lock and called after it is released. A listener that reads the value
        // back takes the same mutex, which a thread must not lock twice.
        AudioPropertyListener l;
        {
            std::lock_guard<std::mutex> g(lock_);
            if (!isDevice(object) || p != AudioProperty::Mute || failMuteWrite)
                return false;
            // Writing the value already held succeeds but reports nothing, so listeners hear only
            // of real changes.
            const bool changed = mute != value;
            mute = value;
            if (changed)
                l = listenerFor(object, p);
        }
        if (l)
            l(object, {AudioProperty::Mute});
        return true;
    }
    bool setFloat32(AudioObjectID object, AudioProperty p, float value) override
    {
        AudioPropertyListener l;
        {
            std::lock_guard<std::mutex> g(lock_);
            if (!isDevice(object) || p != AudioProperty::VirtualMasterVolume || failVolumeWrite)
                return false;
            const bool changed = volume != value;
            volume = value;
            if (changed)
                l = listenerFor(object, p);
        }
        if (l)
            l(object, {AudioProperty::VirtualMasterVolume});
        return true;
    }
    bool isPropertySettable(AudioObjectID object, AudioProperty p, bool* settable) override
    {
        // The return value tells whether the object is known; the answer itself goes through
        // settable, which is left unwritten for an unknown object.
        std::lock_guard<std::mutex> g(lock_);
        if (!isDevice(object))
            return false;
        *settable = p == AudioProperty::Mute ? muteSettable : volumeSettable;
        return true;
    }
    bool addPropertyListener(AudioObjectID object, AudioProperty p, AudioPropertyListener listener) override
    {
        std::lock_guard<std::mutex> g(lock_);
        if (failListen || !isDevice(object))
            return false;
        // One listener for each object and property: a second registration replaces the first.
        listeners_[{object, p}] = std::move(listener);
        return true;
    }
    bool removePropertyListener(AudioObjectID object, AudioProperty p) override
    {
        std::lock_guard<std::mutex> g(lock_);
        // There is no device check here, so a listener can still be removed after defaultDevice
        // was reset.
        return listeners_.erase({object, p}) > 0;
    }
    bool listening(AudioProperty p) const
    {
        std::lock_guard<std::mutex> g(lock_);
        for (const auto& [key, l] : listeners_)
            if (key.second == p)
                return true;
        return false;
    }

private:
    bool isDevice(AudioObjectID object) const
    {
        // An id of 0 counts as no device, as nullopt does, though the lookup itself then succeeds
        // and answers 0.
        return defaultDevice && *defaultDevice != 0 && object == *defaultDevice;
    }
    AudioPropertyListener listenerFor(AudioObjectID object, AudioProperty p) const
    {
        auto it = listeners_.find({object, p});
        return it == listeners_.end() ? nullptr : it->second;
    }

    // Taken by each override and by listening(). isDevice() and listenerFor() do not take it:
    // their callers must already hold it.
    mutable std::mutex lock_;
    std::map<std::pair<AudioObjectID, AudioProperty>, AudioPropertyListener> listeners_;
};

}   // namespace playerfakes
