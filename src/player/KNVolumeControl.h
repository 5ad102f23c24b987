#pragma once

#include "player/AudioHardware.h"

#include <QString>

#include <atomic>

#include <functional>
#include <memory>
#include <vector>

namespace platform {
class NotificationCenter;
}

// Volume and mute of the system's default output device. Each call looks the default output
// device up again. Failures go to the log with fixed texts and are otherwise ignored; only
// muteStatus() answers whether it worked. A missing device is logged once while it is missing
// ("Cannot find default output device!" for a failed lookup, "Unknown device" for no device),
// not by every operation that finds none; once a device is found, its next loss is logged again.
// A change of either property, once a listener is registered, posts "msgSystemVolumeChanged"
// (object: a QVariantMap, {"action": "mute"} for a mute change, empty for a volume change),
// delivered on the main thread.
class KNVolumeControl {
public:
    using Log = std::function<void(const QString&)>;

    // The center defaults to the process's default centre, the log to the system log.
    explicit KNVolumeControl(std::shared_ptr<AudioHardware> hardware, platform::NotificationCenter* center = nullptr,
                             Log log = {});

    // The process's control of its PulseAudio server's default sink.
    static std::shared_ptr<KNVolumeControl> systemControl();

    AudioObjectID defaultOutputDeviceID();
    // 0.0 on any failure; a volume above full (a server may allow 150%) reads as 1.0.
    float volume();
    // Below 0.001 it mutes and leaves the volume as it was; otherwise sets it and unmutes.
    void setVolume(float volume);
    void mute();
    void unmute();
    // True when the state was read; *muted (when given) is then set.
    bool muteStatus(bool* muted);

    void RegisterVolumeChangedListener();
    void UnregisterVolumeChangedListener();
    void RegisterMuteChnagedListener();
    void UnregisterMuteChnagedListener();

    // The listener of both properties: posts the change record to the main thread.
    static int OnSystemVolumeChangedProc(platform::NotificationCenter& center, AudioObjectID device,
                                         const std::vector<AudioProperty>& changed);

private:
    void registerListener(AudioProperty property);
    void unregisterListener(AudioProperty property);
    void log(const QString& line) const;
    // The default output device, or 0, told once while there is none.
    AudioObjectID deviceToUse();

    std::shared_ptr<AudioHardware> hw_;
    platform::NotificationCenter* center_;
    Log log_;
    std::atomic<bool> lookupFailureTold_{false};
    std::atomic<bool> noDeviceTold_{false};
};
