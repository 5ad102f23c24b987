#include "platform/MainThread.h"
#include "platform/Termination.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <thread>

#include <unistd.h>

TEST(Termination, ARequestToEndRunsOnTheMainThreadFromItsEventLoop)
{
    static int argc = 1;
    static char name[] = "test_platform";
    static char* argv[] = {name, nullptr};
    if (!QCoreApplication::instance())
        new QCoreApplication(argc, argv);

    std::atomic<int> requests{0};
    bool onMainThread = false;
    platform::onTerminationRequest([&] {
        ++requests;
        onMainThread = platform::isMainThread();
    });
    // From another thread, as the system may deliver the signal to any of the process's threads.
    std::thread([] { ::kill(::getpid(), SIGTERM); }).join();
    EXPECT_EQ(requests.load(), 0) << "the request ran outside the event loop";

    QElapsedTimer t;
    t.start();
    while (requests.load() == 0 && t.elapsed() < 5000)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    EXPECT_EQ(requests.load(), 1) << "the process lives on, and the request ran once";
    EXPECT_TRUE(onMainThread);
}
