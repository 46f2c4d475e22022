#include "helper/schedule.hpp"

#include "probes/util.hpp"

#include <ctime>

namespace tarvi {

PassTime pass_time_now() { return {now_secs(), monotonic_secs()}; }

bool run_if_due(PeriodicStep& step, const PassTime& pass) {
    if (step.last_run && !(pass.mono - *step.last_run >= step.period)) return false;
    step.last_run = pass.mono;
    return true;
}

bool wait_is_over(const PassTime& pass, double now_mono, double interval) {
    return !(now_mono - pass.mono < interval);
}

}  // namespace tarvi
