#include "app/windows/ActivityProgress.h"

#include "app/windows/ActivityController.h"

void ActivityProgress::waitForRunning() { ActivityController::WaitForRunning(); }
void ActivityProgress::startTask(const QString& message) { ActivityController::StartTaskWithMessage(message); }
void ActivityProgress::startJob(const QString& message, bool showProgress)
{
    ActivityController::StartJobWithMessage(message, showProgress);
}
void ActivityProgress::updateTaskProgress(int current, int total) { ActivityController::UpdateTaskProgress(current, total); }
void ActivityProgress::updateJobProgress(int64_t current, int64_t total)
{
    ActivityController::UpdateJobProgress(current, total);
}
void ActivityProgress::setIndeterminateTask(bool indeterminate) { ActivityController::SetIndeterrminateTask(indeterminate); }
bool ActivityProgress::canceled() const { return ActivityController::canceled(); }
void ActivityProgress::setCancel(bool cancel) { ActivityController::setCancel(cancel); }
void ActivityProgress::close() { ActivityController::Close(); }
