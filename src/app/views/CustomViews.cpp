/*
 * Draws a group of small decorative widgets and builds the rounded path that clips the progress
 * bar. Colours, images and values are kept in members and read in paintEvent, so a change shows at
 * the next repaint. The button's mouse handlers choose an image and request that repaint
 * themselves. The progress bar has its images only after awakeFromNib, while NavigationView loads
 * its own in the constructor and leaves the drawing to TextureView.
 */
#include "app/views/CustomViews.h"

#include "app/views/NamedImages.h"
#include "platform/SystemLog.h"

#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>

#include <algorithm>
#include <cmath>

namespace RoundedRectangle {

// Walks the four corners in turn, minimum y first, adding an arc or a single point for each; the
// straight sides are the lines that join one corner's last point to the next one's first. In a
// painter with y growing downward, bit 2 shows at the top left.
QPainterPath bezierPathWithRoundedRect(const QRectF& R, float cornerRadius, int corners)
{
    const float r = std::min(cornerRadius, static_cast<float>(std::min(R.width(), R.height()) / 2));
    const QRectF I = R.adjusted(r, r, -r, -r);
    // Rectangle coordinates grow upward: minY is the bottom edge. Arcs are built from points so
    // the path reads the same whatever the painter's orientation.
    QPainterPath path;
    bool started = false;
    auto addPoint = [&](QPointF pt) {
        // The first point must open the path with moveTo, or lineTo would draw from (0, 0); either
        // kind of corner may come first.
        if (!started) {
            path.moveTo(pt);
            started = true;
        } else {
            path.lineTo(pt);
        }
    };
    auto addArc = [&](QPointF c, double from, double to) {
        constexpr int kSteps = 12;
        // Both ends are included, so a quarter turn gives 13 points 7.5 degrees apart.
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
    path.closeSubpath();
    return path;
}

QPainterPath bezierPathWithRoundedRect(const QRectF& rect, float cornerRadius)
{
    return bezierPathWithRoundedRect(rect, cornerRadius, 15);
}

} // namespace RoundedRectangle

GradientView::GradientView(QWidget* parent) : QWidget(parent) {}

GradientView::GradientView(const QColor& startColor, const QColor& endColor, QWidget* parent)
    : QWidget(parent), startColor_(startColor), endColor_(endColor), angle_(270)
{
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
    // Half the view's extent measured along the gradient's direction, so the end colours fall on
    // the outermost edges or corners. At 270 degrees in a 100 by 40 view it is 20, and the
    // gradient runs from y 0 to y 40.
    const double half = std::abs(b.width() / 2 * std::cos(a)) + std::abs(b.height() / 2 * std::sin(a));
    const QPointF d(std::cos(a) * half, -std::sin(a) * half);
    QLinearGradient g(c - d, c + d);
    if (startColor_ && endColor_) {
        g.setColorAt(0, *startColor_);
        g.setColorAt(1, *endColor_);
    } else {
        // One colour alone gives a flat fill.
        const QColor only = startColor_ ? *startColor_ : *endColor_;
        g.setColorAt(0, only);
        g.setColorAt(1, only);
    }
    p.fillRect(b, g);
}

void SummaryView::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.fillRect(rect(), Qt::white);
}

