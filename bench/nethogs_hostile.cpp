// What other local users can make the daemon's nethogs reader do, measured on
// the running daemon with the real nethogs and real traffic.
//
// Builds two network namespaces joined by a veth pair (as root); a client in
// one sends TCP to a server in the other, and each daemon runs inside the
// client's namespace with a loop period of 1 s (its one up interface is the
// veth end). For each daemon binary given, one after the other:
//   long:   once "net.json" shows the client's row, a process whose first
//           argument passes 256 KiB (three 100 KiB arguments joined by
//           overwriting their NULs; no traffic of its own) starts: the
//           distinct values of the client's row over 8 passes. Then a new
//           daemon starts while that process lives: whether "net.json"
//           comes within 20 s.
//   shared: once "net.json" shows the client's row, 2,000 processes that
//           share one 120 KiB first argument holding a line feed start: the
//           distinct values of the client's row over 8 passes, and the
//           daemon's peak resident size 20 s after they started.
//   idle:   10,000 idle processes, then the daemon: the CPU time of its
//           nethogs reader thread (the thread whose child is nethogs) over
//           40 s once "net.json" shows the client's row.
//   talker: once "net.json" shows the client's row, a process with such a
//           long first argument starts and sends traffic of its own (so
//           nethogs prints a line of over 300 KB): the distinct values of
//           the client's row over 8 passes.
//
// Usage: nethogs_hostile [--only SCENARIO] DAEMON [DAEMON...]   (e.g. an
// older build's tarvi-helper beside build/tarvi-helper)
// Skips (status 0) when not root or without nethogs and ip. Deletes its
// namespaces and ends every process it started, on SIGINT and SIGTERM too.
#include "probes/util.hpp"
#include "tests/tcp_traffic.hpp"
#include "tests/veth_link.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

using namespace tarvi;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr const char* ROLE_VARIABLE = "TARVI_BENCH_ROLE";
constexpr const char* COUNT_VARIABLE = "TARVI_BENCH_COUNT";
constexpr const char* NETNS_VARIABLE = "TARVI_BENCH_NETNS";
constexpr int PASSES = 8;
constexpr int SHARED_NAMES = 2000;
constexpr int IDLE_PROCESSES = 10000;
constexpr size_t LONG_PIECE = 100 * 1024;   // each of the three joined arguments
constexpr size_t SHARED_NAME = 120 * 1024;  // below the 128 KiB of one argument
constexpr uint32_t SERVER_ADDRESS = 0x0ACA0002;  // 10.202.0.2

volatile sig_atomic_t interrupted = 0;
void on_signal(int) { interrupted = 1; }

// ---- the roles this program plays when it runs itself ----

[[noreturn]] void pause_forever() {
    for (;;) ::pause();
}

// The carrier of a long name: its three arguments become one by overwriting
// the NULs between them; the last NUL stays. With a namespace given, it
// sends traffic from there.
[[noreturn]] void play_long(char** argv) {
    for (int i = 0; i < 2; ++i) {
        char* end = argv[i] + std::strlen(argv[i]);
        if (end + 1 != argv[i + 1]) std::_Exit(3);
        *end = 'x';
    }
    if (const char* netns = std::getenv(NETNS_VARIABLE)) harness::tcp_traffic(netns, SERVER_ADDRESS, false);
    pause_forever();
}

// `count` processes with this one's name: this one and count - 1 children.
[[noreturn]] void play_many(int count) {
    for (int i = 1; i < count; ++i) {
        const pid_t pid = ::fork();
        if (pid == 0) pause_forever();
        if (pid < 0) std::_Exit(4);
    }
    pause_forever();
}

// Starts this program again in a process group of its own, as `role`, with
// `args` as its whole argument list.
pid_t start_role(const char* role, int count, const std::vector<std::string>& args, const std::string& netns = "") {
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    ::setpgid(0, 0);
    ::setenv(ROLE_VARIABLE, role, 1);
    ::setenv(COUNT_VARIABLE, std::to_string(count).c_str(), 1);
    if (!netns.empty()) ::setenv(NETNS_VARIABLE, netns.c_str(), 1);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execve("/proc/self/exe", argv.data(), environ);
    std::_Exit(127);
}

