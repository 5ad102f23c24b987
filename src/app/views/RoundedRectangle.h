#pragma once

#include <QPainterPath>
#include <QRectF>

// Rounded-rectangle paths. The corner mask uses bit 1 top-left, 2 bottom-left, 4 top-right,
// 8 bottom-right, with y growing upward (as the rectangle is given); 15 rounds all four.
namespace RoundedRectangle {
QPainterPath bezierPathWithRoundedRect(const QRectF& rect, float cornerRadius, int inCorners);
QPainterPath bezierPathWithRoundedRect(const QRectF& rect, float cornerRadius);
}   // namespace RoundedRectangle
