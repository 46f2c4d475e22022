#include "helper/nethogs/supervisor.hpp"
#include "helper/nethogs/iface_set_text.hpp"
#include "helper/nethogs/trace_fold.hpp"
#include "helper/nethogs/trace_line.hpp"
#include "probes/util/clock.hpp"
#include "probes/util/tools.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvi {

namespace {

constexpr std::string_view STATE_LOCK = "NethogsState";

std::vector<std::string> nethogs_args(uint64_t delay_sec, const IfaceSet& ifaces) {
    std::vector<std::string> args{"-t", "-v", "2", "-d", std::to_string(delay_sec)};
    args.insert(args.end(), ifaces.begin(), ifaces.end());
    return args;
}

// The most output read in one window of READ_WINDOW seconds: 8 MiB a second,
// hundreds of times what `nethogs` prints for thousands of busy processes. A
// tool that floods its pipe is read at this pace and waits on the pipe.
constexpr double READ_WINDOW = 0.1;
constexpr size_t READ_WINDOW_BYTES = 8 * 1024 * 1024 / 10;

// The unfinished line of the trace, kept between reads.
struct PartialLine {
    std::string bytes;
    bool too_long = false;  // past NETHOGS_MAX_LINE: passed over up to its line feed
};

// Hands the complete lines of `chunk` to `take`, the first one joined to the
// unfinished line, and keeps the unfinished rest. A line longer than
// NETHOGS_MAX_LINE bytes is dropped whole, and the reading goes on after it:
// `nethogs` prints a process's name whole, and any user may run a process
// whose name is that long. False when the stop flag is seen: the reading
// ends.
template <class Take>
bool take_lines(std::string_view chunk, PartialLine& partial, const std::atomic<bool>& stop, Take&& take) {
    for (size_t lf; (lf = chunk.find('\n')) != std::string_view::npos; chunk.remove_prefix(lf + 1)) {
        if (stop.load()) return false;
        std::string_view line = chunk.substr(0, lf);
        if (partial.too_long || partial.bytes.size() + line.size() > NETHOGS_MAX_LINE) {
            partial.too_long = false;
            partial.bytes.clear();
            continue;
        }
        if (!partial.bytes.empty()) {
            partial.bytes.append(line);
            line = partial.bytes;
        }
        if (line.ends_with('\r')) line.remove_suffix(1);
        take(line);
        partial.bytes.clear();
    }
    if (partial.too_long) return true;
    if (partial.bytes.size() + chunk.size() > NETHOGS_MAX_LINE) {
        partial.too_long = true;
        std::string().swap(partial.bytes);  // its bytes are not kept
        return true;
    }
    partial.bytes.append(chunk);
    return true;
}

// Reads the child's output until it ends or fails, or the stop flag is seen,
// folding it line by line; each table a refresh line commits replaces the
// shared one at once. What follows the last refresh line is dropped.
void read_trace(int fd, NethogsShared& shared, const std::atomic<bool>& stop, const NethogsOptions& options) {
    json::object pending_apps;
    const auto take = [&](std::string_view line) {
        if (options.fault_for_tests) options.fault_for_tests(line);
        auto committed = fold_trace_line(pending_apps, line);
        if (!committed) return;
        {
            PoisonGuard guard(shared.mutex, STATE_LOCK);
            std::swap(shared.state.apps, *committed);
            shared.state.fresh = true;
            if (options.on_commit_for_tests) options.on_commit_for_tests(shared.state);
        }
        // The previous table is freed outside the lock.
    };

    char buffer[NETHOGS_READ_BUFFER];
    PartialLine partial;
    double window_start = monotonic_secs();
    size_t window_bytes = 0;
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A last line without a line feed still counts.
            if (n == 0 && !partial.bytes.empty() && !stop.load()) take(partial.bytes);
            return;
        }
        if (!take_lines(std::string_view(buffer, static_cast<size_t>(n)), partial, stop, take)) return;
        // A window that has passed gives way to a new one; a full one is
        // waited out.
        if (monotonic_secs() - window_start >= READ_WINDOW) {
            window_start = monotonic_secs();
            window_bytes = 0;
        }
        window_bytes += static_cast<size_t>(n);
        if (window_bytes >= READ_WINDOW_BYTES) {
            const double left = window_start + READ_WINDOW - monotonic_secs();
            if (left > 0) sleep_monotonic(std::chrono::nanoseconds(static_cast<int64_t>(left * 1e9)));
            window_start = monotonic_secs();
            window_bytes = 0;
        }
    }
}

