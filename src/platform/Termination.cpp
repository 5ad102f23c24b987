#include "platform/Termination.h"

#include "platform/Log.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <unistd.h>

namespace platform {

namespace {

int gWakeFds[2] = {-1, -1};   // written by the signal handler, read on the main thread

void onSignal(int signal)
{
    // Only what a signal handler may do: one write, errno left as it was.
    const int saved = errno;
    const char byte = static_cast<char>(signal);
    [[maybe_unused]] const ssize_t written = ::write(gWakeFds[1], &byte, 1);
    errno = saved;
}

}   // namespace

void onTerminationRequest(std::function<void()> request)
{
    if (gWakeFds[0] >= 0) {
        qCDebug(lcPlatform) << "termination requests are already watched";
        return;
    }
    if (::pipe2(gWakeFds, O_CLOEXEC | O_NONBLOCK) != 0) {
        const int error = errno;
        qCDebug(lcPlatform).noquote() << "cannot watch for termination requests:" << systemErrorText(error);
        return;
    }
    auto* notifier = new QSocketNotifier(gWakeFds[0], QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [request = std::move(request)] {
        char bytes[16];
        while (::read(gWakeFds[0], bytes, sizeof bytes) > 0) {
        }
        qCDebug(lcPlatform) << "the system asked the application to end";
        request();
    });
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    // The handler stays for one request: a second one ends the process, should the first hang.
    action.sa_flags = SA_RESTART | SA_RESETHAND;
    ::sigaction(SIGTERM, &action, nullptr);
    // Ignored at start, SIGINT and SIGHUP stay ignored: the program was started in the background
    // or under nohup so that the terminal's keys or its end would not stop it.
    for (const int signal : {SIGINT, SIGHUP}) {
        struct sigaction before {};
        if (::sigaction(signal, nullptr, &before) == 0 && before.sa_handler == SIG_IGN)
            continue;
        ::sigaction(signal, &action, nullptr);
    }
}

}   // namespace platform
