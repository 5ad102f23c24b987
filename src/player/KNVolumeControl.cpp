/*
 * Turns volume and mute requests into property calls on whichever output device is the default at
 * that moment, so no device id is kept between calls. Each operation starts at deviceToUse() and
 * gives up when that returns 0; the volume and mute calls then check that the device has the
 * property they need. Changes come back the other way, through a listener on a thread of the audio
 * service that only posts a notification. After construction the two atomic flags are the only
 * members that change.
 */
#include "player/KNVolumeControl.h"

#include "platform/NotificationCenter.h"
#include "platform/SystemLog.h"
#include "player/PlayTracksInfo.h"
#include "player/PlayerNotifications.h"

#include <QVariantMap>

#include <cmath>

KNVolumeControl::KNVolumeControl(std::shared_ptr<AudioHardware> hardware, platform::NotificationCenter* center, Log log)
    : hw_(std::move(hardware)), center_(center ? center : &platform::NotificationCenter::defaultCenter()),
      log_(std::move(log))
{
}

std::shared_ptr<KNVolumeControl> KNVolumeControl::systemControl()
{
    // Built by the first caller, once even if threads race for it, and kept alive by this static
    // until the process ends.
    static const std::shared_ptr<KNVolumeControl> control = std::make_shared<KNVolumeControl>(pulseAudioHardware());
    return control;
}

void KNVolumeControl::log(const QString& line) const
{
    if (log_)
        log_(line);
    else
        platform::systemLog(line);
}

AudioObjectID KNVolumeControl::defaultOutputDeviceID()
{
    // A null hw_ counts as a failed lookup and gives 0, which is why the other methods may use hw_
    // unchecked once they hold a nonzero device.
    if (hw_ && hw_->hasProperty(kAudioSystemObject, AudioProperty::DefaultOutputDevice)) {
        if (auto id = hw_->getUInt32(kAudioSystemObject, AudioProperty::DefaultOutputDevice)) {
            // An id of 0 is a lookup that worked but found no device. It must leave noDeviceTold_
            // set, or deviceToUse() would log on every call.
            lookupFailureTold_ = false;
            if (*id != 0)
                noDeviceTold_ = false;
            return *id;
        }
    }
    // Said once while it lasts: without a sound server every operation finds no device.
    if (!lookupFailureTold_.exchange(true))
        log("Cannot find default output device!");
    return 0;
}

AudioObjectID KNVolumeControl::deviceToUse()
{
    // A failed lookup gives 0 here too, so the first one logs both texts.
    const AudioObjectID device = defaultOutputDeviceID();
    if (device == 0 && !noDeviceTold_.exchange(true))
        log("Unknown device");
    return device;
}

float KNVolumeControl::volume()
{
    const AudioObjectID device = deviceToUse();
    if (device == 0)
        return 0.0f;
    std::optional<float> value;
    if (hw_->hasProperty(device, AudioProperty::VirtualMasterVolume))
        value = hw_->getFloat32(device, AudioProperty::VirtualMasterVolume);
    if (!value) {
        log(QString::asprintf("No volume returned for device 0x%0x", device));
        return 0.0f;
    }
    const float v = *value;
    // NaN is false in every comparison, so without a test of its own it would pass both limits and
    // reach the caller.
    if (std::isnan(v) || v < 0.0f)
        return 0.0f;
    if (v > 1.0f)
        return 1.0f;
    return v;
}

