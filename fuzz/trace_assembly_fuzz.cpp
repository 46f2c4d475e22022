// Feeds arbitrary process names and trace output to the trace assembly. The
// input is the first arguments of processes 1, 2, ... separated by NULs, two
// NULs, then the trace; a byte 0x01 in the trace marks a point at which the
// reader publishes, with the unfinished line and the names alive then. Every
// table published must be one the trace committed: rows of three members,
// two figures (or null) and a program, keyed by a process id.
#include "fuzz/fuzz_check.hpp"
#include "helper/nethogs/trace_assembly.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace {

using namespace tarvi;

void check_table(const json::object& table) {
    for (const auto& member : table) {
        FUZZ_CHECK(parse_signed<int64_t>(member.key()).has_value());
        FUZZ_CHECK(member.value().is_array());
        const json::array& row = member.value().get_array();
        FUZZ_CHECK(row.size() == 3);
        FUZZ_CHECK(row[0].is_number() || row[0].is_null());
        FUZZ_CHECK(row[1].is_number() || row[1].is_null());
        FUZZ_CHECK(row[2].is_string());
        FUZZ_CHECK(is_valid_utf8(row[2].get_string()));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const size_t split = input.find(std::string_view("\0\0", 2));
    if (split == std::string_view::npos) return 0;
    std::vector<FirstArgument> names;
    for (std::string_view rest = input.substr(0, split); !rest.empty();) {
        const size_t nul = rest.find('\0');
        names.push_back({std::string(rest.substr(0, nul)), false});
        rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
    }
    // A name ending in 0x02 stands for one too long to match.
    for (FirstArgument& name : names)
        if (name.text.ends_with('\x02')) name.cut = true;
    std::vector<FirstArgument> live;
    for (const FirstArgument& name : names)
        if (name.cut || name.text.find('\n') != std::string::npos) live.push_back(name);

    TraceAssembly assembly([&](int64_t pid) -> std::optional<FirstArgument> {
        if (pid < 1 || static_cast<uint64_t>(pid) > names.size() || names[pid - 1].text.empty()) return std::nullopt;
        return names[pid - 1];
    });
    std::string partial;
    for (const char c : input.substr(split + 2)) {
        if (c == '\x01') {
            if (const auto table = assembly.take_publishable(partial, live)) check_table(*table);
            continue;
        }
        if (c != '\n') {
            partial += c;
            continue;
        }
        std::string_view line = partial;
        if (line.ends_with('\r')) line.remove_suffix(1);
        assembly.take(line);
        partial.clear();
    }
    if (const auto table = assembly.take_publishable(partial, live)) check_table(*table);
    FUZZ_CHECK(!assembly.holds_commit() || !live.empty());
    return 0;
}
