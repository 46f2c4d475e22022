// Clocks and sleeping: the wall clock that stamps the snapshot files, the
// monotonic clock that times periods and intervals, the one sleep (on the
// monotonic clock) and durations as the kernel takes them. Nothing here
// keeps state, prints or fails.
#pragma once

#include <chrono>
#include <ctime>

namespace tarvi {

// Wall clock as seconds since the epoch (nanoseconds as the fraction); 0.0
// when the clock reads before the epoch.
double now_secs();

// The monotonic clock (CLOCK_MONOTONIC) in seconds: nobody can set it, so it
// times periods and intervals, never a file's stamp.
double monotonic_secs();

// Sleeps `d` on the monotonic clock, resuming after signals.
void sleep_monotonic(std::chrono::nanoseconds d);

// `d` (zero or more) as whole seconds and the nanoseconds left over.
timespec timespec_of(std::chrono::nanoseconds d);

}  // namespace tarvi
