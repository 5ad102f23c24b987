/*
 * Draws a pie chart from a list of sections, and the small colour boxes of its legend. Sections go
 * round in the order they were added, each starting where the last ended.
 */
#include "app/views/PieView.h"

#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

std::shared_ptr<PieSection> PieSection::CreateByPercent(double percent, double borderWidth, const QColor& fillColor,
                                                        const QColor& borderColor)
{
    auto s = std::make_shared<PieSection>();
    s->setPercent(percent);
    s->setBorderWidth(borderWidth);
    s->setFillColor(fillColor);
    s->setBorderColor(borderColor);
    return s;
}

PieView::PieView(QWidget* parent) : QWidget(parent) {}

void PieView::reset()
{
    sections_.clear();
    update();
}

void PieView::addSection(const std::shared_ptr<PieSection>& section)
{
    // Null is ignored. No repaint is asked for here; sections added right after reset() appear
    // with the repaint it requested.
    if (section)
        sections_.push_back(section);
}

void PieView::drawSections(QPainter& p, double w, double h, const std::vector<std::shared_ptr<PieSection>>& sections)
{
    p.save();
    p.setRenderHint(QPainter::Antialiasing, true);
    // Work with y upward, as the wedges are defined.
    p.translate(0, h);
    p.scale(1, -1);
    // The 3 units left free make room for the 2-unit shift of each wedge away from the centre.
    const double radius = std::min(w, h) / 2 - 3;
    const QPointF centre(w / 2, h / 2);
    double start = 0;
    for (const auto& s : sections) {
        // percent() is a fraction of 1: 0.25 sweeps 90 degrees.
        const double sweep = s->percent() * 360.0;
        const double end = start + sweep;
        const double bisector = start * M_PI / 180.0 + (sweep * M_PI / 180.0) / 2;
        // Moves the wedge outward along its middle line so that gaps separate the wedges; for 0 to
        // 90 degrees that is about 1.41 right and 1.41 up.
        const QPointF apex(centre.x() + 2 * std::cos(bisector), centre.y() + 2 * std::sin(bisector));
        QPainterPath path;
        path.moveTo(apex);
        // In the flipped (y-up) system a positive sweep turns counter-clockwise on screen as well.
        const QRectF box(apex.x() - radius, apex.y() - radius, 2 * radius, 2 * radius);
        // arcTo counts angles for y downward, so both are negated to match the flipped painter.
        path.arcTo(box, -start, -sweep);
        path.lineTo(apex);
        // The border goes first, so the translucent fill lies over its inner half.
        if (s->borderWidth() > 0) {
            QPen pen(s->borderColor());
            pen.setWidthF(s->borderWidth());
            p.strokePath(path, pen);
        }
        QColor fill = s->fillColor();
        fill.setAlphaF(0.7f);
        p.fillPath(path, fill);
        start = end;
    }
    p.restore();
}

void PieView::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    drawSections(p, width(), height(), sections_);
}

PieLegendSwatch::PieLegendSwatch(QWidget* parent) : QWidget(parent) { setFixedSize(sizeHint()); }

void PieLegendSwatch::setColour(const QColor& fill, const QColor& border)
{
    colour_ = fill;
    border_ = border;
    update();
}

void PieLegendSwatch::paintEvent(QPaintEvent*)
{
    if (!colour_.isValid())
        return;
    QPainter p(this);
    // Half a pixel in, so the one-pixel outline stays inside the widget.
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QColor fill = colour_;
    // The same opacity as the wedges, so the box matches its section.
    fill.setAlphaF(0.7f);
    p.fillRect(box, fill);
    p.setPen(border_.isValid() ? border_ : colour_);
    p.drawRect(box);
}
