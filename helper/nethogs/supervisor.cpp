#include "helper/nethogs/supervisor.hpp"
#include "helper/nethogs/iface_set_text.hpp"
#include "helper/nethogs/process_names.hpp"
#include "helper/nethogs/trace_assembly.hpp"
#include "probes/util/files.hpp"
#include "probes/util/clock.hpp"
#include "probes/util/tools.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tarvi {

namespace {

constexpr std::string_view STATE_LOCK = "NethogsState";

// ---- the reader's table ----

std::vector<std::string> nethogs_args(uint64_t delay_sec, const IfaceSet& ifaces) {
    std::vector<std::string> args{"-t", "-v", "2", "-d", std::to_string(delay_sec)};
    args.insert(args.end(), ifaces.begin(), ifaces.end());
    return args;
}

// The least time between two scans of the process names while a commit
// waits, and the share of the reader's time that scans may take at most.
constexpr double NAME_SCAN_INTERVAL = 0.2;
constexpr double NAME_SCAN_SHARE = 0.05;

// The most output read in one window of READ_WINDOW seconds: 8 MiB a second,
// hundreds of times what `nethogs` prints for thousands of busy processes. A
// tool that floods its pipe is read at this pace and waits on the pipe.
constexpr double READ_WINDOW = 0.1;
constexpr size_t READ_WINDOW_BYTES = 8 * 1024 * 1024 / 10;

// Hands the complete lines of `chunk` to the assembly, the first one joined
// to what `partial` held, and keeps the unfinished rest in `partial`. False
// when a line grows past NETHOGS_MAX_LINE or the stop flag is seen: the
// reading ends.
bool take_lines(std::string_view chunk, std::string& partial, TraceAssembly& assembly,
                const std::atomic<bool>& stop) {
    for (size_t lf; (lf = chunk.find('\n')) != std::string_view::npos; chunk.remove_prefix(lf + 1)) {
        std::string_view line = chunk.substr(0, lf);
        if (!partial.empty()) {
            if (partial.size() + line.size() > NETHOGS_MAX_LINE) return false;
            partial.append(line);
            line = partial;
        }
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (stop.load()) return false;
        // A process may name itself with any bytes: such a line is read
        // lossily rather than ending the run for everyone.
        assembly.take(line);
        partial.clear();
    }
    if (partial.size() + chunk.size() > NETHOGS_MAX_LINE) return false;
    partial.append(chunk);
    return true;
}

// Reads the child's output until it ends, fails, holds a line longer than
// NETHOGS_MAX_LINE, or the stop flag is seen. A commit reaches the shared
// table once no process name still being read can reach back over it (see
// TraceAssembly): after each read and, while one waits and the pipe stays
// quiet, when the next scan of the names is due. What follows the last
// refresh line is dropped.
void read_trace(int fd, NethogsShared& shared, const std::atomic<bool>& stop, const NethogsOptions& options) {
    const std::filesystem::path& proc_root = options.machine.proc_root;
    // Each name is read at most once per scan interval, however short the
    // blocks: a tool that prints a refresh line before every row would
    // otherwise cost a read of the command line per row.
    std::unordered_map<int64_t, std::optional<FirstArgument>> names;
    double names_read_at = 0.0;
    TraceAssembly assembly([&](int64_t pid) {
        if (const double now = monotonic_secs(); now - names_read_at > NAME_SCAN_INTERVAL) {
            names.clear();
            names_read_at = now;
        }
        auto [entry, added] = names.try_emplace(pid);
        if (added) entry->second = first_argument(pid, proc_root);
        return entry->second;
    });
    std::string partial;
    double next_scan = 0.0;
    const auto publish = [&] {
        const double began = monotonic_secs();
        auto table = assembly.take_publishable(partial, multiline_first_arguments(proc_root));
        const double now = monotonic_secs();
        next_scan = now + std::max(NAME_SCAN_INTERVAL, (now - began) / NAME_SCAN_SHARE);
        if (!table) return;
        {
            PoisonGuard guard(shared.mutex, STATE_LOCK);
            std::swap(shared.state.apps, *table);
            shared.state.fresh = true;
            if (options.on_commit_for_tests) options.on_commit_for_tests(shared.state);
        }
        // The previous table is freed outside the lock.
    };

    char buffer[NETHOGS_READ_BUFFER];
    double window_start = monotonic_secs();
    size_t window_bytes = 0;
    for (;;) {
        if (assembly.holds_commit()) {
            const double wait = next_scan - monotonic_secs();
            pollfd p{fd, POLLIN, 0};
            const int ready = wait <= 0 ? 0 : ::poll(&p, 1, static_cast<int>(std::ceil(wait * 1000)));
            if (ready < 0) {
                if (errno == EINTR) continue;
                break;
            }
            if (ready == 0) {
                publish();
                continue;
            }
        }
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A last line without a line feed still counts.
            if (n == 0 && !partial.empty() && !stop.load()) assembly.take(partial);
            partial.clear();
            break;
        }
        if (!take_lines(std::string_view(buffer, static_cast<size_t>(n)), partial, assembly, stop)) break;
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
    // What was committed before the reading ended is still published.
    publish();
}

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
    if (auto child = spawn_child(context.tool, nethogs_args(context.delay_sec, ifaces), ChildStdin::inherited)) {
        {
            PoisonGuard guard(shared.mutex, STATE_LOCK);
            shared.state.pid = static_cast<uint32_t>(child->pid);
        }
        read_trace(child->out.get(), shared, *context.stop, context.options);
        child->out = UniqueFd{};
        // No signal may reach the id once it is reaped and free for reuse.
        {
            PoisonGuard guard(shared.mutex, STATE_LOCK);
            shared.state.pid.reset();
        }
        kill_and_reap(child->pid);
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
    while (!stop.load()) {
        const auto delay = run_cycle(context);
        if (!stop.load()) sleep_monotonic(delay);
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
        ::kill(-static_cast<pid_t>(*state.pid), SIGKILL);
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
    if (const auto pid = handle.state->state.pid) ::kill(-static_cast<pid_t>(*pid), SIGKILL);  // the whole group
}

}  // namespace tarvi
