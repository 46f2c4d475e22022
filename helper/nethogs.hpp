// Per-application traffic: runs `nethogs` in trace mode on a reader thread of
// its own, folds each refresh block into a per-process table of sent and
// received totals, and restarts the tool when it ends or when the set of up
// interfaces changes. The main loop writes "net.json" from the latest table.
#pragma once

#include "probes/util.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace tarvi {

// ---- trace lines and up interfaces ----

// One line of `nethogs -t`: "program/pid/uid<TAB>sent<TAB>received".
struct TraceLine {
    int64_t pid = 0;
    double sent = 0.0;
    double received = 0.0;
    std::string program;  // may hold slashes, may be empty
};

// The process and figures of one trace line (without its line end); each
// figure is trimmed of White_Space and read with parse_float. None for
// anything else: other field counts, a bad pid, unparsable figures, or a
// line that is not valid UTF-8.
std::optional<TraceLine> parse_trace_line(std::string_view line);

// The first field of a trace line, "program/pid/uid": the program (all before
// the second slash from the end, slashes of its own included) and the pid.
struct ProcessField {
    std::string_view program;
    int64_t pid = 0;
};
std::optional<ProcessField> parse_process_field(std::string_view field);

// Interface names, ordered by their bytes, without repeats.
using IfaceSet = std::set<std::string>;

// The entry name (read lossily as UTF-8) when the interface is not "lo", its
// "flags" under `net_root` have IFF_UP set and its "operstate" is "up" or
// "unknown"; none otherwise, unreadable files included.
std::optional<std::string> is_up_iface(std::string_view entry_name,
                                       const std::filesystem::path& net_root = SYS_CLASS_NET);

// The entries of `net_root` that pass is_up_iface. Never fails: an
// unreadable directory gives the empty set.
IfaceSet list_up_ifaces(const std::filesystem::path& net_root = SYS_CLASS_NET);

// The set as the interface message shows it: {"eth0", "wlan0"}.
std::string iface_set_text(const IfaceSet& set);

// ---- supervision ----

inline constexpr std::chrono::milliseconds NETHOGS_QUICK_DELAY{500};
inline constexpr std::chrono::milliseconds NETHOGS_BACKOFF_DELAY{10000};
inline constexpr double NETHOGS_MIN_RUN = 15.0;
inline constexpr size_t NETHOGS_READ_BUFFER = 8192;
// The longest line kept while it is unfinished: a trace line holds one
// process's first argument (at most 128 KiB on Linux) and two figures. A
// longer line ends the run.
inline constexpr size_t NETHOGS_MAX_LINE = 256 * 1024;

struct NethogsState;

// The machine seams of the supervisor; tests shorten the delays and point
// the tool search, the interface listing (`machine.sys_class_net`) and the
// process tree (`machine.proc_root`) at trees of their own.
struct NethogsOptions {
    MachinePaths machine{};
    // Test only: called with the NethogsState lock held each time a table
    // is published, so a test can see every table or fail inside the lock.
    std::function<void(const NethogsState&)> on_commit_for_tests = nullptr;
    std::chrono::milliseconds quick_delay = NETHOGS_QUICK_DELAY;      // after a requested restart or a long run
    std::chrono::milliseconds backoff_delay = NETHOGS_BACKOFF_DELAY;  // after a run of min_run or less
    double min_run = NETHOGS_MIN_RUN;                                 // seconds a run must exceed
};

// Shared between the reader thread and the main loop, always under `mutex`
// (a PoisonGuard named "NethogsState": a thread that fails while holding it
// leaves it poisoned, and the main thread's next use ends the process).
struct NethogsState {
    json::object apps;             // last committed table: pid -> [sent, received, program]
    std::optional<uint32_t> pid;   // the running child, none otherwise
    double started_at = 0.0;       // now_secs at the start of the current cycle
    IfaceSet ifaces;               // the interfaces the current child was given
    bool fresh = false;            // the current child has committed a table
    bool restart = false;          // the next start comes after the quick delay
};

struct NethogsShared {
    PoisonableMutex mutex;
    NethogsState state;
};

// Held by the main loop for the daemon's lifetime.
struct NethogsHandle {
    std::shared_ptr<NethogsShared> state;
    std::shared_ptr<std::atomic<bool>> stop;  // set once by nethogs_stop
    std::filesystem::path net_root;
};

// What the reader thread owns.
struct NethogsReaderContext {
    std::filesystem::path tool;
    std::shared_ptr<NethogsShared> state;
    std::shared_ptr<std::atomic<bool>> stop;
    uint64_t delay_sec = 0;
    NethogsOptions options;
};

// The latest committed table and the start time of the run that made it.
struct NethogsSnapshot {
    json::object apps;
    double started_at = 0.0;
};

// Finds `nethogs` in `options.machine` and starts the detached reader thread that supervises it
// with a refresh period of `delay_sec`. With the tool missing it prints
// "nethogs not installed: per-app network disabled" on standard error and
// starts nothing. Always returns a handle.
NethogsHandle nethogs_start(uint64_t delay_sec, const NethogsOptions& options = {});

// The reader thread's body: start, read, end and restart the tool until the
// stop flag is seen after a cycle. Returns at once when the flag is set.
void nethogs_reader(NethogsReaderContext context);

// While a child runs and the up interfaces differ from its own, kills its
// whole process group, asks for a quick restart and then, with the lock
// released, prints "interfaces changed ({set}): restarting nethogs".
void nethogs_check_ifaces(const NethogsHandle& handle);

// A copy of the committed table while the running child has committed one;
// none otherwise.
std::optional<NethogsSnapshot> nethogs_snapshot(const NethogsHandle& handle);

// The "net.json" object: "ts", "started", "procs", in this order.
json::object net_json(const NethogsSnapshot& snapshot, double ts);

// Sets the stop flag and kills the running child's whole process group.
// Does not wait.
void nethogs_stop(const NethogsHandle& handle);

}  // namespace tarvi
