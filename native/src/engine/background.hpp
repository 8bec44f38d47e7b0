// The engine's detached threads (conversion workers, log forwarders), counted
// so that a host that wants to end cleanly can wait until they are all gone.
#pragma once

#include <chrono>

namespace zelvo::background {

// Called by the creating thread before the thread is created, and by the
// thread itself as the very last thing it does (or by the creator when the
// creation failed).
void enter();
void leave();
// Waits until no counted thread is left; false at the time limit.
bool wait_idle(std::chrono::milliseconds limit);

}  // namespace zelvo::background
