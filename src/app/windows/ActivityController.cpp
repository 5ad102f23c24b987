/*
 * Runs the modal progress window and lets worker threads change it. Each static reporting call
 * fetches the single controller, packs its arguments and has the main thread apply them through
 * the matching instance method while the caller waits. Show() is the exception: it has to be
 * called on the main thread already, clears the cancel flag and then enters the modal run. Cancel
 * only raises that shared flag and changes the task text; the window stays up until it is closed
 * through the facade.
 */
#include "app/windows/ActivityController.h"

#include "platform/MainThread.h"
#include "platform/SystemLog.h"
#include "ui_ActivityWindow.h"

namespace {
// Atomic because controller() may be called from several threads at once.
std::atomic<ActivityController*> g_controller{nullptr};
}

ActivityController::ActivityController()
    : SheetWindowController(std::make_unique<QWidget>(), flags()), ui_(std::make_unique<Ui::ActivityWindow>())
{
    ui_->setupUi(sheet());
    setUpSheet();
    // A hidden job bar keeps its place, so the lines do not jump when a job shows it again.
    QSizePolicy keep = ui_->pgJob->sizePolicy();
    keep.setRetainSizeWhenHidden(true);
    ui_->pgJob->setSizePolicy(keep);
    connect(ui_->btnCancel, &QPushButton::clicked, this, &ActivityController::OnCancel);
    awakeFromNib();
}

ActivityController::~ActivityController() = default;

// Gives both bars their scale and an empty start; show() does the same again for each run, since
// the one instance is reused.
void ActivityController::awakeFromNib()
{
    for (QProgressBar* bar : {ui_->pgTask, ui_->pgJob}) {
        bar->setRange(0, kBarScale);
        bar->setValue(0);
    }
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
    // The modal run works on widgets, which Qt allows only on the main thread, so a call from
    // elsewhere is logged and dropped rather than carried over.
    if (!platform::isMainThread()) {
        platform::systemLog(QStringLiteral("ActivityController::Show called off the main thread; ignored"));
        return;
    }
    // Cleared before the window appears; otherwise a cancel from the previous run would stop the
    // new job at its first test.
    setCancel(false);
    controller()->show();
}

void ActivityController::StartTaskWithMessage(const QString& message)
{
    ActivityController* c = controller();
    // Capturing the message by reference is sound only because this call waits until the lambda
    // has run. A call that did not wait would need a copy.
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
    // Stored as 64-bit values and read back with toLongLong(), so amounts beyond the range of int
    // survive the trip.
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

// The instance side.

void ActivityController::show()
{
    // When the run may not begin, the bars are left untouched and no modal loop starts.
    if (!beginRun())
        return;
    // The last run may have ended with a busy bar or part-filled bars, so both go back to a
    // determinate range at zero before the window shows.
    indeterminatedTask(false);
    for (QProgressBar* bar : {ui_->pgTask, ui_->pgJob}) {
        bar->setRange(0, kBarScale);
        bar->setValue(0);
    }
    // Blocks here for as long as the window runs, so any preparation has to come before it.
    runModal();
}

void ActivityController::setTaskMessage(const QString& message) { ui_->labelTask->setText(message); }

void ActivityController::setJobMessage(const QVariantMap& info)
{
    setJobMessage(info.value("message").toString(), info.value("show").toBool());
}

void ActivityController::setJobMessage(const QString& message, bool showProgress)
{
    ui_->labelJob->setText(message);
    // Hiding the bar suits a job without measurable progress; the label is set in either case.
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
    // The casts come before the division: 1 of 4 gives 0.25, where int division would give 0. A
    // total of 0 raises no integer division error; it gives NaN or an infinity, which is passed
    // on.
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

// A maximum of 0 marks the busy state, so no separate flag is kept. Switching to determinate
// touches only a busy bar; one that already has a range keeps it and its value.
void ActivityController::indeterminatedTask(bool indeterminate)
{
    // A QProgressBar with an empty range is a busy bar and animates while it is shown.
    if (indeterminate)
        ui_->pgTask->setRange(0, 0);
    else if (ui_->pgTask->maximum() == 0)
        ui_->pgTask->setRange(0, kBarScale);
}

// The button is hidden rather than disabled when cancelling is not possible.
void ActivityController::SetCanCancel(const QVariant& cancelable) { ui_->btnCancel->setVisible(cancelable.toBool()); }

// Nothing is interrupted here. The worker has to notice the flag through canceled() and close the
// window itself.
void ActivityController::OnCancel()
{
    setCancel(true);
    ui_->labelTask->setText(QStringLiteral("Canceling..."));
}
