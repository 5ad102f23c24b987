#pragma once

#include "app/windows/WindowSupport.h"
#include "platform/MainThread.h"

#include <QObject>
#include <QWidget>

#include <functional>
#include <memory>

// What the progress and busy windows share: one window per class, shown application-modal on
// the main thread as a sheet under the main window's tool bar, whose run only closeWindow()
// ends (a close request from the window system is refused, or the modal loop would run on with
// no window), and the flags of the run that workers read.
class SheetWindowController : public QObject {
public:
    ~SheetWindowController() override;

    // Ends the run: the window leaves its parent and hides, the main window is active again,
    // and running is cleared. Main thread only.
    virtual void closeWindow();

protected:
    SheetWindowController(std::unique_ptr<QWidget> window, WindowSupport::RunFlags& flags);

    QWidget* sheet() const { return window_.get(); }
    // Once the interface file is set up in the window: a frameless, application-modal window of
    // the size the file gives it, or larger where a large font needs more room for its lines,
    // fitted again when the font changes later.
    void setUpSheet();
    // Opens a run: canceled cleared, open and running set. False while a run is going on: a
    // second show would leave the flags of the first run wrong.
    bool beginRun();
    // Places the window over the main window and runs it modal; returns when the run has ended,
    // with open cleared.
    void runModal();
    // closeWindow() with a step of the window's own once it is hidden.
    void endRun(const std::function<void()>& whileHidden);

    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // The size of the file, or larger where the font in force needs more room for the lines.
    void fitToFont();

    std::unique_ptr<QWidget> window_;
    QSize designed_;
    WindowSupport::RunFlags& flags_;
    WindowSupport::ModalLoop loop_;
};

// The class side of a sheet window's facade, over the process-wide flags of Controller:
// workers call these from any thread.
template <class Controller>
class SheetWindowFacade {
public:
    static void Close()
    {
        Controller* c = Controller::controller();
        platform::performOnMainThreadAndWait([c] { c->closeWindow(); });
    }
    static bool canceled() { return flags().canceled.load(); }
    static void setCancel(bool cancel) { flags().canceled.store(cancel); }
    static bool closed() { return !flags().open.load(); }
    // Returns once a run has begun (at once while one runs).
    static void WaitForRunning()
    {
        WindowSupport::pollEventLoopUntil([] { return flags().running.load(); });
    }
    static void WaitForClosed()
    {
        WindowSupport::pollEventLoopUntil([] { return !flags().open.load(); });
    }

protected:
    static WindowSupport::RunFlags& flags()
    {
        static WindowSupport::RunFlags f;
        return f;
    }
};
