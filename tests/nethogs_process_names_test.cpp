// Process names as the trace shows them, read from a proc tree of the test's own.
#include "helper/nethogs/process_names.hpp"
#include "tests/daemon_harness.hpp"

#include <gtest/gtest.h>

namespace tarvi {
namespace {

namespace fs = std::filesystem;

TEST(ProcessNames, FirstArgumentUpToItsNulWithCrBeforeLfDropped) {
    harness::TempDir proc{"tarvi-proc"};
    const std::string too_long(NETHOGS_MAX_LINE + 1, 'a');
    const std::pair<int, std::string> procs[] = {
        {1, std::string("sshd: user\0-D\0", 14)},
        {2, std::string("a\r\nb\r\rc\r\0x", 10)},
        {3, std::string("\0kernel thread", 14)},
        {4, "x\n" + too_long},
        {5, "plain"},
    };
    for (const auto& [pid, cmdline] : procs) {
        fs::create_directories(proc.path / std::to_string(pid));
        harness::write_text(proc.path / std::to_string(pid) / "cmdline", cmdline);
    }
    const auto text_of = [&](int64_t pid) { return first_argument(pid, proc.path).value_or(FirstArgument{"-", true}); };
    EXPECT_EQ(text_of(1).text, "sshd: user");
    EXPECT_EQ(text_of(2).text, "a\nb\r\rc\r");
    EXPECT_FALSE(first_argument(3, proc.path));  // empty
    EXPECT_FALSE(first_argument(6, proc.path));  // gone
    EXPECT_FALSE(first_argument(-1, proc.path));
    EXPECT_TRUE(text_of(4).cut);
    EXPECT_EQ(text_of(4).text.size(), NETHOGS_MAX_LINE);
    EXPECT_FALSE(text_of(5).cut);

    // Only names over lines, or too long to match, can carry lines of their own.
    std::vector<std::string> starts;
    for (const FirstArgument& arg : multiline_first_arguments(proc.path)) starts.push_back(arg.text.substr(0, 2));
    std::sort(starts.begin(), starts.end());
    EXPECT_EQ(starts, (std::vector<std::string>{"a\n", "x\n"}));
}

}  // namespace
}  // namespace tarvi
