// The up interfaces that `nethogs` is given, read from a sysfs "class/net"
// tree. Never fails: whatever cannot be read counts as not up.
#pragma once

#include "probes/util/machine.hpp"

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace tarvi {

// Interface names, ordered by their bytes, without repeats.
using IfaceSet = std::set<std::string>;

// The entry name (read lossily as UTF-8) when the interface is not "lo", its
// "flags" under `net_root` have IFF_UP set and its "operstate" is "up" or
// "unknown"; none otherwise, unreadable files included.
std::optional<std::string> is_up_iface(std::string_view entry_name,
                                       const std::filesystem::path& net_root = SYS_CLASS_NET);

// The entries of `net_root` that pass is_up_iface. An unreadable directory
// gives the empty set.
IfaceSet list_up_ifaces(const std::filesystem::path& net_root = SYS_CLASS_NET);

}  // namespace tarvi
