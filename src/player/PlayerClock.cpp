/*
 * Supplies the player's time from the system clock and its ticks from a QTimer that exists only
 * while ticking, so the pointer itself tells whether the timer runs.
 */
#include "player/PlayerClock.h"

#include <QDateTime>
#include <QTimer>

namespace {

class SystemPlayerClock : public PlayerClock {
public:
    qint64 currentTimeSeconds() const override { return QDateTime::currentSecsSinceEpoch(); }

    void startRepeating(int intervalMs, std::function<void()> tick) override
    {
        stopRepeating();
        timer_ = std::make_unique<QTimer>();
        timer_->setInterval(intervalMs);
        QObject::connect(timer_.get(), &QTimer::timeout, timer_.get(), std::move(tick));
        timer_->start();
    }

    void stopRepeating() override
    {
        // Releasing empties the pointer at once, so a tick can stop this timer and start another
        // before the old one is deleted.
        if (timer_) {
            timer_->stop();
            // The tick may be what stops the timer: let the event loop delete it.
            timer_.release()->deleteLater();
        }
    }

    bool isRepeating() const override { return timer_ != nullptr; }

private:
    std::unique_ptr<QTimer> timer_;
};

}   // namespace

std::shared_ptr<PlayerClock> systemPlayerClock() { return std::make_shared<SystemPlayerClock>(); }
