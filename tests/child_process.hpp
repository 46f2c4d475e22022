// Ending a child process that a test or benchmark forked for itself.
#pragma once

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>

namespace tarvi::harness {

// SIGKILL to child `pid`, then reaped (the wait repeated when interrupted).
inline void kill_and_wait(pid_t pid) {
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace tarvi::harness
