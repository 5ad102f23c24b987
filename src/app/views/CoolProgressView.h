#pragma once

#include <QPixmap>
#include <QWidget>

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
