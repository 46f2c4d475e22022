// Finding tools, and time-limited tool runs against small fake tools written
// by each test.
#include "probes/util/files.hpp"
#include "probes/util/procs.hpp"
#include "probes/util/tools.hpp"
#include "tests/daemon_harness.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>

using namespace tarvi;
namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;
using harness::write_script;

TEST(FindTool, SearchesPathInOrderThenFallbacks) {
    harness::TempDir dir{"tarvi-tools"};
    fs::create_directories(dir.path / "a/t");  // a directory named like the tool
    fs::create_directories(dir.path / "b");
    fs::create_symlink(dir.path / "nowhere", dir.path / "b" / "t");  // dangling
    write_script(dir.path / "c/t", "exit 0");
    fs::create_directories(dir.path / "d");
    fs::create_symlink(dir.path / "c/t", dir.path / "d/t");
    {
        const std::string path = (dir.path / "a").string() + ":" + (dir.path / "b").string() + ":" +
                                 (dir.path / "d").string() + ":" + (dir.path / "c").string();
        EXPECT_EQ(find_tool("t", MachinePaths{.tool_dirs = tool_search_dirs(path.c_str())}), dir.path / "d/t");
    }
    {
        const std::vector<fs::path> fallbacks(std::begin(FALLBACK_TOOL_DIRS), std::end(FALLBACK_TOOL_DIRS));
        EXPECT_EQ(tool_search_dirs(nullptr), fallbacks);  // PATH unset
        EXPECT_EQ(find_tool("sh", MachinePaths{.tool_dirs = tool_search_dirs(nullptr)}), fs::path("/usr/bin/sh"));
    }
    {
        const auto dirs = tool_search_dirs("");  // PATH empty: the bare name first
        ASSERT_EQ(dirs.size(), 5u);
        EXPECT_EQ(dirs.front(), fs::path());
        const fs::path old = fs::current_path();
        fs::current_path(dir.path / "c");
        EXPECT_EQ(find_tool("t", MachinePaths{.tool_dirs = dirs}), fs::path("t"));
        fs::current_path(old);
    }
    // The tool directories given are all that is searched.
    EXPECT_EQ(find_tool("sh", MachinePaths{.tool_dirs = std::vector<fs::path>{dir.path / "c"}}), std::nullopt);
    EXPECT_EQ(path_entries(":a::b:").size(), 5u);
    EXPECT_EQ(path_entries("").size(), 1u);
}

class RunTool : public ::testing::Test {
protected:
    harness::TempDir dir{"tarvi-tools"};
    std::string tool(const char* name, std::string_view body, bool executable = true) {
        write_script(dir.path / name, body, executable);
        return (dir.path / name).string();
    }
};

// The number of entries in a directory of /proc/self.
size_t count_entries(const char* dir) {
    size_t n = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir)) ++n;
    return n;
}

// A figure of /proc/self/status in kB.
uint64_t status_kb(std::string_view key) {
    const auto text = read_file("/proc/self/status");
    return text ? scan_counter(*text, key) : 0;
}

TEST_F(RunTool, ReportsExitCodesAndOutput) {
    auto three = run_tool(tool("three", "printf 'out'; echo err >&2; exit 3"), {}, 5s);
    ASSERT_TRUE(three);
    EXPECT_EQ(three->exit_code, 3);
    EXPECT_EQ(three->output, "out");
    auto killed = run_tool(tool("killed", "printf 'partial'; kill -9 $$"), {}, 5s);
    ASSERT_TRUE(killed);
    EXPECT_EQ(killed->exit_code, -1);
    EXPECT_EQ(killed->output, "partial");
    const ToolRunResult noexec = run_tool(tool("noexec", "exit 0", false), {}, ToolRun{.timeout = 5s});
    EXPECT_FALSE(noexec.output);
    EXPECT_EQ(noexec.failure, ToolFailure::not_started);
    EXPECT_EQ(noexec.start_error, EACCES);
    const ToolRunResult missing = run_tool("tarvi-no-such-tool", {}, ToolRun{.timeout = 5s});
    EXPECT_FALSE(missing.output);
    EXPECT_EQ(missing.failure, ToolFailure::missing);
    auto echo = run_tool("echo", {"a b", "c"}, 5s);
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->output, "a b c\n");
    // Standard input holds the bytes given, then ends.
    const ToolRunResult cat = run_tool("cat", {}, ToolRun{.timeout = 5s, .input = std::string_view("a\0b", 3)});
    ASSERT_TRUE(cat.output);
    EXPECT_EQ(cat.output->output, std::string("a\0b", 3));
    // A bare name is looked up in the tool directories given, and only there.
    tool("echo", "printf 'own'");
    const MachinePaths own{.tool_dirs = std::vector<fs::path>{dir.path}};
    auto own_echo = run_tool("echo", {}, 5s, own);
    ASSERT_TRUE(own_echo);
    EXPECT_EQ(own_echo->output, "own");
    EXPECT_FALSE(run_tool("cat", {}, 5s, own));
}

TEST_F(RunTool, PollsAChildThatClosedItsOutputEarly) {
    auto r = run_tool(tool("closer", "printf 'x'; exec >&-; sleep 0.3; exit 4"), {}, 5s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->exit_code, 4);
    EXPECT_EQ(r->output, "x");
}

