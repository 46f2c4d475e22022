// Process names as `nethogs` prints them: the first argument of a process,
// read from its command line under a proc tree. Each read stops at the first
// NUL and after NETHOGS_MAX_LINE bytes.
#pragma once

#include "helper/nethogs/trace_assembly.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace tarvi {

// The first argument of process `pid`, each CR before a LF dropped; none when
// the process is gone or the argument is empty.
std::optional<FirstArgument> first_argument(int64_t pid, const std::filesystem::path& proc_root);

// The first arguments of the processes alive now that hold a line feed or are
// cut, in the listing order of `proc_root`.
std::vector<FirstArgument> multiline_first_arguments(const std::filesystem::path& proc_root);

}  // namespace tarvi
