#include "probes/util/threads.hpp"
#include "probes/util/files.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cxxabi.h>
#include <exception>
#include <pthread.h>
#include <string>
#include <system_error>
#include <thread>

namespace tarvi {

[[noreturn]] void internal_failure(std::string_view what) {
    std::string line(what);
    line += '\n';
    (void)!::write(2, line.data(), line.size());
    if (::syscall(SYS_gettid) == ::getpid()) std::_Exit(101);
    pthread_exit(nullptr);
}

void write_line(FILE* stream, std::string_view line) {
    if (std::fwrite(line.data(), 1, line.size(), stream) != line.size() || std::fputc('\n', stream) == EOF ||
        std::fflush(stream) != 0) {
        const int err = errno;
        internal_failure("failed to write to " + std::string(stream == stdout ? "standard output" : "standard error") +
                         ": " + os_error_text(err));
    }
}

namespace {

// Runs a detached thread's body: an exception of any type that escapes it
// (memory exhausted) ends this thread alone, never the process. The
// unwinding of pthread_exit (internal_failure inside the body) goes on
// through; it carries no object, so the sanitizer's null check would trip
// on the reference that its handler binds (exempt, and out of line so that
// the exemption holds).
__attribute__((noinline, no_sanitize("null"))) void run_guarded(const std::function<void()>& body) {
    try {
        body();
    } catch (const abi::__forced_unwind&) {
        throw;
    } catch (const std::exception& e) {
        internal_failure(std::string("thread failed: ") + e.what());
    } catch (...) {
        internal_failure("thread failed: exception of unknown type");
    }
}

}  // namespace

void spawn_detached(std::function<void()> body) {
    auto guarded = [body = std::move(body)] { run_guarded(body); };
    try {
        std::thread(std::move(guarded)).detach();
    } catch (const std::system_error& e) {
        internal_failure("failed to spawn thread: " + os_error_text(e.code().value()));
    }
}

PoisonGuard::PoisonGuard(PoisonableMutex& mutex, std::string_view name)
    : mutex_(mutex), exceptions_at_lock_(std::uncaught_exceptions()) {
    mutex_.mutex_.lock();
    if (mutex_.poisoned_) {
        mutex_.mutex_.unlock();
        internal_failure(std::string(name) + " lock poisoned");
    }
}

PoisonGuard::~PoisonGuard() {
    if (std::uncaught_exceptions() > exceptions_at_lock_) mutex_.poisoned_ = true;
    mutex_.mutex_.unlock();
}

}  // namespace tarvi
