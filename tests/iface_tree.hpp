// Test helper: interface directories in a sysfs "class/net" tree of the
// test's own.
#pragma once

#include "tests/daemon_harness.hpp"

#include <filesystem>
#include <string>

namespace tarvi::harness {

// An interface directory under `root` as sysfs shows it, with its "flags"
// and "operstate"; a null text leaves that file out.
inline void add_iface(const fs::path& root, const std::string& name, const char* flags, const char* operstate) {
    fs::create_directories(root / name);
    if (flags) write_text(root / name / "flags", flags);
    if (operstate) write_text(root / name / "operstate", operstate);
}

}  // namespace tarvi::harness
