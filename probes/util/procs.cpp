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

std::optional<IoCounters> io_counters(std::string_view text) {
    if (!is_valid_utf8(text)) return std::nullopt;
    return IoCounters{scan_counter(text, "read_bytes:"), scan_counter(text, "write_bytes:")};
}

std::optional<uint64_t> pss_bytes(std::string_view text) {
    if (!is_valid_utf8(text)) return std::nullopt;
    while (auto line_or_none = next_line(text)) {
        const std::string_view line = *line_or_none;
        if (!line.starts_with(PSS_KEY)) continue;
        const auto words = split_white_space(line.substr(PSS_KEY.size()));
        if (words.empty()) continue;
        // Saturates rather than wrapping on a count no kernel prints.
        if (auto kb = parse_unsigned<uint64_t>(words.front())) return saturating_mul(*kb, 1024);
    }
    return std::nullopt;
}

json::object io_counters_map(const std::vector<int32_t>& pids, const std::filesystem::path& proc_root) {
    json::object table;
    table.reserve(pids.size());
    for (int32_t pid : pids) {
        const std::string key = std::to_string(pid);
        const auto text = read_file(proc_file(proc_root, key, "io").c_str());
        if (!text) continue;
        if (const auto counters = io_counters(*text))
            table[key] = json::array{counters->read_bytes, counters->write_bytes};
    }
    return table;
}

json::object pss_map(const std::vector<int32_t>& pids, const std::filesystem::path& proc_root) {
    json::object table;
    for (int32_t pid : pids) {
        const std::string key = std::to_string(pid);
        const auto text = read_file(proc_file(proc_root, key, "smaps_rollup").c_str());
        if (!text) continue;
        if (const auto bytes = pss_bytes(*text)) table[key] = *bytes;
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

json::object procs_snapshot(double ts, const json::object& pss, double pss_ts, json::object gpu,
                            const std::filesystem::path& proc_root) {
    json::object procs;
    procs["ts"] = json_float(ts);
    procs["io"] = io_counters_map(list_pids(proc_root), proc_root);
    procs["pss"] = pss;
    procs["pss_ts"] = json_float(pss_ts);
    procs["gpu"] = std::move(gpu);
    return procs;
}

}  // namespace tarvi
