#include "app/windows/SheetWindowController.h"

#include <QEvent>

SheetWindowController::SheetWindowController(std::unique_ptr<QWidget> window, WindowSupport::RunFlags& flags)
    : window_(std::move(window)), flags_(flags)
{
}

SheetWindowController::~SheetWindowController() = default;

void SheetWindowController::setUpSheet()
{
    // A sheet below the main window's tool bar: no frame of its own, kept above its parent.
    window_->setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
    window_->setWindowModality(Qt::ApplicationModal);
    designed_ = window_->size();
    fitToFont();
    window_->installEventFilter(this);
}

void SheetWindowController::fitToFont() { window_->setFixedSize(WindowSupport::sizeToFit(window_.get(), designed_)); }

bool SheetWindowController::beginRun()
{
    if (loop_.isRunning())
        return false;
    loop_.prepare();
    std::lock_guard<std::mutex> g(flags_.lock);
    flags_.canceled.store(false);
    flags_.open.store(true);
    flags_.running.store(true);
    platform::wakePolls();
    return true;
}

void SheetWindowController::runModal()
{
    QWidget* main = WindowSupport::mainWindow();
    window_->move(WindowSupport::sheetOriginOver(main, window_->size()));
    WindowSupport::attachToParent(window_.get(), main);
    loop_.run(window_.get());
    std::lock_guard<std::mutex> g(flags_.lock);
    flags_.open.store(false);
    platform::wakePolls();
}

void SheetWindowController::closeWindow() { endRun({}); }

void SheetWindowController::endRun(const std::function<void()>& whileHidden)
{
    WindowSupport::detachFromParent(window_.get());
    loop_.stop();
    window_->hide();
    if (whileHidden)
        whileHidden();
    if (QWidget* main = WindowSupport::mainWindow())
        main->activateWindow();
    std::lock_guard<std::mutex> g(flags_.lock);
    flags_.running.store(false);
    platform::wakePolls();
}

bool SheetWindowController::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == window_.get() && event->type() == QEvent::Close) {
        event->ignore();
        return true;
    }
    // The window is made once and kept: a font changed later, for instance between two runs,
    // reaches its styled lines and gives it the size they need then.
    if (watched == window_.get() && event->type() == QEvent::FontChange) {
        WindowSupport::restyleForFont(window_.get());
        fitToFont();
    }
    return QObject::eventFilter(watched, event);
}
