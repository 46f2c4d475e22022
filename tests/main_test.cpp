// The periods the daemon reads from its environment, seen in its banner.
#include "probes/util.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>

namespace fs = std::filesystem;

namespace {

// Starts the daemon with the given period variables (null: unset), reads its
// banner line, stops it with SIGTERM and returns the banner and exit status.
std::pair<std::string, int> banner_for(const char* helper_sec, const char* pss_sec) {
    char tmpl[] = "/tmp/tarvi-main-XXXXXX";
    const fs::path dir = ::mkdtemp(tmpl);
    int out[2];
    if (::pipe(out) != 0) return {"pipe failed", -1};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::close(out[0]);
        ::close(out[1]);
        ::setenv("TARVI_RUN_DIR", dir.c_str(), 1);
        ::unsetenv("TARVI_HELPER_SEC");
        ::unsetenv("TARVI_PSS_SEC");
        if (helper_sec) ::setenv("TARVI_HELPER_SEC", helper_sec, 1);
        if (pss_sec) ::setenv("TARVI_PSS_SEC", pss_sec, 1);
        ::execl(TARVI_HELPER_BIN, TARVI_HELPER_BIN, nullptr);
        ::_exit(127);
    }
    ::close(out[1]);
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(out[0]);
    fs::remove_all(dir);
    return {line, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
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
