#pragma once

#include "app/windows/SheetWindowController.h"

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
class BusyWindowController : public SheetWindowController, public SheetWindowFacade<BusyWindowController> {
    Q_OBJECT
public:
    static BusyWindowController* controller();

    // Close, canceled, setCancel, closed, WaitForRunning and WaitForClosed come with the facade
    // of every sheet window (SheetWindowFacade).
    static void Show();
    static void setMessage(const QString& message);

    // The instance side, main thread only.
    void show();
    void closeWindow() override;
    void message(const QString& text);

    TransparentWindow* window() const;
    QLabel* txInfo() const;
    SpinningIndicator* indicator() const;

    ~BusyWindowController() override;

private:
    BusyWindowController();

    std::unique_ptr<Ui::BusyWindow> ui_;
};
