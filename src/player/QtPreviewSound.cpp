/*
 * Plays one local audio file through Qt Multimedia and turns the player's signals into delegate
 * calls. The factory checks the path first; the constructor then starts loading at once, so
 * reports can arrive before a delegate is set. Player errors and invalid media meet in one failure
 * path, which keeps the first reason and passes it on once. Signals and queued calls reach the
 * sound through a guard object, and destroying that object cuts them off.
 */
#include "player/PreviewSound.h"

#include "player/Log.h"

#include <QAudioOutput>
#include <QFileInfo>
#include <QMediaPlayer>
#include <QObject>
#include <QPointer>
#include <QUrl>

#include <memory>

namespace {

// A QMediaPlayer with its own audio output. The Qt objects are deleted later by the event loop,
// so a sound may be released from inside one of its own reports.
class QtPreviewSound : public PreviewSound {
public:
    explicit QtPreviewSound(const QString& path)
        : player_(new QMediaPlayer), output_(new QAudioOutput), guard_(std::make_unique<QObject>())
    {
        player_->setAudioOutput(output_);
        QObject::connect(player_, &QMediaPlayer::mediaStatusChanged, guard_.get(),
                         [this](QMediaPlayer::MediaStatus status) { onStatus(status); });
        QObject::connect(player_, &QMediaPlayer::errorOccurred, guard_.get(),
                         [this](QMediaPlayer::Error, const QString& text) { fail(text); });
        QObject::connect(player_, &QMediaPlayer::durationChanged, guard_.get(), [this](qint64 ms) {
            if (delegate_)
                delegate_->soundDurationChanged(this, static_cast<double>(ms) / 1000.0);
        });
        // Set after the connections, so that no report caused by loading the file is missed.
        player_->setSource(QUrl::fromLocalFile(path));
    }

    ~QtPreviewSound() override
    {
        guard_.reset();   // drops the connections and any report still queued
        // Stopping and clearing the source can change the player's status; with the guard already
        // gone, those signals no longer reach this half-destroyed object or its delegate.
        player_->stop();
        player_->setSource(QUrl());
        player_->deleteLater();
        output_->deleteLater();
    }

    void setDelegate(PreviewSoundDelegate* delegate) override
    {
        delegate_ = delegate;
        // A failure seen before anyone listened is told once a delegate is there, from the
        // event loop (never from inside this call).
        if (delegate_ && failed_ && !failureTold_)
            QMetaObject::invokeMethod(
                guard_.get(), [this] { tellFailure(); }, Qt::QueuedConnection);
    }
    void play() override
    {
        if (!failed_)
            player_->play();
    }
    void pause() override { player_->pause(); }
    void resume() override { play(); }
    void stop() override { player_->stop(); }
    bool isPlaying() const override { return !failed_ && player_->playbackState() == QMediaPlayer::PlayingState; }
    double duration() const override { return static_cast<double>(player_->duration()) / 1000.0; }
    double currentTime() const override { return static_cast<double>(player_->position()) / 1000.0; }
    void setCurrentTime(double seconds) override
    {
        // Negative times go to the start; otherwise seconds become whole milliseconds, so 1.5
        // gives 1500 and a smaller fraction is dropped.
        if (seconds < 0)
            seconds = 0;
        player_->setPosition(static_cast<qint64>(seconds * 1000.0));
    }

private:
    void onStatus(QMediaPlayer::MediaStatus status)
    {
        // The same bad file may also raise errorOccurred; whichever report comes second is ignored
        // in fail().
        if (status == QMediaPlayer::InvalidMedia) {
            fail(player_->errorString());
        } else if (status == QMediaPlayer::EndOfMedia && !failed_) {
            if (delegate_)
                delegate_->soundDidFinishPlaying(this, true);
        }
    }

    void fail(const QString& reason)
    {
        if (failed_)
            return;
        failed_ = true;
        failureReason_ = reason;
        qCDebug(lcPlayer).noquote() << "cannot play" << player_->source().toDisplayString() << ":" << reason;
        tellFailure();
    }

    void tellFailure()
    {
        // Without a delegate the flag stays down, so that setDelegate() can queue the report
        // later. If several calls were queued, the first one tells and the others end here.
        if (!delegate_ || failureTold_)
            return;
        // Raised before the call because the delegate may release the sound inside it; nothing
        // after the call touches a member.
        failureTold_ = true;
        delegate_->soundDidFail(this, failureReason_);
    }

    // Neither Qt object has a parent, so the destructor has to hand both to deleteLater().
    QMediaPlayer* player_;
    QAudioOutput* output_;
    std::unique_ptr<QObject> guard_;   // context of every connection and queued report
    PreviewSoundDelegate* delegate_ = nullptr;
    bool failed_ = false;
    bool failureTold_ = false;
    QString failureReason_;
};

}   // namespace

PreviewSoundFactory qtPreviewSoundFactory()
{
    return [](const QString& localPath) -> std::unique_ptr<PreviewSound> {
        // Folders and missing or unreadable files give nullptr here. A readable file that turns
        // out not to be playable still gives a sound, and its failure goes to the delegate.
        const QFileInfo info(localPath);
        if (!info.isFile() || !info.isReadable())
            return nullptr;
        return std::make_unique<QtPreviewSound>(localPath);
    };
}
