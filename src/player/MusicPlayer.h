#pragma once

#include "platform/NotificationCenter.h"
#include "player/KNVolumeControl.h"
#include "player/PlayTracksInfo.h"
#include "player/PlayerClock.h"
#include "player/PreviewSound.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantMap>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <thread>
#include <vector>

class Settings;

// What the player's controls show. The player keeps it; the control widgets mirror it.
struct PlayerControlsState {
    QString txtNow = "00:00";
    QString txtDuration = "00:00";
    QString txtPlaying = "Double Click to Play";
    QString playPauseImage = "play-down";
    QString repeatImage = "loop-off";
    QString shuffleImage = "shuffle-off";
    QString muteImage = "volume";
    double trackMinimum = 0.0;   // the position slider's range and value, in seconds
    double trackMaximum = 0.0;
    double trackValue = 0.0;
    double volumeValue = 0.0;   // the volume slider, 0.0 to 1.0
    double knobThickness = 0.0;
};

// What the player works with; every member has a default.
struct MusicPlayerServices {
    PreviewSoundFactory openSound;                    // default: Qt Multimedia
    std::shared_ptr<PlayerClock> clock;               // default: the system clock
    std::shared_ptr<KNVolumeControl> volumeControl;   // default: KNVolumeControl::systemControl()
    platform::NotificationCenter* center = nullptr;   // default: the default centre
    Settings* settings = nullptr;                     // default: Settings::settings()
    // Pauses the other players of the session; called for a play request when
    // "PauseITunesWhilePlaying" is on. None: nothing is paused.
    std::function<void()> pauseOtherPlayers;
    QString tempFolder;   // default: the private temporary folder
};

// The preview player: copies one device track at a time into the private temporary folder on a
// thread of its own and plays the copy on the main thread, in list order or shuffled, with
// repeat, a position timer and the system volume. Every member runs on the main thread.
//
// Each copy is written to a file of its own. A start that has been overtaken (by another start,
// by Next, Previous or a stop) is not played: when its copy ends, the file is deleted.
class MusicPlayer : public QObject, private PreviewSoundDelegate {
    Q_OBJECT
public:
    using Services = MusicPlayerServices;
    // The title line once every item of the list has failed to play in a row: the player has
    // stopped trying, until the user asks again (a new request, Next or Previous).
    static inline const QString kNothingPlayable = QStringLiteral("None of these tracks can be played");

    // Registers the observers and volume listeners and reads the system volume.
    explicit MusicPlayer(Services services = {}, QObject* parent = nullptr);
    ~MusicPlayer() override;

    const PlayerControlsState& controls() const { return controls_; }

    // The "pid" of the item being played while its sound plays; 0 otherwise.
    qint64 playingTrackPID() const;

    // ---- Handlers of the notifications ------------------------------------------------------
    void OnPlayTracks(const PlayTracksInfo& info);
    void OnStopPlay();
    void OnSystemVolumeChanged(const QVariantMap& record);

    // ---- Actions of the controls -------------------------------------------------------------
    void OnPlayPause();
    void OnPrev();
    void OnNext();
    void OnRepeat();
    void OnShuffle();
    void OnSliderTrack(double seconds);
    void OnMinVolume();
    void OnMaxVolume();
    void OnVolumeChanged(double value);
    void OnMute();

    // ---- State, for the controls and for tests ----------------------------------------------
    bool isPlaying() const { return isPlaying_; }
    bool isRepeat() const { return isRepeat_; }
    bool isShuffle() const { return isShuffle_; }
    int playingIndex() const { return playingIndex_; }
    const std::vector<PlayTrackItem>& playTracks() const { return playTracks_; }
    QString playingFilePath() const { return playingFilePath_; }
    float currentVolume() const { return currentVolume_; }
    bool hasSound() const { return theSound_ != nullptr; }
    // Copies started and not yet handed back to the main thread.
    int copiesRunning() const { return static_cast<int>(copies_.size()); }

signals:
    void controlsChanged();
    // A track started to play (after its copy opened).
    void trackStarted(qint64 pid);

private:
    struct Copy {
        std::thread thread;
        QString localPath;
    };

    void playTrackOnDevice(int index);
    void internalPlayTrack(uint64_t serial, PlayTrackItem item, bool copied);
    int nextTrackToPlay();
    int prevTrackToPlay();
    int shuffledIndex();
    void stopPlaying();
    void resetPlayingInfo();
    void startPlayingTimer();
    void stopPlayingTimer();
    void OnUpdatePlayingTime();
    void updateVolumeControls();
    void skipUnopened(const QString& localPath);
    // The item at playingIndex did not play: the next item that has not failed in this run is
    // started, or, once every item has, the player stops and says so.
    void advanceAfterFailure();
    int nextUnfailed(int from) const;
    void releaseSound();
    void refreshOwner();
    QString reserveCopyFile(const QString& devicePath);
    void changed() { emit controlsChanged(); }

    void soundDidFinishPlaying(PreviewSound* sound, bool finished) override;
    void soundDidFail(PreviewSound* sound, const QString& reason) override;
    void soundDurationChanged(PreviewSound* sound, double seconds) override;

    Services services_;
    platform::NotificationCenter* center_;
    std::vector<platform::ObserverGuard> observers_;
    PlayerControlsState controls_;

    std::unique_ptr<PreviewSound> theSound_;
    std::vector<std::unique_ptr<PreviewSound>> released_;   // deleted from the event loop
    std::weak_ptr<MediaLoader> mediaLoader_;
    std::vector<PlayTrackItem> playTracks_;
    int playingIndex_ = 0;
    QString playingFilePath_;
    float currentVolume_ = 0.0f;
    QPointer<QObject> owner_;
    QByteArray refreshSelector_;
    bool isRepeat_ = false;
    bool isShuffle_ = false;
    bool isPlaying_ = false;

    // The items that failed to play since a track last played (or the user last asked for a
    // track), and whether the current sound has shown that it plays (a positive length).
    std::vector<bool> failedInRow_;
    bool currentPlays_ = false;

    // The newest start; a copy that comes back with another number has been overtaken. Copy
    // threads read it to stop once overtaken.
    std::atomic<uint64_t> startSerial_{0};
    std::map<uint64_t, Copy> copies_;
};
