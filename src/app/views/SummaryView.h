#pragma once

#include <QWidget>

// Opaque white background.
class SummaryView : public QWidget {
    Q_OBJECT
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent* event) override;
};
