// Where the probes meet the machine: the kernel's file trees they read, the
// directories searched for outside tools and the run directory the snapshot
// files go to. A default value is the real machine, and its optional members
// read the environment at the moment of use: PATH at every tool lookup,
// TARVI_RUN_DIR at every write. The daemon builds one value at
// start-up and hands it down; tests point the members at trees of their own
// instead of changing the process environment.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

namespace tarvi {

inline constexpr const char* PROC_ROOT = "/proc";
inline constexpr const char* SYS_BLOCK_DIR = "/sys/block";
inline constexpr const char* SYS_CLASS_NET = "/sys/class/net";

struct MachinePaths {
    std::filesystem::path proc_root = PROC_ROOT;
    std::filesystem::path sys_block = SYS_BLOCK_DIR;
    std::filesystem::path sys_class_net = SYS_CLASS_NET;
    // Every directory searched for an outside tool, in order; none: the
    // entries of PATH as it stands at the lookup, then FALLBACK_TOOL_DIRS.
    std::optional<std::vector<std::filesystem::path>> tool_dirs{};
    // The run directory; none: run_dir(), read at every write.
    std::optional<std::filesystem::path> run_dir{};
};

}  // namespace tarvi
