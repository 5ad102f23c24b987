#pragma once

#include <QString>

#include <functional>
#include <memory>

class PreviewSound;

// What a sound reports to its player. Every report arrives on the main thread.
class PreviewSoundDelegate {
public:
    virtual ~PreviewSoundDelegate() = default;
    // Playback reached the end of the file (finished) or stopped short of it.
    virtual void soundDidFinishPlaying(PreviewSound* sound, bool finished) = 0;
    // The file cannot be played (not a sound, unreadable, no decoder); reported once.
    virtual void soundDidFail(PreviewSound* sound, const QString& reason) = 0;
    // The length became known (it is 0 until then) or changed.
    virtual void soundDurationChanged(PreviewSound* sound, double seconds) = 0;
};

// One opened sound file. Opening is asynchronous: play() may be called at once, the duration
// and a failure are reported later through the delegate.
class PreviewSound {
public:
    virtual ~PreviewSound() = default;

    // Not owned; nullptr detaches. A detached sound reports nothing.
    virtual void setDelegate(PreviewSoundDelegate* delegate) = 0;
    virtual void play() = 0;
    virtual void pause() = 0;
    virtual void resume() = 0;
    virtual void stop() = 0;
    virtual bool isPlaying() const = 0;
    virtual double duration() const = 0;      // seconds; 0 while unknown
    virtual double currentTime() const = 0;   // seconds
    virtual void setCurrentTime(double seconds) = 0;
};

// Opens a local file as a sound; nullptr when it cannot even be tried (no such file).
using PreviewSoundFactory = std::function<std::unique_ptr<PreviewSound>(const QString& localPath)>;

// Sounds played through Qt Multimedia (QMediaPlayer and QAudioOutput on the default output).
PreviewSoundFactory qtPreviewSoundFactory();
