#include "player/MusicPlayer.h"

#include "platform/Folders.h"
#include "player/Log.h"
#include "player/PlayerNotifications.h"
#include "settings/Helpers.h"
#include "settings/Settings.h"

#include <QFile>
#include <QMetaObject>
#include <QRegularExpression>
#include <QTemporaryFile>
#include <QThread>

#include <algorithm>
#include <optional>
#include <random>
#include <system_error>

namespace {

constexpr int kPositionTimerMs = 200;
constexpr double kVolumeStep = 0.1;
constexpr float kMuteBelow = 0.001f;
// A preview copy reads the device file in pieces of this size, each a read of its own.
constexpr uint64_t kCopyPieceBytes = uint64_t(1) << 20;

// The extension of a device path ("…/F01/ABCD.mp3", ":iPod_Control:Music:F01:ABCD.m4a"), when it
// is a plain short word; anything else gives none, so a device name never shapes a local path.
QString safeExtension(const QString& devicePath)
{
    qsizetype start = 0;
    for (QChar sep : {QChar('/'), QChar(':'), QChar('\\')})
        start = std::max(start, devicePath.lastIndexOf(sep) + 1);
    const QString name = devicePath.mid(start);
    const qsizetype dot = name.lastIndexOf('.');
    if (dot <= 0)
        return {};
    const QString ext = name.mid(dot + 1);
    static const QRegularExpression plain("^[A-Za-z0-9]{1,8}$");
    return plain.match(ext).hasMatch() ? ext : QString();
}

// Copies a device file to localPath piece by piece, while `wanted` answers yes. Each piece is one
// read, so the device serves its other callers (the info panel's artwork, the file browser, the
// next preview's copy) between pieces instead of waiting for the whole file, and a copy nobody
// wants any more stops at the next piece instead of reading a long video to its end.
bool copyInPieces(iMobileDevice& device, const QString& devicePath, const QString& localPath,
                  const std::function<bool()>& wanted)
{
    const auto failed = [&](const QString& why) {
        qCDebug(lcPlayer).noquote() << "no preview copy of" << devicePath << "in" << localPath << ":" << why;
        return false;
    };
    QFile out(localPath);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return failed(out.errorString());
    uint64_t offset = 0;
    for (;;) {
        if (!wanted())
            return false;
        const std::optional<QByteArray> piece = device.readFileAtPath(devicePath, offset, kCopyPieceBytes);
        if (!piece)
            return failed(QString("the device could not read it after %1 bytes").arg(offset));
        if (piece->isEmpty())
            break;
        if (out.write(*piece) != piece->size())
            return failed(out.errorString());
        offset += static_cast<uint64_t>(piece->size());
    }
    out.close();
    if (out.error() != QFileDevice::NoError)
        return failed(out.errorString());
    return true;
}

}   // namespace

MusicPlayer::MusicPlayer(Services services, QObject* parent) : QObject(parent), services_(std::move(services))
{
    if (!services_.openSound)
        services_.openSound = qtPreviewSoundFactory();
    if (!services_.clock)
        services_.clock = systemPlayerClock();
    if (!services_.volumeControl)
        services_.volumeControl = KNVolumeControl::systemControl();
    if (!services_.settings)
        services_.settings = &Settings::settings();
    if (services_.tempFolder.isEmpty())
        services_.tempFolder = platform::privateTempFolder();
    center_ = services_.center ? services_.center : &platform::NotificationCenter::defaultCenter();

    // Handlers run on the player's thread; a notification posted elsewhere is handed over.
    auto onOwnThread = [this](std::function<void()> fn) {
        if (QThread::currentThread() == thread())
            fn();
        else
            QMetaObject::invokeMethod(this, std::move(fn), Qt::QueuedConnection);
    };
    observers_.emplace_back(*center_,
                            center_->addObserver(PlayerNotifications::PlayTracks, [this, onOwnThread](const auto& n) {
                                const PlayTracksInfo info = PlayTracksInfo::fromUserInfo(n.userInfo);
                                onOwnThread([this, info] { OnPlayTracks(info); });
                            }));
    observers_.emplace_back(*center_,
                            center_->addObserver(PlayerNotifications::StopPlaying, [this, onOwnThread](const auto&) {
                                onOwnThread([this] { OnStopPlay(); });
                            }));
    observers_.emplace_back(*center_,
                            center_->addObserver(PlayerNotifications::SystemVolumeChanged,
                                                 [this, onOwnThread](const auto& n) {
                                                     const QVariantMap record = n.template objectAs<QVariantMap>();
                                                     onOwnThread([this, record] { OnSystemVolumeChanged(record); });
                                                 }));

    KNVolumeControl& volume = *services_.volumeControl;
    volume.RegisterVolumeChangedListener();
    volume.RegisterMuteChnagedListener();
    controls_.knobThickness = 5.0;
    bool muted = false;
    if (volume.muteStatus(&muted) && muted)
        currentVolume_ = 0.0f;
    else
        currentVolume_ = volume.volume();
    updateVolumeControls();
    playTracks_.clear();
}

