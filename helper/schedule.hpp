// When the schedule loop runs its periodic steps and how long it waits
// between passes. Periods and the wait are measured on the monotonic clock,
// which nobody can set: a step of the wall clock, back or forward, neither
// stalls nor hurries a step or the wait. The wall clock only stamps the
// files. pass_time_now reads the clocks; the rest reads none.
#pragma once

#include <optional>

namespace tarvi {

// One pass's clock readings, taken together at its start.
struct PassTime {
    double wall;  // now_secs(): stamps "procs.json" and the PSS refresh
    double mono;  // the monotonic clock in seconds: decides every period
};

// Both readings, the wall clock first.
PassTime pass_time_now();

// One periodic step: its period in seconds and the monotonic reading of the
// pass that last ran it (none before its first run).
struct PeriodicStep {
    double period;
    std::optional<double> last_run;
};

// Whether `step` runs in `pass`, and if so records `pass` as its last run.
// A step that never ran is due, so every step runs in the first pass;
// afterwards it is due once `period` has passed on the monotonic clock
// since its last run (equal counts; an unordered comparison is not due).
bool run_if_due(PeriodicStep& step, const PassTime& pass);

// Whether the wait after `pass` is over at the monotonic reading `now_mono`:
// once `interval` seconds have passed since the pass began (an unordered
// comparison ends it too).
bool wait_is_over(const PassTime& pass, double now_mono, double interval);

}  // namespace tarvi