void InfoView::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    // The bottom edge in upward coordinates is the last pixel row on screen.
    p.fillRect(QRectF(100, height() - 1, width() - 200, 1), QColor(Qt::lightGray));
}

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
    // A cap is scaled to the bar's height with its proportions kept: 8 by 16 in a bar 24 high
    // becomes 12 wide. A missing cap takes no width, so the middle reaches the edge.
    const double lw = bgLeftSide_.isNull() ? 0 : bgLeftSide_.width() * b.height() / std::max(1, bgLeftSide_.height());
    const double rw = bgRightSide_.isNull() ? 0 : bgRightSide_.width() * b.height() / std::max(1, bgRightSide_.height());
    if (!bgLeftSide_.isNull())
        p.drawPixmap(QRectF(0, 0, lw, b.height()), bgLeftSide_, bgLeftSide_.rect());
    if (!bgCenterSeg_.isNull())
        p.drawPixmap(QRectF(lw, 0, std::max(0.0, b.width() - lw - rw), b.height()), bgCenterSeg_, bgCenterSeg_.rect());
    if (!bgRightSide_.isNull())
        p.drawPixmap(QRectF(b.width() - rw, 0, rw, b.height()), bgRightSide_, bgRightSide_.rect());
    p.save();
    p.setClipPath(RoundedRectangle::bezierPathWithRoundedRect(b, 10));
    const double range = maxValue_ - minValue_;
    // minValue_ must lie below maxValue_; otherwise the division is skipped and only the
    // background shows.
    if (range > 0) {
        const double w = (value_ - minValue_) / range * b.width();
        if (w > 0) {
            if (!foreImage_.isNull())
                p.fillRect(QRectF(b.x(), b.y(), w, b.height()), QBrush(foreImage_));
            else
                p.fillRect(QRectF(b.x(), b.y(), w, b.height()), QColor(70, 130, 220));
        }
    }
    p.restore();
}

TextureView::TextureView(QWidget* parent) : QWidget(parent) {}

void TextureView::paintEvent(QPaintEvent*)
{
    if (backgroundImage_.isNull())
        return;
    QPainter p(this);
    // Mode 2 repeats the image at its own size; other modes stretch it to the view without keeping
    // its proportions.
    if (drawMode_ == 2)
        p.fillRect(rect(), QBrush(backgroundImage_));
    else
        p.drawPixmap(rect(), backgroundImage_);
}

NavigationView::NavigationView(QWidget* parent) : TextureView(parent)
{
    setBackgroundImage(NamedImages::pixmap("nav-bg"));
}

CoolButton::CoolButton(QWidget* parent) : QPushButton(parent)
{
    setFlat(true);
    setAttribute(Qt::WA_Hover, true);
    platform::systemLog("awake");
}

void CoolButton::setImages(const QPixmap& normal, const QPixmap& over, const QPixmap& down, const QPixmap& disable)
{
    imageNormal_ = normal;
    imageOver_ = over;
    imageDown_ = down;
    imageDisable_ = disable;
    face_ = imageNormal_;
    update();
}

void CoolButton::checked(bool flag)
{
    isChecked_ = flag;
    if (!flag)
        face_ = imageNormal_;
    update();
}

void CoolButton::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    // The checked state wins over hover and press without altering face_, which the mouse handlers
    // go on updating meanwhile.
    const QPixmap face = isChecked_ ? imageDown_ : face_;
    if (!face.isNull())
        p.drawPixmap(rect(), face);
    if (!text().isEmpty()) {
        p.setPen(palette().color(QPalette::ButtonText));
        p.drawText(rect(), Qt::AlignCenter, text());
    }
}

void CoolButton::enterEvent(QEnterEvent* event)
{
    face_ = imageOver_;
    update();
    platform::systemLog("Mouse Entered");
    QPushButton::enterEvent(event);
}

void CoolButton::leaveEvent(QEvent* event)
{
    face_ = imageNormal_;
    update();
    platform::systemLog("Mouse Left");
    QPushButton::leaveEvent(event);
}

void CoolButton::mousePressEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton) {
        isDown_ = true;
        face_ = imageDown_;
        update();
    }
    QPushButton::mousePressEvent(event);
}

void CoolButton::mouseReleaseEvent(QMouseEvent* event)
{
    // isDown_ ties the release to a left press seen by this widget.
    if (event->button() == Qt::LeftButton && isDown_) {
        isDown_ = false;
        face_ = imageOver_;
        update();
    }
    QPushButton::mouseReleaseEvent(event);
}
