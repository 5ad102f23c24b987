/*
 * Paints a ring of fading spokes that a timer turns, and tells screen readers when it starts and
 * stops. The running timer is itself the animating state: isAnimating, the accessible busy flag
 * and the start and stop calls all rest on it. Painting reads just the step and the colour, so a
 * stopped indicator stays visible with its spokes at rest.
 */
#include "app/views/BusyView.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QPainter>

#include <algorithm>

void BusyView::paintEvent(QPaintEvent*) {}

namespace {

constexpr int kSpokes = 12;

// A screen reader hears the indicator as an animation, busy while it spins.
class SpinningIndicatorAccessible : public QAccessibleWidget {
public:
    explicit SpinningIndicatorAccessible(SpinningIndicator* indicator)
        : QAccessibleWidget(indicator, QAccessible::Animation)
    {
    }
    QAccessible::State state() const override
    {
        QAccessible::State s = QAccessibleWidget::state();
        s.busy = static_cast<const SpinningIndicator*>(widget())->isAnimating();
        return s;
    }
};

QAccessibleInterface* accessibleIndicator(const QString&, QObject* object)
{
    if (auto* indicator = qobject_cast<SpinningIndicator*>(object))
        return new SpinningIndicatorAccessible(indicator);
    return nullptr;
}

}   // namespace

SpinningIndicator::SpinningIndicator(QWidget* parent) : QWidget(parent)
{
    static const bool accessibleInstalled = [] {
        QAccessible::installFactory(&accessibleIndicator);
        return true;
    }();
    Q_UNUSED(accessibleInstalled);
    // It shows no text: this is what a screen reader names it.
    setAccessibleName(tr("Busy"));
    // Whole milliseconds: 1000 / 12 gives 83, so a full turn takes 996 ms.
    timer_.setInterval(1000 / kSpokes);
    connect(&timer_, &QTimer::timeout, this, [this] {
        step_ = (step_ + 1) % kSpokes;
        update();
    });
}

void SpinningIndicator::startAnimation() { setAnimating(true); }

void SpinningIndicator::stopAnimation() { setAnimating(false); }

void SpinningIndicator::setAnimating(bool animating)
{
    // A repeated start would otherwise restart the interval and announce a change that did not
    // happen.
    if (animating == timer_.isActive())
        return;
    if (animating)
        timer_.start();
    else
        timer_.stop();
    QAccessible::State changed;
    // This marks which flag changed, not its new value, so it is true on stopping too. The timer
    // has already switched, so a reader that then asks state() gets the new value.
    changed.busy = true;
    QAccessibleStateChangeEvent event(this, changed);
    QAccessible::updateAccessibility(&event);
}

void SpinningIndicator::setColor(const QColor& c)
{
    color_ = c;
    update();
}

void SpinningIndicator::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const double side = std::min(width(), height());
    p.translate(width() / 2.0, height() / 2.0);
    const double outer = side / 2.0;
    const double inner = outer * 0.45;
    QPen pen(color_);
    pen.setWidthF(std::max(1.5, side / 11.0));
    pen.setCapStyle(Qt::RoundCap);
    for (int i = 0; i < kSpokes; ++i) {
        // The spoke at step_ is the brightest; those behind it fade out.
        const int age = (step_ - i + kSpokes) % kSpokes;
        QColor c = color_;
        // Age 3 gives 0.75; age 11 would give about 0.08 and is held at 0.15. This replaces any
        // alpha that color_ has.
        c.setAlphaF(std::max(0.15, 1.0 - age / static_cast<double>(kSpokes)));
        pen.setColor(c);
        p.setPen(pen);
        p.save();
        p.rotate(i * 360.0 / kSpokes);
        // The round cap reaches half the pen's width past the line's end, so the line stops short
        // by that much to keep the tip within the widget.
        p.drawLine(QPointF(0, -inner), QPointF(0, -outer + pen.widthF() / 2));
        p.restore();
    }
}