MusicPlayer::~MusicPlayer()
{
    observers_.clear();
    services_.volumeControl->UnregisterVolumeChangedListener();
    services_.volumeControl->UnregisterMuteChnagedListener();
    stopPlayingTimer();
    if (theSound_) {
        theSound_->setDelegate(nullptr);
        theSound_->stop();
        theSound_.reset();
    }
    released_.clear();
    // Copies still running write files nobody will play: they stop at their next piece; wait for
    // them, then delete the files.
    ++startSerial_;
    for (auto& [serial, copy] : copies_) {
        if (copy.thread.joinable())
            copy.thread.join();
        if (!copy.localPath.isEmpty())
            QFile::remove(copy.localPath);
    }
    copies_.clear();
    if (!playingFilePath_.isEmpty())
        QFile::remove(playingFilePath_);
}

qint64 MusicPlayer::playingTrackPID() const
{
    if (!theSound_ || !theSound_->isPlaying())
        return 0;
    if (playingIndex_ < 0 || static_cast<size_t>(playingIndex_) >= playTracks_.size())
        return 0;
    return playTracks_[static_cast<size_t>(playingIndex_)].pid;
}

// ---- Play list ------------------------------------------------------------------------------

void MusicPlayer::OnPlayTracks(const PlayTracksInfo& info)
{
    stopPlaying();
    mediaLoader_ = info.loader;
    playTracks_ = info.tracks;
    owner_ = info.owner;
    refreshSelector_ = info.selector;
    playingIndex_ = info.currentIndex;
    failedInRow_.assign(playTracks_.size(), false);
    if (playTracks_.empty())
        return;
    // The request promises an index within the list; one that is not starts at the first item.
    if (playingIndex_ < 0 || static_cast<size_t>(playingIndex_) >= playTracks_.size())
        playingIndex_ = 0;
    if (services_.pauseOtherPlayers && services_.settings->pauseITunesPlaying())
        services_.pauseOtherPlayers();
    playTrackOnDevice(playingIndex_);
}

void MusicPlayer::OnStopPlay()
{
    stopPlaying();
    playTracks_.clear();
    failedInRow_.clear();
}

QString MusicPlayer::reserveCopyFile(const QString& devicePath)
{
    // No private temporary folder: no copy, rather than one in the file-system root.
    if (services_.tempFolder.isEmpty()) {
        qCDebug(lcPlayer).noquote() << "no preview copy of" << devicePath << ": no private temporary folder";
        return {};
    }
    const QString ext = safeExtension(devicePath);
    QTemporaryFile file(services_.tempFolder + "/TavrelPreviewMusic-XXXXXX" + (ext.isEmpty() ? "" : "." + ext));
    file.setAutoRemove(false);
    if (!file.open()) {
        qCDebug(lcPlayer).noquote() << "no preview copy of" << devicePath << "in" << services_.tempFolder << ":"
                                    << file.errorString();
        return {};
    }
    const QString path = file.fileName();
    file.close();
    return path;
}

