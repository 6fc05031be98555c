#pragma once

#include <functional>

namespace kestrov {

// Takes SIGTERM, SIGHUP and SIGINT away from their default action: when one
// arrives, `beforeExit` runs on a thread of its own, and then the process
// ends by that signal as it would have at once. Call it before any other
// thread starts: the signals are blocked in the calling thread and so in
// every thread started after it. Throws std::system_error when the waiting
// thread cannot be started.
void deferStopSignals(std::function<void()> beforeExit);

}  // namespace kestrov
