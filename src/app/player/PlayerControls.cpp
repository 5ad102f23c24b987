#include "app/player/PlayerControls.h"

#include "app/player/TrackSlider.h"
#include "app/views/ElidedLabel.h"
#include "app/views/NamedImages.h"
#include "player/MusicPlayer.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace {

constexpr int kVolumeSteps = 1000;   // the volume slider's integer range for 0.0 to 1.0

QLabel* makeLabel(QWidget* parent, const QString& name, Qt::Alignment align, bool elided = false)
{
    QLabel* label = elided ? new ElidedLabel(parent) : new QLabel(parent);
    label->setObjectName(name);
    label->setAlignment(align);
    // The title comes from the device: shown as the text it is, never read as markup (which
    // would draw its tags and load the pictures they name).
    label->setTextFormat(Qt::PlainText);
    return label;
}

}   // namespace

PlayerControls::PlayerControls(MusicPlayer* player, QWidget* parent) : QWidget(parent), player_(player)
{
    setObjectName("PlayerControls");
    btnPrev_ = makeButton("btnPrev", "player-prev", 22, tr("Previous"));
    btnPlayPause_ = makeButton("btnPlayPause", "play-down", 28, tr("Play or Pause"));
    btnNext_ = makeButton("btnNext", "player-next", 22, tr("Next"));
    btnRepeat_ = makeButton("btnRepeat", "loop-off", 18, tr("Repeat"));
    btnShuffle_ = makeButton("btnShuffle", "shuffle-off", 18, tr("Shuffle"));
    btnMute_ = makeButton("btnMute", "volume", 18, tr("Mute"));
    btnMinVolume_ = makeButton("btnMinVolume", "player-volume-min", 14, tr("Volume Down"));
    btnMaxVolume_ = makeButton("btnMaxVolume", "player-volume-max", 14, tr("Volume Up"));

    sliderVolume_ = new QSlider(Qt::Horizontal, this);
    sliderVolume_->setObjectName("sliderVolume");
    sliderVolume_->setRange(0, kVolumeSteps);
    sliderVolume_->setFixedWidth(70);
    sliderVolume_->setFocusPolicy(Qt::NoFocus);
    sliderVolume_->setAccessibleName(tr("Volume"));

    // The title and position column has a width of its own (setFit), so that neither a long
    // title nor the slider widens the toolbar: a long title ends with an ellipsis.
    centre_ = new QWidget(this);
    centre_->setObjectName("playerCentre");
    sliderTrack_ = new TrackSlider(centre_);
    sliderTrack_->setObjectName("sliderTrack");
    sliderTrack_->setMinimumWidth(40);
    sliderTrack_->setAccessibleName(tr("Position"));

    txtPlaying_ = makeLabel(centre_, "txtPlaying", Qt::AlignCenter, true);
    txtNow_ = makeLabel(centre_, "txtNow", Qt::AlignRight | Qt::AlignVCenter);
    txtDuration_ = makeLabel(centre_, "txtDuration", Qt::AlignLeft | Qt::AlignVCenter);
    fitTexts();

    auto* position = new QHBoxLayout;
    position->setContentsMargins(0, 0, 0, 0);
    position->setSpacing(4);
    position->addWidget(txtNow_);
    position->addWidget(sliderTrack_, 1);
    position->addWidget(txtDuration_);

    auto* centre = new QVBoxLayout(centre_);
    centre->setContentsMargins(0, 0, 0, 0);
    centre->setSpacing(1);
    centre->addWidget(txtPlaying_);
    centre->addLayout(position);

    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(6, 2, 6, 2);
    row->setSpacing(2);
    row->addWidget(btnPrev_);
    row->addWidget(btnPlayPause_);
    row->addWidget(btnNext_);
    row->addSpacing(8);
    row->addWidget(centre_);
    row->addSpacing(8);
    row->addWidget(btnRepeat_);
    row->addWidget(btnShuffle_);
    row->addSpacing(8);
    row->addWidget(btnMute_);
    row->addWidget(btnMinVolume_);
    row->addWidget(sliderVolume_);
    row->addWidget(btnMaxVolume_);

    if (player_) {
        MusicPlayer* p = player_;
        connect(btnPrev_, &QToolButton::clicked, p, [p] { p->OnPrev(); });
        connect(btnNext_, &QToolButton::clicked, p, [p] { p->OnNext(); });
        connect(btnPlayPause_, &QToolButton::clicked, p, [p] { p->OnPlayPause(); });
        connect(btnRepeat_, &QToolButton::clicked, p, [p] { p->OnRepeat(); });
        connect(btnShuffle_, &QToolButton::clicked, p, [p] { p->OnShuffle(); });
        connect(btnMute_, &QToolButton::clicked, p, [p] { p->OnMute(); });
        connect(btnMinVolume_, &QToolButton::clicked, p, [p] { p->OnMinVolume(); });
        connect(btnMaxVolume_, &QToolButton::clicked, p, [p] { p->OnMaxVolume(); });
        // Only the user's moves reach the player: refresh() sets the values with signals blocked.
        connect(sliderVolume_, &QSlider::valueChanged, p,
                [p](int v) { p->OnVolumeChanged(static_cast<double>(v) / kVolumeSteps); });
        connect(sliderTrack_, &QSlider::valueChanged, p,
                [this, p](int) { p->OnSliderTrack(sliderTrack_->valueSeconds()); });
        connect(p, &MusicPlayer::controlsChanged, this, &PlayerControls::refresh);
    }
    setFit(kFull);
    refresh();
}

