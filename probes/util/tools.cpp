// The one place that starts, signals and reaps children: spawn_child, the
// table of children not reaped yet, and the time-limited tool runs.
#include "probes/util/tools.hpp"
#include "probes/util/clock.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <new>

extern char** environ;

namespace tarvi {

namespace {

// Every child of spawn_child that has not been reaped yet. A pid is taken
// out only under `lock` and together with the wait that reaps it, so while
// it is listed its id (and the id of its process group) is still this
// process's own child's and may be signalled.
struct LiveChildren {
    std::mutex lock;
    std::vector<pid_t> pids;  // under lock
    bool closed = false;      // under lock: end_all_children has run
};

// Never destroyed: a detached thread (the nethogs reader, a writer thread)
// may still start or reap a child while the process exits.
LiveChildren& live_children() {
    static LiveChildren& children = *new LiveChildren;
    return children;
}

enum class ChildState { running, exited, gone };

// Looks at a child without collecting it: running, exited (a zombie, still
// unreaped), or gone (not a child of this process, or reaped by the kernel
// because SIGCHLD was ignored).
ChildState peek_child(pid_t pid) {
    for (;;) {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0)
            return info.si_pid == pid ? ChildState::exited : ChildState::running;
        if (errno != EINTR) return ChildState::gone;
    }
}

// SIGKILL to `pid` and its group, but only when it is listed and seen
// unreaped. Called with `lock` held.
void kill_if_unreaped(LiveChildren& children, pid_t pid) {
    if (std::find(children.pids.begin(), children.pids.end(), pid) == children.pids.end()) return;
    if (peek_child(pid) != ChildState::gone) kill_child_and_group(pid);
}

// Waits up to `d` for one of the descriptors that are not -1 to become
// readable (or to reach its end).
void wait_readable(const std::array<int, 2>& fds, std::chrono::nanoseconds d) {
    pollfd pfds[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};  // poll skips a negative descriptor
    const timespec ts = timespec_of(d);
    ::ppoll(pfds, 2, &ts, nullptr);  // an interrupted wait only makes one poll step shorter
}

// One captured stream of a run.
struct Capture {
    std::string bytes;
    size_t read = 0;           // every byte read, stored or not
    bool ended = false;        // end of file seen, or a read error ended the reading
    bool over_limit = false;   // more than TOOL_OUTPUT_MAX bytes: the run has failed
    bool store_failed = false; // memory ran out: drained, not stored
};

// One read from the non-blocking pipe into `capture`. False when nothing was
// there to read.
bool read_some(int fd, Capture& capture) {
    char buf[65536];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
        if (errno == EINTR) return true;
        if (errno != EAGAIN) capture.ended = true;  // the bytes read before the error stand
        return false;
    }
    if (n == 0) {
        capture.ended = true;
        return false;
    }
    capture.read += static_cast<size_t>(n);
    if (capture.read > TOOL_OUTPUT_MAX) {
        capture.over_limit = true;
        return true;
    }
    if (capture.store_failed) return true;
    try {
        capture.bytes.append(buf, static_cast<size_t>(n));
    } catch (const std::bad_alloc&) {
        capture.store_failed = true;
        std::string().swap(capture.bytes);
    }
    return true;
}

