#pragma once

#include <QPainter>
#include <QPixmap>
#include <QRectF>
#include <QSlider>

// Draws the preview player's position slider from two images: a bar ("trackbar") that fills
// with light grey from the left up to the playing position, and a knob ("cursor").
class TrackSliderCell {
public:
    // Loads "trackbar" and "cursor".
    void awakeFromNib();
    void setImages(const QPixmap& bar, const QPixmap& knob)
    {
        imageBar_ = bar;
        imageKnob_ = knob;
    }
    const QPixmap& imageBar() const { return imageBar_; }
    const QPixmap& imageKnob() const { return imageKnob_; }

    static QColor backgroundColor() { return QColor::fromRgbF(0.917f, 0.925f, 0.867f, 1.0f); }
    static QColor elapsedColor() { return QColor::fromRgbF(2.0f / 3, 2.0f / 3, 2.0f / 3); }
    static double knobThickness() { return 5.0; }

    // The bar image's place in r: centred, 2 in from the left and 10 narrower, when r is taller
    // than the image; otherwise r itself.
    static QRectF barRect(const QRectF& r, const QSizeF& imageSize);
    // Width of the elapsed fill: (value - minimum) of the range across the bar, plus 2. A range
    // that is still empty (or not a number) fills only the 2; a value outside the range counts
    // as its nearer end.
    static double fillWidth(double barWidth, double value, double minimum, double maximum);

    // Background over all of r, the elapsed fill, then the bar image; nothing without a bar image.
    void drawBarInside(QPainter& p, const QRectF& r, bool flipped, double value, double minimum, double maximum) const;
    // The knob image at its own size, its right edge at the centre of k; nothing without one.
    void drawKnob(QPainter& p, const QRectF& k) const;

private:
    QPixmap imageBar_;
    QPixmap imageKnob_;
};

// A horizontal slider of seconds drawn by TrackSliderCell; mouse and keys are QSlider's own
// (a click moves the knob to the spot clicked). Values are kept in milliseconds.
class TrackSlider : public QSlider {
    Q_OBJECT
public:
    explicit TrackSlider(QWidget* parent = nullptr);

    void setRangeSeconds(double minimum, double maximum);
    void setValueSeconds(double seconds);
    double valueSeconds() const { return value() / 1000.0; }
    double minimumSeconds() const { return minimum() / 1000.0; }
    double maximumSeconds() const { return maximum() / 1000.0; }

    TrackSliderCell& cell() { return cell_; }
    // Where the knob is drawn for the current value.
    QRectF knobRect() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    TrackSliderCell cell_;
};
