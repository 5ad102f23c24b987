#pragma once

#include "platform/Progress.h"

#include <chrono>
#include <memory>

// The progress window as the progress of a worker's job. Texts and bars do not hold up the
// worker: each report replaces what is waiting to be shown, and what is waiting reaches the
// window on the main thread at most once per kInterval. Nothing is lost at the end: close()
// shows what is still waiting before the window closes, and waitForRunning() and
// setIndeterminateTask() show it first too, so the window sees the reports in their order.
// A text reported before the user cancelled does not replace the window's "Canceling...".
class ActivityProgress : public platform::Progress {
public:
    static constexpr std::chrono::milliseconds kInterval{100};

    ActivityProgress();
    ~ActivityProgress() override;

    void waitForRunning() override;
    void startTask(const QString& message) override;
    void startJob(const QString& message, bool showProgress) override;
    void updateTaskProgress(int current, int total) override;
    void updateJobProgress(int64_t current, int64_t total) override;
    void setIndeterminateTask(bool indeterminate) override;
    bool canceled() const override;
    void setCancel(bool cancel) override;
    void close() override;

private:
    struct State;
    void flush();
    std::shared_ptr<State> state_;   // shared with the deliveries queued to the main thread
};
