// Snapshot files: the run directory that holds them and its checks, the
// writer that replaces each file whole and the removal of a file.
// Nothing here prints or throws; the only state kept is the per-name write
// locks and whether writes are closed.
#pragma once

#include "probes/util/files.hpp"
#include "probes/util/json_text.hpp"
#include "probes/util/machine.hpp"
#include "probes/util/safe_path.hpp"

#include <filesystem>
#include <optional>
#include <string_view>

namespace tarvi {

inline constexpr const char* DEFAULT_RUN_DIR = "/run/tarvi-metrics";

// TARVI_RUN_DIR when present (any value, the empty one too), else
// DEFAULT_RUN_DIR. Read anew on every call.
std::filesystem::path run_dir();

// `machine.run_dir`, else run_dir() read now.
std::filesystem::path run_dir(const MachinePaths& machine);

// Writes `value` compactly to ".<name>.tmp" in run_dir(machine), piece by
// piece (its text never stands whole in memory), then, only when the whole
// text was written, sets mode 0644 and renames it over `name`.
// Two calls for one name never overlap (they share the temporary). The
// directory is opened anew for each call with open_run_dir and never
// created; one that it refuses gets nothing, and the fault is the result:
// none for every other outcome, written or not, as no other failure is
// reported. Whatever stands at the temporary name is removed first and the
// temporary made afresh with mode 0600, whatever the umask: nothing is
// followed, no descriptor opened earlier reaches the new file and nobody else
// can open it before it is whole. Its mode is set on that descriptor (a
// failure there still publishes, owner-only) and the rename is made relative
// to the directory. A call that fails once the directory is open removes the
// temporary.
std::optional<PathFault> write_json(std::string_view name, const json::value& value,
                                    const MachinePaths& machine = {});

// Waits for the writes under way and makes every later write_json do nothing,
// so that files deleted after it stay deleted.
void close_snapshot_writes();

// Opens `dir` with open_safe_dir and checks what was opened as the daemon's
// start-up does once the mode is set: ours and writable by nobody else
// (foreign_dir_reason).
SafeDir open_run_dir(const std::filesystem::path& dir);

// Deletes `name` from the directory open on `dir_fd` when it is a regular
// file; anything else at that name (a link, a directory, a FIFO) stays, and
// a link is never followed.
void remove_snapshot(int dir_fd, const char* name);

}  // namespace tarvi
