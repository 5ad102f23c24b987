/*
 * Builds the outline of a rectangle whose corners are rounded or square as a bit mask selects. The
 * path visits the corners in the order left-top, right-top, right-bottom, left-bottom, and each
 * adds either the points of a quarter arc or one square corner point. Straight edges come from
 * joining the last point of one corner to the first of the next.
 */
#include "app/views/RoundedRectangle.h"

#include <algorithm>
#include <cmath>

namespace RoundedRectangle {

QPainterPath bezierPathWithRoundedRect(const QRectF& R, float cornerRadius, int corners)
{
    // No more than half the shorter side, so opposite arcs cannot overlap: a 100 x 20 rectangle
    // with radius 15 gets 10.
    const float r = std::min(cornerRadius, static_cast<float>(std::min(R.width(), R.height()) / 2));
    // The arc centres are the corners of this inset rectangle.
    const QRectF I = R.adjusted(r, r, -r, -r);
    // Rectangle coordinates grow upward: minY is the bottom edge. Arcs are built from points so
    // the path reads the same whatever the painter's orientation.
    QPainterPath path;
    bool started = false;
    // The first point has to open the subpath; whichever corner form supplies it, later points
    // become lines.
    auto addPoint = [&](QPointF pt) {
        if (!started) {
            path.moveTo(pt);
            started = true;
        } else {
            path.lineTo(pt);
        }
    };
    // Angles are in degrees. Thirteen points over a quarter circle lie 7.5 degrees apart, both
    // ends included, so the arc meets the straight edges exactly.
    auto addArc = [&](QPointF c, double from, double to) {
        constexpr int kSteps = 12;
        for (int i = 0; i <= kSteps; ++i) {
            const double a = (from + (to - from) * i / kSteps) * M_PI / 180.0;
            addPoint(QPointF(c.x() + r * std::cos(a), c.y() + r * std::sin(a)));
        }
    };
    if (corners & 2)
        addArc(QPointF(I.left(), I.top()), 180, 270);
    else
        addPoint(QPointF(R.left(), R.top()));
    if (corners & 8)
        addArc(QPointF(I.right(), I.top()), 270, 360);
    else
        addPoint(QPointF(R.right(), R.top()));
    if (corners & 4)
        addArc(QPointF(I.right(), I.bottom()), 0, 90);
    else
        addPoint(QPointF(R.right(), R.bottom()));
    if (corners & 1)
        addArc(QPointF(I.left(), I.bottom()), 90, 180);
    else
        addPoint(QPointF(R.left(), R.bottom()));
    // Draws the remaining edge, from the left-bottom corner back to the first point.
    path.closeSubpath();
    return path;
}

QPainterPath bezierPathWithRoundedRect(const QRectF& rect, float cornerRadius)
{
    return bezierPathWithRoundedRect(rect, cornerRadius, 15);
}

}   // namespace RoundedRectangle