// The child of one cycle, ended on every way out of the cycle, a failure of
// the reader thread included: its pipe is closed, its pid cleared under the
// lock, then the child and its group killed and the child reaped. Never
// fails: a lock that a failed update left poisoned is passed over, as
// whoever takes it next ends (the main thread, the process), so no signal
// reaches the pid anyway.
class CycleChild {
public:
    CycleChild(NethogsShared& shared, SpawnedChild child) : shared_(shared), child_(std::move(child)) {}
    CycleChild(const CycleChild&) = delete;
    CycleChild& operator=(const CycleChild&) = delete;
    ~CycleChild() {
        child_.out = UniqueFd{};
        // No signal may reach the id once it is reaped and free for reuse.
        update_unless_poisoned(shared_.mutex, [&] { shared_.state.pid.reset(); });
        kill_and_reap(child_.pid);
    }
    const SpawnedChild& child() const { return child_; }

private:
    NethogsShared& shared_;
    SpawnedChild child_;
};

// One cycle: prepare, start, record, read, end the child, and decide the
// pause before the next start.
std::chrono::milliseconds run_cycle(const NethogsReaderContext& context) {
    NethogsShared& shared = *context.state;
    const double started = now_secs();  // stamps "started" only
    const double started_mono = monotonic_secs();  // times the run
    const IfaceSet ifaces = list_up_ifaces(context.options.machine.sys_class_net);
    {
        PoisonGuard guard(shared.mutex, STATE_LOCK);
        shared.state.started_at = started;
        shared.state.ifaces = ifaces;
    }

    // Standard input stays the daemon's own.
    if (auto spawned = spawn_child(context.tool, nethogs_args(context.delay_sec, ifaces), ChildStdin::inherited)) {
        const CycleChild running(shared, std::move(*spawned));
        {
            PoisonGuard guard(shared.mutex, STATE_LOCK);
            shared.state.pid = static_cast<uint32_t>(running.child().pid);
        }
        read_trace(running.child().out.get(), shared, *context.stop, context.options);
    }

    PoisonGuard guard(shared.mutex, STATE_LOCK);
    NethogsState& state = shared.state;
    state.fresh = false;
    const bool quick = state.restart || monotonic_secs() - started_mono > context.options.min_run;
    state.restart = false;
    return quick ? context.options.quick_delay : context.options.backoff_delay;
}

}  // namespace

NethogsHandle nethogs_start(uint64_t delay_sec, const NethogsOptions& options) {
    NethogsHandle handle{std::make_shared<NethogsShared>(), std::make_shared<std::atomic<bool>>(false),
                         options.machine.sys_class_net};
    const auto tool = find_tool("nethogs", options.machine);
    if (!tool) {
        write_line(stderr, "nethogs not installed: per-app network disabled");
        return handle;
    }
    // Detached: the reader runs for the daemon's lifetime and is never joined;
    // at shutdown the stop flag and the killed child end it.
    NethogsReaderContext context{*tool, handle.state, handle.stop, delay_sec, options};
    spawn_detached([context]() { nethogs_reader(context); });
    return handle;
}

void nethogs_reader(NethogsReaderContext context) {
    const std::atomic<bool>& stop = *context.stop;
    try {
        while (!stop.load()) {
            const auto delay = run_cycle(context);
            if (!stop.load()) sleep_monotonic(delay);
        }
    } catch (...) {
        // Whatever ends the thread (an exception, or the unwinding of an
        // internal failure), its child is already ended; no table of a run
        // that nobody reads any more may be rewritten with a fresh "ts".
        update_unless_poisoned(context.state->mutex, [&] { context.state->state.fresh = false; });
        throw;
    }
}

void nethogs_check_ifaces(const NethogsHandle& handle) {
    const IfaceSet now_up = list_up_ifaces(handle.net_root);
    {
        PoisonGuard guard(handle.state->mutex, STATE_LOCK);
        NethogsState& state = handle.state->state;
        if (!state.pid || now_up == state.ifaces) return;
        state.restart = true;
        // Recorded means not reaped yet: the id still names the child and its
        // group, and the group goes too (a wrapper's own children included).
        kill_child_and_group(static_cast<pid_t>(*state.pid));
    }
    // Written with the lock released: a standard output that is not drained
    // must not hold up the reader thread.
    write_line(stdout, "interfaces changed (" + iface_set_text(now_up) + "): restarting nethogs");
}

std::optional<NethogsSnapshot> nethogs_snapshot(const NethogsHandle& handle) {
    PoisonGuard guard(handle.state->mutex, STATE_LOCK);
    const NethogsState& state = handle.state->state;
    if (!state.fresh) return std::nullopt;
    return NethogsSnapshot{state.apps, state.started_at};
}

json::object net_json(const NethogsSnapshot& snapshot, double ts) {
    json::object net;
    net["ts"] = json_float(ts);
    net["started"] = json_float(snapshot.started_at);
    net["procs"] = snapshot.apps;
    return net;
}

void nethogs_stop(const NethogsHandle& handle) {
    handle.stop->store(true);
    PoisonGuard guard(handle.state->mutex, STATE_LOCK);
    if (const auto pid = handle.state->state.pid) kill_child_and_group(static_cast<pid_t>(*pid));
}

}  // namespace tarvi