void MusicPlayer::playTrackOnDevice(int index)
{
    resetPlayingInfo();
    PlayTrackItem item = playTracks_[static_cast<size_t>(index)];
    controls_.txtPlaying = QString("Loading %1...").arg(item.title);
    changed();

    const uint64_t serial = ++startSerial_;
    const QString localPath = reserveCopyFile(item.path);
    iMobileDevicePtr device;
    if (MediaLoaderPtr loader = mediaLoader_.lock())
        device = loader->myDevice();

    Copy& copy = copies_[serial];
    copy.localPath = localPath;
    auto work = [this, serial, item, device, localPath]() mutable {
        const bool copied =
            device && !localPath.isEmpty() &&
            copyInPieces(*device, item.path, localPath, [this, serial] { return startSerial_ == serial; });
        item.localPath = localPath;
        QMetaObject::invokeMethod(
            this, [this, serial, item, copied] { internalPlayTrack(serial, item, copied); }, Qt::QueuedConnection);
    };
    try {
        copy.thread = std::thread(std::move(work));
    } catch (const std::system_error&) {
        // No thread to copy on: the item counts as one whose copy did not open.
        QMetaObject::invokeMethod(
            this,
            [this, serial, item, localPath]() mutable {
                item.localPath = localPath;
                internalPlayTrack(serial, item, false);
            },
            Qt::QueuedConnection);
    }
}

void MusicPlayer::internalPlayTrack(uint64_t serial, PlayTrackItem item, bool copied)
{
    auto it = copies_.find(serial);
    if (it != copies_.end()) {
        if (it->second.thread.joinable())
            it->second.thread.join();
        copies_.erase(it);
    }
    if (serial != startSerial_) {
        // Overtaken by a newer start or a stop: nobody plays this copy.
        if (!item.localPath.isEmpty())
            QFile::remove(item.localPath);
        return;
    }
    if (playingIndex_ >= 0 && static_cast<size_t>(playingIndex_) < playTracks_.size())
        playTracks_[static_cast<size_t>(playingIndex_)].localPath = item.localPath;

    releaseSound();
    std::unique_ptr<PreviewSound> sound = copied ? services_.openSound(item.localPath) : nullptr;
    if (!sound) {
        skipUnopened(item.localPath);
        return;
    }
    theSound_ = std::move(sound);
    currentPlays_ = theSound_->duration() > 0;
    if (currentPlays_)
        failedInRow_.assign(playTracks_.size(), false);
    playingFilePath_ = item.localPath;
    controls_.txtPlaying = item.title;
    controls_.trackMinimum = 0.0;
    controls_.trackMaximum = std::max(0.0, theSound_->duration());
    controls_.txtDuration = Helpers::stringWithSeconds(controls_.trackMaximum);
    controls_.playPauseImage = "pause-down";
    startPlayingTimer();
    isPlaying_ = true;
    theSound_->setDelegate(this);
    theSound_->play();
    changed();
    refreshOwner();
    emit trackStarted(item.pid);
}

void MusicPlayer::skipUnopened(const QString& localPath)
{
    if (!localPath.isEmpty())
        QFile::remove(localPath);
    advanceAfterFailure();
}

int MusicPlayer::nextUnfailed(int from) const
{
    const int n = static_cast<int>(playTracks_.size());
    for (int step = 0; step < n; ++step) {
        const int i = ((from + step) % n + n) % n;
        if (static_cast<size_t>(i) >= failedInRow_.size() || !failedInRow_[static_cast<size_t>(i)])
            return i;
    }
    return -1;
}

void MusicPlayer::advanceAfterFailure()
{
    if (playTracks_.empty())
        return;
    if (failedInRow_.size() != playTracks_.size())
        failedInRow_.assign(playTracks_.size(), false);
    if (playingIndex_ >= 0 && static_cast<size_t>(playingIndex_) < failedInRow_.size())
        failedInRow_[static_cast<size_t>(playingIndex_)] = true;
    // Shuffled or not, the item chosen next is one that has not failed yet in this run.
    const int chosen = nextTrackToPlay();
    const int next = nextUnfailed(chosen);
    if (next < 0) {
        // Every item has failed once in a row: trying again would only fail again.
        stopPlaying();
        resetPlayingInfo();
        isPlaying_ = false;
        controls_.txtPlaying = kNothingPlayable;
        changed();
        return;
    }
    playingIndex_ = next;
    playTrackOnDevice(next);
}

