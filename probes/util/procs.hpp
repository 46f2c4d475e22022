// Per-process metrics of "procs.json": I/O counters and PSS read from a proc
// tree, and the GPU sampler's per-process objects keyed by pid. A process
// whose file cannot be read has no member; nothing here fails otherwise.
#pragma once

#include "probes/util/json_text.hpp"

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tarvi {

// The value of the first line starting with `key` whose rest, trimmed, is a
// whole unsigned number; 0 when no line has one.
uint64_t scan_counter(std::string_view text, std::string_view key);

// pid -> [read_bytes, write_bytes] from /proc/PID/io, in list order; a
// process whose file cannot be read as UTF-8 has no member.
json::object io_counters_map(const std::vector<int32_t>& pids,
                             const std::filesystem::path& proc_root = "/proc");

// pid -> PSS bytes (the first valid "Pss:" line's kB x 1024) from
// /proc/PID/smaps_rollup, in list order; no valid line, no member.
json::object pss_map(const std::vector<int32_t>& pids,
                     const std::filesystem::path& proc_root = "/proc");

// The GPU sampler's per-process objects keyed by pid in decimal (ordered by
// pid).
json::object gpu_map(const std::unordered_map<int32_t, json::object>& sample);

}  // namespace tarvi
