#pragma once

#include <functional>

namespace platform {

// The system's requests that the process end (SIGTERM at a logout or shutdown, SIGINT from a
// terminal, SIGHUP when its terminal goes) run request on the main thread, from its event loop,
// instead of ending the process at once: the application then quits as it does when its window
// closes, writing what it still holds. A second request of the same kind ends the process at
// once. SIGINT and SIGHUP that were ignored when the process started stay ignored. Called once,
// on the main thread, after the application object is made.
void onTerminationRequest(std::function<void()> request);

}   // namespace platform
