#pragma once

#include "app/windows/WindowSupport.h"

#include <QObject>
#include <QPointer>
#include <QWidget>

// A window controller whose window runs application-modal: DoModal() blocks the main thread in
// a modal loop until CancelModal() ends it (or the window is closed). The base of window
// controllers such as the preferences window's.
class ModalController : public QObject {
    Q_OBJECT
public:
    explicit ModalController(QObject* parent = nullptr);
    ~ModalController() override;

    QWidget* window() const { return window_.data(); }
    // The window to run; the controller does not own it.
    void setWindow(QWidget* window);

    bool isModal() const { return isModal_; }
    // The set-up an interface file gives it: not modal.
    void awakeFromNib() { isModal_ = false; }

    // Runs the window application-modal and returns when the run has ended. Nothing happens
    // without a window. Main thread.
    void DoModal();
    // Ends the run when one is going on; afterwards the controller is not modal.
    void CancelModal();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QPointer<QWidget> window_;
    bool isModal_ = false;
    WindowSupport::ModalLoop loop_;
};
