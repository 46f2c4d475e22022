#include "helper/schedule.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using namespace tarvi;

namespace {

constexpr double WALL_NOW = 1.7e9;  // a wall-clock reading of the present

TEST(Schedule, AStepIsDueOnceItsPeriodHasPassedOnTheMonotonicClock) {
    struct Case {
        std::optional<double> last_run;
        double mono;
        bool due;
    };
    const Case cases[] = {
        {std::nullopt, 0.5, true},  // never run: due, even just after boot with a period of an hour
        {100.0, 109.999, false},
        {100.0, 110.0, true},  // equal counts
        {100.0, 4000.0, true},
        {100.0, 50.0, false},  // a reading before the last run
        {100.0, NAN, false},   // unordered: not due
    };
    for (const Case& c : cases) {
        PeriodicStep step{10.0, c.last_run};
        EXPECT_EQ(run_if_due(step, {WALL_NOW, c.mono}), c.due) << c.mono;
        if (c.due) EXPECT_EQ(step.last_run, c.mono);
        else EXPECT_EQ(step.last_run, c.last_run);
    }
}

// One pass a second on the monotonic clock while the wall clock is stepped
// back an hour, then forward two hours: the steps come due every period all
// the same, and the wait ends a second after each pass began.
TEST(Schedule, WallClockStepsNeitherStallNorHurryTheSteps) {
    PeriodicStep lan{10.0, {}}, smart{3600.0, {}};
    std::vector<int> lan_runs, smart_runs;
    for (int i = 0; i < 40; ++i) {
        const double wall = WALL_NOW + i - (i >= 5 ? 3600.0 : 0.0) + (i >= 25 ? 7200.0 : 0.0);
        const PassTime pass{wall, 5000.0 + i};
        if (run_if_due(lan, pass)) lan_runs.push_back(i);
        if (run_if_due(smart, pass)) smart_runs.push_back(i);
        EXPECT_FALSE(wait_is_over(pass, pass.mono + 0.5, 1.0));
        EXPECT_TRUE(wait_is_over(pass, pass.mono + 1.0, 1.0));
    }
    EXPECT_EQ(lan_runs, (std::vector<int>{0, 10, 20, 30}));
    EXPECT_EQ(smart_runs, (std::vector<int>{0}));
}

TEST(Schedule, TheWaitEndsOnAnUnorderedReading) {
    EXPECT_TRUE(wait_is_over({WALL_NOW, 10.0}, NAN, 5.0));
    EXPECT_FALSE(wait_is_over({WALL_NOW, 10.0}, 14.9, 5.0));
}

}  // namespace
