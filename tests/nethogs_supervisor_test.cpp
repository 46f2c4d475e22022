// The nethogs supervisor: "net.json", the reader thread with a fake tool,
// and the daemon with the real nethogs.
#include "helper/nethogs/supervisor.hpp"
#include "helper/nethogs/trace_line.hpp"
#include "probes/util.hpp"
#include "tests/child_process.hpp"
#include "tests/daemon_harness.hpp"
#include "tests/iface_tree.hpp"
#include "tests/pipe_reading.hpp"
#include "tests/tcp_traffic.hpp"
#include "tests/veth_link.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>

namespace tarvi {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using harness::add_iface;
using harness::write_text;

constexpr double INF = std::numeric_limits<double>::infinity();

// ---- net.json ----

TEST(NetJson, HoldsTsStartedAndProcsInOrder) {
    json::object apps;
    apps["42"] = json::array{15.5, 3.0, "b"};
    apps["7"] = json::array{nullptr, 1.0, "z"};
    EXPECT_EQ(json_text(net_json({apps, 1700000000.25}, 1700000001.5)),
              R"({"ts":1700000001.5,"started":1700000000.25,"procs":{"42":[15.5,3.0,"b"],"7":[null,1.0,"z"]}})");
    EXPECT_EQ(json_text(net_json({{}, NAN}, INF)), R"({"ts":null,"started":null,"procs":{}})");
}

// ---- supervision with a fake nethogs ----

template <class Cond>
bool eventually(Cond cond, std::chrono::milliseconds limit = 10s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// One start of the fake tool, as its log line tells it.
struct Start {
    int run = 0;
    double at = 0.0;  // wall clock when the script began
    pid_t pid = 0;
    std::vector<std::string> args;
};

bool reaped(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Ended: reaped, or a zombie that its new parent has yet to reap.
bool gone(pid_t pid) {
    const auto stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    const size_t paren = stat->rfind(')');
    return paren != std::string::npos && stat->compare(paren, 4, ") Z ") == 0;
}

std::string link_target(const fs::path& link) {
    std::error_code ec;
    return fs::read_symlink(link, ec).string();
}

class Supervisor : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(dir_.path / "bin");
        fs::create_directories(net_root());
    }

    void TearDown() override {
        if (handle_.state) nethogs_stop(handle_);
    }

    fs::path net_root() const { return dir_.path / "net"; }
    fs::path file(const char* name) const { return dir_.path / name; }
    void touch(const char* name) const { write_text(file(name), ""); }

    fs::path tool() const { return dir_.path / "bin/nethogs"; }

    // The fake tool: it counts its runs in $n, logs each start, then runs
    // `body`. `exec sleep` keeps one process, so a kill closes the pipe. The
    // script is renamed into place, so a start already under way keeps the
    // file it opened.
    void write_fake(const std::string& body) {
        const fs::path next = dir_.path / "bin/nethogs.next";
        harness::write_script(next, "dir='" + dir_.path.string() + "'\n"
                                    "n=$(( $(cat \"$dir/count\" 2>/dev/null || echo 0) + 1 ))\n"
                                    "echo $n > \"$dir/count\"\n"
                                    "echo \"$n $(date +%s.%N) $$ $*\" >> \"$dir/log\"\n" +
                                    body);
        fs::rename(next, tool());
    }

    std::vector<Start> starts() const {
        std::ifstream in(file("log"));
        std::vector<Start> all;
        for (std::string line; std::getline(in, line);) {
            std::istringstream fields(line);
            Start s;
            fields >> s.run >> s.at >> s.pid;
            for (std::string arg; fields >> arg;) s.args.push_back(arg);
            all.push_back(s);
        }
        return all;
    }

    Start wait_for_start(size_t count) {
        EXPECT_TRUE(eventually([&] { return starts().size() >= count; })) << "start " << count;
        const auto all = starts();
        return all.size() >= count ? all[count - 1] : Start{};
    }

    void start(NethogsOptions options = {}, uint64_t delay_sec = 5) {
        options.machine.sys_class_net = net_root();
        options.machine.tool_dirs = {dir_.path / "bin"};  // the fake tool alone
        handle_ = nethogs_start(delay_sec, options);
    }

    std::optional<json::object> table() const {
        auto snap = nethogs_snapshot(handle_);
        if (!snap) return std::nullopt;
        return snap->apps;
    }

    bool child_running() const {
        PoisonGuard guard(handle_.state->mutex, "NethogsState");
        return handle_.state->state.pid.has_value();
    }

    harness::TempDir dir_{"tarvi-nethogs-test"};
    NethogsHandle handle_;
};

constexpr const char* WAIT_GATE = "while [ ! -e \"$dir/gate\" ]; do sleep 0.01; done";

TEST_F(Supervisor, StartsTraceModeWithPeriodAndUpInterfaces) {
    ::signal(SIGPIPE, SIG_IGN);  // as the daemon does; the child must not inherit it
    add_iface(net_root(), "wlan0", "0x1003", "up");
    add_iface(net_root(), "eth0", "0x1003", "up");
    add_iface(net_root(), "eth1", "0x1003", "down");
    add_iface(net_root(), "lo", "0x9", "unknown");
    write_fake("exec sleep 30");
    start({}, 5);
    const Start s = wait_for_start(1);
    EXPECT_EQ(s.args, (std::vector<std::string>{"-t", "-v", "2", "-d", "5", "eth0", "wlan0"}));

    // Standard input is ours, standard error the null device, and the read
    // end of the output pipe is not inherited.
    const fs::path fds = "/proc/" + std::to_string(s.pid) + "/fd";
    ASSERT_TRUE(eventually([&] { return link_target(fds / "0") == link_target("/proc/self/fd/0"); }));
    EXPECT_EQ(link_target(fds / "2"), "/dev/null");
    const std::string out = link_target(fds / "1");
    ASSERT_TRUE(out.starts_with("pipe:")) << out;
    int ends = 0;
    for (const auto& entry : fs::directory_iterator(fds)) ends += link_target(entry.path()) == out;
    EXPECT_EQ(ends, 1);

    std::ifstream status("/proc/" + std::to_string(s.pid) + "/status");
    std::string line;
    while (std::getline(status, line) && !line.starts_with("SigIgn:")) {
    }
    const uint64_t ignored = std::stoull(line.substr(7), nullptr, 16);
    EXPECT_EQ(ignored & (1ULL << (SIGPIPE - 1)), 0u) << line;
}

TEST_F(Supervisor, ArgumentsEndAfterPeriodWithoutUpInterfaces) {
    add_iface(net_root(), "eth0", "0x1002", "up");
    write_fake("exec sleep 30");
    start({}, 7);
    EXPECT_EQ(wait_for_start(1).args, (std::vector<std::string>{"-t", "-v", "2", "-d", "7"}));
}

TEST_F(Supervisor, CommitsEachBlockAtItsRefreshLine) {
    // Rows need no live process: the tool's word stands.
    write_fake(std::string("printf 'Adding local address: 10.0.0.1\\nRefreshing:\\n'\n") + WAIT_GATE +
               "\n"
               "printf 'b/42/0\\t12.5\\t1\\nnot a trace line\\nz/7/0\\tinf\\t1\\nb/42/0\\t3\\t2\\r\\n'\n"
               "printf 'z/7/0\\t2\\t1\\nRefreshing: now\\nc/99/0\\t1\\t1\\n'\n"
               "exec sleep 30");
    const double before = now_secs();
    start();

    // The first refresh line commits what came before it: nothing.
    ASSERT_TRUE(eventually([&] { return table().has_value(); }));
    EXPECT_TRUE(table()->empty());
    const double started = nethogs_snapshot(handle_)->started_at;
    EXPECT_GE(started, before);
    EXPECT_LE(started, wait_for_start(1).at);

    // Figures of one process are summed, an infinite one stored as null adds
    // nothing, processes keep their first place.
    touch("gate");
    ASSERT_TRUE(eventually([&] { return table() && !table()->empty(); }));
    EXPECT_EQ(json_text(*table()), R"({"42":[15.5,3.0,"b"],"7":[2.0,2.0,"z"]})");
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(json_text(*table()), R"({"42":[15.5,3.0,"b"],"7":[2.0,2.0,"z"]})");
    EXPECT_EQ(nethogs_snapshot(handle_)->started_at, started);
}

TEST_F(Supervisor, LinesAfterLastRefreshAreNeverCommitted) {
    write_fake(std::string("[ $n -gt 1 ] && exec sleep 30\n") +
               "printf 'Refreshing:\\na/1/0\\t1\\t1\\nRefreshing:\\nb/2/0\\t1\\t1\\n'\n" + WAIT_GATE);
    start({.quick_delay = 100ms, .backoff_delay = 500ms, .min_run = 60});
    ASSERT_TRUE(eventually([&] { return table() && table()->contains("1"); }));
    EXPECT_FALSE(table()->contains("2"));

    // Once the child has ended there is no table until the next run commits.
    touch("gate");
    ASSERT_TRUE(eventually([&] { return !table().has_value(); }));
    wait_for_start(2);
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(table().has_value());
}

TEST_F(Supervisor, ProcessNamedWithInvalidUtf8IsReadLossily) {
    write_fake("printf 'Refreshing:\\np\\377/5/0\\t1\\t2\\nRefreshing:\\n'\nexec sleep 30");
    start();
    ASSERT_TRUE(eventually([&] { return table() && !table()->empty(); }));
    EXPECT_EQ(json_text(*table()), "{\"5\":[1.0,2.0,\"p\ufffd\"]}");
    EXPECT_TRUE(child_running());
    EXPECT_EQ(starts().size(), 1u);
}

TEST_F(Supervisor, CommitsReachTheTableWhenThePipeNeverDrains) {
    write_fake("exec yes \"$(printf 'Refreshing:\\na/1/0\\t1\\t1')\"");
    start();
    EXPECT_TRUE(eventually([&] { return table() && json_text(*table()) == R"({"1":[1.0,1.0,"a"]})"; }));
}

TEST_F(Supervisor, OverlongLineIsDroppedAndTheRunGoesOn) {
    // Rows of pids 8 and 9 whose lines are NETHOGS_MAX_LINE bytes and one
    // byte more (each "/pid/0\t1\t1" is 8 bytes), between two short ones.
    const std::string rows = "a/1/0\t1\t1\n" + std::string(NETHOGS_MAX_LINE - 8, 'p') + "/8/0\t1\t1\n" +
                             std::string(NETHOGS_MAX_LINE - 7, 'q') + "/9/0\t1\t1\nb/2/0\t2\t2\n";
    write_text(file("out"), "Refreshing:\n" + rows + "Refreshing:\n" + rows + "Refreshing:\n");
    write_fake("cat \"$dir/out\"\nexec sleep 30");
    start({.quick_delay = 50ms, .backoff_delay = 50ms, .min_run = 60});
    ASSERT_TRUE(eventually([&] { return table() && !table()->empty(); }));
    const json::object committed = *table();
    std::vector<std::string> keys;
    for (const auto& member : committed) keys.emplace_back(member.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"1", "8", "2"}));
    EXPECT_EQ(json_text(committed.at("2")), R"([2.0,2.0,"b"])");
    EXPECT_TRUE(child_running());
    EXPECT_EQ(starts().size(), 1u);
}

