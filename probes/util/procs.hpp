// Per-process metrics and the value of "procs.json": parsers of the I/O
// counter and PSS texts, the tables read with them from a proc tree, and the
// GPU sampler's per-process objects keyed by pid. A process whose file cannot
// be read has no member; nothing here fails otherwise.
#pragma once

#include "probes/util/json_text.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tarvi {

// The value of the first line starting with `key` whose rest, trimmed, is a
// whole unsigned number; 0 when no line has one.
uint64_t scan_counter(std::string_view text, std::string_view key);

inline constexpr std::string_view PSS_KEY = "Pss:";

struct IoCounters {
    uint64_t read_bytes = 0;
    uint64_t write_bytes = 0;
};

// The counters of a /proc/PID/io text: each from scan_counter ("read_bytes:",
// "write_bytes:"); none when the text is not valid UTF-8.
std::optional<IoCounters> io_counters(std::string_view text);

// The PSS of a /proc/PID/smaps_rollup text: the kB of the first "Pss:" line
// whose first field is a whole unsigned number, times 1024 (saturating);
// none when no line has one or the text is not valid UTF-8.
std::optional<uint64_t> pss_bytes(std::string_view text);

// pid -> [read_bytes, write_bytes] from /proc/PID/io, in list order; a
// process whose file cannot be read as UTF-8 has no member.
json::object io_counters_map(const std::vector<int32_t>& pids,
                             const std::filesystem::path& proc_root = "/proc");

// pid -> pss_bytes of /proc/PID/smaps_rollup, in list order; no valid line,
// no member.
json::object pss_map(const std::vector<int32_t>& pids,
                     const std::filesystem::path& proc_root = "/proc");

// The GPU sampler's per-process objects keyed by pid in decimal (ordered by
// pid).
json::object gpu_map(const std::unordered_map<int32_t, json::object>& sample);

// The value of "procs.json": {"ts", "io" (io_counters_map of the processes
// listed now), "pss" and "pss_ts" (the latest PSS refresh), "gpu"}, in that
// order; `ts` and `pss_ts` are null when not finite.
json::object procs_snapshot(double ts, const json::object& pss, double pss_ts, json::object gpu,
                            const std::filesystem::path& proc_root = "/proc");

}  // namespace tarvi
