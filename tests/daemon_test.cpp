// Runs the built daemon as a child process with its own run directory.
#include "probes/util.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <thread>

extern char** environ;

namespace tarvi {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr uid_t NOBODY = 65534;
constexpr auto START_TIMEOUT = 15s;
constexpr auto STOP_TIMEOUT = 10s;
constexpr const char* PROCS_MEMBERS[] = {"ts", "io", "pss", "pss_ts", "gpu"};
// The files the main thread writes itself; the writer threads of smart.json
// and routing.json may still publish between the deletions and the exit.
constexpr const char* MAIN_THREAD_FILES[] = {"net.json", "procs.json", "conns.json", "lan.json"};

// A fresh directory under the temporary directory, removed with everything in it.
class TempDir {
public:
    TempDir() {
        static std::atomic<int> counter{0};
        path_ = fs::temp_directory_path() /
                ("tarvi-daemon-test-" + std::to_string(getpid()) + "-" + std::to_string(counter++));
        fs::remove_all(path_);
        fs::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// The daemon started with TARVI_RUN_DIR=run_dir, TARVI_HELPER_SEC=1, the
// umask 077 and its standard output and error on pipes; as the user nobody
// when `unprivileged`. Killed and reaped on destruction if still running.
class Daemon {
public:
    Daemon(const fs::path& run_dir, bool unprivileged) {
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) {
            if (!std::string_view(*e).starts_with("TARVI_")) env.emplace_back(*e);
        }
        env.push_back("TARVI_RUN_DIR=" + run_dir.string());
        env.push_back("TARVI_HELPER_SEC=1");
        std::vector<char*> envp;
        for (std::string& s : env) envp.push_back(s.data());
        envp.push_back(nullptr);
        char* argv[] = {const_cast<char*>(TARVI_HELPER_BIN), nullptr};

        int out[2], err[2];
        if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            int null = open("/dev/null", O_RDONLY);
            if (null < 0 || dup2(null, 0) < 0 || dup2(out[1], 1) < 0 || dup2(err[1], 2) < 0) _exit(126);
            umask(077);
            if (unprivileged && geteuid() == 0 &&
                (setgroups(0, nullptr) != 0 || setresgid(NOBODY, NOBODY, NOBODY) != 0 ||
                 setresuid(NOBODY, NOBODY, NOBODY) != 0)) {
                _exit(126);
            }
            execve(TARVI_HELPER_BIN, argv, envp.data());
            _exit(127);
        }
        close(out[1]);
        close(err[1]);
        out_ = UniqueFd(out[0]);
        err_ = UniqueFd(err[0]);
    }

    ~Daemon() {
        if (pid_ > 0 && !status_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

    bool started() const { return pid_ > 0; }
    void signal(int sig) const { kill(pid_, sig); }

    // The next line of standard output without its line feed; none when none
    // comes within `timeout`.
    std::optional<std::string> read_line(std::chrono::milliseconds timeout) {
        const auto deadline = Clock::now() + timeout;
        while (true) {
            if (size_t nl = out_buffer_.find('\n'); nl != std::string::npos) {
                std::string line = out_buffer_.substr(0, nl);
                out_buffer_.erase(0, nl + 1);
                return line;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left <= 0ms) return std::nullopt;
            pollfd p{out_.get(), POLLIN, 0};
            if (poll(&p, 1, int(left.count())) <= 0) continue;
            char buf[4096];
            ssize_t n = read(out_.get(), buf, sizeof buf);
            if (n <= 0) return std::nullopt;
            out_buffer_.append(buf, size_t(n));
        }
    }

    // The wait status once the daemon has ended within `timeout`.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout) {
        const auto deadline = Clock::now() + timeout;
        while (!status_) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                status_ = status;
            } else if (Clock::now() >= deadline) {
                return std::nullopt;
            } else {
                std::this_thread::sleep_for(20ms);
            }
        }
        return status_;
    }

    // Everything the ended daemon wrote to standard output (past the lines
    // already read) and to standard error.
    std::string rest_of_stdout() { return out_buffer_ + read_pipe_to_end(out_.release()); }
    std::string all_of_stderr() { return read_pipe_to_end(err_.release()); }

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
    UniqueFd out_;
    UniqueFd err_;
    std::string out_buffer_;
};

// The text of `path` once it exists, waiting up to `timeout`.
std::optional<std::string> wait_for_file(const fs::path& path, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        if (auto text = read_file(path)) return text;
        std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
}

mode_t mode_of(const fs::path& path) {
    struct stat st{};
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : mode_t(-1);
}

bool exited_with(std::optional<int> status, int code) {
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == code;
}

#define SKIP_UNLESS_ROOT() \
    if (geteuid() != 0) GTEST_SKIP() << "the daemon runs only as root; run this test as root"

TEST(Daemon, AsRootWritesProcsJsonAndRemovesItsFilesOnSigterm) {
    SKIP_UNLESS_ROOT();
    TempDir tmp;
    const fs::path run_dir = tmp.path() / "parent" / "run";
    const double started_at = now_secs();
    Daemon daemon(run_dir, false);
    ASSERT_TRUE(daemon.started());

    EXPECT_EQ(daemon.read_line(START_TIMEOUT), "tarvi-helper 4.0.1: interval=1s pss=60s");
    auto text = wait_for_file(run_dir / "procs.json", START_TIMEOUT);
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
    const std::string me = std::to_string(getpid());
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
    EXPECT_EQ(mode_of(tmp.path() / "parent"), 0700);

    daemon.signal(SIGTERM);
    EXPECT_TRUE(exited_with(daemon.wait_exit(STOP_TIMEOUT), 0));
    for (const char* name : MAIN_THREAD_FILES) EXPECT_FALSE(fs::exists(run_dir / name)) << name;
    EXPECT_TRUE(fs::is_directory(run_dir));
}

TEST(Daemon, ReaderOfProcsJsonNeverSeesHalfAFile) {
    SKIP_UNLESS_ROOT();
    TempDir tmp;
    const fs::path run_dir = tmp.path() / "run";
    Daemon daemon(run_dir, false);
    ASSERT_TRUE(daemon.started());
    ASSERT_TRUE(wait_for_file(run_dir / "procs.json", START_TIMEOUT));

    // Several rewrites (one a second) while this process reads without pause.
    size_t reads = 0;
    std::vector<std::string> bad;
    std::set<double> stamps;
    const auto until = Clock::now() + 3500ms;
    while (Clock::now() < until) {
        ++reads;
        auto text = read_file(run_dir / "procs.json");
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

    daemon.signal(SIGTERM);
    EXPECT_TRUE(exited_with(daemon.wait_exit(STOP_TIMEOUT), 0));
}

TEST(Daemon, RefusesToRunWithoutRootAndCreatesNothing) {
    TempDir tmp;
    // Anyone could create the run directory here, so only the root check stops it.
    fs::permissions(tmp.path(), fs::perms::all);
    const fs::path run_dir = tmp.path() / "run";
    Daemon daemon(run_dir, true);
    ASSERT_TRUE(daemon.started());

    auto status = daemon.wait_exit(STOP_TIMEOUT);
    ASSERT_TRUE(status) << "still running";
    ASSERT_FALSE(WIFEXITED(*status) && WEXITSTATUS(*status) >= 126) << "could not start as nobody";
    EXPECT_TRUE(exited_with(status, 1));
    EXPECT_EQ(daemon.all_of_stderr(), "tarvi-helper must run as root\n");
    EXPECT_EQ(daemon.rest_of_stdout(), "");
    EXPECT_FALSE(fs::exists(run_dir));
}

}  // namespace
}  // namespace tarvi
