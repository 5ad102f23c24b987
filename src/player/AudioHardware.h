#pragma once

#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

// The audio hardware properties the volume control works with, each read and written as a
// 4-byte value: the default output device (an unsigned id, 0 for none) of the system object,
// and the volume (a float, 0.0 to 1.0) and mute state (unsigned, 1 muted) of a device.
enum class AudioProperty { DefaultOutputDevice, VirtualMasterVolume, Mute };

using AudioObjectID = uint32_t;
inline constexpr AudioObjectID kAudioSystemObject = 1;

// Called when a listened property changes, on a thread of the audio service.
using AudioPropertyListener = std::function<int(AudioObjectID, const std::vector<AudioProperty>& changed)>;

// The hardware services behind KNVolumeControl. Every call may be made from any thread except
// a listener's own; failures are false or nullopt.
class AudioHardware {
public:
    virtual ~AudioHardware() = default;

    virtual bool hasProperty(AudioObjectID object, AudioProperty property) = 0;
    virtual std::optional<uint32_t> getUInt32(AudioObjectID object, AudioProperty property) = 0;
    virtual std::optional<float> getFloat32(AudioObjectID object, AudioProperty property) = 0;
    virtual bool setUInt32(AudioObjectID object, AudioProperty property, uint32_t value) = 0;
    virtual bool setFloat32(AudioObjectID object, AudioProperty property, float value) = 0;
    // False when the question cannot be answered; otherwise *settable holds the answer.
    virtual bool isPropertySettable(AudioObjectID object, AudioProperty property, bool* settable) = 0;
    // One listener per object and property; adding again replaces it.
    virtual bool addPropertyListener(AudioObjectID object, AudioProperty property, AudioPropertyListener listener) = 0;
    virtual bool removePropertyListener(AudioObjectID object, AudioProperty property) = 0;
};

// The default sink of the PulseAudio (or PipeWire) server. An empty server address means the
// user's own server as libpulse finds it; a test names one, such as "unix:/tmp/x/native".
// Device ids are the sink index plus two, so that 0 stays "no device" and 1 the system object.
std::shared_ptr<AudioHardware> pulseAudioHardware(const QString& server = QString());