void MusicPlayer::refreshOwner()
{
    if (!owner_ || refreshSelector_.isEmpty())
        return;
    const QByteArray signature = QMetaObject::normalizedSignature(refreshSelector_ + "()");
    if (owner_->metaObject()->indexOfMethod(signature.constData()) < 0)
        return;
    try {
        QMetaObject::invokeMethod(owner_.data(), refreshSelector_.constData(), Qt::DirectConnection);
    } catch (...) {
        // The owner's trouble; the track plays anyway.
    }
}

int MusicPlayer::shuffledIndex()
{
    // Seeded from the clock in whole seconds, so two choices within one second agree.
    std::mt19937 generator(static_cast<uint32_t>(services_.clock->currentTimeSeconds()));
    return static_cast<int>(generator() % static_cast<uint32_t>(playTracks_.size()));
}

int MusicPlayer::nextTrackToPlay()
{
    if (isShuffle_) {
        playingIndex_ = shuffledIndex();
    } else {
        playingIndex_ = playingIndex_ + 1;
        if (playingIndex_ < 0 || static_cast<size_t>(playingIndex_) >= playTracks_.size())
            playingIndex_ = 0;
    }
    return playingIndex_;
}

int MusicPlayer::prevTrackToPlay()
{
    if (isShuffle_) {
        playingIndex_ = shuffledIndex();
    } else {
        playingIndex_ = playingIndex_ - 1;
        if (playingIndex_ < 0 || static_cast<size_t>(playingIndex_) >= playTracks_.size())
            playingIndex_ = static_cast<int>(playTracks_.size()) - 1;
    }
    return playingIndex_;
}

void MusicPlayer::OnNext()
{
    stopPlaying();
    failedInRow_.assign(playTracks_.size(), false);
    if (!playTracks_.empty())
        playTrackOnDevice(nextTrackToPlay());
}

void MusicPlayer::OnPrev()
{
    stopPlaying();
    failedInRow_.assign(playTracks_.size(), false);
    if (!playTracks_.empty())
        playTrackOnDevice(prevTrackToPlay());
}

void MusicPlayer::stopPlaying()
{
    if (theSound_)
        theSound_->setDelegate(nullptr);
    stopPlayingTimer();
    if (theSound_ && theSound_->isPlaying())
        theSound_->stop();
    releaseSound();
    if (!playingFilePath_.isEmpty()) {
        QFile::remove(playingFilePath_);
        // Forgotten once deleted: the name may be handed out again to a copy still being written.
        playingFilePath_.clear();
    }
    // A copy still running belongs to a start that is over now.
    ++startSerial_;
}

void MusicPlayer::releaseSound()
{
    if (!theSound_)
        return;
    theSound_->setDelegate(nullptr);
    // The sound may be the one reporting right now; it is deleted from the event loop.
    released_.push_back(std::move(theSound_));
    if (released_.size() == 1)
        QMetaObject::invokeMethod(
            this, [this] { released_.clear(); }, Qt::QueuedConnection);
}

// ---- Sound reports ----------------------------------------------------------------------------

void MusicPlayer::soundDidFinishPlaying(PreviewSound* sound, bool)
{
    if (sound != theSound_.get())
        return;
    if (theSound_->duration() > 0 || theSound_->currentTime() > 0)
        currentPlays_ = true;
    if (isRepeat_ && currentPlays_) {
        // Repeat is ours: start the same copy again, the list does not advance. A sound that
        // played nothing would end again at once, without end: it fails as below.
        theSound_->setCurrentTime(0.0);
        theSound_->play();
        return;
    }
    isPlaying_ = false;
    resetPlayingInfo();
    stopPlayingTimer();
    // Every copy has a file of its own: the ended one is of no further use.
    releaseSound();
    if (!playingFilePath_.isEmpty()) {
        QFile::remove(playingFilePath_);
        playingFilePath_.clear();
    }
    // A sound that ends without ever having had a length has played nothing: it counts as a
    // failure, so that a list of such files is not cycled through without end.
    if (!currentPlays_) {
        advanceAfterFailure();
        return;
    }
    if (!playTracks_.empty())
        playTrackOnDevice(nextTrackToPlay());
}

void MusicPlayer::soundDidFail(PreviewSound* sound, const QString&)
{
    if (sound != theSound_.get())
        return;
    // Opening is asynchronous: a sound that turns out not to play is a copy that did not open.
    isPlaying_ = false;
    stopPlayingTimer();
    releaseSound();
    const QString path = playingFilePath_;
    playingFilePath_.clear();
    skipUnopened(path);
}

