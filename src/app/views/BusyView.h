#pragma once

#include <QTimer>
#include <QWidget>

// A plain container of the busy window: it draws nothing of its own.
class BusyView : public QWidget {
    Q_OBJECT
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent* event) override;
};

// A spinning indicator of work without a measure: twelve spokes around a centre, the bright one
// moving round while it animates.
class SpinningIndicator : public QWidget {
    Q_OBJECT
public:
    explicit SpinningIndicator(QWidget* parent = nullptr);

    void startAnimation();
    void stopAnimation();
    bool isAnimating() const { return timer_.isActive(); }

    QColor color() const { return color_; }
    void setColor(const QColor& c);

    QSize sizeHint() const override { return QSize(32, 32); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void setAnimating(bool animating);

    QTimer timer_;
    int step_ = 0;
    QColor color_ = Qt::white;
};