TEST_F(Supervisor, RestartAndStopEndTheChildsWholeProcessGroup) {
    add_iface(net_root(), "eth0", "0x1003", "up");
    // A wrapper that does not exec: its own child keeps the pipe open.
    write_fake("sleep 30 &\necho $! > \"$dir/inner$n\"\nprintf 'Refreshing:\\n'\nwait");
    start({.quick_delay = 50ms, .backoff_delay = 5000ms, .min_run = 60});
    const Start first = wait_for_start(1);
    ASSERT_TRUE(eventually([&] { return table().has_value(); }));
    const pid_t inner = std::stoi(*read_file(file("inner1")));

    add_iface(net_root(), "wlan0", "0x1003", "up");
    testing::internal::CaptureStdout();
    nethogs_check_ifaces(handle_);
    testing::internal::GetCapturedStdout();
    const Start second = wait_for_start(2);
    EXPECT_TRUE(reaped(first.pid));
    EXPECT_TRUE(eventually([&] { return gone(inner); }));
    EXPECT_EQ(second.args.back(), "wlan0");

    ASSERT_TRUE(eventually([&] { return fs::exists(file("inner2")) && child_running(); }));
    const pid_t inner2 = std::stoi(*read_file(file("inner2")));
    nethogs_stop(handle_);
    EXPECT_TRUE(eventually([&] { return reaped(second.pid) && gone(inner2); }));
}

