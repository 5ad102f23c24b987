#pragma once

#include <QByteArray>

#include <functional>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testsupport {

// A forked child process that runs work, sends its answer back and then waits to be killed, as a
// run killed in the middle of its work is: nothing of its own clean-up runs. Killed when this ends.
class WaitingChild {
public:
    explicit WaitingChild(const std::function<QByteArray()>& work)
    {
        int pipeFds[2];
        if (::pipe(pipeFds) != 0)
            return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(pipeFds[0]);
            const QByteArray answer = work();
            (void)!::write(pipeFds[1], answer.constData(), static_cast<size_t>(answer.size()));
            ::close(pipeFds[1]);
            for (;;)
                ::pause();
        }
        ::close(pipeFds[1]);
        char buffer[4096];
        ssize_t n;
        while (pid_ > 0 && (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0)
            answer_.append(buffer, static_cast<qsizetype>(n));
        ::close(pipeFds[0]);
    }
    ~WaitingChild() { kill(); }
    WaitingChild(const WaitingChild&) = delete;
    WaitingChild& operator=(const WaitingChild&) = delete;

    // What work answered; empty when the child could not be made.
    const QByteArray& answer() const { return answer_; }

    // Ends the child with SIGKILL and waits until it is gone.
    void kill()
    {
        if (pid_ <= 0)
            return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    QByteArray answer_;
};

}   // namespace testsupport
