#include "helper/nethogs/ifaces.hpp"
#include "probes/util/files.hpp"
#include "probes/util/text.hpp"

#include <dirent.h>
#include <net/if.h>

#include <cstdint>
#include <utility>

namespace tarvi {

std::optional<std::string> is_up_iface(std::string_view entry_name, const std::filesystem::path& net_root) {
    std::string name = lossy_utf8(entry_name);
    if (name == "lo") return std::nullopt;
    const std::filesystem::path dir = net_root / name;
    const auto operstate = read_trimmed(dir / "operstate");
    if (!operstate) return std::nullopt;
    const auto flags_text = read_trimmed(dir / "flags");
    if (!flags_text) return std::nullopt;
    std::string_view flags = *flags_text;
    while (flags.starts_with("0x")) flags.remove_prefix(2);
    const auto value = parse_unsigned<uint32_t>(flags, 16);
    if (!value || (*value & IFF_UP) == 0) return std::nullopt;
    if (*operstate != "up" && *operstate != "unknown") return std::nullopt;
    return name;
}

IfaceSet list_up_ifaces(const std::filesystem::path& net_root) {
    IfaceSet set;
    const DirHandle dir = open_dir(net_root);
    if (!dir) return set;
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        if (auto up = is_up_iface(name, net_root)) set.insert(std::move(*up));
    }
    return set;
}

}  // namespace tarvi
