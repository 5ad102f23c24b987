/*
 * Tries how notifications and calls reach their thread. post() delivers at once on the posting
 * thread, while postOnMainThread() and performOnMainThread() only queue and need the main thread's
 * event loop. No loop runs by itself in these tests, so they first get the application object from
 * app() and then run the loop with spinUntil() or processEvents(). What is checked before that
 * shows that nothing was delivered early.
 */
#include "platform/MainThread.h"
#include "platform/NotificationCenter.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

// Gives the one application object, made at the first call and never deleted. argc and argv are
// static because QCoreApplication keeps using them for as long as it lives.
QCoreApplication& app()
{
    static int argc = 1;
    static char name[] = "test_platform";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* a =
        QCoreApplication::instance() ? QCoreApplication::instance() : new QCoreApplication(argc, argv);
    return *a;
}

// Runs the event loop until pred holds or the time is up.
bool spinUntil(const std::function<bool()>& pred, int ms = 3000)
{
    QElapsedTimer t;
    t.start();
    // pred is asked before each round, so a condition that already holds needs no event
    // processing.
    while (!pred() && t.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    // Asked once more, so a condition that came true in the last round counts even if the time is
    // up.
    return pred();
}

}   // namespace

TEST(NotificationCenter, DeliversOnThePostingThreadWithPayload)
{
    app();
    platform::NotificationCenter center;
    std::thread::id seenOn;
    QString seenObject;
    QVariantMap seenInfo;
    auto token = center.addObserver("msgTaskMessage", [&](const platform::Notification& n) {
        seenOn = std::this_thread::get_id();
        seenObject = n.objectAs<QString>();
        seenInfo = n.userInfo;
    });
    std::thread worker([&] { center.post("msgTaskMessage", QString("Loading Tracks..."), {{"k", 7}}); });
    // Taken before join(), since a joined thread no longer has an id of its own.
    const auto workerId = worker.get_id();
    // join() puts the worker's writes before the reads below, so the plain variables need no lock.
    // No event loop has run, so the delivery was direct.
    worker.join();
    EXPECT_EQ(seenOn, workerId);
    EXPECT_EQ(seenObject, "Loading Tracks...");
    EXPECT_EQ(seenInfo.value("k").toInt(), 7);
    center.removeObserver(token);
}

TEST(NotificationCenter, OnlyMatchingNamesAndEmptyNameSeesAll)
{
    platform::NotificationCenter center;
    int specific = 0, all = 0;
    center.addObserver("msgA", [&](const platform::Notification&) { ++specific; });
    center.addObserver("", [&](const platform::Notification&) { ++all; });
    center.post("msgA");
    center.post("msgB");
    // msgA reaches both observers and msgB only the one with the empty name, hence 1 and 2.
    EXPECT_EQ(specific, 1);
    EXPECT_EQ(all, 2);
}

TEST(NotificationCenter, ObjectOfAnotherTypeReadsAsDefault)
{
    platform::Notification n{"x", 42, {}};
    // The 42 is not turned into the text "42": another type gives a null string.
    EXPECT_TRUE(n.objectAs<QString>().isNull());
    EXPECT_EQ(n.objectAs<int>(), 42);
}

TEST(NotificationCenter, RemovedObserverGetsNothingAlsoFromQueuedPosts)
{
    app();
    platform::NotificationCenter center;
    int calls = 0;
    auto token = center.addObserver("msgX", [&](const platform::Notification&) { ++calls; });
    center.postOnMainThread("msgX");   // queued, not yet delivered
    center.removeObserver(token);
    center.post("msgX");
    // The queued post comes up only now, after the removal, so the removal has to count at
    // delivery and not just at posting.
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    EXPECT_EQ(calls, 0);
}

TEST(NotificationCenter, ObserverMayRemoveItselfWhileBeingCalled)
{
    platform::NotificationCenter center;
    int calls = 0;
    // Declared ahead of addObserver() so that the observer can capture it. It holds the real token
    // before the first post calls the observer.
    platform::NotificationCenter::Token token = 0;
    token = center.addObserver("msgX", [&](const platform::Notification&) {
        ++calls;
        center.removeObserver(token);
    });
    center.post("msgX");
    center.post("msgX");
    EXPECT_EQ(calls, 1);
}

TEST(NotificationCenter, PostOnMainThreadFromWorkerArrivesOnMainThread)
{
    app();
    platform::NotificationCenter center;
    std::atomic<bool> onMain{false};
    std::atomic<int> calls{0};
    center.addObserver("msgFinishLoadingContents", [&](const platform::Notification&) {
        onMain = QThread::currentThread() == app().thread();
        ++calls;
    });
    std::thread worker([&] { center.postOnMainThread("msgFinishLoadingContents"); });
    worker.join();
    EXPECT_EQ(calls.load(), 0) << "delivery waits for the main thread's event loop";
    ASSERT_TRUE(spinUntil([&] { return calls.load() == 1; }));
    EXPECT_TRUE(onMain.load());
}

TEST(MainThread, WaitingCallOnTheMainThreadRunsDirectly)
{
    app();
    bool ran = false;
    platform::performOnMainThreadAndWait([&] { ran = true; });   // would deadlock if it queued
    EXPECT_TRUE(ran);
    EXPECT_TRUE(platform::isMainThread());
}

TEST(MainThread, WaitingCallFromWorkerRunsOnMainAndBlocksUntilDone)
{
    app();
    std::atomic<bool> workerDone{false};
    std::atomic<bool> ranOnMain{false};
    int value = 0;
    std::thread worker([&] {
        platform::performOnMainThreadAndWait([&] {
            ranOnMain = QThread::currentThread() == app().thread();
            value = 5;
        });
        // The call returned only after fn ran.
        EXPECT_EQ(value, 5);
        EXPECT_FALSE(platform::isMainThread());
        workerDone = true;
    });
    // The loop must run before join(): the worker waits for the main thread, so joining first
    // would leave each waiting for the other.
    ASSERT_TRUE(spinUntil([&] { return workerDone.load(); }));
    worker.join();
    EXPECT_TRUE(ranOnMain.load());
}

TEST(MainThread, NonWaitingCallIsQueuedEvenOnTheMainThread)
{
    app();
    bool ran = false;
    platform::performOnMainThread([&] { ran = true; });
    // ran can only turn true inside spinUntil(), where the event loop runs on this same thread, so
    // a plain bool is enough.
    EXPECT_FALSE(ran);
    ASSERT_TRUE(spinUntil([&] { return ran; }));
}
