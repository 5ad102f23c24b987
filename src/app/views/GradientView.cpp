/*
 * Fills the view with a gradient between two optional colours and can derive a readable text
 * colour from them. Painting uses the colours and angle as they are at that moment, but the
 * palette changes only when matchTextToFill is called, so it must be called again after a colour
 * change.
 */
#include "app/views/GradientView.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPalette>

#include <cmath>

GradientView::GradientView(QWidget* parent) : QWidget(parent) {}

GradientView::GradientView(const QColor& startColor, const QColor& endColor, QWidget* parent)
    : QWidget(parent), startColor_(startColor), endColor_(endColor), angle_(270)
{
}

void GradientView::matchTextToFill()
{
    if (!startColor_ && !endColor_)
        return;
    const QColor a = startColor_ ? *startColor_ : *endColor_;
    const QColor b = endColor_ ? *endColor_ : *startColor_;
    // White with black averages 0.5 and so gets black text.
    const double lightness = (a.lightnessF() + b.lightnessF()) / 2;
    const QColor text = lightness >= 0.5 ? QColor(Qt::black) : QColor(Qt::white);
    QColor disabled = text;
    disabled.setAlphaF(0.45f);
    QPalette p = palette();
    for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::ButtonText, QPalette::Text}) {
        // All three groups are set, so the text keeps its colour when the window loses focus and
        // is only fainter when disabled.
        p.setColor(QPalette::Active, role, text);
        p.setColor(QPalette::Inactive, role, text);
        p.setColor(QPalette::Disabled, role, disabled);
    }
    setPalette(p);
}

void GradientView::paintEvent(QPaintEvent*)
{
    if (!startColor_ && !endColor_)
        return;
    QPainter p(this);
    const QRectF b = rect();
    // Angle counter-clockwise from +x with y upward; on screen y grows downward.
    const double a = angle_ * M_PI / 180.0;
    const QPointF c = b.center();
    // At angle 0 in a 100 by 40 view this is 50, so the gradient runs from the left edge to the
    // right.
    const double half = std::abs(b.width() / 2 * std::cos(a)) + std::abs(b.height() / 2 * std::sin(a));
    const QPointF d(std::cos(a) * half, -std::sin(a) * half);
    QLinearGradient g(c - d, c + d);
    if (startColor_ && endColor_) {
        g.setColorAt(0, *startColor_);
        g.setColorAt(1, *endColor_);
    } else {
        const QColor only = startColor_ ? *startColor_ : *endColor_;
        g.setColorAt(0, only);
        g.setColorAt(1, only);
    }
    p.fillRect(b, g);
}
