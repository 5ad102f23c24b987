#pragma once

#include <QColor>
#include <QPainterPath>
#include <QPixmap>
#include <QPushButton>
#include <QRectF>
#include <QWidget>

#include <optional>

// Rounded-rectangle paths. The corner mask uses bit 1 top-left, 2 bottom-left, 4 top-right,
// 8 bottom-right, with y growing upward (as the rectangle is given); 15 rounds all four.
namespace RoundedRectangle {
QPainterPath bezierPathWithRoundedRect(const QRectF& rect, float cornerRadius, int inCorners);
QPainterPath bezierPathWithRoundedRect(const QRectF& rect, float cornerRadius);
} // namespace RoundedRectangle

// A view filled with a linear gradient from startColor to endColor at angle degrees,
// counter-clockwise from the positive x axis (270 puts the start colour at the top).
class GradientView : public QWidget {
    Q_OBJECT
public:
    explicit GradientView(QWidget* parent = nullptr);
    GradientView(const QColor& startColor, const QColor& endColor, QWidget* parent = nullptr);

    std::optional<QColor> startColor() const { return startColor_; }
    void setStartColor(const std::optional<QColor>& c) { startColor_ = c; }
    std::optional<QColor> endColor() const { return endColor_; }
    void setEndColor(const std::optional<QColor>& c) { endColor_ = c; }
    float angle() const { return angle_; }
    void setAngle(float a) { angle_ = a; }
    // The set-up an interface file gives it: angle 270.
    void awakeFromNib() { angle_ = 270; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::optional<QColor> startColor_ = QColor(Qt::white);
    std::optional<QColor> endColor_ = QColor(Qt::white);
    float angle_ = 0;
};

// Opaque white background.
class SummaryView : public QWidget {
    Q_OBJECT
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent* event) override;
};

// A one-point light-grey line along the bottom edge, inset 100 points on both sides.
class InfoView : public QWidget {
    Q_OBJECT
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent* event) override;
};

// A progress bar of images: a three-part background and a pattern fill clipped to a rounded rectangle.
class CoolProgressView : public QWidget {
    Q_OBJECT
public:
    explicit CoolProgressView(QWidget* parent = nullptr);
    void awakeFromNib();

    double minValue() const { return minValue_; }
    void setMinValue(double v) { minValue_ = v; }
    double maxValue() const { return maxValue_; }
    void setMaxValue(double v) { maxValue_ = v; }
    double value() const { return value_; }
    void setValue(double v)
    {
        value_ = v;
        update();
    }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QPixmap bgLeftSide_, bgRightSide_, bgCenterSeg_, foreImage_;
    double minValue_ = 0.0, maxValue_ = 100.0, value_ = 50.0;
};

// A view drawing a background image, stretched (mode 1) or tiled (mode 2).
class TextureView : public QWidget {
    Q_OBJECT
public:
    explicit TextureView(QWidget* parent = nullptr);
    QPixmap backgroundImage() const { return backgroundImage_; }
    void setBackgroundImage(const QPixmap& p) { backgroundImage_ = p; }
    int backgroundImageDrawMode() const { return drawMode_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    int drawMode_ = 1;

private:
    QPixmap backgroundImage_;
};

class NavigationView : public TextureView {
    Q_OBJECT
public:
    explicit NavigationView(QWidget* parent = nullptr);
};

// Holds the preview player's controls; draws nothing of its own.
class PlayerView : public TextureView {
    Q_OBJECT
public:
    using TextureView::TextureView;
};

// A button drawn from images: normal, hovered, pressed; a checked button shows its pressed face.
class CoolButton : public QPushButton {
    Q_OBJECT
public:
    explicit CoolButton(QWidget* parent = nullptr);

    void setImages(const QPixmap& normal, const QPixmap& over, const QPixmap& down, const QPixmap& disable = {});
    void checked(bool flag);
    bool isCheckedFace() const { return isChecked_; }
    // The face shown now: imageNormal, imageOver or imageDown.
    QPixmap imageBackground() const { return face_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    QPixmap imageNormal_, imageOver_, imageDown_, imageDisable_, face_;
    bool isChecked_ = false;
    bool isDown_ = false;
};
