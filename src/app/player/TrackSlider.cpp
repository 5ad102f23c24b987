/*
 * Draws a position slider from two images and converts its units: callers speak seconds, QSlider
 * keeps whole milliseconds, and screen readers get seconds back. Times pass through toMs on their
 * way in, and the resulting range and value drive the painting. The bar drawing and knobRect share
 * barRect and fillWidth, so the knob follows the end of the fill. A caller sets the range before
 * the value, since QSlider clamps a value to the range in force.
 */
#include "app/player/TrackSlider.h"

#include "app/views/NamedImages.h"

#include <QAccessible>
#include <QAccessibleValueInterface>
#include <QAccessibleWidget>
#include <QProxyStyle>

#include <algorithm>
#include <cmath>

void TrackSliderCell::awakeFromNib()
{
    imageBar_ = NamedImages::pixmap("trackbar");
    imageKnob_ = NamedImages::pixmap("cursor");
}

// A 220 by 16 area with an image 6 high gives x 2, y 5, width 210, height 6. The 8 left free at
// the right hold the 2 that fillWidth adds and half the knob's thickness when the value is at its
// maximum.
QRectF TrackSliderCell::barRect(const QRectF& r, const QSizeF& imageSize)
{
    const double ih = imageSize.height();
    if (r.height() > ih)
        return QRectF(r.x() + 2, r.y() + (r.height() - ih) / 2, r.width() - 10, ih);
    return r;
}

double TrackSliderCell::fillWidth(double barWidth, double value, double minimum, double maximum)
{
    const double span = maximum - minimum;
    // An empty or backwards range has to leave here: std::clamp is undefined when the minimum
    // exceeds the maximum, and span divides below.
    if (!std::isfinite(span) || !std::isfinite(value) || !std::isfinite(barWidth) || span <= 0)
        return 2.0;
    const double v = std::clamp(value, minimum, maximum);
    // For a bar 210 wide, 65000 in a range of 0 to 260000 gives 52.5 + 2 = 54.5.
    return (v - minimum) * barWidth / span + 2.0;
}

void TrackSliderCell::drawBarInside(QPainter& p, const QRectF& r, bool, double value, double minimum,
                                    double maximum) const
{
    if (imageBar_.isNull())
        return;
    p.save();
    const QSizeF imageSize = imageBar_.deviceIndependentSize();
    const QRectF bar = barRect(r, imageSize);
    const double fill = fillWidth(bar.width(), value, minimum, maximum);
    p.fillRect(r, backgroundColor());
    p.fillRect(QRectF(bar.x(), bar.y(), fill, bar.height()), elapsedColor());
    // SourceAtop paints only where something is already drawn, so the fills have to come before
    // the image.
    p.setCompositionMode(QPainter::CompositionMode_SourceAtop);
    p.setOpacity(1.0);
    // The source rectangle is in the pixmap's own pixels and the target in logical units, so a
    // high-resolution image is taken whole.
    p.drawPixmap(bar, imageBar_, QRectF(QPointF(0, 0), imageBar_.size()));
    p.restore();
}

void TrackSliderCell::drawKnob(QPainter& p, const QRectF& k) const
{
    if (imageKnob_.isNull())
        return;
    p.save();
    const QSizeF s = imageKnob_.deviceIndependentSize();
    // With k at x 100 and 5 wide, an image 10 wide starts at 100 - 2.5 - 5 = 92.5 and ends at
    // 102.5, the centre of k.
    const double x = k.x() + (k.width() - s.width()) / 2 - s.width() / 2;
    const double y = k.y() + (k.height() - s.height()) / 2;
    p.setCompositionMode(QPainter::CompositionMode_SourceAtop);
    p.setOpacity(1.0);
    p.drawPixmap(QPointF(x, y), imageKnob_);
    p.restore();
}

namespace {

// A click puts the knob where the mouse is, and the style's knob is as thick as the drawn one.
class TrackSliderStyle : public QProxyStyle {
public:
    int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                  QStyleHintReturn* data) const override
    {
        if (hint == SH_Slider_AbsoluteSetButtons)
            return Qt::LeftButton;
        return QProxyStyle::styleHint(hint, option, widget, data);
    }
    int pixelMetric(PixelMetric metric, const QStyleOption* option, const QWidget* widget) const override
    {
        if (metric == PM_SliderLength)
            return static_cast<int>(TrackSliderCell::knobThickness());
        return QProxyStyle::pixelMetric(metric, option, widget);
    }
};

