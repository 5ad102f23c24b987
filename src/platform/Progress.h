#pragma once

#include <QString>

#include <cstdint>

namespace platform {

// What a job on a worker thread reports its progress through: a task line and a job line, each
// a text over a bar, and a cancel flag that the user sets. The application implements it over
// its progress window; tests give their own.
//
// The worker calls waitForRunning() first, then reports, tests canceled() between items and
// ends with close() whatever the outcome. Every member may be called from any thread. A report
// may reach the screen a moment later, and a run of quick reports may show only its last one;
// the last report before close() is always shown.
class Progress {
public:
    virtual ~Progress() = default;

    // Returns when whatever shows the reports has started to run.
    virtual void waitForRunning() = 0;
    virtual void startTask(const QString& message) = 0;
    // The job line's text; the job bar is shown or hidden with it.
    virtual void startJob(const QString& message, bool showProgress) = 0;
    // The bars: current of total (a quotient of the two).
    virtual void updateTaskProgress(int current, int total) = 0;
    virtual void updateJobProgress(int64_t current, int64_t total) = 0;
    virtual void setIndeterminateTask(bool indeterminate) = 0;
    virtual bool canceled() const = 0;
    virtual void setCancel(bool cancel) = 0;
    // Ends the run; the worker's last call.
    virtual void close() = 0;
};

}   // namespace platform
