#pragma once

#include "player/MusicPlayer.h"

#include <QHash>
#include <QLabel>
#include <QPointer>
#include <QSlider>
#include <QToolButton>
#include <QWidget>

class TrackSlider;

// The preview player's controls, as the tracks page shows them in its player toolbar item:
// previous, play/pause and next, the title line over the position slider with the elapsed and
// total time, repeat and shuffle, and mute with the system volume. The widgets mirror what the
// player shows and send their actions to it; the children carry the player's outlet names
// ("btnPlayPause", "sliderTrack", "txtPlaying", ...) as object names.
class PlayerControls : public QWidget {
    Q_OBJECT
public:
    explicit PlayerControls(MusicPlayer* player, QWidget* parent = nullptr);

    MusicPlayer* player() const { return player_; }

    QToolButton* btnPrev() const { return btnPrev_; }
    QToolButton* btnNext() const { return btnNext_; }
    QToolButton* btnPlayPause() const { return btnPlayPause_; }
    QToolButton* btnMute() const { return btnMute_; }
    QToolButton* btnMinVolume() const { return btnMinVolume_; }
    QToolButton* btnMaxVolume() const { return btnMaxVolume_; }
    QToolButton* btnRepeat() const { return btnRepeat_; }
    QToolButton* btnShuffle() const { return btnShuffle_; }
    QSlider* sliderVolume() const { return sliderVolume_; }
    TrackSlider* sliderTrack() const { return sliderTrack_; }
    QLabel* txtNow() const { return txtNow_; }
    QLabel* txtDuration() const { return txtDuration_; }
    QLabel* txtPlaying() const { return txtPlaying_; }

    // The image name a button shows now ("pause-down", "loop-on", ...).
    QString imageOf(const QToolButton* button) const { return images_.value(button); }

public slots:
    // Takes over what the player shows.
    void refresh();

private:
    QToolButton* makeButton(const QString& name, const QString& image, int size, const QString& tip);
    void showImage(QToolButton* button, const QString& image);

    QPointer<MusicPlayer> player_;
    QToolButton *btnPrev_, *btnNext_, *btnPlayPause_, *btnMute_, *btnMinVolume_, *btnMaxVolume_;
    QToolButton *btnRepeat_, *btnShuffle_;
    QSlider* sliderVolume_;
    TrackSlider* sliderTrack_;
    QLabel *txtNow_, *txtDuration_, *txtPlaying_;
    QHash<const QToolButton*, QString> images_;
};
