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

// The longest line kept while it is unfinished: a trace line holds one
// process's first argument (at most 128 KiB on Linux) and two figures. A
// longer line ends the run.
inline constexpr size_t NETHOGS_MAX_LINE = 256 * 1024;

// One trace line's process and figures.
struct TraceLine {
    int64_t pid = 0;
    double sent = 0.0;
    double received = 0.0;
    std::string program;  // may hold slashes, may be empty
};

// The process and figures of one trace line (without its line end); each
// figure is trimmed of White_Space and read with parse_float. None for
// anything else: other field counts, a bad pid, unparsable figures, or a
// line that is not valid UTF-8.
std::optional<TraceLine> parse_trace_line(std::string_view line);

// The first field of a trace line, "program/pid/uid": the program (all before
// the second slash from the end, slashes of its own included) and the pid.
struct ProcessField {
    std::string_view program;
    int64_t pid = 0;
};
std::optional<ProcessField> parse_process_field(std::string_view field);

}  // namespace tarvi
