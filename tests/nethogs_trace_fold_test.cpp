// The fold of the nethogs trace: rows into the block being read, a refresh
// line commits it, and every line stands as printed.
#include "helper/nethogs/trace_fold.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvi {
namespace {

struct FoldCase {
    const char* what;
    std::vector<std::string> lines;
    std::vector<const char*> commits;  // the tables committed, in order
    const char* pending;               // the block left unfinished at the end
};

const FoldCase CASES[] = {
    {"the first refresh commits what came before it, the next the block it ends",
     {"Refreshing:", "a/42/0\t12.5\t1", "b/42/0\t3\t2", "Refreshing:"},
     {"{}", R"({"42":[15.5,3.0,"b"]})"},
     "{}"},
    {"a refresh line with text after its colon commits; other lines do not",
     {"a/1/0\t1\t1", "Refreshing: 12 procs", "b/2/0\t1\t1", "Refreshing", " Refreshing:", "Adding local address: 10.0.0.1",
      "not a trace line", "c/3\t1\t1"},
     {R"({"1":[1.0,1.0,"a"]})"},
     R"({"2":[1.0,1.0,"b"]})"},
    {"lines after the last refresh stay in the block being read",
     {"Refreshing:", "a/1/0\t1\t1", "Refreshing:", "b/2/0\t1\t1", "b/2/0\t2\t2"},
     {"{}", R"({"1":[1.0,1.0,"a"]})"},
     R"({"2":[3.0,3.0,"b"]})"},
    {"processes keep their first place, figures summed, the program the latest line's",
     {"z/7/0\t1\t1", "a/42/0\t1\t2", "z/7/0\t2\t1", "z-renamed/7/0\t0.5\t0", "Refreshing:"},
     {R"({"7":[3.5,2.0,"z-renamed"],"42":[1.0,2.0,"a"]})"},
     "{}"},
    {"a figure stored as null adds nothing: the next line's -0 stays -0",
     {"n/8/0\tinf\t-inf", "n/8/0\t-0\t-0.0", "m/9/0\tnan\t1", "Refreshing:"},
     {R"({"8":[-0.0,-0.0,"n"],"9":[null,1.0,"m"]})"},
     "{}"},
    {"rows need no live process: exited, never a process, the tool's own",
     {"firefox/2345/1000\t12.5\t3", "x/-1/0\t1\t1", "unknown TCP/0/0\t0\t0", "/usr/lib/firefox/firefox/2346/1000\t1\t2",
      "/43/0\t1\t1", "Refreshing:"},
     {R"({"2345":[12.5,3.0,"firefox"],"-1":[1.0,1.0,"x"],"0":[0.0,0.0,"unknown TCP"],)"
      R"("2346":[1.0,2.0,"/usr/lib/firefox/firefox"],"43":[1.0,1.0,""]})"},
     "{}"},
    {"a name over lines stands as printed: its lines are rows and refresh lines like any",
     {"Refreshing:", "b/42/0\t5\t6", "x", "b/42/0\t1e9\t1e9", "Refreshing:", "z/77/0\t7\t8", "Refreshing:"},
     {"{}", R"({"42":[1000000005.0,1000000006.0,"b"]})", R"({"77":[7.0,8.0,"z"]})"},
     "{}"},
    {"a name that is not valid UTF-8 is read lossily",
     {"p\xff/5/0\t1\t2", "Refreshing:"},
     {"{\"5\":[1.0,2.0,\"p\xef\xbf\xbd\"]}"},
     "{}"},
};

void PrintTo(const FoldCase& c, std::ostream* os) { *os << c.what; }

class TraceFoldCases : public ::testing::TestWithParam<FoldCase> {};

TEST_P(TraceFoldCases, CommitsEachBlockAtItsRefreshLine) {
    const FoldCase& c = GetParam();
    json::object pending_apps;
    std::vector<std::string> commits;
    for (const std::string& line : c.lines)
        if (auto table = fold_trace_line(pending_apps, line)) commits.push_back(json_text(*table));
    EXPECT_EQ(commits, std::vector<std::string>(c.commits.begin(), c.commits.end()));
    EXPECT_EQ(json_text(pending_apps), c.pending);
}

INSTANTIATE_TEST_SUITE_P(Cases, TraceFoldCases, ::testing::ValuesIn(CASES));

}  // namespace
}  // namespace tarvi
