#pragma once

#include "app/windows/WindowSupport.h"

#include <QObject>
#include <QString>

#include <memory>

class QLabel;
class SpinningIndicator;
class TransparentWindow;
namespace Ui {
class BusyWindow;
}

// The busy window of a device's library load: one message line beside a spinning indicator.
// The static members are its facade: Show() on the main thread (returns when Close() has ended
// the run), Close() and setMessage() from any thread (carried to the main thread; the caller
// waits), WaitForRunning() for the worker before its first report.
class BusyWindowController : public QObject {
    Q_OBJECT
public:
    static BusyWindowController* controller();

    static void Show();
    static void Close();
    static void setMessage(const QString& message);
    static void WaitForRunning();
    static void WaitForClosed();
    static bool canceled();
    static void setCancel(bool cancel);
    static bool closed();

    // The instance side, main thread only.
    void show();
    void closeWindow();
    void message(const QString& text);

    TransparentWindow* window() const { return window_.get(); }
    QLabel* txInfo() const;
    SpinningIndicator* indicator() const;

    ~BusyWindowController() override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    BusyWindowController();
    static WindowSupport::RunFlags& flags();

    std::unique_ptr<TransparentWindow> window_;
    std::unique_ptr<Ui::BusyWindow> ui_;
    WindowSupport::ModalLoop loop_;
};
