// The daemon's entry: root check, periods from the environment, the run
// directory, stop signals, the long-lived pieces, the schedule loop that
// writes the snapshot files, and the exit path that removes them.
#include "helper/listener.hpp"
#include "helper/nethogs.hpp"
#include "helper/schedule.hpp"
#include "probes/conns.hpp"
#include "probes/gpu.hpp"
#include "probes/routing.hpp"
#include "probes/smart.hpp"
#include "probes/util.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <string>

using namespace tarvi;

namespace {

std::atomic<bool> RUNNING{true};
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler stores into RUNNING");

constexpr double CONNS_PERIOD = 10.0;
constexpr double SMART_PERIOD = 3600.0;
constexpr double LAN_PERIOD = 10.0;
constexpr double ROUTING_PERIOD = 30.0;
constexpr int LARGE_BUFFER_BYTES = 128 * 1024;
constexpr auto SLEEP_STEP = std::chrono::milliseconds(500);
constexpr const char* VERSION = "4.0.1";

// Deleted at exit, in this order.
constexpr const char* SNAPSHOT_NAMES[] = {"net.json",  "procs.json", "conns.json",
                                          "smart.json", "lan.json",   "routing.json"};

void stop_signal_handler(int) { RUNNING.store(false, std::memory_order_release); }

// Descriptors 0-2 always exist (on /dev/null when the parent closed them), a
// write to a pipe without reader fails instead of ending the process, and
// children stay ours to wait for: an ignored SIGCHLD, inherited across exec,
// would let the kernel reap them and free their ids. The umask gains 022
// whatever the daemon was started with (a narrower one is kept), so nothing
// that it or its tools make is writable by group or others: a directory made
// under 000 would let anyone replace what it holds.
void set_up_process() {
    ::umask(::umask(0) | 022);
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) < 0 && errno == EBADF) ::open("/dev/null", O_RDWR);
    }
    ::signal(SIGPIPE, SIG_IGN);
    ::signal(SIGCHLD, SIG_DFL);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
}

// A whole-valued float in plain positional digits: the shortest digits that
// read back to it, padded with zeros (1.8446744073709552e19 prints as
// 18446744073709552000).
std::string whole_float_text(double x) {
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<size_t>(end - buf));
    const size_t e_at = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e_at))
        if (c != '.') digits += c;
    const int exponent = std::atoi(std::string(sci.substr(e_at + 1)).c_str());
    if (exponent + 1 > static_cast<int>(digits.size())) digits.append(static_cast<size_t>(exponent + 1) - digits.size(), '0');
    return digits;
}

// The daemon's words for a run directory that it will not use, naming the
// directory or link on its path at fault when that is not the directory
// itself. The empty path is named by the working directory's path ("." when
// that cannot be had), as that is the directory meant.
std::string unsafe_run_dir_text(const std::filesystem::path& dir, const PathFault& fault) {
    std::error_code unknown;
    const std::filesystem::path named = dir.empty() ? std::filesystem::current_path(unknown) : dir;
    return "unsafe run directory " + (unknown ? std::string(".") : named.native()) + ": " +
           (fault.on_path ? fault.on_path->native() + " on its path: " : std::string()) + std::string(fault.why);
}

// Ends the process with status 1 and a message naming the run directory and
// why it is refused.
[[noreturn]] void refuse_run_dir(const std::filesystem::path& dir, const PathFault& fault) {
    write_line(stderr, unsafe_run_dir_text(dir, fault));
    std::exit(1);
}

// Writes a snapshot file. A run directory that the write finds unsafe, or
// reaches by an unsafe path, gets nothing; the first time one is, a line on
// standard error says so. Writes resume once it is safe again.
void publish(std::string_view name, const json::value& value, const MachinePaths& machine) {
    static std::atomic<bool> told{false};
    const auto refused = write_json(name, value, machine);
    if (refused && !told.exchange(true))
        write_line(stderr, unsafe_run_dir_text(run_dir(machine), *refused) + "; skipping snapshot writes");
}

// Body of the disk-health writer thread: the time is taken before the disks
// are probed, which takes up to 20 s per disk.
void write_smart_snapshot(const MachinePaths& machine) { publish("smart.json", smart_snapshot(machine), machine); }

// Body of a routing writer thread: "routing.json" is written on every run,
// with empty tables too. Runs that overlap never write at the same time, as
// write_json serialises the writes of one name.
void write_routing_snapshot(const MachinePaths& machine) { publish("routing.json", routing_probe(machine), machine); }

// Makes the run directory and its missing parents, each only inside a
// directory whose path has passed, and sets its mode to 0755 through a
// descriptor, after making sure that its path is safe and that it is a
// directory of this user (nothing is changed when it is refused); one that
// others can still write is refused too. The result is that descriptor, or
// none for a directory that cannot be made or opened at all, which is left
// to the writes: they then fail. The empty path, the working directory, is
// checked but keeps its mode.
UniqueFd secure_run_dir(const std::filesystem::path& dir) {
    SafeDir opened = open_safe_dir(dir, MissingDirs::create);
    if (opened.refused) refuse_run_dir(dir, *opened.refused);
    struct stat st;
    if (!opened.fd || ::fstat(opened.fd.get(), &st) != 0) return {};
    if (foreign_dir_reason(st) == DIR_OWNED_BY_OTHER) refuse_run_dir(dir, PathFault{DIR_OWNED_BY_OTHER});
    if (!dir.empty()) ::fchmod(opened.fd.get(), 0755);
    if (::fstat(opened.fd.get(), &st) != 0) return {};
    if (const auto why = foreign_dir_reason(st)) refuse_run_dir(dir, PathFault{*why});
    return std::move(opened.fd);
}

