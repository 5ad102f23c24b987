#pragma once

#include <QWidget>

// Opaque white background. The text on it is black whatever the application's palette, so a
// dark theme's light text does not vanish on the white.
class SummaryView : public QWidget {
    Q_OBJECT
public:
    explicit SummaryView(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};
