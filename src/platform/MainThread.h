#pragma once

#include <functional>

namespace platform {

// True on the thread that runs the application's event loop (or, without an application
// object, always true: there is nothing to hand over to).
bool isMainThread();

// Runs fn on the main thread and returns when it is done. Called on the main thread it runs
// fn directly (a blocking queued call to one's own thread would deadlock).
void performOnMainThreadAndWait(const std::function<void()>& fn);

// Queues fn to the main thread and returns at once; called on the main thread it is still queued.
void performOnMainThread(std::function<void()> fn);

// Returns when done() holds; until then runs the calling thread's event loop for 0.01 s at a
// time, so that work queued to that thread (a worker's hand-over, say) is still served. A
// wakePolls() makes it look again at once.
void pollEventLoopUntil(const std::function<bool()>& done);

// Every pollEventLoopUntil() under way, on any thread, tests its condition again now rather
// than at its next tick. Called from any thread after changing what a poll may wait for.
void wakePolls();

}   // namespace platform
