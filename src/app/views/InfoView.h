#pragma once

#include <QWidget>

// A one-point light-grey line along the bottom edge, inset 100 points on both sides.
class InfoView : public QWidget {
    Q_OBJECT
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent* event) override;
};
