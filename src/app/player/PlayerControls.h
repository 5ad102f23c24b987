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

    // How much of the controls a narrow toolbar leaves room for, from kFull down to kLeast:
    // first the volume slider and its step buttons give way, then the title and position
    // narrow, then repeat and shuffle go, then the title and position narrow further, and last
    // the mute button goes. Previous, play/pause and next, the title and the position stay.
    enum Fit { kFull = 0, kNoVolumeSlider, kNarrowTitle, kNoModes, kNarrowestTitle, kLeast };
    void setFit(int fit);
    int fit() const { return fit_; }
    // The width of the title and position column at a fit.
    static int centreWidthFor(int fit);

public slots:
    // Takes over what the player shows.
    void refresh();

protected:
    void changeEvent(QEvent* event) override;

private:
    // The texts' font, two points smaller than the controls' own, and the times' width in it.
    void fitTexts();
    // The title and position column's width at the fit in force.
    void fitCentre();
    QToolButton* makeButton(const QString& name, const QString& image, int size, const QString& tip);
    void showImage(QToolButton* button, const QString& image);

    QPointer<MusicPlayer> player_;
    QToolButton *btnPrev_, *btnNext_, *btnPlayPause_, *btnMute_, *btnMinVolume_, *btnMaxVolume_;
    QToolButton *btnRepeat_, *btnShuffle_;
    QSlider* sliderVolume_;
    TrackSlider* sliderTrack_;
    QLabel *txtNow_ = nullptr, *txtDuration_ = nullptr, *txtPlaying_ = nullptr;
    QWidget* centre_ = nullptr;
    QHash<const QToolButton*, QString> images_;
    int fit_ = -1;
};