void MusicPlayer::soundDurationChanged(PreviewSound* sound, double seconds)
{
    if (sound != theSound_.get())
        return;
    controls_.trackMaximum = std::max(0.0, seconds);
    controls_.txtDuration = Helpers::stringWithSeconds(controls_.trackMaximum);
    if (seconds > 0 && !currentPlays_) {
        // It plays: the failures before it are no longer in a row.
        currentPlays_ = true;
        failedInRow_.assign(playTracks_.size(), false);
    }
    changed();
}

// ---- Controls ---------------------------------------------------------------------------------

void MusicPlayer::OnPlayPause()
{
    if (theSound_ && theSound_->isPlaying() && isPlaying_) {
        theSound_->pause();
        isPlaying_ = false;
        controls_.playPauseImage = "play-down";
    } else {
        if (theSound_)
            theSound_->resume();
        isPlaying_ = true;
        controls_.playPauseImage = "pause-down";
    }
    changed();
}

void MusicPlayer::OnRepeat()
{
    isRepeat_ = !isRepeat_;
    controls_.repeatImage = isRepeat_ ? "loop-on" : "loop-off";
    changed();
}

void MusicPlayer::OnShuffle()
{
    isShuffle_ = !isShuffle_;
    controls_.shuffleImage = isShuffle_ ? "shuffle-on" : "shuffle-off";
    changed();
}

void MusicPlayer::OnSliderTrack(double seconds)
{
    controls_.trackValue = seconds;
    if (theSound_)
        theSound_->setCurrentTime(seconds);
}

void MusicPlayer::startPlayingTimer()
{
    services_.clock->startRepeating(kPositionTimerMs, [this] { OnUpdatePlayingTime(); });
}

void MusicPlayer::stopPlayingTimer() { services_.clock->stopRepeating(); }

void MusicPlayer::OnUpdatePlayingTime()
{
    if (!theSound_)
        return;
    const double now = theSound_->currentTime();
    controls_.trackValue = now;
    controls_.txtNow = Helpers::stringWithSeconds(now);
    changed();
}

void MusicPlayer::resetPlayingInfo()
{
    stopPlayingTimer();
    controls_.trackValue = 0.0;
    controls_.txtNow = "00:00";
    controls_.txtDuration = "00:00";
    controls_.txtPlaying = "Double Click to Play";
    controls_.playPauseImage = "play-down";
    changed();
}

// ---- Volume -----------------------------------------------------------------------------------

void MusicPlayer::OnMinVolume()
{
    currentVolume_ = static_cast<float>(std::max(0.0, static_cast<double>(currentVolume_) - kVolumeStep));
    services_.volumeControl->setVolume(currentVolume_);
    updateVolumeControls();
}

void MusicPlayer::OnMaxVolume()
{
    currentVolume_ = static_cast<float>(std::min(1.0, static_cast<double>(currentVolume_) + kVolumeStep));
    services_.volumeControl->setVolume(currentVolume_);
    updateVolumeControls();
}

void MusicPlayer::OnVolumeChanged(double value)
{
    currentVolume_ = static_cast<float>(value);
    services_.volumeControl->setVolume(currentVolume_);
    updateVolumeControls();
}

void MusicPlayer::OnMute()
{
    bool muted = false;
    if (!services_.volumeControl->muteStatus(&muted))
        return;
    if (muted)
        services_.volumeControl->unmute();
    else
        services_.volumeControl->mute();
}

void MusicPlayer::OnSystemVolumeChanged(const QVariantMap& record)
{
    KNVolumeControl& volume = *services_.volumeControl;
    if (record.value(PlayerNotifications::ActionKey).toString() == PlayerNotifications::MuteAction) {
        currentVolume_ = 0.0f;
        bool muted = false;
        if (volume.muteStatus(&muted) && !muted)
            currentVolume_ = volume.volume();
    } else {
        currentVolume_ = volume.volume();
    }
    updateVolumeControls();
}

void MusicPlayer::updateVolumeControls()
{
    controls_.volumeValue = currentVolume_;
    controls_.muteImage = currentVolume_ < kMuteBelow ? "mute" : "volume";
    changed();
}
