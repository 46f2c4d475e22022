#include "helper/nethogs.hpp"
#include "helper/nethogs/process_names.hpp"
#include "helper/nethogs/trace_assembly.hpp"
#include "probes/util/unicode_tables.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tarvi {

namespace {

// ---- trace lines ----

constexpr std::string_view STATE_LOCK = "NethogsState";

// ---- the interface message ----

// Controls, separators other than the blank, format characters, private
// use, surrogates, unassigned code points and combining marks.
bool is_escaped(char32_t c) { return in_unicode_ranges(ESCAPED_CHARS, c); }

void append_quoted(std::string& out, std::string_view name) {
    out += '"';
    for (size_t at = 0; at < name.size();) {
        const size_t start = at;
        const Utf8Char decoded = decode_utf8(name, at);  // `name` is valid UTF-8
        const char32_t c = decoded.c;
        at += decoded.length;
        switch (c) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\t': out += "\\t"; continue;
            case '\r': out += "\\r"; continue;
            case '\n': out += "\\n"; continue;
            case 0: out += "\\0"; continue;
            default: break;
        }
        if (is_escaped(c)) {
            char hex[8];
            const auto end = std::to_chars(hex, hex + sizeof hex, static_cast<uint32_t>(c), 16).ptr;
            out += "\\u{";
            out.append(hex, end);
            out += '}';
        } else {
            out.append(name.substr(start, at - start));
        }
    }
    out += '"';
}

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
        window_bytes += static_cast<size_t>(n);
        if (window_bytes >= READ_WINDOW_BYTES) {
            const double left = window_start + READ_WINDOW - monotonic_secs();
            if (left > 0) sleep_monotonic(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(left)));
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

// ---- trace lines and up interfaces ----

std::optional<TraceLine> parse_trace_line(std::string_view line) {
    if (!is_valid_utf8(line)) return std::nullopt;
    const size_t tab1 = line.find('\t');
    if (tab1 == std::string_view::npos) return std::nullopt;
    const size_t tab2 = line.find('\t', tab1 + 1);
    if (tab2 == std::string_view::npos || line.find('\t', tab2 + 1) != std::string_view::npos)
        return std::nullopt;

    const auto process = parse_process_field(line.substr(0, tab1));
    if (!process) return std::nullopt;
    const auto sent = parse_float(trim_white_space(line.substr(tab1 + 1, tab2 - tab1 - 1)));
    const auto received = parse_float(trim_white_space(line.substr(tab2 + 1)));
    if (!sent || !received) return std::nullopt;
    return TraceLine{process->pid, *sent, *received, std::string(process->program)};
}

std::optional<ProcessField> parse_process_field(std::string_view field) {
    // program/pid/uid, the program possibly holding slashes itself.
    const size_t uid_slash = field.rfind('/');
    if (uid_slash == std::string_view::npos || uid_slash == 0) return std::nullopt;
    const size_t pid_slash = field.rfind('/', uid_slash - 1);
    if (pid_slash == std::string_view::npos) return std::nullopt;
    const auto pid = parse_signed<int64_t>(field.substr(pid_slash + 1, uid_slash - pid_slash - 1));
    if (!pid) return std::nullopt;
    return ProcessField{field.substr(0, pid_slash), *pid};
}

std::optional<std::string> is_up_iface(std::string_view entry_name, const std::filesystem::path& net_root) {
    std::string name = lossy_utf8(entry_name);
    if (name == "lo") return std::nullopt;
    const std::filesystem::path dir = net_root / name;
    const auto operstate = read_trimmed(dir / "operstate");
    if (!operstate) return std::nullopt;
    const auto flags_text = read_trimmed(dir / "flags");
    if (!flags_text) return std::nullopt;
    std::string_view flags = *flags_text;
    while (flags.starts_with("0x")) flags.remove_prefix(2);
    const auto value = parse_unsigned<uint32_t>(flags, 16);
    if (!value || (*value & IFF_UP) == 0) return std::nullopt;
    if (*operstate != "up" && *operstate != "unknown") return std::nullopt;
    return name;
}

IfaceSet list_up_ifaces(const std::filesystem::path& net_root) {
    IfaceSet set;
    const DirHandle dir = open_dir(net_root);
    if (!dir) return set;
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        if (auto up = is_up_iface(name, net_root)) set.insert(std::move(*up));
    }
    return set;
}

std::string iface_set_text(const IfaceSet& set) {
    std::string text = "{";
    for (const std::string& name : set) {
        if (text.size() > 1) text += ", ";
        append_quoted(text, name);
    }
    text += '}';
    return text;
}

// ---- supervision ----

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