// The death test's child runs this test afresh, with a directory of its own,
// and ends through _Exit: it removes that directory itself first.
TEST_F(Supervisor, FailureInsideTheLockPoisonsItAndTheMainThreadEndsWith101) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Short-lived: the tool inherits the death test's own pipe.
    write_fake("printf 'Refreshing:\\n'\nexec sleep 2");
    EXPECT_EXIT(
        {
            NethogsOptions options;
            options.on_commit_for_tests = [](const NethogsState&) { throw std::runtime_error("injected"); };
            start(options);
            // The reader thread fails at its first commit and, as it unwinds,
            // ends and reaps the tool: waited for without the lock.
            const pid_t tool = wait_for_start(1).pid;
            eventually([&] { return reaped(tool); });
            fs::remove_all(dir_.path);
            // The next use of the lock on this thread ends the process.
            for (;;) {
                nethogs_snapshot(handle_);
                std::this_thread::sleep_for(5ms);
            }
        },
        // The reader thread's own diagnostic may come before or after: it races
        // the main thread's next use of the lock.
        ::testing::ExitedWithCode(101), "NethogsState lock poisoned\n");
}

// How a test makes the reader thread fail at the line "fail", outside the
// lock: a standard exception, any other thrown type, an internal failure.
struct ReaderFault {
    const char* name;
    void (*fault)(std::string_view line);
};

