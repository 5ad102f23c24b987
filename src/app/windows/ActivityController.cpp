#include "app/windows/ActivityController.h"

#include "platform/MainThread.h"
#include "platform/SystemLog.h"
#include "ui_ActivityWindow.h"

#include <QEvent>

namespace {
std::atomic<ActivityController*> g_controller{nullptr};
}

ActivityController::ActivityController() : window_(std::make_unique<QWidget>()), ui_(std::make_unique<Ui::ActivityWindow>())
{
    ui_->setupUi(window_.get());
    // A sheet below the main window's tool bar: no frame of its own, kept above its parent.
    window_->setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
    window_->setWindowModality(Qt::ApplicationModal);
    window_->setFixedSize(window_->size());
    window_->installEventFilter(this);
    // A hidden job bar keeps its place, so the lines do not jump when a job shows it again.
    QSizePolicy keep = ui_->pgJob->sizePolicy();
    keep.setRetainSizeWhenHidden(true);
    ui_->pgJob->setSizePolicy(keep);
    connect(ui_->btnCancel, &QPushButton::clicked, this, &ActivityController::OnCancel);
    awakeFromNib();
}

ActivityController::~ActivityController() = default;

void ActivityController::awakeFromNib()
{
    for (QProgressBar* bar : {ui_->pgTask, ui_->pgJob}) {
        bar->setRange(0, kBarScale);
        bar->setValue(0);
    }
}

WindowSupport::RunFlags& ActivityController::flags()
{
    static WindowSupport::RunFlags f;
    return f;
}

ActivityController* ActivityController::controller()
{
    return WindowSupport::sharedController<ActivityController>(g_controller, [] { return new ActivityController(); });
}

QLabel* ActivityController::labelTask() const { return ui_->labelTask; }
QLabel* ActivityController::labelJob() const { return ui_->labelJob; }
QProgressBar* ActivityController::pgTask() const { return ui_->pgTask; }
QProgressBar* ActivityController::pgJob() const { return ui_->pgJob; }
QPushButton* ActivityController::btnCancel() const { return ui_->btnCancel; }
QWidget* ActivityController::backView() const { return ui_->backView; }

// The facade.

void ActivityController::Show()
{
    if (!platform::isMainThread()) {
        platform::systemLog(QStringLiteral("ActivityController::Show called off the main thread; ignored"));
        return;
    }
    setCancel(false);
    controller()->show();
}

void ActivityController::Close()
{
    ActivityController* c = controller();
    platform::performOnMainThreadAndWait([c] { c->closeWindow(); });
}

void ActivityController::StartTaskWithMessage(const QString& message)
{
    ActivityController* c = controller();
    platform::performOnMainThreadAndWait([c, &message] { c->setTaskMessage(message); });
}

void ActivityController::StartJobWithMessage(const QString& message, bool showProgress)
{
    ActivityController* c = controller();
    const QVariantMap info{{"message", message}, {"show", showProgress}};
    platform::performOnMainThreadAndWait([c, &info] { c->setJobMessage(info); });
}

void ActivityController::UpdateTaskProgress(int current, int total)
{
    ActivityController* c = controller();
    const QVariantMap info{{"current", current}, {"total", total}};
    platform::performOnMainThreadAndWait([c, &info] { c->updateTaskProgress(info); });
}

void ActivityController::UpdateJobProgress(int64_t current, int64_t total)
{
    ActivityController* c = controller();
    const QVariantMap info{{"current", QVariant::fromValue<qint64>(current)},
                           {"total", QVariant::fromValue<qint64>(total)}};
    platform::performOnMainThreadAndWait([c, &info] { c->updateJobProgress(info); });
}

void ActivityController::SetIndeterrminateTask(bool indeterminate)
{
    ActivityController* c = controller();
    platform::performOnMainThreadAndWait([c, indeterminate] { c->syncIndeterminatedTask(indeterminate); });
}

