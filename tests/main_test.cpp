// The periods the daemon reads from its environment, seen in its banner.
#include "tests/daemon_harness.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <future>

namespace {

// The banner of a daemon started with the given period variables (none:
// unset), and its exit status after SIGTERM.
std::pair<std::string, int> banner_for(const char* helper_sec, const char* pss_sec) {
    using tarvi::harness::Daemon;
    tarvi::harness::TempDir dir("tarvi-main");
    const auto value = [](const char* v) { return v ? std::optional<std::string>(v) : std::nullopt; };
    Daemon daemon(dir.path, {{"TARVI_HELPER_SEC", value(helper_sec)}, {"TARVI_PSS_SEC", value(pss_sec)}});
    std::string banner = daemon.read_line();
    return {banner, daemon.stop()};
}

// Runs the daemon to its end with standard error on a pipe, after
// `in_child` has prepared the forked child; the wait status and what it
// wrote to standard error.
std::pair<int, std::string> run_to_end(const std::function<void()>& in_child) {
    int err[2];
    if (::pipe(err) != 0) return {-1, ""};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(err[1], 2);
        ::close(err[0]);
        ::close(err[1]);
        in_child();
        ::execl(TARVI_HELPER_BIN, TARVI_HELPER_BIN, nullptr);
        ::_exit(127);
    }
    ::close(err[1]);
    std::string text;
    char buf[256];
    for (ssize_t n; (n = ::read(err[0], buf, sizeof buf)) > 0;) text.append(buf, size_t(n));
    ::close(err[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return {status, text};
}

}  // namespace

TEST(Periods, EnvironmentValuesAndTheirDefaults) {
    if (::geteuid() != 0) GTEST_SKIP() << "the daemon runs only as root";
    struct Case {
        const char* helper_sec;
        const char* pss_sec;
        const char* banner;
    };
    const Case cases[] = {
        {nullptr, nullptr, "tarvi-helper 4.0.1: interval=5s pss=60s"},
        {"", nullptr, "tarvi-helper 4.0.1: interval=5s pss=60s"},
        {"0", "0", "tarvi-helper 4.0.1: interval=5s pss=60s"},
        {" 5", "5 ", "tarvi-helper 4.0.1: interval=5s pss=60s"},
        {"-5", "+", "tarvi-helper 4.0.1: interval=5s pss=60s"},
        {"++5", "5s", "tarvi-helper 4.0.1: interval=5s pss=60s"},
        {"0x10", "1.5", "tarvi-helper 4.0.1: interval=5s pss=60s"},
        {"18446744073709551616", "\xff", "tarvi-helper 4.0.1: interval=5s pss=60s"},
        {"+7", "007", "tarvi-helper 4.0.1: interval=7s pss=7s"},
        {"18446744073709551615", "9007199254740993",
         "tarvi-helper 4.0.1: interval=18446744073709551615s pss=9007199254740992s"},
        {"1", "18446744073709551615", "tarvi-helper 4.0.1: interval=1s pss=18446744073709552000s"},
    };
    std::vector<std::future<std::pair<std::string, int>>> runs;
    for (const auto& c : cases) runs.push_back(std::async(std::launch::async, banner_for, c.helper_sec, c.pss_sec));
    for (size_t i = 0; i < runs.size(); ++i) {
        auto [banner, status] = runs[i].get();
        EXPECT_EQ(banner, cases[i].banner) << "case " << i;
        EXPECT_EQ(status, 0) << "case " << i;
    }
}

// With too little address space for a thread's stack, the first thread the
// daemon starts cannot be made: that is an internal failure of the main
// thread, status 101 with the system error, and no exit path.
TEST(InternalFailure, AThreadThatCannotStartEndsTheDaemonWith101) {
    if (::geteuid() != 0) GTEST_SKIP() << "the daemon runs only as root";
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "sanitizers reserve more address space than the limit allows";
#else
    tarvi::harness::TempDir dir("tarvi-main");
    auto [status, text] = run_to_end([&] {
        const rlimit limit{20 << 20, 20 << 20};
        ::setrlimit(RLIMIT_AS, &limit);
        ::setenv("TARVI_RUN_DIR", dir.path.c_str(), 1);
    });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 101);
    EXPECT_EQ(text.rfind("failed to spawn thread: ", 0), 0u) << text;
    EXPECT_NE(text.find("(os error "), std::string::npos) << text;
#endif
}

// A banner that cannot be written (standard output a pipe without reader) is
// an internal failure: status 101 with a diagnostic naming the broken pipe.
TEST(InternalFailure, ABannerThatCannotBeWrittenEndsTheDaemonWith101) {
    if (::geteuid() != 0) GTEST_SKIP() << "the daemon runs only as root";
    tarvi::harness::TempDir dir("tarvi-main");
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    ::close(out[0]);  // nobody reads the daemon's standard output
    auto [status, text] = run_to_end([&] {
        ::dup2(out[1], 1);
        ::close(out[1]);
        ::setenv("TARVI_RUN_DIR", dir.path.c_str(), 1);
    });
    ::close(out[1]);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 101);
    EXPECT_NE(text.find("(os error 32)"), std::string::npos) << text;
}
