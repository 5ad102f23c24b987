/*
 * Collects a worker's progress reports and passes them to the progress window in batches. A report
 * overwrites its own slot in a mutex-guarded record and, if no delivery is pending, queues one to
 * the main thread. The delivery waits out the rest of the interval if needed, takes the whole
 * record and applies the filled slots to the controller. Calls that must be in step with the
 * window flush the record synchronously instead. The shared state is kept alive by its queued
 * deliveries, so they may outlast the object that made them.
 */
#include "app/windows/ActivityProgress.h"

#include "app/windows/ActivityController.h"
#include "platform/MainThread.h"

#include <QElapsedTimer>
#include <QTimer>

#include <mutex>
#include <optional>
#include <utility>

// What waits to be shown, and when the window last showed anything.
struct ActivityProgress::State : std::enable_shared_from_this<ActivityProgress::State> {
    struct Job {
        QString message;
        bool showProgress = false;
    };
    // One slot per kind of report, so a new text does not discard a waiting bar value. An empty
    // slot leaves that part of the window as it is.
    struct Waiting {
        std::optional<QString> task;
        bool taskBeforeCancel = false;   // reported while the job was not cancelled
        std::optional<Job> job;
        std::optional<std::pair<int, int>> taskBar;
        std::optional<std::pair<int64_t, int64_t>> jobBar;
    };

    std::mutex lock;
    Waiting waiting;
    bool queued = false;        // a delivery is on its way to the main thread
    QElapsedTimer sinceShown;   // main thread

    // Under the lock: the report goes into waiting; a delivery is queued unless one is.
    template <class Change>
    void report(Change&& change)
    {
        bool queue = false;
        {
            std::lock_guard<std::mutex> g(lock);
            change(waiting);
            queue = !queued;
            queued = true;
        }
        // Done after the lock is released: show() takes the same non-recursive mutex and would
        // deadlock if the delivery ran at once on this thread.
        if (queue)
            platform::performOnMainThread([self = shared_from_this()] { self->deliverWhenDue(); });
    }

    // Main thread: shows what waits once kInterval has passed since the last showing.
    void deliverWhenDue()
    {
        // If the window last changed 30 ms ago, 100 - 30 leaves 70 ms to wait. Before the first
        // showing the timer is invalid and nothing is waited for.
        const qint64 wait = sinceShown.isValid() ? kInterval.count() - sinceShown.elapsed() : 0;
        if (wait > 0) {
            // The queued flag stays set during the wait, so reports made meanwhile join this
            // delivery instead of starting another.
            QTimer::singleShot(static_cast<int>(wait), ActivityController::controller(),
                               [self = shared_from_this()] { self->deliverWhenDue(); });
            return;
        }
        show();
    }

    // Main thread: shows what waits now.
    void show()
    {
        Waiting w;
        {
            std::lock_guard<std::mutex> g(lock);
            // Taking the record and clearing the flag under one lock ensures that a later report
            // queues a new delivery. The widgets are updated after the lock is released, so
            // workers are not held up by them.
            w = std::exchange(waiting, Waiting{});
            queued = false;
        }
        ActivityController* c = ActivityController::controller();
        // Dropped only if the text was reported before the cancel and the cancel has happened
        // since; a text reported after the cancel is shown.
        if (w.task && !(w.taskBeforeCancel && ActivityController::canceled()))
            c->setTaskMessage(*w.task);
        if (w.job)
            c->setJobMessage(w.job->message, w.job->showProgress);
        if (w.taskBar)
            c->updateTaskProgress(w.taskBar->first, w.taskBar->second);
        if (w.jobBar)
            c->updateJobProgress(w.jobBar->first, w.jobBar->second);
        sinceShown.start();
    }
};

ActivityProgress::ActivityProgress() : state_(std::make_shared<State>()) {}

ActivityProgress::~ActivityProgress() = default;

// Ignores the interval and blocks until the window is up to date. A delivery already queued still
// runs later and shows whatever has arrived by then, or nothing.
void ActivityProgress::flush()
{
    const std::shared_ptr<State> state = state_;
    platform::performOnMainThreadAndWait([state] { state->show(); });
}

void ActivityProgress::waitForRunning()
{
    // The wait comes first because the controller sets both bars to zero when a run starts, which
    // would wipe values flushed earlier.
    ActivityController::WaitForRunning();
    flush();
}

void ActivityProgress::startTask(const QString& message)
{
    // Sampled now, at the time of the report, since by delivery the user may have cancelled.
    const bool beforeCancel = !ActivityController::canceled();
    state_->report([&](State::Waiting& w) {
        w.task = message;
        w.taskBeforeCancel = beforeCancel;
    });
}

void ActivityProgress::startJob(const QString& message, bool showProgress)
{
    state_->report([&](State::Waiting& w) { w.job = State::Job{message, showProgress}; });
}

void ActivityProgress::updateTaskProgress(int current, int total)
{
    state_->report([&](State::Waiting& w) { w.taskBar = std::make_pair(current, total); });
}

void ActivityProgress::updateJobProgress(int64_t current, int64_t total)
{
    state_->report([&](State::Waiting& w) { w.jobBar = std::make_pair(current, total); });
}

void ActivityProgress::setIndeterminateTask(bool indeterminate)
{
    // A waiting task value has to arrive before the bar turns busy, because the controller ignores
    // values for a busy bar.
    flush();
    ActivityController::SetIndeterrminateTask(indeterminate);
}

bool ActivityProgress::canceled() const { return ActivityController::canceled(); }
void ActivityProgress::setCancel(bool cancel) { ActivityController::setCancel(cancel); }

// Blocks the worker until the window has been told to close, without waiting for the interval to
// pass.
void ActivityProgress::close()
{
    // The last texts and the close in one hand-over.
    const std::shared_ptr<State> state = state_;
    platform::performOnMainThreadAndWait([state] {
        state->show();
        ActivityController::controller()->closeWindow();
    });
}