void PlayerControls::fitTexts()
{
    // Two points smaller than the font in force; the times as wide as the longest they show.
    QFont small = font();
    small.setPointSizeF(std::max(7.0, small.pointSizeF() - 2));
    for (QLabel* label : {txtPlaying_, txtNow_, txtDuration_})
        label->setFont(small);
    const int timeWidth = txtNow_->fontMetrics().horizontalAdvance("00:00:00") + 4;
    txtNow_->setFixedWidth(timeWidth);
    txtDuration_->setFixedWidth(timeWidth);
}

void PlayerControls::fitCentre()
{
    // Wider only when a large font's times leave the slider less than its narrowest; measured
    // with the times' widths in force.
    for (QLayout* layout : centre_->findChildren<QLayout*>())
        layout->invalidate();
    centre_->layout()->invalidate();
    centre_->setFixedWidth(std::max(centreWidthFor(fit_), centre_->layout()->minimumSize().width()));
}

void PlayerControls::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    // The texts have a font of their own, which a font set later does not reach by itself.
    if (event->type() == QEvent::FontChange && centre_) {
        fitTexts();
        fitCentre();
    }
}

int PlayerControls::centreWidthFor(int fit)
{
    if (fit >= kNarrowestTitle)
        return 140;
    if (fit >= kNarrowTitle)
        return 180;
    return 220;
}

void PlayerControls::setFit(int fit)
{
    fit = std::clamp<int>(fit, kFull, kLeast);
    if (fit == fit_)
        return;
    fit_ = fit;
    fitCentre();
    for (QWidget* w : {static_cast<QWidget*>(sliderVolume_), static_cast<QWidget*>(btnMinVolume_),
                       static_cast<QWidget*>(btnMaxVolume_)})
        w->setVisible(fit < kNoVolumeSlider);
    btnRepeat_->setVisible(fit < kNoModes);
    btnShuffle_->setVisible(fit < kNoModes);
    btnMute_->setVisible(fit < kLeast);
}

QToolButton* PlayerControls::makeButton(const QString& name, const QString& image, int size, const QString& tip)
{
    auto* b = new QToolButton(this);
    b->setObjectName(name);
    b->setAutoRaise(true);
    // Reached with Tab, so the preview can be paused and skipped from the keyboard; a click
    // leaves the focus where it was (in the tracks table, say).
    b->setFocusPolicy(Qt::TabFocus);
    b->setToolTip(tip);
    // The button shows only a picture: a screen reader reads this name.
    b->setAccessibleName(tip);
    b->setIconSize(QSize(size, size));
    showImage(b, image);
    return b;
}

void PlayerControls::showImage(QToolButton* button, const QString& image)
{
    if (images_.value(button) == image)
        return;
    images_.insert(button, image);
    button->setIcon(NamedImages::icon(image));
}

void PlayerControls::refresh()
{
    if (!player_)
        return;
    const PlayerControlsState& c = player_->controls();
    txtNow_->setText(c.txtNow);
    txtDuration_->setText(c.txtDuration);
    txtPlaying_->setText(c.txtPlaying);
    showImage(btnPlayPause_, c.playPauseImage);
    showImage(btnRepeat_, c.repeatImage);
    showImage(btnShuffle_, c.shuffleImage);
    showImage(btnMute_, c.muteImage);
    // Whether repeat, shuffle and mute are on is shown only by their pictures; a screen reader
    // reads it from the description.
    btnRepeat_->setAccessibleDescription(c.repeatImage == "loop-on" ? tr("On") : tr("Off"));
    btnShuffle_->setAccessibleDescription(c.shuffleImage == "shuffle-on" ? tr("On") : tr("Off"));
    btnMute_->setAccessibleDescription(c.muteImage == "mute" ? tr("Muted") : QString());
    {
        const QSignalBlocker block(sliderTrack_);
        sliderTrack_->setRangeSeconds(c.trackMinimum, c.trackMaximum);
        // The knob stays with the mouse while the user drags it.
        if (!sliderTrack_->isSliderDown())
            sliderTrack_->setValueSeconds(c.trackValue);
        sliderTrack_->update();
    }
    if (!sliderVolume_->isSliderDown()) {
        const QSignalBlocker block(sliderVolume_);
        sliderVolume_->setValue(static_cast<int>(std::lround(c.volumeValue * kVolumeSteps)));
    }
}