// Deletes the snapshot files, in order, from the directory open on `dir_fd`
// (none when it is -1).
void remove_snapshots(int dir_fd) {
    if (dir_fd < 0) return;
    for (const char* name : SNAPSHOT_NAMES) remove_snapshot(dir_fd, name);
}

// A whole-seconds period from the environment; anything unusable, or 0,
// gives `fallback`.
uint64_t env_secs(const char* name, uint64_t fallback) {
    const char* raw = std::getenv(name);
    if (!raw) return fallback;
    const std::string_view value(raw);
    if (!is_valid_utf8(value)) return fallback;
    const auto seconds = parse_unsigned<uint64_t>(value);
    return seconds && *seconds != 0 ? *seconds : fallback;
}

[[noreturn]] void run() {
    if (::geteuid() != 0) {
        write_line(stderr, "tarvi-helper must run as root");
        std::exit(1);
    }
    const uint64_t interval = env_secs("TARVI_HELPER_SEC", 5);
    const double pss_interval = static_cast<double>(env_secs("TARVI_PSS_SEC", 60));
    // The real machine: PATH is read at every tool lookup and TARVI_RUN_DIR
    // at every write.
    const MachinePaths machine;
    const std::filesystem::path dir = run_dir(machine);
    const UniqueFd started_dir = secure_run_dir(dir);
    ::signal(SIGTERM, stop_signal_handler);
    ::signal(SIGINT, stop_signal_handler);
    const NethogsHandle nethogs = nethogs_start(interval, NethogsOptions{.machine = machine});

    // Buffers from LARGE_BUFFER_BYTES up, such as the blocks of the copy of
    // the LAN table that "lan.json" is written from, are mapped on their own
    // and given back when freed: a pinned threshold keeps glibc from raising
    // it after the first such free and keeping the next ones in its heap.
    ::mallopt(M_MMAP_THRESHOLD, LARGE_BUFFER_BYTES);
    auto lan = std::make_shared<LanState>();
    spawn_detached([lan] { listener_thread(lan); });  // runs until its set-up fails
    GpuSampler gpu_sampler(machine.proc_root);
    json::object pss_cache;
    // Periods run on the monotonic clock; the wall clock only stamps files.
    PeriodicStep pss_step{pss_interval, {}}, conns_step{CONNS_PERIOD, {}}, smart_step{SMART_PERIOD, {}},
        lan_step{LAN_PERIOD, {}}, routing_step{ROUTING_PERIOD, {}};
    double pss_ts = 0.0;  // wall time of the pass of the latest PSS refresh

    write_line(stdout, std::string("tarvi-helper ") + VERSION + ": interval=" + std::to_string(interval) +
                           "s pss=" + whole_float_text(pss_interval) + "s");

    while (RUNNING.load(std::memory_order_acquire)) {
        const PassTime pass = pass_time_now();

        // 1. PSS refresh.
        if (run_if_due(pss_step, pass)) {
            pss_cache = pss_map(list_pids(machine.proc_root), machine.proc_root);
            pss_ts = pass.wall;
        }

        // 2. GPU pass.
        json::object gpu = gpu_map(gpu_sample(gpu_sampler, list_pids(machine.proc_root)));

        // 3. Process metrics.
        publish("procs.json", procs_snapshot(pass.wall, pss_cache, pss_ts, std::move(gpu), machine.proc_root),
                machine);

        // 4. Sockets.
        if (run_if_due(conns_step, pass)) publish("conns.json", conns_snapshot(machine), machine);

        // 5. Disk health, on a detached thread of its own: the loop never
        // waits for smartctl.
        if (run_if_due(smart_step, pass)) spawn_detached([machine] { write_smart_snapshot(machine); });

        // 6. LAN table.
        if (run_if_due(lan_step, pass)) {
            publish("lan.json", lan_snapshot(*lan), machine);
            ::malloc_trim(0);  // what the copy freed goes back to the system
        }

        // 7. Routing. Detached: a run may take three tool time-outs, and the
        // loop never waits for it.
        if (run_if_due(routing_step, pass)) spawn_detached([machine] { write_routing_snapshot(machine); });

        // 8. Per-application traffic.
        nethogs_check_ifaces(nethogs);
        if (auto snapshot = nethogs_snapshot(nethogs))
            publish("net.json", net_json(*snapshot, now_secs()), machine);

        // 9. Wait.
        while (RUNNING.load(std::memory_order_acquire)) {
            if (wait_is_over(pass, monotonic_secs(), static_cast<double>(interval))) break;
            sleep_monotonic(SLEEP_STEP);
        }
    }

    nethogs_stop(nethogs);
    // No tool outlives the daemon: a hanging smartctl or vtysh and whatever
    // it left behind end with it.
    end_all_children();
    // A writer thread woken by its tool's end writes nothing after this.
    close_snapshot_writes();
    // Deleted relative to directories opened without following a link, so a
    // link put at the run directory's name, or on a path that another user
    // can change, never leads the deletions elsewhere: first the directory
    // that start-up checked, wherever it is now, then the one at the name now
    // when the writes would use it (one made again after start-up, or only
    // then).
    remove_snapshots(started_dir.get());
    remove_snapshots(open_run_dir(dir).fd.get());
    // Other threads are never joined: end without running static destructors
    // under their feet.
    std::fflush(stdout);
    std::_Exit(0);
}

}  // namespace

int main() {
    set_up_process();
    try {
        run();
    } catch (const std::exception& e) {
        internal_failure(std::string("internal failure: ") + e.what());
    } catch (...) {
        internal_failure("internal failure");
    }
}
