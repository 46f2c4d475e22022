// The fold of a `nethogs` trace into per-process tables: every well-formed
// trace line adds its figures to its process's row in the block being read,
// and every line that begins with "Refreshing:" commits that block. Keeps
// no clock and does no input or output.
//
// The lines stand as printed. `nethogs` prints a process's name raw, as it
// read it when it first saw the process, so a name may hold line feeds and
// with them lines that read as rows for other processes or as a refresh
// line; no reader of the trace can tell those from the tool's own lines.
#pragma once

#include "probes/util/json_text.hpp"

#include <optional>
#include <string_view>

namespace tarvi {

// Folds one line of the trace (without its line end) into `pending_apps`,
// the table of the block being read: key the pid in decimal, row [sent,
// received, program]. A process's figures are summed over the block (a
// figure stored as null, one that was not finite, adds nothing), its program
// is its latest line's, and a new process goes last. A line that begins with
// "Refreshing:" commits: the block is returned and `pending_apps` starts
// empty. None for every other line; a line that is not a trace line adds
// nothing, and one that is not valid UTF-8 is read lossily.
std::optional<json::object> fold_trace_line(json::object& pending_apps, std::string_view line);

}  // namespace tarvi
