#include "probes/util/procs.hpp"
#include "probes/util/files.hpp"
#include "probes/util/text.hpp"

#include <algorithm>

namespace tarvi {

namespace {

// "<root>/<pid>/<name>", built without path normalisation: called for every
// process on every pass.
std::string proc_file(const std::filesystem::path& proc_root, const std::string& pid, std::string_view name) {
    std::string path = proc_root.native();
    path += '/';
    path += pid;
    path += '/';
    path += name;
    return path;
}

}  // namespace

uint64_t scan_counter(std::string_view text, std::string_view key) {
    while (auto line_or_none = next_line(text)) {
        const std::string_view line = *line_or_none;
        if (!line.starts_with(key)) continue;
        if (auto v = parse_unsigned<uint64_t>(trim_white_space(line.substr(key.size())))) return *v;
    }
    return 0;
}

json::object io_counters_map(const std::vector<int32_t>& pids, const std::filesystem::path& proc_root) {
    json::object table;
    table.reserve(pids.size());
    for (int32_t pid : pids) {
        const std::string key = std::to_string(pid);
        auto text = read_file(proc_file(proc_root, key, "io").c_str());
        if (!text || !is_valid_utf8(*text)) continue;
        table[key] = json::array{scan_counter(*text, "read_bytes:"), scan_counter(*text, "write_bytes:")};
    }
    return table;
}

json::object pss_map(const std::vector<int32_t>& pids, const std::filesystem::path& proc_root) {
    json::object table;
    for (int32_t pid : pids) {
        const std::string key = std::to_string(pid);
        auto text = read_file(proc_file(proc_root, key, "smaps_rollup").c_str());
        if (!text || !is_valid_utf8(*text)) continue;
        std::string_view rest = *text;
        while (auto line_or_none = next_line(rest)) {
            const std::string_view line = *line_or_none;
            if (!line.starts_with("Pss:")) continue;
            const auto words = split_white_space(line.substr(4));
            if (words.empty()) continue;
            if (auto kb = parse_unsigned<uint64_t>(words.front())) {
                // Saturates rather than wrapping on a count no kernel prints.
                uint64_t bytes;
                if (__builtin_mul_overflow(*kb, uint64_t{1024}, &bytes)) bytes = UINT64_MAX;
                table[key] = bytes;
                break;
            }
        }
    }
    return table;
}

json::object gpu_map(const std::unordered_map<int32_t, json::object>& sample) {
    std::vector<int32_t> pids;
    pids.reserve(sample.size());
    for (const auto& [pid, _] : sample) pids.push_back(pid);
    std::sort(pids.begin(), pids.end());
    json::object table;
    for (int32_t pid : pids) table[std::to_string(pid)] = sample.at(pid);
    return table;
}

}  // namespace tarvi
