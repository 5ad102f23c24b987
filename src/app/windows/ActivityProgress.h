#pragma once

#include "platform/Progress.h"

// The progress window as the progress of a worker's job: each report goes to the window's
// facade (ActivityController), which carries it to the main thread and waits for it.
class ActivityProgress : public platform::Progress {
public:
    void waitForRunning() override;
    void startTask(const QString& message) override;
    void startJob(const QString& message, bool showProgress) override;
    void updateTaskProgress(int current, int total) override;
    void updateJobProgress(int64_t current, int64_t total) override;
    void setIndeterminateTask(bool indeterminate) override;
    bool canceled() const override;
    void setCancel(bool cancel) override;
    void close() override;
};
