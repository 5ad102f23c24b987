#pragma once

#include <QPointF>
#include <QRect>
#include <QWidget>

#include <mutex>

// A borderless window whose background is see-through: only what its children paint shows.
// Whatever flags a caller might want, it is always frameless; it can take the keyboard focus,
// and mouse presses and drags on it do nothing.
class TransparentWindow : public QWidget {
    Q_OBJECT
public:
    explicit TransparentWindow(const QRect& contentRect = QRect(), QWidget* parent = nullptr);

    bool canBecomeKeyWindow() const { return true; }

    QPointF initialLocation() const;
    void setInitialLocation(const QPointF& p);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;

private:
    mutable std::mutex lock_;
    QPointF initialLocation_;
};