TEST_F(RunTool, KeepsOutputUpToItsLimitAndGivesNoneBeyond) {
    // More than a pipe holds is read whole; one byte past the limit is none.
    auto whole = run_tool("head", {"-c", std::to_string(TOOL_OUTPUT_MAX), "/dev/zero"}, 20s);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->exit_code, 0);
    EXPECT_EQ(whole->output.size(), TOOL_OUTPUT_MAX);
    EXPECT_FALSE(run_tool("head", {"-c", std::to_string(TOOL_OUTPUT_MAX + 1), "/dev/zero"}, 20s));
}

// Tools that print without end on a captured stream, each leaving a
// descendant behind too; each writes its pid (its group's id) to "$1".
struct EndlessCase {
    const char* name;
    const char* body;
};
constexpr EndlessCase ENDLESS_CASES[] = {
    {"endless-output", "echo $$ > \"$1\"; sleep 100000 & exec yes"},
    {"endless-errors", "echo $$ > \"$1\"; sleep 100000 & exec yes >&2"},
};

TEST_F(RunTool, EndlessOutputEndsTheGroupOnceItPassesTheLimit) {
    const uint64_t peak_before = status_kb("VmHWM:");
    const fs::path pid_file = dir.path / "pid";
    for (const EndlessCase& c : ENDLESS_CASES) {
        fs::remove(pid_file);
        // Without a time-out, only the limit can end these runs.
        const ToolRunResult r =
            run_tool(tool(c.name, c.body), {pid_file.string()}, ToolRun{.capture_errors = true});
        EXPECT_FALSE(r.output) << c.name;
        EXPECT_EQ(r.failure, ToolFailure::output_too_long) << c.name;
        const auto text = read_file(pid_file);
        const auto group = text ? parse_pid(trim_white_space(*text)) : std::nullopt;
        ASSERT_TRUE(group) << c.name;
        EXPECT_TRUE(harness::group_ends(*group)) << c.name << ": a process of its group outlived the run";
    }
    // Nothing past the limit is kept.
    EXPECT_LT(status_kb("VmHWM:") - peak_before, 4 * TOOL_OUTPUT_MAX / 1024);
}

// Runs that give none and whose process group, descendants included, must
// be ended: each fake tool writes its pid (its group's id) to "$1".
struct EndedRun {
    const char* name;
    const char* body;
    ToolFailure failure;
};
constexpr EndedRun ENDED_RUNS[] = {
    {"past-time-out", "echo $$ > \"$1\"; printf 'early'; sleep 100000 & exec sleep 100000",
     ToolFailure::past_time_out},
    {"descendant-holds-output", "echo $$ > \"$1\"; printf 'done'; sleep 100000 & exit 0",
     ToolFailure::output_unended},
    {"output-cut-short", "echo $$ > \"$1\"; echo hi; (sleep 100000; echo late) & exit 0",
     ToolFailure::output_unended},
};

TEST_F(RunTool, GivesNoneAndEndsTheWholeGroupWhenOutputIsNotCompleteInTime) {
    const size_t threads = count_entries("/proc/self/task"), fds = count_entries("/proc/self/fd");
    const fs::path pid_file = dir.path / "pid";
    for (const EndedRun& run : ENDED_RUNS) {
        for (int repeat = 0; repeat < 3; ++repeat) {
            fs::remove(pid_file);
            const ToolRunResult r =
                run_tool(tool(run.name, run.body), {pid_file.string()}, ToolRun{.timeout = 300ms});
            EXPECT_FALSE(r.output) << run.name;
            EXPECT_EQ(r.failure, run.failure) << run.name;
            const auto text = read_file(pid_file);
            const auto group = text ? parse_pid(trim_white_space(*text)) : std::nullopt;
            ASSERT_TRUE(group) << run.name;
            EXPECT_TRUE(harness::group_ends(*group)) << run.name << ": a process of its group outlived the run";
        }
    }
    int status;
    EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1) << "a child was left unreaped";
    EXPECT_EQ(count_entries("/proc/self/task"), threads);
    EXPECT_EQ(count_entries("/proc/self/fd"), fds);
}

// A tool that moves into its parent's process group, where a signal to its
// own group no longer reaches it, is ended at its deadline all the same: it
// never gets past its sleep to write "$1". It writes its new group to "$2".
TEST_F(RunTool, ATimeOutEndsAToolThatLeftItsProcessGroup) {
    const fs::path late = dir.path / "late", group = dir.path / "group";
    const ToolRunResult r = run_tool(tool("leaver", R"(exec perl -e '
        setpgrp(0, getpgrp(getppid()));
        open(my $g, ">", $ARGV[1]); print $g getpgrp(); close($g);
        sleep(30);
        open(my $l, ">", $ARGV[0]);' "$1" "$2")"),
                                     {late.string(), group.string()}, ToolRun{.timeout = 1s});
    EXPECT_EQ(r.failure, ToolFailure::past_time_out);
    EXPECT_EQ(read_file(group), std::to_string(::getpgrp())) << "the tool did not leave its group";
    EXPECT_FALSE(fs::exists(late)) << "the tool outlived its time-out";
}

}  // namespace
