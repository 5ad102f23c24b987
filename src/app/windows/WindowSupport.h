#pragma once

#include "platform/MainThread.h"

#include <QPoint>
#include <QPointer>
#include <QRect>
#include <QSize>
#include <QWidget>

#include <atomic>
#include <functional>
#include <mutex>

class QEventLoop;
class QProgressBar;

// What the progress, busy and status windows share: the application's main window as their
// parent, their placement over it, their modal run and the flags workers read.
namespace WindowSupport {

// The main window, the parent of the progress and busy windows: the one of the newest
// MainWindowOverride alive; null without one (the placement then works from an all-zero
// frame). Main thread only.
QWidget* mainWindow();

// Makes window the main window while it lives, then puts back the one before it. The
// application delegate holds one for its window, a test one for a window of its own.
class MainWindowOverride {
public:
    explicit MainWindowOverride(QWidget* window);
    ~MainWindowOverride();
    MainWindowOverride(const MainWindowOverride&) = delete;
    MainWindowOverride& operator=(const MainWindowOverride&) = delete;

private:
    QPointer<QWidget> installed_;
    QPointer<QWidget> previous_;
};

// Truncates toward zero to a 32-bit integer (saturating outside its range).
int truncateToInt(double v);

// The top-left corner of a window of the given size that is centred horizontally over frame
// and whose top edge is at contentTop (global coordinates, y growing downward).
QPoint sheetOrigin(const QRect& frame, int contentTop, const QSize& size);
// sheetOrigin over a main window: its frame, and the top of its content area, which is below
// its title bar and below the tool bars of a QMainWindow. A null window counts as an all-zero
// frame.
QPoint sheetOriginOver(const QWidget* mainWindow, const QSize& size);
// The status window: centred over the parent's frame, its top edge 74 points below the top of
// that frame.
QPoint statusWindowOrigin(const QRect& parentFrame, const QSize& size);

// Shows fraction (0 to 1) on a bar whose range is 0 to scale: NaN shows as empty, values
// outside 0 to 1 are held at the ends.
void setBarFraction(QProgressBar* bar, double fraction, int scale);

// The size a window of fixed size is given: the size it was designed at, grown where its
// contents need more room (a large font), so that no line or button is cut off; wrapped lines
// are as high as they need at the width it is given.
QSize sizeToFit(const QWidget* window, const QSize& designed);
// Gives the parts of window under a style sheet the font the window has now, and has its
// layouts measure its parts again. A styled part keeps the font it was styled with when the
// application font changes, until its style sheet is set again.
void restyleForFont(QWidget* window);

// Keeps window above parent as the window system's child window of it (nothing is owned).
void attachToParent(QWidget* window, QWidget* parent);
void detachFromParent(QWidget* window);

// The process-wide flags of one window class. Workers read them without locking; running and
// open are written while holding lock.
struct RunFlags {
    std::atomic<bool> canceled{false};
    std::atomic<bool> open{false};
    std::atomic<bool> running{false};
    std::mutex lock;
};

// Returns when done() holds; until then runs the calling thread's event loop for 0.01 s at a
// time, so that work queued to that thread is still served.
void pollEventLoopUntil(const std::function<bool()>& done);

// The process's one instance of a window controller, made at the first call on the main thread
// (widgets are made there only; a first call elsewhere waits for it) and kept for good.
template <class T>
T* sharedController(std::atomic<T*>& slot, const std::function<T*()>& make)
{
    if (T* c = slot.load())
        return c;
    platform::performOnMainThreadAndWait([&] {
        if (slot.load() == nullptr)
            slot.store(make());
    });
    return slot.load();
}

// One application-modal run of a window on the main thread. prepare() opens a run; run() shows
// the window modal and spins a nested event loop until stop(). A stop() that comes after
// prepare() but before run() makes run() return at once without showing the window.
class ModalLoop {
public:
    void prepare();
    void run(QWidget* window);
    void stop();
    bool isRunning() const { return loop_ != nullptr; }

private:
    QEventLoop* loop_ = nullptr;
    bool stopRequested_ = false;
};

}   // namespace WindowSupport
