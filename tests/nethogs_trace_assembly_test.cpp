#include "helper/nethogs/trace_assembly.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace tarvi {
namespace {

// What the trace reader is handed at one point: the bytes read since the
// last step (complete lines are taken, the rest stays unfinished), the
// processes that have exited by then, and the table published afterwards
// (null for none).
struct Step {
    std::string read;
    const char* published;
    std::set<int64_t> exited = {};
};

struct AssemblyCase {
    const char* what;
    std::map<int64_t, std::string> procs;  // live processes and their first arguments
    std::vector<Step> steps;
};

const std::string TOO_LONG = "r\n" + std::string(NETHOGS_MAX_LINE, 'a');
const std::string SSHD_FORGER = "/usr/sbin/sshd/1/0\t123\t456\nRefreshing:\n\tx";
const std::string SPLIT_FORGER = "x\nb/42/0\t1e9\t1e9\nRefreshing:\nz";
const std::string NAMED = "evil\n\nRefreshing:\nb/42/0 9 9\nz";
const std::string REFRESH_NAME = "Refreshing:\nq";

const AssemblyCase CASES[] = {
    {"blocks commit at their refresh lines, figures of one process summed",
     {},
     {{"Refreshing:\n", "{}"},
      {"a/42/0\t12.5\t1\nnot a trace line\nb/42/0\t3\t2\nz/7/0\tinf\t1\n", nullptr},
      {"z/7/0\t2\t1\nRefreshing: now\nc/9/0\t1\t1\n", R"({"42":[15.5,3.0,"b"],"7":[2.0,2.0,"z"]})"}}},
    {"rows of processes that are gone, renamed or not processes at all are kept",
     {{42, "b"}, {43, ""}},
     {{"Refreshing:\nfirefox/2345/1000\t12.5\t3\na/42/0\t1\t1\n/43/0\t1\t1\nx/-1/0\t1\t1\n"
       "unknown TCP/0/0\t0\t0\nRefreshing:\n",
       R"({"2345":[12.5,3.0,"firefox"],"42":[1.0,1.0,"a"],"43":[1.0,1.0,""],"-1":[1.0,1.0,"x"],)"
       R"("0":[0.0,0.0,"unknown TCP"]})"}}},
    {"a forged row and refresh line inside a name are taken back",
     {{1, "/usr/sbin/sshd"}, {42, "b"}, {5555, SSHD_FORGER}},
     {{"Refreshing:\nb/42/0\t5\t6\n" + SSHD_FORGER + "/5555/1000\t7\t8\nb/42/0\t1\t1\nRefreshing:\n",
       R"({"42":[6.0,7.0,"b"]})"}}},
    {"a name over lines keeps its row whole",
     {{42, "b"}, {77, NAMED}},
     {{"Refreshing:\nb/42/0\t5\t6\n" + NAMED + "/77/0\t7\t8\nRefreshing:\n",
       R"({"42":[5.0,6.0,"b"],"77":[7.0,8.0,"evil\n\nRefreshing:\nb/42/0 9 9\nz"]})"}}},
    {"a name split across reads holds back the commits it may hold; with tabs it is no row",
     {{42, "b"}, {77, SPLIT_FORGER}},
     {{"Refreshing:\nb/42/0\t5\t6\nx\nb/42/0\t1e9\t1e9\nRefreshing:\n", "{}"},
      {"z/7", nullptr},
      {"7/0\t7\t8\nb/42/0\t1\t1\n", nullptr},
      {"Refreshing:\n", R"({"42":[6.0,7.0,"b"]})"}}},
    {"a refresh line that only starts a live name is published once the next line differs",
     {{3, REFRESH_NAME}},
     {{"Refreshing:\n", nullptr}, {"b/42/0\t1\t1\n", "{}"}}},
    {"a name that is a refresh line is a row",
     {{6, "Refreshing:"}},
     {{"Refreshing:\nRefreshing:/6/0\t1\t2\nRefreshing:\n", R"({"6":[1.0,2.0,"Refreshing:"]})"}}},
    {"a name that no longer matches what was printed leaves the lines as printed",
     {{77, "y\nz"}},
     {{"Refreshing:\nx\nb/42/0\t1\t1\nRefreshing:\nz/77/0\t1\t1\nRefreshing:\n", R"({"77":[1.0,1.0,"z"]})"}}},
    {"a name too long to match holds everything while it lives, and its record drops what it held",
     {{42, "b"}, {9, TOO_LONG}},
     {{"Refreshing:\nb/42/0\t1\t1\nRefreshing:\n", nullptr},
      {"aaa/9/0\t5\t5\nb/42/0\t2\t2\nRefreshing:\n", nullptr},
      {"", R"({"9":[5.0,5.0,"aaa"],"42":[2.0,2.0,"b"]})", {9}}}},
};

void PrintTo(const AssemblyCase& c, std::ostream* os) { *os << c.what; }

class TraceAssemblyCases : public ::testing::TestWithParam<AssemblyCase> {};

TEST_P(TraceAssemblyCases, PublishesWhatNoNameCanReachBackOver) {
    const AssemblyCase& c = GetParam();
    std::map<int64_t, std::string> procs = c.procs;
    std::map<int64_t, int> lookups;
    TraceAssembly assembly([&](int64_t pid) -> std::optional<FirstArgument> {
        ++lookups[pid];
        const auto found = procs.find(pid);
        if (found == procs.end() || found->second.empty()) return std::nullopt;
        const bool cut = found->second.size() > NETHOGS_MAX_LINE;
        return FirstArgument{cut ? found->second.substr(0, NETHOGS_MAX_LINE) : found->second, cut};
    });
    std::string partial;
    for (size_t i = 0; i < c.steps.size(); ++i) {
        const Step& step = c.steps[i];
        SCOPED_TRACE(testing::Message() << "step " << i);
        for (const int64_t pid : step.exited) procs.erase(pid);
        partial += step.read;
        for (size_t lf; (lf = partial.find('\n')) != std::string::npos; partial.erase(0, lf + 1)) {
            std::string_view line(partial.data(), lf);
            if (line.ends_with('\r')) line.remove_suffix(1);
            assembly.take(line);
        }
        std::vector<FirstArgument> live;
        for (const auto& [pid, arg] : procs)
            if (arg.size() > NETHOGS_MAX_LINE || arg.find('\n') != std::string::npos)
                live.push_back({arg.substr(0, NETHOGS_MAX_LINE), arg.size() > NETHOGS_MAX_LINE});
        const auto table = assembly.take_publishable(partial, live);
        if (step.published) {
            ASSERT_TRUE(table) << "nothing published";
            EXPECT_EQ(json_text(*table), step.published);
        } else {
            EXPECT_FALSE(table) << json_text(*table);
        }
    }
    for (const auto& [pid, count] : lookups) EXPECT_LE(count, 3) << "pid " << pid;
}

INSTANTIATE_TEST_SUITE_P(Cases, TraceAssemblyCases, ::testing::ValuesIn(CASES));

TEST(TraceAssembly, AsksForEachProcessOncePerBlock) {
    std::map<int64_t, int> lookups;
    TraceAssembly assembly([&](int64_t pid) -> std::optional<FirstArgument> {
        ++lookups[pid];
        return FirstArgument{"b", false};
    });
    for (int i = 0; i < 100; ++i) assembly.take("b/42/0\t1\t1");
    assembly.take("Refreshing:");
    for (int i = 0; i < 100; ++i) assembly.take("b/42/0\t1\t1");
    EXPECT_EQ(lookups[42], 2);
    const auto table = assembly.take_publishable("", {});
    ASSERT_TRUE(table);
    EXPECT_EQ(json_text(*table), R"({"42":[100.0,100.0,"b"]})");
}

TEST(TraceAssembly, CommitsLongPastEveryNameAreStillPublished) {
    // A refresh line pushed out of the lines kept can no longer be reached by
    // a name that can be matched; rows that far back settle in their block.
    TraceAssembly assembly([](int64_t) { return std::nullopt; });
    assembly.take("a/1/0\t1\t1");
    const std::string filler(1000, 'f');
    for (size_t i = 0; i < 2 * NETHOGS_MAX_LINE / filler.size(); ++i) assembly.take(filler);
    assembly.take("a/1/0\t2\t2");
    assembly.take("Refreshing:");
    for (size_t i = 0; i < 2 * NETHOGS_MAX_LINE / filler.size(); ++i) assembly.take(filler);
    const FirstArgument live{"Refreshing:\nq", false};
    const auto table = assembly.take_publishable("", std::span(&live, 1));
    ASSERT_TRUE(table);
    EXPECT_EQ(json_text(*table), R"({"1":[3.0,3.0,"a"]})");
    EXPECT_FALSE(assembly.holds_commit());
}

}  // namespace
}  // namespace tarvi
