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

// A signal the process was started ignoring (nohup for SIGHUP, a shell's background job for
// SIGINT) stays ignored; SIGTERM, as a logout sends it, is a request to end all the same.
// In a process of its own: the requests are watched once per process.
TEST(TerminationDeathTest, SignalsIgnoredAtStartStayIgnored)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto requestsAfter = [](int signal) {
        static int argc = 1;
        static char name[] = "test_platform";
        static char* argv[] = {name, nullptr};
        std::signal(SIGHUP, SIG_IGN);
        std::signal(SIGINT, SIG_IGN);
        QCoreApplication app(argc, argv);
        int requests = 0;
        platform::onTerminationRequest([&] { ++requests; });
        ::raise(signal);
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < 300)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        std::_Exit(requests);
    };
    EXPECT_EXIT(requestsAfter(SIGHUP), ::testing::ExitedWithCode(0), "") << "nohup";
    EXPECT_EXIT(requestsAfter(SIGINT), ::testing::ExitedWithCode(0), "") << "a background job";
    EXPECT_EXIT(requestsAfter(SIGTERM), ::testing::ExitedWithCode(1), "") << "a logout";
}