// ---- the daemon and its files ----

struct Daemon {
    pid_t pid = -1;
    fs::path run_dir;
};

Daemon start_daemon(const std::string& binary, const VethLink& link, const fs::path& run_dir) {
    fs::create_directories(run_dir);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::setenv("TARVI_RUN_DIR", run_dir.c_str(), 1);
        ::setenv("TARVI_HELPER_SEC", "1", 1);
        const std::string ip = find_tool("ip")->string();
        ::execl(ip.c_str(), "ip", "netns", "exec", link.ns_a.c_str(), binary.c_str(), nullptr);
        ::_exit(127);
    }
    return {pid, run_dir};
}

void stop_daemon(Daemon& daemon) {
    if (daemon.pid <= 0) return;
    ::kill(daemon.pid, SIGTERM);
    while (::waitpid(daemon.pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    daemon.pid = -1;
}

// "net.json" as an object, if it is there and whole.
std::optional<json::object> net_json_of(const fs::path& run_dir) {
    const auto text = read_file(run_dir / "net.json");
    if (!text) return std::nullopt;
    std::error_code ec;
    json::value value = json::parse(*text, ec);
    if (ec || !value.is_object()) return std::nullopt;
    return value.get_object();
}

// The client's row as text ("-" when it has none).
std::string row_of(const json::object& net, pid_t pid) {
    const json::value* procs = net.if_contains("procs");
    const json::value* row = procs && procs->is_object() ? procs->get_object().if_contains(std::to_string(pid)) : nullptr;
    return row ? json_text(*row) : "-";
}

// Polls `holds` every 100 ms until it is true (true) or `limit` has passed
// or a signal came (false).
template <class Condition>
bool within(std::chrono::seconds limit, Condition holds) {
    const auto until = Clock::now() + limit;
    while (Clock::now() < until && !interrupted) {
        if (holds()) return true;
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

bool shows_row(const fs::path& run_dir, pid_t pid) {
    const auto net = net_json_of(run_dir);
    return net && row_of(*net, pid) != "-";
}

// The client's row in each "net.json" with a new "ts", over `passes` passes
// (fewer when they do not come within 20 s).
std::vector<std::string> rows_over_passes(const fs::path& run_dir, pid_t pid, int passes) {
    std::vector<std::string> rows;
    std::string last_ts;
    const auto until = Clock::now() + 20s;
    while (static_cast<int>(rows.size()) < passes && !interrupted && Clock::now() < until) {
        if (const auto net = net_json_of(run_dir)) {
            const std::string ts = net->contains("ts") ? json_text(net->at("ts")) : "";
            if (ts != last_ts) {
                last_ts = ts;
                rows.push_back(row_of(*net, pid));
            }
        }
        std::this_thread::sleep_for(50ms);
    }
    return rows;
}

std::string distinct_text(const std::vector<std::string>& rows) {
    const std::set<std::string> distinct(rows.begin(), rows.end());
    return std::to_string(distinct.size()) + " distinct over " + std::to_string(rows.size()) + " passes";
}

long status_kib(pid_t pid, const char* key) {
    const auto status = read_file(fs::path("/proc") / std::to_string(pid) / "status");
    if (!status) return -1;
    const size_t at = status->find(key);
    if (at == std::string::npos) return -1;
    return std::strtol(status->c_str() + at + std::strlen(key), nullptr, 10);
}

// The daemon's thread whose child is `nethogs`: its reader.
std::optional<pid_t> reader_thread(pid_t daemon) {
    std::error_code ec;
    for (const auto& task : fs::directory_iterator(fs::path("/proc") / std::to_string(daemon) / "task", ec)) {
        const auto children = read_file(task.path() / "children");
        if (!children) continue;
        for (const std::string_view child : split_white_space(*children)) {
            const auto comm = read_file("/proc/" + std::string(child) + "/comm");
            if (comm && *comm == "nethogs\n") return parse_signed<pid_t>(task.path().filename().string());
        }
    }
    return std::nullopt;
}

// User and system CPU seconds of one thread of `pid`; none when unreadable.
std::optional<double> thread_cpu_secs(pid_t pid, pid_t tid) {
    const auto stat = read_file(fs::path("/proc") / std::to_string(pid) / "task" / std::to_string(tid) / "stat");
    const size_t paren = stat ? stat->rfind(')') : std::string::npos;
    if (paren == std::string::npos) return std::nullopt;
    // After the name: the state (field 3) first, utime and stime (14, 15)
    // eleven and twelve fields later.
    const auto fields = split_white_space(std::string_view(*stat).substr(paren + 1));
    if (fields.size() < 13) return std::nullopt;
    const auto user = parse_unsigned<uint64_t>(fields[11]);
    const auto system = parse_unsigned<uint64_t>(fields[12]);
    if (!user || !system) return std::nullopt;
    return static_cast<double>(*user + *system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// ---- one scenario ----

// Everything one scenario started: killed by process group, then every child
// of this process reaped (it is their subreaper).
struct Scenario {
    const VethLink& link;
    fs::path dir;
    pid_t client = -1;
    std::vector<pid_t> groups;
    std::deque<Daemon> daemons;  // a daemon keeps its place as others start

    Scenario(const VethLink& l, const std::string& name) : link(l) {
        dir = fs::temp_directory_path() / ("tarvi-hostile-" + std::to_string(::getpid()) + "-" + name);
        fs::create_directories(dir);
        for (bool serve : {true, false}) {
            const pid_t pid = ::fork();
            if (pid == 0) {
                ::setpgid(0, 0);
                harness::tcp_traffic("/run/netns/" + (serve ? link.ns_b : link.ns_a), SERVER_ADDRESS, serve);
            }
            groups.push_back(pid);
            client = pid;
        }
    }
    ~Scenario() {
        for (Daemon& d : daemons) stop_daemon(d);
        for (pid_t g : groups) ::kill(-g, SIGKILL);
        while (::waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
        }
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    Daemon& daemon(const std::string& binary) {
        daemons.push_back(start_daemon(binary, link, dir / ("run" + std::to_string(daemons.size()))));
        return daemons.back();
    }
    void role(const char* name, int count, const std::vector<std::string>& args, const std::string& netns = "") {
        groups.push_back(start_role(name, count, args, netns));
    }
};

// A new daemon of `s` once its "net.json" shows the client's row; none, said
// on standard output, when that does not come within 30 s.
Daemon* daemon_with_row(Scenario& s, const std::string& binary, const char* scenario) {
    Daemon& daemon = s.daemon(binary);
    if (within(30s, [&] { return shows_row(daemon.run_dir, s.client); })) return &daemon;
    std::printf("  %s: no row for the client within 30 s\n", scenario);
    return nullptr;
}

void run_long(const VethLink& link, const std::string& binary) {
    Scenario s(link, "long");
    Daemon* first = daemon_with_row(s, binary, "long");
    if (!first) return;
    s.role("long", 1, {std::string(LONG_PIECE, 'a'), std::string(LONG_PIECE, 'b'), std::string(LONG_PIECE, 'c')});
    std::this_thread::sleep_for(2s);
    std::printf("  long: client's row while the long name lives: %s\n",
                distinct_text(rows_over_passes(first->run_dir, s.client, PASSES)).c_str());
    std::fflush(stdout);
    stop_daemon(*first);
    Daemon& second = s.daemon(binary);
    std::printf("  long: net.json of a daemon started while it lives: %s\n",
                within(20s, [&] { return fs::exists(second.run_dir / "net.json"); }) ? "present within 20 s" : "absent after 20 s");
}

void run_shared(const VethLink& link, const std::string& binary) {
    Scenario s(link, "shared");
    const Daemon* daemon = daemon_with_row(s, binary, "shared");
    if (!daemon) return;
    const long before = status_kib(daemon->pid, "VmHWM:");
    const auto started = Clock::now();
    s.role("many", SHARED_NAMES, {"x\n" + std::string(SHARED_NAME - 2, 'a')});
    std::this_thread::sleep_for(2s);
    const auto rows = rows_over_passes(daemon->run_dir, s.client, PASSES);
    std::this_thread::sleep_until(started + 20s);
    std::printf("  shared: client's row beside %d shared names: %s; peak resident %ld kB (%ld kB before them)\n",
                SHARED_NAMES, distinct_text(rows).c_str(), status_kib(daemon->pid, "VmHWM:"), before);
}

void run_idle(const VethLink& link, const std::string& binary) {
    Scenario s(link, "idle");
    s.role("many", IDLE_PROCESSES, {"tarvi-idle"});
    std::this_thread::sleep_for(3s);  // let them all start
    const Daemon* daemon = daemon_with_row(s, binary, "idle");
    if (!daemon) return;
    const auto reader = reader_thread(daemon->pid);
    if (!reader) {
        std::printf("  idle: no thread of the daemon has nethogs as its child\n");
        return;
    }
    const auto cpu0 = thread_cpu_secs(daemon->pid, *reader);
    std::this_thread::sleep_for(40s);
    const auto cpu1 = thread_cpu_secs(daemon->pid, *reader);
    if (!cpu0 || !cpu1) {
        std::printf("  idle: the reader thread's CPU time could not be read\n");
        return;
    }
    std::printf("  idle: nethogs reader CPU beside %d idle processes: %.2f s over 40 s\n", IDLE_PROCESSES,
                *cpu1 - *cpu0);
}

void run_talker(const VethLink& link, const std::string& binary) {
    Scenario s(link, "talker");
    const Daemon* daemon = daemon_with_row(s, binary, "talker");
    if (!daemon) return;
    s.role("long", 1, {std::string(LONG_PIECE, 'a'), std::string(LONG_PIECE, 'b'), std::string(LONG_PIECE, 'c')},
           "/run/netns/" + link.ns_a);
    std::this_thread::sleep_for(2s);
    std::printf("  talker: client's row while the long name sends: %s\n",
                distinct_text(rows_over_passes(daemon->run_dir, s.client, PASSES)).c_str());
}

}  // namespace

int main(int argc, char** argv) {
    if (const char* role = std::getenv(ROLE_VARIABLE)) {
        if (std::strcmp(role, "long") == 0) play_long(argv);
        play_many(std::atoi(std::getenv(COUNT_VARIABLE)));
    }
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string only;
    if (args.size() >= 2 && args[0] == "--only") {
        only = args[1];
        args.erase(args.begin(), args.begin() + 2);
    }
    if (args.empty()) {
        std::fprintf(stderr, "usage: %s [--only long|shared|idle|talker] DAEMON [DAEMON...]\n", argv[0]);
        return 2;
    }
    if (::geteuid() != 0) {
        std::printf("skipped: needs root\n");
        return 0;
    }
    if (!find_tool("nethogs") || !find_tool("ip")) {
        std::printf("skipped: nethogs or ip is not installed\n");
        return 0;
    }
    ::signal(SIGINT, on_signal);
    ::signal(SIGTERM, on_signal);
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    VethLink link("tarvi-hostile", "thos");
    const bool addressed = link.ok && quiet("ip -n " + link.ns_a + " addr add 10.202.0.1/30 dev " + link.if_a) == 0 &&
                           quiet("ip -n " + link.ns_b + " addr add 10.202.0.2/30 dev " + link.if_b) == 0;
    if (!addressed) {
        std::printf("skipped: cannot build the network namespaces\n");
        return 0;
    }
    using Run = void (*)(const VethLink&, const std::string&);
    const std::pair<const char*, Run> scenarios[] = {
        {"long", run_long}, {"shared", run_shared}, {"idle", run_idle}, {"talker", run_talker}};
    for (const auto& [name, run] : scenarios) {
        if (!only.empty() && only != name) continue;
        for (const std::string& binary : args) {
            if (interrupted) return 1;
            std::printf("%s\n", binary.c_str());
            std::fflush(stdout);
            run(link, binary);
            std::fflush(stdout);
        }
    }
    return 0;
}
