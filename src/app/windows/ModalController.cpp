#include "app/windows/ModalController.h"

#include <QEvent>

ModalController::ModalController(QObject* parent) : QObject(parent) {}

ModalController::~ModalController()
{
    if (window_)
        window_->removeEventFilter(this);
}

void ModalController::setWindow(QWidget* window)
{
    if (window_)
        window_->removeEventFilter(this);
    window_ = window;
    if (window_)
        window_->installEventFilter(this);
}

void ModalController::DoModal()
{
    if (!window_)
        return;
    isModal_ = true;
    loop_.prepare();
    loop_.run(window_);
}

void ModalController::CancelModal()
{
    if (isModal_)
        loop_.stop();
    isModal_ = false;
}

bool ModalController::eventFilter(QObject* watched, QEvent* event)
{
    // A modal window closed by the user (its close button, the window manager) ends the run;
    // otherwise the main thread would stay in a loop that nothing can end.
    if (watched == window_ && event->type() == QEvent::Hide && loop_.isRunning())
        CancelModal();
    return QObject::eventFilter(watched, event);
}
