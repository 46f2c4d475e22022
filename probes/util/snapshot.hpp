// Snapshot files: the wall clock that stamps them (and the monotonic clock
// that times everything else), the run directory that holds them and its
// checks, and the writer that replaces each file whole.
// Nothing here prints or throws; the only state kept is the per-name write
// locks and whether writes are closed.
#pragma once

#include "probes/util/files.hpp"
#include "probes/util/json_text.hpp"
#include "probes/util/machine.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string_view>

namespace tarvi {

inline constexpr const char* DEFAULT_RUN_DIR = "/run/tarvi-metrics";

// Wall clock as seconds since the epoch (nanoseconds as the fraction); 0.0
// when the clock reads before the epoch.
double now_secs();

// The monotonic clock (CLOCK_MONOTONIC) in seconds: nobody can set it, so it
// times periods and intervals, never a file's stamp.
double monotonic_secs();

// TARVI_RUN_DIR when present (any value, the empty one too), else
// DEFAULT_RUN_DIR. Read anew on every call.
std::filesystem::path run_dir();

// `machine.run_dir`, else run_dir() read now.
std::filesystem::path run_dir(const MachinePaths& machine);

// Writes `value` compactly to ".<name>.tmp" in run_dir(machine), piece by
// piece (its text never stands whole in memory), then, only when the
// whole text was written, sets mode 0644 and renames it over `name`. Reports
// nothing. Two calls for one name never overlap (they share the temporary).
// The directory is opened anew for each call, never through a link at its
// last component, and never created. The temporary is written only when it
// is a regular file of one link (created when missing, truncated when left
// over), opened without following a link or blocking; the mode is set on
// that descriptor (a failure there still publishes) and the rename is made
// relative to the directory. A call that fails once the directory is open
// removes the temporary, so a FIFO, link or other file found at that name
// is gone and the next call writes the file.
void write_json(std::string_view name, const json::value& value, const MachinePaths& machine = {});

// Waits for the writes under way and makes every later write_json do nothing,
// so that files deleted after it stay deleted.
void close_snapshot_writes();

// Opens `dir` (the working directory when the path is empty) as a
// directory, close-on-exec, without following a symbolic link at its last
// component (trailing slashes are dropped first). On failure errno says why.
UniqueFd open_dir_nofollow(const std::filesystem::path& dir);

// Why a directory may not hold what this user writes, as the daemon words
// it in its messages.
inline constexpr std::string_view DIR_IS_SYMLINK = "it is a symbolic link";
inline constexpr std::string_view DIR_IS_NOT_DIRECTORY = "it is not a directory";
inline constexpr std::string_view DIR_OWNED_BY_OTHER = "it is owned by another user";
inline constexpr std::string_view DIR_WRITABLE_BY_OTHERS = "it is writable by others";

// For a `dir` that open_dir_nofollow could not open: DIR_IS_SYMLINK or
// DIR_IS_NOT_DIRECTORY for what stands there now; none when it is missing
// or cannot be looked at.
std::optional<std::string_view> unopenable_dir_reason(const std::filesystem::path& dir);

// For a directory's status: DIR_OWNED_BY_OTHER when another user than the
// effective one owns it, else DIR_WRITABLE_BY_OTHERS when its group or others
// may write it, else none.
std::optional<std::string_view> foreign_dir_reason(const struct stat& st);

}  // namespace tarvi
