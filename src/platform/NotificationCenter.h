#pragma once

#include <QString>
#include <QVariantMap>

#include <any>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace platform {

// One named notification: an object the poster hands over (a text, a shared pointer, ...)
// and a userInfo map.
struct Notification {
    QString name;
    std::any object;
    QVariantMap userInfo;

    // The object as T, or a default-constructed T when it holds something else.
    template <class T>
    T objectAs() const
    {
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
// g++ 12 follows the cast into the branch that cannot be taken and warns about it.
#pragma GCC diagnostic ignored "-Warray-bounds"
#endif
        if (const T* p = std::any_cast<T>(&object))
            return *p;
        return T{};
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
    }
};

// The process's notification centre. post() delivers synchronously on the posting thread;
// postOnMainThread() queues delivery to the main thread and returns at once.
class NotificationCenter {
public:
    using Token = quint64;
    using Handler = std::function<void(const Notification&)>;

    static NotificationCenter& defaultCenter();

    NotificationCenter() = default;
    NotificationCenter(const NotificationCenter&) = delete;
    NotificationCenter& operator=(const NotificationCenter&) = delete;

    // An empty name observes every notification.
    Token addObserver(const QString& name, Handler handler);
    // After this returns, no new delivery reaches the handler (queued posts included); a call
    // already running on another thread finishes.
    void removeObserver(Token token);

    void post(const QString& name, std::any object = {}, QVariantMap userInfo = {});
    void post(const Notification& n);
    void postOnMainThread(const QString& name, std::any object = {}, QVariantMap userInfo = {});

private:
    struct Entry {
        QString name;
        Handler handler;
        std::atomic<bool> alive{true};
    };
    std::mutex lock_;
    Token next_ = 1;
    std::map<Token, std::shared_ptr<Entry>> observers_;
};

// Removes its observer when it goes out of scope.
class ObserverGuard {
public:
    ObserverGuard() = default;
    ObserverGuard(NotificationCenter& c, NotificationCenter::Token t) : center_(&c), token_(t) {}
    ObserverGuard(ObserverGuard&& o) noexcept : center_(o.center_), token_(o.token_) { o.center_ = nullptr; }
    ObserverGuard& operator=(ObserverGuard&& o) noexcept
    {
        if (this != &o) {
            reset();
            center_ = o.center_;
            token_ = o.token_;
            o.center_ = nullptr;
        }
        return *this;
    }
    ~ObserverGuard() { reset(); }
    void reset()
    {
        if (center_)
            center_->removeObserver(token_);
        center_ = nullptr;
    }

private:
    NotificationCenter* center_ = nullptr;
    NotificationCenter::Token token_ = 0;
};

}   // namespace platform
