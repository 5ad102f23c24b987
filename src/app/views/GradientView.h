#pragma once

#include <QColor>
#include <QWidget>

#include <optional>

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
    // Gives the labels and buttons on the view a text colour that reads on its fill: black on a
    // light gradient, white on a dark one, whatever the application's palette (a dark theme's
    // white text would vanish on the light strips). Called once the colours are set.
    void matchTextToFill();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::optional<QColor> startColor_ = QColor(Qt::white);
    std::optional<QColor> endColor_ = QColor(Qt::white);
    float angle_ = 0;
};
