#include "app/windows/BusyWindowController.h"

#include "app/views/BusyView.h"
#include "app/windows/TransparentWindow.h"
#include "platform/MainThread.h"
#include "platform/SystemLog.h"
#include "ui_BusyWindowController.h"

#include <QEvent>

namespace {
std::atomic<BusyWindowController*> g_controller{nullptr};
}

BusyWindowController::BusyWindowController()
    : window_(std::make_unique<TransparentWindow>()), ui_(std::make_unique<Ui::BusyWindow>())
{
    ui_->setupUi(window_.get());
    window_->setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
    window_->setWindowModality(Qt::ApplicationModal);
    window_->setFixedSize(window_->size());
    window_->installEventFilter(this);
}

BusyWindowController::~BusyWindowController() = default;

WindowSupport::RunFlags& BusyWindowController::flags()
{
    static WindowSupport::RunFlags f;
    return f;
}

BusyWindowController* BusyWindowController::controller()
{
    return WindowSupport::sharedController<BusyWindowController>(g_controller, [] { return new BusyWindowController(); });
}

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

void BusyWindowController::Close()
{
    BusyWindowController* c = controller();
    platform::performOnMainThreadAndWait([c] { c->closeWindow(); });
}

void BusyWindowController::setMessage(const QString& text)
{
    BusyWindowController* c = controller();
    platform::performOnMainThreadAndWait([c, &text] { c->message(text); });
}

void BusyWindowController::WaitForRunning()
{
    WindowSupport::pollEventLoopUntil([] { return flags().running.load(); });
}

void BusyWindowController::WaitForClosed()
{
    WindowSupport::pollEventLoopUntil([] { return !flags().open.load(); });
}

bool BusyWindowController::canceled()
{
    return flags().canceled.load();
}

void BusyWindowController::setCancel(bool cancel)
{
    flags().canceled.store(cancel);
}

bool BusyWindowController::closed()
{
    return !flags().open.load();
}

void BusyWindowController::show()
{
    // One run at a time: a second show while the window runs would leave the flags of the
    // first run wrong.
    if (loop_.isRunning())
        return;
    loop_.prepare();
    {
        std::lock_guard<std::mutex> g(flags().lock);
        flags().canceled.store(false);
        flags().open.store(true);
        flags().running.store(true);
    }
    QWidget* main = WindowSupport::mainWindow();
    window_->move(WindowSupport::sheetOriginOver(main, window_->size()));
    ui_->indicator->startAnimation();
    WindowSupport::attachToParent(window_.get(), main);
    loop_.run(window_.get());
    std::lock_guard<std::mutex> g(flags().lock);
    flags().open.store(false);
}

void BusyWindowController::closeWindow()
{
    WindowSupport::detachFromParent(window_.get());
    loop_.stop();
    window_->hide();
    // Nothing to spin for while hidden.
    ui_->indicator->stopAnimation();
    if (QWidget* main = WindowSupport::mainWindow())
        main->activateWindow();
    std::lock_guard<std::mutex> g(flags().lock);
    flags().running.store(false);
}

void BusyWindowController::message(const QString& text)
{
    ui_->txInfo->setText(text);
}

bool BusyWindowController::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == window_.get() && event->type() == QEvent::Close) {
        event->ignore();
        return true;
    }
    return QObject::eventFilter(watched, event);
}
