// The wall and monotonic clocks in seconds, and durations as timespecs.
#include "probes/util/clock.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

using namespace tarvi;
using namespace std::chrono_literals;

namespace {

template <typename Clock>
double seconds_of(typename Clock::time_point t) {
    return std::chrono::duration<double>(t.time_since_epoch()).count();
}

}  // namespace

TEST(Clock, EachReadingLiesBetweenReadingsOfItsOwnClock) {
    // A microsecond of slack: near 2^31 s a double resolves 0.24 us, so two
    // ways of turning one instant into seconds may differ in the last bit.
    constexpr double SLACK = 1e-6;
    const double wall_before = seconds_of<std::chrono::system_clock>(std::chrono::system_clock::now());
    const double mono_before = seconds_of<std::chrono::steady_clock>(std::chrono::steady_clock::now());
    const double wall = now_secs();
    const double mono = monotonic_secs();
    const double wall_after = seconds_of<std::chrono::system_clock>(std::chrono::system_clock::now());
    const double mono_after = seconds_of<std::chrono::steady_clock>(std::chrono::steady_clock::now());
    EXPECT_GE(wall, wall_before - SLACK);
    EXPECT_LE(wall, wall_after + SLACK);
    EXPECT_GE(mono, mono_before - SLACK);
    EXPECT_LE(mono, mono_after + SLACK);
}

TEST(Clock, TimespecOfSplitsWholeSecondsFromNanoseconds) {
    struct Case {
        std::chrono::nanoseconds d;
        time_t sec;
        long nsec;
    };
    const Case cases[] = {
        {0ns, 0, 0},
        {1ns, 0, 1},
        {999'999'999ns, 0, 999'999'999},
        {1s, 1, 0},
        {2500ms, 2, 500'000'000},
        {1h + 1ns, 3600, 1},
        {std::chrono::nanoseconds(INT64_MAX), INT64_MAX / 1'000'000'000, INT64_MAX % 1'000'000'000},
    };
    for (const Case& c : cases) {
        const timespec ts = timespec_of(c.d);
        EXPECT_EQ(ts.tv_sec, c.sec) << c.d.count();
        EXPECT_EQ(ts.tv_nsec, c.nsec) << c.d.count();
    }
}