int toMs(double seconds)
{
    if (!std::isfinite(seconds) || seconds <= 0)
        return 0;
    // The cap stays below the largest 32-bit int (2147483647), so the cast cannot overflow.
    return static_cast<int>(std::min(seconds * 1000.0, 2.0e9));
}

// "1:05", or "1:02:05" from an hour on, rounded to the second as the time labels are.
QString spokenTime(double seconds)
{
    // Rounding before the hour test makes 3599.6 read "1:00:00" and not "60:00".
    const long s = std::isfinite(seconds) && seconds > 0 ? std::lround(std::min(seconds, 2.0e9)) : 0;
    if (s >= 3600)
        return QString::asprintf("%ld:%02ld:%02ld", s / 3600, s % 3600 / 60, s % 60);
    return QString::asprintf("%ld:%02ld", s / 60, s % 60);
}

// A screen reader hears the position in seconds, and as a time of the whole ("1:05 of 3:30"),
// not in the milliseconds the slider keeps.
class TrackSliderAccessible : public QAccessibleWidget, public QAccessibleValueInterface {
public:
    explicit TrackSliderAccessible(TrackSlider* slider) : QAccessibleWidget(slider, QAccessible::Slider) {}

    void* interface_cast(QAccessible::InterfaceType type) override
    {
        // The cast to the second base can shift the pointer, so it has to be made before the
        // result becomes a void pointer.
        if (type == QAccessible::ValueInterface)
            return static_cast<QAccessibleValueInterface*>(this);
        return QAccessibleWidget::interface_cast(type);
    }
    QString text(QAccessible::Text t) const override
    {
        if (t == QAccessible::Value)
            return QStringLiteral("%1 of %2")
                .arg(spokenTime(slider()->valueSeconds()), spokenTime(slider()->maximumSeconds()));
        return QAccessibleWidget::text(t);
    }

    QVariant currentValue() const override { return slider()->valueSeconds(); }
    // Signals are not blocked here, so a new position set by a screen reader emits valueChanged
    // like a user's move.
    void setCurrentValue(const QVariant& value) override { slider()->setValueSeconds(value.toDouble()); }
    QVariant maximumValue() const override { return slider()->maximumSeconds(); }
    QVariant minimumValue() const override { return slider()->minimumSeconds(); }
    QVariant minimumStepSize() const override { return slider()->singleStep() / 1000.0; }

private:
    TrackSlider* slider() const { return static_cast<TrackSlider*>(widget()); }
};

QAccessibleInterface* accessibleTrackSlider(const QString&, QObject* object)
{
    if (auto* slider = qobject_cast<TrackSlider*>(object))
        return new TrackSliderAccessible(slider);
    return nullptr;
}

}   // namespace

TrackSlider::TrackSlider(QWidget* parent) : QSlider(Qt::Horizontal, parent)
{
    static const bool accessibleInstalled = [] {
        QAccessible::installFactory(&accessibleTrackSlider);
        return true;
    }();
    Q_UNUSED(accessibleInstalled);
    auto* style = new TrackSliderStyle;
    // setStyle does not take ownership; as a child, the style is deleted with the slider.
    style->setParent(this);
    setStyle(style);
    setRange(0, 0);
    setFixedHeight(16);
    setFocusPolicy(Qt::NoFocus);
    cell_.awakeFromNib();
}

void TrackSlider::setRangeSeconds(double minimum, double maximum)
{
    // A maximum below the minimum is raised to it: 5 and 0 seconds give 5000 to 5000. A value left
    // outside the new range is moved into it, which emits valueChanged unless the caller blocks
    // signals.
    setRange(toMs(minimum), std::max(toMs(minimum), toMs(maximum)));
}

void TrackSlider::setValueSeconds(double seconds) { setValue(toMs(seconds)); }

QRectF TrackSlider::knobRect() const
{
    const QRectF bar = TrackSliderCell::barRect(QRectF(rect()), cell_.imageBar().deviceIndependentSize());
    // Milliseconds serve as well as seconds here, because fillWidth uses only the value's share of
    // the range.
    const double fill = TrackSliderCell::fillWidth(bar.width(), value(), minimum(), maximum());
    const double thickness = TrackSliderCell::knobThickness();
    return QRectF(bar.x() + fill - thickness / 2, 0, thickness, height());
}

void TrackSlider::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    cell_.drawBarInside(p, QRectF(rect()), false, value(), minimum(), maximum());
    // The knob's rectangle is centred on the end of the elapsed fill, so the knob image (whose
    // right edge sits at that centre) ends where the fill ends.
    cell_.drawKnob(p, knobRect());
}
