#include "platform/MainThread.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QMetaObject>
#include <QScopeGuard>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <mutex>
#include <vector>

namespace platform {

namespace {

// The loops of the polls under way; wakePolls() ends their runs.
std::mutex gPollsLock;
std::vector<QEventLoop*> gPolls;

}   // namespace

bool isMainThread()
{
    QCoreApplication* app = QCoreApplication::instance();
    return app == nullptr || QThread::currentThread() == app->thread();
}

void performOnMainThreadAndWait(const std::function<void()>& fn)
{
    QCoreApplication* app = QCoreApplication::instance();
    if (app == nullptr || QThread::currentThread() == app->thread()) {
        fn();
        return;
    }
    QMetaObject::invokeMethod(
        app, [&fn]() { fn(); }, Qt::BlockingQueuedConnection);
}

void performOnMainThread(std::function<void()> fn)
{
    QCoreApplication* app = QCoreApplication::instance();
    if (app == nullptr) {
        fn();
        return;
    }
    QMetaObject::invokeMethod(app, std::move(fn), Qt::QueuedConnection);
}

void pollEventLoopUntil(const std::function<bool()>& done)
{
    if (done())
        return;
    // QEventLoop gives a thread that has none (a std::thread, say) an event dispatcher.
    QEventLoop loop;
    QTimer tick;
    tick.setSingleShot(true);
    QObject::connect(&tick, &QTimer::timeout, &loop, &QEventLoop::quit);
    {
        std::lock_guard<std::mutex> g(gPollsLock);
        gPolls.push_back(&loop);
    }
    const auto unlisted = qScopeGuard([&loop] {
        std::lock_guard<std::mutex> g(gPollsLock);
        gPolls.erase(std::find(gPolls.begin(), gPolls.end(), &loop));
    });
    while (!done()) {
        tick.start(10);
        loop.exec();
    }
}

void wakePolls()
{
    // A quit queued to the loop's own thread: one that comes before the run begins ends that run
    // as soon as it starts, so no wake is lost between the test and the run.
    std::lock_guard<std::mutex> g(gPollsLock);
    for (QEventLoop* loop : gPolls)
        QMetaObject::invokeMethod(loop, &QEventLoop::quit, Qt::QueuedConnection);
}

}   // namespace platform