// Starts the child and lists it; run with the table's lock held, so that no
// child starts once end_all_children has run.
std::optional<SpawnedChild> spawn_listed(LiveChildren& children, const std::string& path,
                                         const std::vector<std::string>& args, ChildStdin in,
                                         ChildStderr err) {
    if (children.closed) {
        errno = ECANCELED;
        return std::nullopt;
    }
    children.pids.reserve(children.pids.size() + 1);  // the listing below cannot fail

    int fds[2];
    UniqueFd in_read;
    if (in.source == ChildStdin::bytes) {
        if (in.held.size() > PIPE_BUF) {
            errno = E2BIG;
            return std::nullopt;
        }
        if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
        in_read = UniqueFd(fds[0]);
        // A new pipe holds PIPE_BUF bytes at the least, so this never waits.
        // The write end closes here: the child reads the bytes, then the end.
        const UniqueFd in_write(fds[1]);
        if (!write_all(in_write.get(), in.held)) return std::nullopt;
    }
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    UniqueFd read_end(fds[0]), write_end(fds[1]);
    UniqueFd err_read, err_write;
    if (err == ChildStderr::piped) {
        if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
        err_read = UniqueFd(fds[0]);
        err_write = UniqueFd(fds[1]);
    }

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    if (in_read)
        posix_spawn_file_actions_adddup2(&actions, in_read.get(), 0);
    else if (in.source == ChildStdin::null_device)
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, write_end.get(), 1);
    if (err_write)
        posix_spawn_file_actions_adddup2(&actions, err_write.get(), 2);
    else
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    sigset_t defaults, empty;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigemptyset(&empty);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &empty);
    // A process group of its own (its id is the child's pid), so that the
    // child and everything it leaves behind can be ended together.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

    pid_t pid = -1;
    const int rc = posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        errno = rc;
        return std::nullopt;
    }
    children.pids.push_back(pid);
    return SpawnedChild{pid, std::move(read_end), std::move(err_read)};
}

}  // namespace

std::vector<std::filesystem::path> path_entries(std::string_view path_value) {
    std::vector<std::filesystem::path> entries;
    for (;;) {
        const size_t colon = path_value.find(':');
        entries.emplace_back(std::string(path_value.substr(0, colon)));
        if (colon == std::string_view::npos) break;
        path_value.remove_prefix(colon + 1);
    }
    return entries;
}

std::optional<std::filesystem::path> first_regular_file(std::vector<std::filesystem::path> dirs,
                                                        std::string_view name) {
    for (const auto& dir : dirs) {
        std::string candidate = dir.native();
        if (!candidate.empty() && candidate.back() != '/') candidate += '/';
        candidate += name;
        struct stat st {};
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return std::filesystem::path(candidate);
    }
    return std::nullopt;
}

std::vector<std::filesystem::path> tool_search_dirs(const char* path_value) {
    std::vector<std::filesystem::path> dirs;
    if (path_value) dirs = path_entries(path_value);
    for (const char* dir : FALLBACK_TOOL_DIRS) dirs.emplace_back(dir);
    return dirs;
}

std::optional<std::filesystem::path> find_tool(std::string_view name, const MachinePaths& machine) {
    return first_regular_file(machine.tool_dirs ? *machine.tool_dirs : tool_search_dirs(std::getenv("PATH")), name);
}


std::optional<SpawnedChild> spawn_child(const std::string& path, const std::vector<std::string>& args,
                                        ChildStdin in, ChildStderr err) {
    LiveChildren& children = live_children();
    std::lock_guard guard(children.lock);
    try {
        return spawn_listed(children, path, args, in, err);
    } catch (const std::bad_alloc&) {  // before the child starts: nothing to undo
        errno = ENOMEM;
        return std::nullopt;
    }
}

std::optional<int> reap_child(pid_t pid) {
    // Wait for the exit without collecting it: until the pid leaves the table
    // below, end_all_children may still signal it and its group.
    for (;;) {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) == 0 || errno != EINTR) break;
    }
    LiveChildren& children = live_children();
    std::lock_guard guard(children.lock);
    std::erase(children.pids, pid);
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) != pid) return std::nullopt;  // gone already
    return status;
}

void kill_child_and_group(pid_t pid) {
    ::kill(-pid, SIGKILL);  // fails when nothing is left in the group
    ::kill(pid, SIGKILL);
}

void kill_and_reap(pid_t pid) {
    {
        LiveChildren& children = live_children();
        std::lock_guard guard(children.lock);
        kill_if_unreaped(children, pid);
    }
    reap_child(pid);
}

void end_all_children() {
    LiveChildren& children = live_children();
    std::lock_guard guard(children.lock);
    children.closed = true;
    for (pid_t pid : children.pids) kill_if_unreaped(children, pid);
}

std::optional<ToolOutput> run_tool(const std::string& program, const std::vector<std::string>& args,
                                   std::chrono::nanoseconds timeout, const MachinePaths& machine) {
    return run_tool(program, args, ToolRun{.timeout = timeout}, machine).output;
}

