// Directories reached through a path that no other user can change, and the
// reasons the daemon gives for one it will not use. The path is taken one
// name at a time from "/": every directory passed through belongs to root or
// to the effective user and nobody else may write it, unless it is sticky
// (like /tmp), where only an entry's owner can replace the entry and each
// entry taken is checked in turn; a symbolic link on the way is followed only
// when root or the effective user owns it; the last name is never a symbolic
// link, whatever "." or slashes follow it. Nothing here prints or throws.
#pragma once

#include "probes/util/files.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string_view>

namespace tarvi {

// Why a directory, or a link on the way to it, may not be used, as the
// daemon words it in its messages.
inline constexpr std::string_view DIR_IS_SYMLINK = "it is a symbolic link";
inline constexpr std::string_view DIR_OWNED_BY_OTHER = "it is owned by another user";
inline constexpr std::string_view DIR_WRITABLE_BY_OTHERS = "it is writable by others";

// What makes a path unsafe, and where: `on_path` is the directory or link on
// the way that is at fault, spelled as the walk reached it (links resolved,
// a relative path joined to the working directory's); none when the fault
// is the directory that the path names.
struct PathFault {
    std::string_view why;
    std::optional<std::filesystem::path> on_path{};
    bool operator==(const PathFault&) const = default;
};

// For the status of the directory a path names: DIR_OWNED_BY_OTHER when
// another user than the effective one owns it, else DIR_WRITABLE_BY_OTHERS
// when its group or others may write it (sticky or not), else none.
std::optional<std::string_view> foreign_dir_reason(const struct stat& st);

// What becomes of a directory missing on the way (the last one included).
enum class MissingDirs { fail, create };

// A directory opened by open_safe_dir: `fd` is open when the path is safe;
// else `refused` says why when the path is unsafe, and both are empty when a
// name is missing (and not made), is not a directory or cannot be looked at,
// or the links on the way are more than 40.
struct SafeDir {
    UniqueFd fd;
    std::optional<PathFault> refused;
};

// Opens the directory at `path` read-only and close-on-exec, walking it as
// the opening comment says from "/" (a relative path, the empty one too,
// from the working directory's path as getcwd gives it). With
// MissingDirs::create a missing directory is made (mode 0777 less the
// umask) once the one that holds it has passed, and is then checked like any
// other. The directory reached is only checked for not being a link: its
// owner and mode are the caller's to judge (foreign_dir_reason).
SafeDir open_safe_dir(const std::filesystem::path& path, MissingDirs missing = MissingDirs::fail);

}  // namespace tarvi
