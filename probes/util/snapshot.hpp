// Snapshot files: the run directory that holds them and its checks, the
// writer that replaces each file whole and the removal of a file.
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
// created; one that it refuses gets nothing, and the reason is the result:
// none for every other outcome, written or not, as no other failure is
// reported. Whatever stands at the temporary name is removed first and the
// temporary made afresh with mode 0600, whatever the umask: nothing is
// followed, no descriptor opened earlier reaches the new file and nobody else
// can open it before it is whole. Its mode is set on that descriptor (a
// failure there still publishes, owner-only) and the rename is made relative
// to the directory. A call that fails once the directory is open removes the
// temporary.
std::optional<std::string_view> write_json(std::string_view name, const json::value& value,
                                           const MachinePaths& machine = {});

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

// A run directory opened for the snapshot files. `fd` is open when the
// directory may hold them; else `refused` names what stands at its name when
// that is unsafe (DIR_IS_SYMLINK, DIR_OWNED_BY_OTHER, DIR_WRITABLE_BY_OTHERS)
// and is none when it is missing, not a directory or cannot be looked at.
struct OpenedRunDir {
    UniqueFd fd;
    std::optional<std::string_view> refused;
};

// Opens `dir` with open_dir_nofollow and checks what was opened as the
// daemon's start-up does once the mode is set: ours and writable by nobody
// else.
OpenedRunDir open_run_dir(const std::filesystem::path& dir);

// Deletes `name` from the directory open on `dir_fd` when it is a regular
// file; anything else at that name (a link, a directory, a FIFO) stays, and
// a link is never followed.
void remove_snapshot(int dir_fd, const char* name);

}  // namespace tarvi