ToolRunResult run_tool(const std::string& program, const std::vector<std::string>& args, const ToolRun& run,
                       const MachinePaths& machine) {
    const auto failed = [](ToolFailure failure, int start_error = 0) {
        return ToolRunResult{std::nullopt, failure, start_error};
    };
    std::optional<SpawnedChild> child;
    try {
        std::string path = program;
        if (program.find('/') == std::string::npos) {
            auto found = find_tool(program, machine);
            if (!found) return failed(ToolFailure::missing);
            path = found->native();
        }
        child = spawn_child(path, args, run.input ? ChildStdin::holding(*run.input) : ChildStdin::null_device,
                            run.capture_errors ? ChildStderr::piped : ChildStderr::null_device);
    } catch (const std::bad_alloc&) {  // memory ran out before any child started
        return failed(ToolFailure::not_started, ENOMEM);
    }
    if (!child) return failed(ToolFailure::not_started, errno);
    const pid_t pid = child->pid;
    // The child's write ends keep their own flags.
    for (const UniqueFd* fd : {&child->out, &child->err})
        if (*fd) ::fcntl(fd->get(), F_SETFL, ::fcntl(fd->get(), F_GETFL) | O_NONBLOCK);

    // This thread reads the output as it polls the child, so no reader can
    // outlive the run and a child that writes much never waits on a full
    // pipe. The child stays unreaped until the run ends, so its id and its
    // group's stay its own until both have been ended.
    using Clock = std::chrono::steady_clock;
    const std::optional<Clock::time_point> deadline =
        run.timeout ? std::optional(Clock::now() + *run.timeout) : std::nullopt;
    std::optional<Clock::time_point> exited_at;
    std::array<Capture, 2> captures;  // standard output, standard error
    captures[1].ended = !child->err;
    const std::array<int, 2> fds = {child->out.get(), child->err.get()};
    ToolFailure failure;
    for (;;) {
        std::array<int, 2> open_fds = {-1, -1};
        for (size_t i = 0; i < 2; ++i) {
            if (captures[i].ended) continue;
            read_some(fds[i], captures[i]);
            if (!captures[i].ended) open_fds[i] = fds[i];
        }
        // Past the limit the run has failed: nothing it prints from here on
        // is of use, so the group ends now rather than at its deadline.
        if (captures[0].over_limit || captures[1].over_limit) {
            failure = ToolFailure::output_too_long;
            break;
        }
        if (!exited_at) {
            const ChildState state = peek_child(pid);
            if (state == ChildState::gone) {
                failure = ToolFailure::not_waitable;
                break;
            }
            if (state == ChildState::exited) exited_at = Clock::now();
        }
        if (exited_at && captures[0].ended && captures[1].ended) {
            const std::optional<int> status = reap_child(pid);
            if (!status) return failed(ToolFailure::not_waitable);
            ToolOutput result;
            result.exit_code = WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
            if (!captures[0].store_failed) result.output = std::move(captures[0].bytes);
            if (!captures[1].store_failed) result.errors = std::move(captures[1].bytes);
            return ToolRunResult{std::move(result)};
        }
        // Past the child's exit the output must still reach its end, by the
        // deadline or within TOOL_OUTPUT_GRACE of the exit when that is later.
        std::optional<Clock::time_point> limit = deadline;
        if (exited_at) limit = deadline ? std::max(*deadline, *exited_at + TOOL_OUTPUT_GRACE)
                                        : *exited_at + TOOL_OUTPUT_GRACE;
        const auto now = Clock::now();
        if (limit && now >= *limit) {
            failure = exited_at ? ToolFailure::output_unended : ToolFailure::past_time_out;
            break;
        }
        const auto step =
            limit ? std::min<std::chrono::nanoseconds>(TOOL_POLL_STEP, *limit - now) : TOOL_POLL_STEP;
        if (open_fds[0] < 0 && open_fds[1] < 0)
            sleep_monotonic(step);
        else
            wait_readable(open_fds, step);
    }
    kill_and_reap(pid);
    return failed(failure);
}

}  // namespace tarvi
