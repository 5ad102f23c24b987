/*
 * Runs a small modal window with a message line and a spinning indicator, around one shared
 * controller held in g_controller. Show() goes through beginRun(), starts the indicator and stays
 * in runModal() until the run ends, while setMessage() hands its text over to the main thread.
 * closeWindow() ends the run and stops the indicator.
 */
#include "app/windows/BusyWindowController.h"

#include "app/views/BusyView.h"
#include "app/windows/TransparentWindow.h"
#include "platform/MainThread.h"
#include "platform/SystemLog.h"
#include "ui_BusyWindowController.h"

namespace {
std::atomic<BusyWindowController*> g_controller{nullptr};
}

BusyWindowController::BusyWindowController()
    : SheetWindowController(std::make_unique<TransparentWindow>(), flags()), ui_(std::make_unique<Ui::BusyWindow>())
{
    ui_->setupUi(window());
    setUpSheet();
}

BusyWindowController::~BusyWindowController() = default;

BusyWindowController* BusyWindowController::controller()
{
    return WindowSupport::sharedController<BusyWindowController>(g_controller,
                                                                 [] { return new BusyWindowController(); });
}

// The cast holds because the constructor gives the base class a TransparentWindow as its sheet.
TransparentWindow* BusyWindowController::window() const { return static_cast<TransparentWindow*>(sheet()); }
QLabel* BusyWindowController::txInfo() const { return ui_->txInfo; }
SpinningIndicator* BusyWindowController::indicator() const { return ui_->indicator; }

void BusyWindowController::Show()
{
    if (!platform::isMainThread()) {
        platform::systemLog(QStringLiteral("BusyWindowController::Show called off the main thread; ignored"));
        return;
    }
    controller()->show();
}

void BusyWindowController::setMessage(const QString& text)
{
    BusyWindowController* c = controller();
    // The text is captured by reference, which works only because this call waits until the lambda
    // has run.
    platform::performOnMainThreadAndWait([c, &text] { c->message(text); });
}

void BusyWindowController::show()
{
    if (!beginRun())
        return;
    ui_->indicator->startAnimation();
    runModal();
}

void BusyWindowController::closeWindow()
{
    // Nothing to spin for while hidden.
    endRun([this] { ui_->indicator->stopAnimation(); });
}

void BusyWindowController::message(const QString& text) { ui_->txInfo->setText(text); }