void ActivityController::SetCancelable(bool cancelable)
{
    ActivityController* c = controller();
    platform::performOnMainThreadAndWait([c, cancelable] { c->SetCanCancel(cancelable); });
}

bool ActivityController::canceled()
{
    return flags().canceled.load();
}

void ActivityController::setCancel(bool cancel)
{
    flags().canceled.store(cancel);
}

bool ActivityController::closed()
{
    return !flags().open.load();
}

void ActivityController::WaitForRunning()
{
    WindowSupport::pollEventLoopUntil([] { return flags().running.load(); });
}

void ActivityController::WaitForClosed()
{
    WindowSupport::pollEventLoopUntil([] { return !flags().open.load(); });
}

// The instance side.

void ActivityController::show()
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
    indeterminatedTask(false);
    QWidget* main = WindowSupport::mainWindow();
    window_->move(WindowSupport::sheetOriginOver(main, window_->size()));
    for (QProgressBar* bar : {ui_->pgTask, ui_->pgJob}) {
        bar->setRange(0, kBarScale);
        bar->setValue(0);
    }
    WindowSupport::attachToParent(window_.get(), main);
    loop_.run(window_.get());
    std::lock_guard<std::mutex> g(flags().lock);
    flags().open.store(false);
}

void ActivityController::closeWindow()
{
    WindowSupport::detachFromParent(window_.get());
    loop_.stop();
    window_->hide();
    if (QWidget* main = WindowSupport::mainWindow())
        main->activateWindow();
    std::lock_guard<std::mutex> g(flags().lock);
    flags().running.store(false);
}

void ActivityController::setTaskMessage(const QString& message)
{
    ui_->labelTask->setText(message);
}

void ActivityController::setJobMessage(const QVariantMap& info)
{
    setJobMessage(info.value("message").toString(), info.value("show").toBool());
}

void ActivityController::setJobMessage(const QString& message, bool showProgress)
{
    ui_->labelJob->setText(message);
    ui_->pgJob->setVisible(showProgress);
}

void ActivityController::updateTaskProgress(const QVariantMap& info)
{
    updateTaskProgress(info.value("current").toInt(), info.value("total").toInt());
}

void ActivityController::updateTaskProgress(int current, int total)
{
    // An indeterminate bar has no value to take.
    if (ui_->pgTask->maximum() == 0)
        return;
    WindowSupport::setBarFraction(ui_->pgTask, static_cast<double>(current) / static_cast<double>(total), kBarScale);
}

void ActivityController::updateJobProgress(const QVariantMap& info)
{
    updateJobProgress(info.value("current").toLongLong(), info.value("total").toLongLong());
}

void ActivityController::updateJobProgress(int64_t current, int64_t total)
{
    WindowSupport::setBarFraction(ui_->pgJob, static_cast<double>(current) / static_cast<double>(total), kBarScale);
}

void ActivityController::syncIndeterminatedTask(const QVariant& indeterminate)
{
    indeterminatedTask(indeterminate.toBool());
}

void ActivityController::indeterminatedTask(bool indeterminate)
{
    // A QProgressBar with an empty range is a busy bar and animates while it is shown.
    if (indeterminate)
        ui_->pgTask->setRange(0, 0);
    else if (ui_->pgTask->maximum() == 0)
        ui_->pgTask->setRange(0, kBarScale);
}

void ActivityController::SetCanCancel(const QVariant& cancelable)
{
    ui_->btnCancel->setVisible(cancelable.toBool());
}

void ActivityController::OnCancel()
{
    setCancel(true);
    ui_->labelTask->setText(QStringLiteral("Canceling..."));
}

bool ActivityController::eventFilter(QObject* watched, QEvent* event)
{
    // The window ends only through Close(); a close request from the window system is refused,
    // or the modal loop would run on with no window.
    if (watched == window_.get() && event->type() == QEvent::Close) {
        event->ignore();
        return true;
    }
    return QObject::eventFilter(watched, event);
}
