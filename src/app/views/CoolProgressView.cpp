/*
 * Paints a horizontal progress bar in two layers: the end caps and stretched middle of the
 * background, then a fill whose width follows value_ between minValue_ and maxValue_. awakeFromNib
 * loads the images; until it has run, no background is drawn and the fill is plain blue.
 */
#include "app/views/CoolProgressView.h"

#include "app/views/NamedImages.h"
#include "app/views/RoundedRectangle.h"

#include <QPainter>

#include <algorithm>

CoolProgressView::CoolProgressView(QWidget* parent) : QWidget(parent) {}

void CoolProgressView::awakeFromNib()
{
    bgLeftSide_ = NamedImages::pixmap("progress-bg-left");
    bgRightSide_ = NamedImages::pixmap("progress-bg-right");
    bgCenterSeg_ = NamedImages::pixmap("progress-bg-center");
    foreImage_ = NamedImages::pixmap("progress");
}

void CoolProgressView::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    const QRectF b = rect();
    // The cap keeps its proportions at the bar's height: a 10 by 20 image in a bar 40 high is
    // drawn 20 wide.
    const double lw = bgLeftSide_.isNull() ? 0 : bgLeftSide_.width() * b.height() / std::max(1, bgLeftSide_.height());
    const double rw =
        bgRightSide_.isNull() ? 0 : bgRightSide_.width() * b.height() / std::max(1, bgRightSide_.height());
    if (!bgLeftSide_.isNull())
        p.drawPixmap(QRectF(0, 0, lw, b.height()), bgLeftSide_, bgLeftSide_.rect());
    // In a bar narrower than both caps together the middle gets width 0, not a negative one.
    if (!bgCenterSeg_.isNull())
        p.drawPixmap(QRectF(lw, 0, std::max(0.0, b.width() - lw - rw), b.height()), bgCenterSeg_, bgCenterSeg_.rect());
    if (!bgRightSide_.isNull())
        p.drawPixmap(QRectF(b.width() - rw, 0, rw, b.height()), bgRightSide_, bgRightSide_.rect());
    p.save();
    p.setClipPath(RoundedRectangle::bezierPathWithRoundedRect(b, 10));
    const double range = maxValue_ - minValue_;
    // An empty or reversed range draws no fill, which also avoids dividing by zero.
    if (range > 0) {
        // Beyond the maximum the fill is cut off at the bar's end, taken here rather than left to
        // the clip: a fill far wider than any device fills nothing at all.
        const double w = std::min((value_ - minValue_) / range, 1.0) * b.width();
        if (w > 0) {
            if (!foreImage_.isNull())
                p.fillRect(QRectF(b.x(), b.y(), w, b.height()), QBrush(foreImage_));
            else
                p.fillRect(QRectF(b.x(), b.y(), w, b.height()), QColor(70, 130, 220));
        }
    }
    p.restore();
}
