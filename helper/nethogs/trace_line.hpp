// One line of the trace that `nethogs -t` prints,
// "program/pid/uid<TAB>sent<TAB>received", taken apart, and the longest line
// the trace's reader keeps. Pure functions of their arguments.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarvi {

// The longest line the trace's reader keeps: a trace line holds one
// process's name and two figures. A longer line is dropped whole.
inline constexpr size_t NETHOGS_MAX_LINE = 256 * 1024;

// One trace line's process and figures.
struct TraceLine {
    int64_t pid = 0;
    double sent = 0.0;
    double received = 0.0;
    std::string program;  // may hold slashes, may be empty
};

// The process and figures of one trace line (without its line end): the
// program is all of the first field before its second slash from the end
// (slashes of its own included), the pid what lies between that slash and
// the last; each figure is trimmed of White_Space and read with
// parse_float. None for anything else: other field counts, fewer than two
// slashes, a bad pid, unparsable figures, or a line that is not valid UTF-8.
std::optional<TraceLine> parse_trace_line(std::string_view line);

}  // namespace tarvi
