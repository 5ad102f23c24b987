/*
 * Sets up a frameless, translucent window that swallows mouse presses and moves, and stores a
 * point behind a mutex.
 */
#include "app/windows/TransparentWindow.h"

#include <QMouseEvent>

TransparentWindow::TransparentWindow(const QRect& contentRect, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::FramelessWindowHint)
{
    // A default QRect is invalid and leaves the geometry to Qt.
    if (contentRect.isValid())
        setGeometry(contentRect);
    setAttribute(Qt::WA_TranslucentBackground);
    setAutoFillBackground(false);
    setWindowOpacity(1.0);
}

QPointF TransparentWindow::initialLocation() const
{
    // Keeps a reader from pairing a new x with an old y.
    std::lock_guard<std::mutex> g(lock_);
    return initialLocation_;
}

void TransparentWindow::setInitialLocation(const QPointF& p)
{
    std::lock_guard<std::mutex> g(lock_);
    initialLocation_ = p;
}

void TransparentWindow::mousePressEvent(QMouseEvent* event) { event->accept(); }

void TransparentWindow::mouseMoveEvent(QMouseEvent* event) { event->accept(); }
