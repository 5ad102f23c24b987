#pragma once

#include <QtGlobal>

#include <functional>
#include <memory>

// Time as the player sees it: the wall clock in whole seconds (it seeds the shuffle) and one
// repeating timer on the main thread (the position timer).
class PlayerClock {
public:
    virtual ~PlayerClock() = default;
    virtual qint64 currentTimeSeconds() const = 0;
    // Replaces a timer that is running.
    virtual void startRepeating(int intervalMs, std::function<void()> tick) = 0;
    virtual void stopRepeating() = 0;
    virtual bool isRepeating() const = 0;
};

// The system clock and a QTimer.
std::shared_ptr<PlayerClock> systemPlayerClock();
