/*
 * Keeps a process-wide count of running background threads under a mutex: enter raises it, leave
 * lowers it and wakes waiters at zero, and wait_idle blocks until zero or the limit.
 */
#include "engine/background.hpp"

#include <condition_variable>
#include <mutex>

namespace zelvo::background {

namespace {

struct Count {
    std::mutex mutex;
    std::condition_variable idle;
    long running = 0;
};

// Never destroyed: a thread may still leave after static destruction began.
Count& count() {
    static Count* c = new Count;
    return *c;
}

}  // namespace

void enter() {
    std::lock_guard lock(count().mutex);
    ++count().running;
}

void leave() {
    Count& c = count();
    std::lock_guard lock(c.mutex);
    // Only the drop to zero wakes waiters.
    if (--c.running == 0) c.idle.notify_all();
}

bool wait_idle(std::chrono::milliseconds limit) {
    Count& c = count();
    std::unique_lock lock(c.mutex);
    return c.idle.wait_for(lock, limit, [&] { return c.running == 0; });
}

}  // namespace zelvo::background
