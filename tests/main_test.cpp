// The periods the daemon reads from its environment, seen in its banner.
#include "tests/daemon_harness.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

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
