// Supervision of `nethogs`: runs it in trace mode on a reader thread of its
// own, publishes each table its trace commits, and restarts the tool when it
// ends or when the set of up interfaces changes; the main loop checks the
// interfaces, takes the latest table and writes "net.json" from it.
#pragma once

#include "helper/nethogs/ifaces.hpp"
#include "probes/util/json_text.hpp"
#include "probes/util/machine.hpp"
#include "probes/util/threads.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

namespace tarvi {

inline constexpr std::chrono::milliseconds NETHOGS_QUICK_DELAY{500};
inline constexpr std::chrono::milliseconds NETHOGS_BACKOFF_DELAY{10000};
inline constexpr double NETHOGS_MIN_RUN = 15.0;
inline constexpr size_t NETHOGS_READ_BUFFER = 8192;

struct NethogsState;

// The machine seams of the supervisor; tests shorten the delays and point
// the tool search and the interface listing (`machine.sys_class_net`) at
// trees of their own.
struct NethogsOptions {
    MachinePaths machine{};
    // Test only: called with the NethogsState lock held each time a table
    // is published, so a test can see every table or fail inside the lock.
    std::function<void(const NethogsState&)> on_commit_for_tests = nullptr;
    // Test only: called with each line read, outside the lock, before it is
    // folded, so a test can make the reader thread fail there.
    void (*fault_for_tests)(std::string_view line) = nullptr;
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
// stop flag is seen after a cycle. Returns at once when the flag is set. On
// every way out of it, a failure of any kind included, the running child's
// group is killed and the child reaped, and no table stays published.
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
