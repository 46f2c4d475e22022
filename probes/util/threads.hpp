// Threads and internal failures: the failure that ends a thread (or, on the
// main thread, the process with status 101), the line writes whose failure
// is one, detached threads that never let an exception escape, and a mutex
// poisoned by a holder that failed, with the one way to take it that never
// fails.
#pragma once

#include <cstdio>
#include <functional>
#include <mutex>
#include <string_view>

namespace tarvi {

// Writes "{what}" and a line feed to standard error, then ends the calling
// thread; on the main thread it ends the process with status 101.
[[noreturn]] void internal_failure(std::string_view what);

// Writes `line` and a line feed to `stream` (standard output or standard
// error) and flushes it; a failed write (a closed pipe too) is an internal
// failure.
void write_line(FILE* stream, std::string_view line);

// Starts `body` on a new detached thread; a thread that cannot be started is
// an internal failure ("failed to spawn thread: {os error}"). An exception of
// any type that leaves `body` is an internal failure of that thread alone
// ("thread failed: {what}"; "exception of unknown type" when it is not a
// std::exception).
void spawn_detached(std::function<void()> body);

// A mutex for a table shared between threads that remembers a holder which
// failed: when a PoisonGuard's scope is left by an exception, the table may be
// half-updated and the mutex is poisoned for good.
class PoisonableMutex {
private:
    friend class PoisonGuard;
    template <class Update>
    friend bool update_unless_poisoned(PoisonableMutex& mutex, Update&& update);
    std::mutex mutex_;
    bool poisoned_ = false;  // under mutex_
};

// Holds a PoisonableMutex for its scope. Finding it poisoned is an internal
// failure ("{name} lock poisoned"): the calling thread ends, the main thread
// ends the process with status 101.
class PoisonGuard {
public:
    PoisonGuard(PoisonableMutex& mutex, std::string_view name);
    ~PoisonGuard();
    PoisonGuard(const PoisonGuard&) = delete;
    PoisonGuard& operator=(const PoisonGuard&) = delete;

private:
    PoisonableMutex& mutex_;
    int exceptions_at_lock_;
};

// For the clean-up of a thread that is ending through a failure and must not
// fail again: runs `update` (which must not throw) with the mutex held and
// returns true, or returns false without running it when the mutex is
// poisoned (the next PoisonGuard on it is an internal failure then).
template <class Update>
bool update_unless_poisoned(PoisonableMutex& mutex, Update&& update) {
    std::lock_guard guard(mutex.mutex_);
    if (mutex.poisoned_) return false;
    update();
    return true;
}

}  // namespace tarvi