const ReaderFault READER_FAULTS[] = {
    {"standard exception", [](std::string_view line) { if (line == "fail") throw std::runtime_error("injected"); }},
    {"int", [](std::string_view line) { if (line == "fail") throw 7; }},
    {"internal failure", [](std::string_view line) { if (line == "fail") internal_failure("injected failure"); }},
};

void PrintTo(const ReaderFault& f, std::ostream* os) { *os << f.name; }

class ReaderFailure : public Supervisor, public ::testing::WithParamInterface<ReaderFault> {};

TEST_P(ReaderFailure, EndsTheChildAndTheTableWithTheThread) {
    write_fake(std::string("printf 'Refreshing:\\na/1/0\\t1\\t1\\nRefreshing:\\n'\n") + WAIT_GATE +
               "\nprintf 'fail\\n'\nexec sleep 30");
    NethogsOptions options{.quick_delay = 50ms, .backoff_delay = 50ms, .min_run = 60};
    options.fault_for_tests = GetParam().fault;
    start(options);
    const Start first = wait_for_start(1);
    ASSERT_TRUE(eventually([&] { return table() && !table()->empty(); }));

    touch("gate");
    // The thread lets go of the shared state once it has ended.
    ASSERT_TRUE(eventually([&] { return handle_.state.use_count() == 1; }));
    EXPECT_FALSE(table().has_value());
    EXPECT_FALSE(child_running());
    EXPECT_TRUE(reaped(first.pid));
    EXPECT_EQ(starts().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Faults, ReaderFailure, ::testing::ValuesIn(READER_FAULTS));

TEST_F(Supervisor, ShortRunBacksOff) {
    write_fake("[ $n -eq 1 ] && exit 0\nexec sleep 30");
    start({.quick_delay = 50ms, .backoff_delay = 2000ms, .min_run = 1.0});
    const Start first = wait_for_start(1);
    const Start second = wait_for_start(2);
    EXPECT_GE(second.at - first.at, 1.9);  // the back-off after a run of no length
}

TEST_F(Supervisor, LongRunRestartsQuickly) {
    // The back-off is far longer than the wait for the next start: only a
    // quick restart can be seen.
    write_fake("[ $n -eq 1 ] && { sleep 1.2; exit 0; }\nexec sleep 30");
    start({.quick_delay = 50ms, .backoff_delay = 1h, .min_run = 1.0});
    const Start first = wait_for_start(1);
    const Start second = wait_for_start(2);
    EXPECT_GE(second.at - first.at, 1.2);  // the run itself
}

TEST_F(Supervisor, FailedStartIsRetriedAfterBackOff) {
    // The script names an interpreter that is missing: the kernel opens it,
    // then the start fails. Once that open is seen, the tool is replaced by
    // one that runs.
    write_text(tool(), "#!" + file("missing-interpreter").string() + "\n");
    fs::permissions(tool(), fs::perms(0755));
    const UniqueFd watch(::inotify_init1(IN_CLOEXEC));
    ASSERT_TRUE(watch);
    ASSERT_GE(::inotify_add_watch(watch.get(), tool().c_str(), IN_OPEN), 0);
    const double before = now_secs();
    start({.quick_delay = 50ms, .backoff_delay = 1500ms, .min_run = 60});
    pollfd opened{watch.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&opened, 1, 10'000), 1) << "the reader never tried to start the tool";
    write_fake("exec sleep 30");
    EXPECT_GE(wait_for_start(1).at - before, 1.4);
}

TEST_F(Supervisor, InterfaceChangeKillsChildAndRestartsQuicklyWithNewSet) {
    add_iface(net_root(), "eth0", "0x1003", "up");
    write_fake("printf 'Refreshing:\\n'\nexec sleep 30");
    // The back-off is far longer than the wait for the next start: only a
    // quick restart can be seen, although the run was short.
    start({.quick_delay = 50ms, .backoff_delay = 1h, .min_run = 60});
    const Start first = wait_for_start(1);
    EXPECT_EQ(first.args.back(), "eth0");
    ASSERT_TRUE(eventually([&] { return table().has_value(); }));
    const double first_started = nethogs_snapshot(handle_)->started_at;

    testing::internal::CaptureStdout();
    nethogs_check_ifaces(handle_);  // unchanged: nothing happens
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    add_iface(net_root(), "wlan0", "0x1003", "unknown");
    testing::internal::CaptureStdout();
    nethogs_check_ifaces(handle_);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "interfaces changed ({\"eth0\", \"wlan0\"}): restarting nethogs\n");

    const Start second = wait_for_start(2);
    EXPECT_TRUE(reaped(first.pid));
    EXPECT_EQ(second.args, (std::vector<std::string>{"-t", "-v", "2", "-d", "5", "eth0", "wlan0"}));
    ASSERT_TRUE(eventually([&] {
        auto snap = nethogs_snapshot(handle_);
        return snap && snap->started_at > first_started;
    }));
}

TEST_F(Supervisor, InterfaceChangeWhileNoChildRunsIsNotAnnounced) {
    add_iface(net_root(), "eth0", "0x1003", "up");
    write_fake(std::string("[ $n -eq 1 ] && { ") + WAIT_GATE + "; exit 0; }\nexec sleep 30");
    start({.quick_delay = 50ms, .backoff_delay = 1000ms, .min_run = 60});
    const Start first = wait_for_start(1);
    // The interface comes up before the first run ends, so every later run
    // is given it: whenever the check below comes, no child runs with
    // another set, and nothing is to be announced.
    add_iface(net_root(), "wlan0", "0x1003", "up");
    touch("gate");
    ASSERT_TRUE(eventually([&] { return reaped(first.pid); }));

    testing::internal::CaptureStdout();
    nethogs_check_ifaces(handle_);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    const Start second = wait_for_start(2);
    EXPECT_EQ(second.args.back(), "wlan0");
}

TEST_F(Supervisor, StopKillsChildAndNothingStartsAgain) {
    write_fake("printf 'Refreshing:\\n'\nexec sleep 30");
    start({.quick_delay = 50ms, .backoff_delay = 50ms, .min_run = 60});
    const Start first = wait_for_start(1);
    ASSERT_TRUE(eventually([&] { return child_running(); }));

    nethogs_stop(handle_);
    EXPECT_TRUE(eventually([&] { return reaped(first.pid); }));
    // The reader thread has ended once it lets go of the shared state.
    EXPECT_TRUE(eventually([&] { return handle_.state.use_count() == 1; }));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(starts().size(), 1u);
}

TEST_F(Supervisor, ReaderStoppedBeforeItsFirstCycleStartsNothing) {
    write_fake("exec sleep 30");
    NethogsReaderContext context{dir_.path / "bin/nethogs", std::make_shared<NethogsShared>(),
                                 std::make_shared<std::atomic<bool>>(true), 5, {}};
    nethogs_reader(context);
    EXPECT_TRUE(starts().empty());
}


// ---- the daemon with the real nethogs ----

// Child processes that are killed and reaped on every path.
struct Children {
    std::vector<pid_t> pids;
    ~Children() {
        for (pid_t pid : pids) harness::kill_and_wait(pid);
    }
};

TEST(Daemon, WritesNetJsonFromRealNethogsInNamespace) {
    if (::geteuid() != 0) GTEST_SKIP() << "the daemon and network namespaces need root";
    if (!find_tool("nethogs") || !find_tool("ip")) GTEST_SKIP() << "nethogs or ip is not installed";
    VethLink link("tarvi-nethogs", "tnh");
    const bool addressed = link.ok && quiet("ip -n " + link.ns_a + " addr add 10.201.0.1/30 dev " + link.if_a) == 0 &&
                           quiet("ip -n " + link.ns_b + " addr add 10.201.0.2/30 dev " + link.if_b) == 0;
    if (!addressed) GTEST_SKIP() << "cannot create network namespaces with a veth pair here";
    harness::TempDir run{"tarvi-nethogs-test"};
    Children children;

    for (bool serve : {true, false}) {
        const pid_t pid = ::fork();
        if (pid == 0) harness::tcp_traffic("/run/netns/" + (serve ? link.ns_b : link.ns_a), 0x0AC90002, serve);
        children.pids.push_back(pid);
    }
    const pid_t client = children.pids.back();

    // `ip netns exec` also mounts the namespace's own /sys, where the daemon
    // finds the veth end as its one up interface.
    const pid_t daemon = ::fork();
    if (daemon == 0) {
        ::setenv("TARVI_RUN_DIR", run.path.c_str(), 1);
        ::setenv("TARVI_HELPER_SEC", "1", 1);
        const std::string ip_path = find_tool("ip")->string();
        ::execl(ip_path.c_str(), "ip", "netns", "exec", link.ns_a.c_str(), TARVI_HELPER_BIN, nullptr);
        ::_exit(127);
    }
    children.pids.push_back(daemon);

    // The client's traffic shows up under its pid.
    json::object net;
    const std::string key = std::to_string(client);
    const bool seen = eventually(
        [&] {
            const auto text = read_file(run.path / "net.json");
            std::error_code ec;
            const json::value value = text ? json::parse(*text, ec) : json::value();
            if (ec || !value.is_object()) return false;
            net = value.get_object();
            const json::value* row = net.contains("procs") && net["procs"].is_object()
                                         ? net["procs"].get_object().if_contains(key)
                                         : nullptr;
            return row && row->is_array() && row->get_array().size() == 3 && row->get_array()[0].is_double() &&
                   row->get_array()[0].get_double() > 0;
        },
        30s);
    ASSERT_TRUE(seen) << "net.json: " << json_text(net);
    std::vector<std::string> members;
    for (const auto& m : net) members.emplace_back(m.key());
    EXPECT_EQ(members, (std::vector<std::string>{"ts", "started", "procs"}));
    EXPECT_TRUE(net["ts"].is_double());
    EXPECT_LE(net["started"].as_double(), net["ts"].as_double());

    ::kill(daemon, SIGTERM);
    int status = 0;
    ::waitpid(daemon, &status, 0);
    children.pids.pop_back();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_FALSE(fs::exists(run.path / "net.json"));
}

TEST(Daemon, MissingNethogsIsAnnouncedOnceBeforeBanner) {
    if (::geteuid() != 0) GTEST_SKIP() << "the daemon and mount namespaces need root";
    const auto unshare = find_tool("unshare");
    if (!unshare) GTEST_SKIP() << "unshare is not installed";
    harness::TempDir run{"tarvi-nethogs-test"};
    fs::create_directories(run.path / "empty");
    // The installed tool is hidden behind /dev/null, which is no regular file,
    // in a mount namespace of the daemon's own.
    const std::string script =
        "for d in /usr/sbin /sbin /usr/bin /bin; do [ -f $d/nethogs ] && mount --bind /dev/null $d/nethogs; done\n"
        "export PATH='" + (run.path / "empty").string() + "'\nexec " TARVI_HELPER_BIN;
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    const pid_t daemon = ::fork();
    if (daemon == 0) {
        ::dup2(out[1], 1);
        ::dup2(out[1], 2);
        ::setenv("TARVI_RUN_DIR", run.path.c_str(), 1);
        ::setenv("TARVI_HELPER_SEC", "1", 1);
        ::execl(unshare->c_str(), "unshare", "-m", "sh", "-c", script.c_str(), nullptr);
        ::_exit(127);
    }
    Children children{{daemon}};
    ::close(out[1]);
    UniqueFd reading(out[0]);

    // Let a few passes go by: procs.json comes, net.json never does.
    ASSERT_TRUE(eventually([&] { return fs::exists(run.path / "procs.json"); }));
    std::this_thread::sleep_for(2500ms);
    EXPECT_FALSE(fs::exists(run.path / "net.json"));
    ::kill(daemon, SIGTERM);
    int status = 0;
    ::waitpid(daemon, &status, 0);
    children.pids.clear();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(read_pipe_to_end(reading.release()),
              "nethogs not installed: per-app network disabled\n"
              "tarvi-helper 4.0.1: interval=1s pss=60s\n");
}

}  // namespace
}  // namespace tarvi