void KNVolumeControl::setVolume(float v)
{
    // Out of range is refused here, not clamped as in volume(): 1.2 is logged and the device stays
    // as it was.
    if (std::isnan(v) || v < 0.0f || v > 1.0f) {
        log(QString::asprintf("Requested volume out of range (%.2f)", static_cast<double>(v)));
        return;
    }
    // 0.0005 mutes, while 0.001f itself is still set as a volume.
    const bool muting = v < 0.001f;
    if (muting)
        log("Requested mute");
    else
        log(QString::asprintf("Requested volume %.2f", static_cast<double>(v)));

    const AudioObjectID device = deviceToUse();
    if (device == 0)
        return;
    // Only the property about to be written is checked first, so a device that cannot mute still
    // takes a volume of 0.4.
    const AudioProperty target = muting ? AudioProperty::Mute : AudioProperty::VirtualMasterVolume;
    bool settable = false;
    if (!hw_->hasProperty(device, target) || !hw_->isPropertySettable(device, target, &settable) || !settable) {
        log(QString::asprintf("Device 0x%0x does not support volume control", device));
        return;
    }
    if (muting) {
        if (!hw_->setUInt32(device, AudioProperty::Mute, 1))
            log(QString::asprintf("Unable to set volume for device 0x%0x", device));
        return;
    }
    if (!hw_->setFloat32(device, AudioProperty::VirtualMasterVolume, v))
        log(QString::asprintf("Unable to set volume for device 0x%0x", device));
    // Still true from the check above, so it is cleared before the second question. A device that
    // fails this one keeps its new volume and only the unmuting is skipped.
    settable = false;
    if (!hw_->hasProperty(device, AudioProperty::Mute) ||
        !hw_->isPropertySettable(device, AudioProperty::Mute, &settable) || !settable) {
        log(QString::asprintf("Device 0x%0x does not support muting", device));
        return;
    }
    if (!hw_->setUInt32(device, AudioProperty::Mute, 0))
        log(QString::asprintf("Unable to set volume for device 0x%0x", device));
}

void KNVolumeControl::mute()
{
    const AudioObjectID device = deviceToUse();
    if (device == 0)
        return;
    if (!hw_->hasProperty(device, AudioProperty::Mute)) {
        log(QString::asprintf("Device 0x%0x does not support volume control", device));
        return;
    }
    hw_->setUInt32(device, AudioProperty::Mute, 1);
}

void KNVolumeControl::unmute()
{
    const AudioObjectID device = deviceToUse();
    if (device == 0)
        return;
    if (!hw_->hasProperty(device, AudioProperty::Mute)) {
        log(QString::asprintf("Device 0x%0x does not support volume control", device));
        return;
    }
    hw_->setUInt32(device, AudioProperty::Mute, 0);
}

bool KNVolumeControl::muteStatus(bool* muted)
{
    const AudioObjectID device = deviceToUse();
    if (device == 0)
        return false;
    if (!hw_->hasProperty(device, AudioProperty::Mute)) {
        log(QString::asprintf("Device 0x%0x does not support volume control", device));
        return false;
    }
    const std::optional<uint32_t> value = hw_->getUInt32(device, AudioProperty::Mute);
    if (!value)
        return false;
    // Each false return above leaves *muted untouched, so a caller presets it or tests the result
    // first.
    if (muted)
        *muted = *value == 1;
    return true;
}

void KNVolumeControl::registerListener(AudioProperty property)
{
    const AudioObjectID device = deviceToUse();
    if (device == 0)
        return;
    // The lambda holds the center and not this, so a late call from the audio service does not
    // need the control to be alive; the center must outlive the listener.
    platform::NotificationCenter* center = center_;
    auto proc = [center](AudioObjectID id, const std::vector<AudioProperty>& changed) {
        return OnSystemVolumeChangedProc(*center, id, changed);
    };
    if (!hw_->addPropertyListener(device, property, proc))
        log("Failed to register listener");
}

void KNVolumeControl::unregisterListener(AudioProperty property)
{
    const AudioObjectID device = deviceToUse();
    if (device == 0)
        return;
    if (!hw_->removePropertyListener(device, property))
        log("Failed to unregister listener");
}

void KNVolumeControl::RegisterVolumeChangedListener() { registerListener(AudioProperty::VirtualMasterVolume); }
void KNVolumeControl::UnregisterVolumeChangedListener() { unregisterListener(AudioProperty::VirtualMasterVolume); }
void KNVolumeControl::RegisterMuteChnagedListener() { registerListener(AudioProperty::Mute); }
void KNVolumeControl::UnregisterMuteChnagedListener() { unregisterListener(AudioProperty::Mute); }

int KNVolumeControl::OnSystemVolumeChangedProc(platform::NotificationCenter& center, AudioObjectID,
                                               const std::vector<AudioProperty>& changed)
{
    QVariantMap record;
    // Only the first entry decides; an empty list passes for a volume change.
    if (!changed.empty() && changed.front() == AudioProperty::Mute)
        record.insert(PlayerNotifications::ActionKey, PlayerNotifications::MuteAction);
    // The record carries no level. MusicPlayer reads the state anew when it arrives, since the
    // hardware may not be called on the listener's own thread.
    center.postOnMainThread(PlayerNotifications::SystemVolumeChanged, record);
    return 0;
}
