// Runs the built daemon as a child process with its own run directory.
#include "probes/smart.hpp"
#include "probes/util.hpp"
#include "tests/daemon_harness.hpp"
#include "tests/pipe_reading.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <set>

namespace tarvi {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using harness::NOBODY;
constexpr const char* PROCS_MEMBERS[] = {"ts", "io", "pss", "pss_ts", "gpu"};
// The files the main thread writes itself; the writer threads of smart.json
// and routing.json may still publish between the deletions and the exit.
constexpr const char* MAIN_THREAD_FILES[] = {"net.json", "procs.json", "conns.json", "lan.json"};

const harness::EnvList ONE_SECOND_LOOP = {{"TARVI_HELPER_SEC", "1"}, {"TARVI_PSS_SEC", std::nullopt}};

// The daemon started under the umask `mask` (the test process's own umask
// is restored at once).
struct UmaskDaemon {
    mode_t saved;
    harness::Daemon daemon;
    UmaskDaemon(const fs::path& run_dir, mode_t mask) : saved(::umask(mask)), daemon(run_dir, ONE_SECOND_LOOP) {
        ::umask(saved);
    }
};

struct Finished {
    int status = -1;  // the wait status
    std::string out;
    std::string err;
};

// Runs the daemon with its own run directory (and no other variable) and
// waits for it, with its standard output and error. `prepare` runs in the
// child before the daemon starts; when it returns false the status is 126.
std::optional<Finished> run_to_end(const fs::path& run_dir, const std::function<bool()>& prepare) {
    const std::string run_env = "TARVI_RUN_DIR=" + run_dir.string();
    char* envp[] = {const_cast<char*>(run_env.c_str()), nullptr};
    char* argv[] = {const_cast<char*>(TARVI_HELPER_BIN), nullptr};
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
    if (::pipe2(err, O_CLOEXEC) != 0) {
        ::close(out[0]), ::close(out[1]);
        return std::nullopt;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::dup2(out[1], 1) < 0 || ::dup2(err[1], 2) < 0 || !prepare()) ::_exit(126);
        ::execve(TARVI_HELPER_BIN, argv, envp);
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    if (pid < 0) {
        ::close(out[0]), ::close(err[0]);
        return std::nullopt;
    }
    Finished done;
    done.out = read_pipe_to_end(out[0]);
    done.err = read_pipe_to_end(err[0]);
    ::waitpid(pid, &done.status, 0);
    return done;
}

// Runs the daemon as the user nobody (as it is when not root).
std::optional<Finished> run_unprivileged(const fs::path& run_dir) {
    return run_to_end(run_dir, [] {
        return ::geteuid() != 0 || (::setgroups(0, nullptr) == 0 && ::setresgid(NOBODY, NOBODY, NOBODY) == 0 &&
                                    ::setresuid(NOBODY, NOBODY, NOBODY) == 0);
    });
}

mode_t mode_of(const fs::path& path) {
    struct stat st{};
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : mode_t(-1);
}

#define SKIP_UNLESS_ROOT() \
    if (::geteuid() != 0) GTEST_SKIP() << "the daemon runs only as root; run this test as root"

TEST(Daemon, AsRootWritesProcsJsonAndRemovesItsFilesOnSigterm) {
    SKIP_UNLESS_ROOT();
    harness::TempDir tmp("tarvi-daemon-test");
    const fs::path run_dir = tmp.path / "parent" / "run";
    const double started_at = now_secs();
    UmaskDaemon run(run_dir, 077);
    harness::Daemon& daemon = run.daemon;
    ASSERT_TRUE(daemon.started());

    EXPECT_EQ(daemon.read_line(), "tarvi-helper 4.0.1: interval=1s pss=60s");
    auto text = daemon.wait_for_file("procs.json");
    ASSERT_TRUE(text) << "no procs.json in " << run_dir;
    EXPECT_EQ(text->find_first_of(" \n"), std::string::npos) << "not compact: " << *text;

    json::value value = json::parse(*text);
    ASSERT_TRUE(value.is_object());
    const json::object& procs = value.as_object();
    std::vector<std::string> members;
    for (const auto& member : procs) members.emplace_back(member.key());
    EXPECT_EQ(members, std::vector<std::string>(std::begin(PROCS_MEMBERS), std::end(PROCS_MEMBERS)));

    const double ts = procs.at("ts").as_double();
    EXPECT_GE(ts, started_at - 1.0);
    EXPECT_LE(ts, now_secs() + 1.0);
    const std::string me = std::to_string(::getpid());
    const json::array& io = procs.at("io").at(me).as_array();
    ASSERT_EQ(io.size(), 2u);
    EXPECT_NO_THROW((void)io[0].to_number<uint64_t>());
    EXPECT_NO_THROW((void)io[1].to_number<uint64_t>());
    // The first pass refreshes the PSS, and this process has some.
    EXPECT_GT(procs.at("pss").at(me).to_number<uint64_t>(), 0u);
    EXPECT_GT(procs.at("pss_ts").as_double(), 0.0);
    EXPECT_LE(procs.at("pss_ts").as_double(), ts);
    EXPECT_TRUE(procs.at("gpu").is_object());

    // The umask 077 narrows the parents but neither the directory nor the files.
    EXPECT_EQ(mode_of(run_dir / "procs.json"), 0644);
    EXPECT_EQ(mode_of(run_dir), 0755);
    EXPECT_EQ(mode_of(tmp.path / "parent"), 0700);

    EXPECT_EQ(daemon.stop(SIGTERM), 0);
    for (const char* name : MAIN_THREAD_FILES) EXPECT_FALSE(fs::exists(run_dir / name)) << name;
    EXPECT_TRUE(fs::is_directory(run_dir));
}

// Under the umask 000 nothing it makes is writable by others: not the
// parents it makes for the run directory.
TEST(Daemon, UnderTheUmask000ItMakesNothingOthersCanWrite) {
    SKIP_UNLESS_ROOT();
    harness::TempDir tmp("tarvi-daemon-test");
    const fs::path run_dir = tmp.path / "parent" / "run";
    UmaskDaemon run(run_dir, 0);
    ASSERT_TRUE(run.daemon.started());
    ASSERT_TRUE(run.daemon.wait_for_file("procs.json"));
    EXPECT_EQ(mode_of(tmp.path / "parent"), 0755);
    EXPECT_EQ(mode_of(run_dir), 0755);
    EXPECT_EQ(mode_of(run_dir / "procs.json"), 0644);
    EXPECT_EQ(run.daemon.stop(SIGTERM), 0);
}

TEST(Daemon, ReaderOfProcsJsonNeverSeesHalfAFile) {
    SKIP_UNLESS_ROOT();
    harness::TempDir tmp("tarvi-daemon-test");
    harness::Daemon daemon(tmp.path / "run", ONE_SECOND_LOOP);
    ASSERT_TRUE(daemon.started());
    ASSERT_TRUE(daemon.wait_for_file("procs.json"));

    // Several rewrites (one a second) while this process reads without pause.
    size_t reads = 0;
    std::vector<std::string> bad;
    std::set<double> stamps;
    const auto until = std::chrono::steady_clock::now() + 3500ms;
    while (std::chrono::steady_clock::now() < until) {
        ++reads;
        auto text = read_file(daemon.run / "procs.json");
        if (!text) {
            bad.push_back("<unreadable>");
            continue;
        }
        boost::system::error_code ec;
        json::value value = json::parse(*text, ec);
        if (ec || !value.is_object() || value.as_object().size() != std::size(PROCS_MEMBERS)) {
            bad.push_back(*text);
            continue;
        }
        stamps.insert(value.as_object().at("ts").as_double());
    }
    EXPECT_TRUE(bad.empty()) << bad.size() << " of " << reads << " reads were not whole, first: "
                             << bad.front().substr(0, 200);
    EXPECT_GE(stamps.size(), 3u) << "the daemon did not rewrite the file during " << reads << " reads";
    EXPECT_EQ(daemon.stop(SIGTERM), 0);
}

#define SKIP_UNLESS_A_WHOLE_DISK() \
    if (list_disks().empty()) GTEST_SKIP() << "no whole disk in /sys/block, so smartctl is never run"

// A run directory and a directory of fake tools put first on PATH.
struct FakeTools {
    harness::TempDir tmp{"tarvi-daemon-test"};
    fs::path bin = tmp.path / "bin";
    harness::EnvList env() const { return {{"PATH", harness::path_with(bin)}, {"TARVI_HELPER_SEC", "1"}}; }
};

TEST(Daemon, StartedWithSigchldIgnoredStillGetsToolOutput) {
    SKIP_UNLESS_ROOT();
    SKIP_UNLESS_A_WHOLE_DISK();
    FakeTools tools;
    harness::write_script(tools.bin / "smartctl", R"(printf '{"smart_status":{"passed":true}}')");
    // An ignored SIGCHLD would let the kernel reap every tool before the
    // daemon could wait for it.
    harness::Daemon daemon(tools.tmp.path / "run", tools.env(), {SIGCHLD});
    ASSERT_TRUE(daemon.started());
    auto text = daemon.wait_for_file("smart.json");
    ASSERT_TRUE(text);
    const json::value smart = json::parse(*text);
    EXPECT_FALSE(smart.at("disks").as_object().empty()) << *text;
    EXPECT_EQ(daemon.stop(SIGTERM), 0);
}

// The pid a fake tool wrote to `file`, once it is there (polled up to 15 s).
std::optional<int32_t> wait_for_pid(const fs::path& file) {
    for (int i = 0; i < 300; ++i) {
        if (auto text = read_file(file))
            if (auto pid = parse_pid(trim_white_space(*text))) return pid;
        std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
}

TEST(Daemon, StopDuringAHangingToolLeavesNoToolBehind) {
    SKIP_UNLESS_ROOT();
    SKIP_UNLESS_A_WHOLE_DISK();
    FakeTools tools;
    const fs::path pid_file = tools.bin / "smartctl.pid";
    harness::write_script(tools.bin / "smartctl",
                          "echo $$ > \"" + pid_file.string() + "\"; sleep 100000 & exec sleep 100000");
    harness::Daemon daemon(tools.tmp.path / "run", tools.env());
    ASSERT_TRUE(daemon.started());
    const std::optional<int32_t> group = wait_for_pid(pid_file);
    ASSERT_TRUE(group) << "smartctl was not started";
    EXPECT_EQ(daemon.stop(SIGTERM), 0);
    EXPECT_TRUE(harness::group_ends(*group)) << "the hanging smartctl or its descendant outlived the daemon";
}

// A stop while tcpdump compiles the capture filter, at start-up, ends it and
// leaves nothing in the temporary directory, even with the listener still
// waiting for tcpdump's output at the exit: a process outside its group
// holds that output here.
TEST(Daemon, StopWhileTheFilterCompilesLeavesNothingBehind) {
    SKIP_UNLESS_ROOT();
    FakeTools tools;
    const fs::path temp = tools.tmp.path / "tmp";
    fs::create_directories(temp);
    const fs::path tool_pid = tools.bin / "tcpdump.pid", holder_pid = tools.bin / "holder.pid";
    harness::write_script(tools.bin / "tcpdump", "echo $$ > \"" + tool_pid.string() +
                                                     "\"; setsid sleep 100000 & echo $! > \"" +
                                                     holder_pid.string() + "\"; exec sleep 100000");
    harness::EnvList env = tools.env();
    env.emplace_back("TMPDIR", temp.string());
    harness::Daemon daemon(tools.tmp.path / "run", env);
    ASSERT_TRUE(daemon.started());
    const std::optional<int32_t> holder = wait_for_pid(holder_pid);
    struct EndHolder {
        std::optional<int32_t> pid;
        ~EndHolder() {
            if (pid) ::kill(*pid, SIGKILL);
        }
    } end_holder{holder};
    const std::optional<int32_t> group = wait_for_pid(tool_pid);
    ASSERT_TRUE(group && holder) << "tcpdump was not started";
    EXPECT_EQ(daemon.stop(SIGTERM), 0);
    EXPECT_TRUE(harness::group_ends(*group)) << "tcpdump outlived the daemon";
    std::vector<fs::path> left;
    for (const auto& entry : fs::recursive_directory_iterator(temp)) left.push_back(entry.path());
    EXPECT_TRUE(left.empty()) << "left behind: " << testing::PrintToString(left);
}

TEST(Daemon, RefusesToRunWithoutRootAndCreatesNothing) {
    harness::TempDir tmp("tarvi-daemon-test");
    // Anyone could create the run directory here, so only the root check stops it.
    fs::permissions(tmp.path, fs::perms::all);
    const fs::path run_dir = tmp.path / "run";
    auto done = run_unprivileged(run_dir);
    ASSERT_TRUE(done);
    ASSERT_FALSE(WIFEXITED(done->status) && WEXITSTATUS(done->status) >= 126) << "could not start as nobody";
    EXPECT_TRUE(WIFEXITED(done->status) && WEXITSTATUS(done->status) == 1);
    EXPECT_EQ(done->err, "tarvi-helper must run as root\n");
    EXPECT_EQ(done->out, "");
    EXPECT_FALSE(fs::exists(run_dir));
}

// A run directory that another user could use against root: the daemon
// names it and why on standard error and ends with status 1 before it does
// anything else, leaving the directory (or what a link points to) as it was.
struct RefusedCase {
    const char* name;
    // Makes the run directory `run` (next to `other`, a directory of mode 0700).
    void (*make)(const fs::path& run, const fs::path& other);
    // Runs in the daemon's child process before the daemon starts.
    bool (*in_child)(const fs::path& run);
    const char* why;
    const char* given_suffix = "";  // after the path in TARVI_RUN_DIR
    // TARVI_RUN_DIR empty and the daemon started in `run`, the directory
    // that the message must name.
    bool as_working_directory = false;
    // `run` is a directory on the path at fault, not the run directory.
    bool run_on_path = false;
};

bool nothing_more(const fs::path&) { return true; }

const RefusedCase REFUSED_CASES[] = {
    {"SymbolicLinkToADirectory",
     [](const fs::path& run, const fs::path& other) { fs::create_directory_symlink(other, run); }, nothing_more,
     "it is a symbolic link"},
    {"SymbolicLinkGivenWithATrailingSlash",
     [](const fs::path& run, const fs::path& other) { fs::create_directory_symlink(other, run); }, nothing_more,
     "it is a symbolic link", "/"},
    {"SymbolicLinkGivenWithADot",
     [](const fs::path& run, const fs::path& other) { fs::create_directory_symlink(other, run); }, nothing_more,
     "it is a symbolic link", "/."},
    {"SymbolicLinkGivenThroughItsParent",
     [](const fs::path& run, const fs::path& other) { fs::create_directory_symlink(other, run); }, nothing_more,
     "it is a symbolic link", "/../run/./"},
    // Another user could put a link in place of "sub": nothing is made in it.
    {"ParentOwnedByAnotherUser",
     [](const fs::path& run, const fs::path&) {
         fs::create_directory(run);
         ::chmod(run.c_str(), 0755);
         ASSERT_EQ(::chown(run.c_str(), NOBODY, NOBODY), 0);
     },
     nothing_more, "it is owned by another user", "/sub/run", false, true},
    {"OwnedByAnotherUser",
     [](const fs::path& run, const fs::path&) {
         fs::create_directory(run);
         ::chmod(run.c_str(), 0777);
         ASSERT_EQ(::chown(run.c_str(), NOBODY, NOBODY), 0);
     },
     nothing_more, "it is owned by another user"},
    {"EmptyAndTheWorkingDirectoryOwnedByAnotherUser",
     [](const fs::path& run, const fs::path&) {
         fs::create_directory(run);
         ASSERT_EQ(::chown(run.c_str(), NOBODY, NOBODY), 0);
     },
     [](const fs::path& run) { return ::chdir(run.c_str()) == 0; }, "it is owned by another user", "", true},
    // A read-only file system in a mount namespace of the daemon's own keeps
    // the mode from being set.
    {"WritableByOthersAfterItsModeIsSet", [](const fs::path& run, const fs::path&) { fs::create_directory(run); },
     [](const fs::path& run) {
         return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                ::mount("tmpfs", run.c_str(), "tmpfs", MS_RDONLY, "mode=0777,size=16k") == 0;
     },
     "it is writable by others"},
};

struct DirState {
    fs::file_type type;
    mode_t mode;
    uid_t owner;
    size_t entries;      // of `other`
    size_t run_entries;  // of `run`, when it is a directory
    bool operator==(const DirState&) const = default;
};

size_t entry_count(const fs::path& dir) {
    return size_t(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

DirState state_of(const fs::path& run, const fs::path& other) {
    struct stat st{};
    ::lstat(run.c_str(), &st);
    const fs::file_type type = fs::symlink_status(run).type();
    return {type, st.st_mode & 07777, st.st_uid, entry_count(other),
            type == fs::file_type::directory ? entry_count(run) : 0};
}

TEST(Daemon, RefusesARunDirectoryThatAnotherUserCouldUse) {
    SKIP_UNLESS_ROOT();
    for (const RefusedCase& c : REFUSED_CASES) {
        SCOPED_TRACE(c.name);
        harness::TempDir tmp("tarvi-daemon-test");
        const fs::path run = tmp.path / "run", other = tmp.path / "other";
        fs::create_directory(other);
        ::chmod(other.c_str(), 0700);
        c.make(run, other);
        const DirState before = state_of(run, other);
        const std::string given = c.as_working_directory ? "" : run.native() + c.given_suffix;
        const std::string named = c.as_working_directory ? fs::canonical(run).native() : given;
        auto done = run_to_end(given, [&] { return c.in_child(run); });
        ASSERT_TRUE(done);
        ASSERT_FALSE(WIFEXITED(done->status) && WEXITSTATUS(done->status) == 126) << "could not prepare the run";
        EXPECT_TRUE(WIFEXITED(done->status) && WEXITSTATUS(done->status) == 1) << done->status;
        const std::string on_path = c.run_on_path ? run.native() + " on its path: " : "";
        EXPECT_EQ(done->err, "unsafe run directory " + named + ": " + on_path + c.why + "\n");
        EXPECT_EQ(done->out, "");
        EXPECT_EQ(state_of(run, other), before);
        EXPECT_EQ(mode_of(other), 0700);
    }
}

// Waits up to `limit` until the inotify descriptor `watch` has reported
// `wanted` openings of the watched directory itself (not of files in it).
bool wait_for_dir_opens(int watch, int wanted, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    alignas(inotify_event) char buf[4096];
    while (wanted > 0) {
        using std::chrono::duration_cast, std::chrono::milliseconds;
        const auto left = duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        pollfd p{watch, POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, int(left)) <= 0) return false;
        const ssize_t n = ::read(watch, buf, sizeof buf);
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buf + at);
            if ((event->mask & IN_OPEN) && event->len == 0) --wanted;
            at += ssize_t(sizeof(inotify_event) + event->len);
        }
    }
    return true;
}

std::vector<std::string> entries_of(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// A run directory that another user made in its place after start-up gets
// nothing, not even through the temporary that user planted in it. The first
// write that meets it says so, once; writes resume when the directory is
// ours again.
TEST(Daemon, ARunDirectoryOfAnotherUserPutInItsPlaceGetsNothing) {
    SKIP_UNLESS_ROOT();
    harness::TempDir tmp("tarvi-daemon-test");
    const fs::path run = tmp.path / "run", other = tmp.path / "other";
    harness::Daemon daemon(run, ONE_SECOND_LOOP, {}, harness::DaemonStderr::piped);
    ASSERT_TRUE(daemon.started());
    ASSERT_TRUE(daemon.wait_for_file("procs.json"));

    const fs::path planted = other / ".procs.json.tmp";
    harness::write_text(planted, "planted");
    ::chmod(planted.c_str(), 0666);
    ASSERT_EQ(::chown(planted.c_str(), NOBODY, NOBODY), 0);
    ASSERT_EQ(::chown(other.c_str(), NOBODY, NOBODY), 0);
    const UniqueFd watch(::inotify_init1(IN_CLOEXEC));
    ASSERT_GE(::inotify_add_watch(watch.get(), other.c_str(), IN_OPEN), 0);
    // From here `run` is the other user's directory, `other` the daemon's.
    ASSERT_EQ(::renameat2(AT_FDCWD, other.c_str(), AT_FDCWD, run.c_str(), RENAME_EXCHANGE), 0);
    ASSERT_TRUE(wait_for_dir_opens(watch.get(), 3, 15s)) << "the daemon did not try three writes";
    EXPECT_EQ(entries_of(run), std::vector<std::string>{".procs.json.tmp"});
    EXPECT_EQ(read_file(run / ".procs.json.tmp"), "planted");

    fs::remove(other / "procs.json");
    ASSERT_EQ(::renameat2(AT_FDCWD, other.c_str(), AT_FDCWD, run.c_str(), RENAME_EXCHANGE), 0);
    EXPECT_TRUE(daemon.wait_for_file("procs.json")) << "writes did not resume";
    EXPECT_EQ(daemon.stop(SIGTERM), 0);
    std::vector<std::string> told;
    const std::string err = daemon.error_output();
    for (std::string_view line : split_lines(err))
        if (line.starts_with("unsafe run directory")) told.emplace_back(line);
    EXPECT_EQ(told, std::vector<std::string>{"unsafe run directory " + run.native() +
                                             ": it is owned by another user; skipping snapshot writes"})
        << err;
}

// A directory on the run directory's path handed to another user after
// start-up, who puts a link to a directory of root's in place of the next
// one: nothing there is written, the first write that meets the path says
// so, and writes resume once the path is root's alone again. Handed over
// again at the stop, the path leads no deletion there either.
TEST(Daemon, APathThatAnotherUserCanChangeLeadsNoWriteOrDeletionElsewhere) {
    SKIP_UNLESS_ROOT();
    harness::TempDir tmp("tarvi-daemon-test");
    const fs::path handed = tmp.path / "handed", run = handed / "sub/run", victim = tmp.path / "victim/run";
    harness::Daemon daemon(run, ONE_SECOND_LOOP, {}, harness::DaemonStderr::piped);
    ASSERT_TRUE(daemon.started());
    ASSERT_TRUE(daemon.wait_for_file("lan.json"));  // the last file of the first pass
    fs::create_directories(victim);
    for (const char* name : harness::SNAPSHOT_FILES) harness::write_text(victim / name, "keep");
    // What the other user can do once "handed" is theirs.
    const auto hand_over = [&] {
        ASSERT_EQ(::chown(handed.c_str(), NOBODY, NOBODY), 0);
        fs::rename(handed / "sub", handed / "sub.old");
        fs::create_directory_symlink("../victim", handed / "sub");
    };

    hand_over();
    EXPECT_EQ(daemon.read_error_line(), "unsafe run directory " + run.native() + ": " + handed.native() +
                                            " on its path: it is owned by another user; skipping snapshot writes");
    fs::remove(handed / "sub");
    fs::rename(handed / "sub.old", handed / "sub");
    fs::remove(run / "procs.json");
    ASSERT_EQ(::chown(handed.c_str(), 0, 0), 0);
    EXPECT_TRUE(daemon.wait_for_file("procs.json")) << "writes did not resume";

    hand_over();
    EXPECT_EQ(daemon.stop(SIGTERM), 0);
    for (const char* name : harness::SNAPSHOT_FILES) EXPECT_EQ(read_file(victim / name), "keep") << name;
    for (const char* name : MAIN_THREAD_FILES) EXPECT_FALSE(fs::exists(handed / "sub.old/run" / name)) << name;
}

// The run directory moved away and a symbolic link put at its name before
// the stop: the files in the moved directory are deleted, those where the
// link points stay.
TEST(Daemon, ALinkPutAtTheRunDirectoryLeadsNoDeletionElsewhere) {
    SKIP_UNLESS_ROOT();
    harness::TempDir tmp("tarvi-daemon-test");
    const fs::path run = tmp.path / "run", moved = tmp.path / "moved", target = tmp.path / "target";
    // The writes that meet the link say so; that is not what this test reads.
    harness::Daemon daemon(run, ONE_SECOND_LOOP, {}, harness::DaemonStderr::piped);
    ASSERT_TRUE(daemon.started());
    ASSERT_TRUE(daemon.wait_for_file("lan.json"));  // the last file of the first pass
    for (const char* name : harness::SNAPSHOT_FILES) harness::write_text(target / name, "keep");
    fs::rename(run, moved);
    fs::create_directory_symlink(target, run);
    EXPECT_EQ(daemon.stop(SIGTERM), 0);
    for (const char* name : harness::SNAPSHOT_FILES) EXPECT_EQ(read_file(target / name), "keep") << name;
    for (const char* name : MAIN_THREAD_FILES) EXPECT_FALSE(fs::exists(moved / name)) << name;
}

// A run directory made again after start-up, the old one moved away: the
// stop clears both.
TEST(Daemon, ARunDirectoryMadeAgainIsClearedAtTheStopAsIsTheOldOne) {
    SKIP_UNLESS_ROOT();
    harness::TempDir tmp("tarvi-daemon-test");
    const fs::path run = tmp.path / "run", moved = tmp.path / "moved";
    harness::Daemon daemon(run, ONE_SECOND_LOOP);
    ASSERT_TRUE(daemon.started());
    ASSERT_TRUE(daemon.wait_for_file("lan.json"));  // the last file of the first pass
    fs::rename(run, moved);
    fs::create_directory(run);
    ::chmod(run.c_str(), 0755);
    ASSERT_TRUE(daemon.wait_for_file("procs.json"));
    EXPECT_EQ(daemon.stop(SIGTERM), 0);
    for (const char* name : MAIN_THREAD_FILES) {
        EXPECT_FALSE(fs::exists(run / name)) << name;
        EXPECT_FALSE(fs::exists(moved / name)) << name;
    }
}

// Writable by others only until its mode is set: narrowed and used.
TEST(Daemon, OwnWorldWritableRunDirectoryIsNarrowedAndUsed) {
    SKIP_UNLESS_ROOT();
    harness::TempDir tmp("tarvi-daemon-test");
    const fs::path run = tmp.path / "run";
    fs::create_directory(run);
    ::chmod(run.c_str(), 0777);
    harness::Daemon daemon(run, ONE_SECOND_LOOP);
    ASSERT_TRUE(daemon.started());
    EXPECT_EQ(daemon.read_line(), "tarvi-helper 4.0.1: interval=1s pss=60s");
    EXPECT_EQ(mode_of(run), 0755);
    EXPECT_TRUE(daemon.wait_for_file("procs.json"));
    EXPECT_EQ(daemon.stop(SIGTERM), 0);
}

}  // namespace
}  // namespace tarvi
