// One line of the nethogs trace: its fields, the trimming of its figures,
// its pid and its program.
#include "helper/nethogs/trace_line.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <utility>

namespace tarvi {
namespace {

struct TraceCase {
    const char* line;
    std::optional<TraceLine> expected;
};

const TraceCase TRACE_CASES[] = {
    {"firefox/2345/1000\t12.5\t3", TraceLine{2345, 12.5, 3.0, "firefox"}},
    {"/usr/lib/firefox/firefox/2345/1000\t1\t2", TraceLine{2345, 1, 2, "/usr/lib/firefox/firefox"}},
    {"firefox/2345\t1\t2", std::nullopt},
    {"firefox/2345/\t1\t2", TraceLine{2345, 1, 2, "firefox"}},
    {"/7/0\t1\t2", TraceLine{7, 1, 2, ""}},
    {"x/-1/0\t0\t0", TraceLine{-1, 0, 0, "x"}},
    {"x/+7/0\t0\t0", TraceLine{7, 0, 0, "x"}},
    {"x/12a/0\t0\t0", std::nullopt},
    {"x/++7/0\t0\t0", std::nullopt},
    {"x/-/0\t0\t0", std::nullopt},
    {"x//0\t0\t0", std::nullopt},
    {"x/ 1/0\t0\t0", std::nullopt},
    {"x/9223372036854775807/0\t0\t0", TraceLine{INT64_MAX, 0, 0, "x"}},
    {"x/-9223372036854775808/0\t0\t0", TraceLine{INT64_MIN, 0, 0, "x"}},
    {"x/9223372036854775808/0\t0\t0", std::nullopt},
    {"unknown TCP/0/0\t0\t0", TraceLine{0, 0, 0, "unknown TCP"}},
    {"x/1/0\t 1.5 \t\u00a02\u2003", TraceLine{1, 1.5, 2, "x"}},
    {"x/1/0\t1,5\t2", std::nullopt},  // the figures' own syntax is parse_float's
    {"x/1/0\t1\t2\t3", std::nullopt},
    {"x/1/0\t1", std::nullopt},
    {"Refreshing:", std::nullopt},
    {"", std::nullopt},
    {"x\xff/1/0\t1\t2", std::nullopt},
};

TEST(TraceLine, ParsesOnlyWellFormedLines) {
    for (const TraceCase& c : TRACE_CASES) {
        SCOPED_TRACE(c.line);
        const auto got = parse_trace_line(c.line);
        ASSERT_EQ(got.has_value(), c.expected.has_value());
        if (!got) continue;
        EXPECT_EQ(got->pid, c.expected->pid);
        EXPECT_EQ(got->program, c.expected->program);
        for (auto [g, e] : {std::pair{got->sent, c.expected->sent}, {got->received, c.expected->received}}) {
            EXPECT_EQ(g, e);
            EXPECT_EQ(std::signbit(g), std::signbit(e));
        }
    }
}

}  // namespace
}  // namespace tarvi
