// GPU use per process: how busy the busiest engine of each process's DRM
// clients is, and how much GPU memory they hold, from the DRM fdinfo files
// that the kernel's GPU drivers publish for every open DRM descriptor.
#pragma once

#include "probes/util.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

namespace tarvi {

// Age in seconds beyond which the cache of DRM descriptors is rebuilt.
inline constexpr double FD_SCAN_PERIOD = 30.0;

// One counter of one engine of one client of one process.
struct SampleKey {
    int32_t pid = 0;
    std::string client_id;
    std::string engine;
    bool operator==(const SampleKey&) const = default;
};

struct SampleKeyHash {
    size_t operator()(const SampleKey& key) const noexcept;
};

// The previous reading of a counter: busy nanoseconds against the clock, or
// busy cycles against the engine's total cycles.
struct GpuSample {
    double busy = 0.0;
    double reference = 0.0;
};

// One engine's reading in one pass: busy nanoseconds, or busy and total
// cycles (each 0 until its line is read).
struct NsCounter {
    uint64_t busy_ns = 0;
};
struct CyclesCounter {
    uint64_t cycles = 0;
    uint64_t total_cycles = 0;
};
using EngineCounter = std::variant<NsCounter, CyclesCounter>;

// One DRM client of one process in one pass.
struct GpuClient {
    std::unordered_map<std::string, EngineCounter> engines;
    uint64_t mem_bytes = 0;
};

using SampleMap = std::unordered_map<SampleKey, GpuSample, SampleKeyHash>;
using SampleKeySet = std::unordered_set<SampleKey, SampleKeyHash>;

// Per process that uses a GPU: {"pct": busiest engine in percent, 0 to 100,
// "mem": GPU memory bytes of all its clients}. Unordered.
using GpuResult = std::unordered_map<int32_t, json::object>;

// Owned by the main loop; keeps the DRM descriptor cache and the previous
// counter readings from one pass to the next.
struct GpuSampler {
    explicit GpuSampler(std::filesystem::path proc_root = "/proc") : proc_root(std::move(proc_root)) {}

    std::filesystem::path proc_root;
    // pid -> names of its DRM descriptors (in fd-directory order) at the last rebuild.
    std::unordered_map<int32_t, std::vector<std::string>> drm_fds;
    // The readings of every counter seen in the previous pass.
    SampleMap samples;
    // Monotonic reading of the last rebuild of drm_fds; none before the first.
    std::optional<double> last_fd_scan;
};

// One pass at monotonic reading `now` (monotonic_secs() unless a test gives
// its own; busy nanoseconds are measured against it, and a step of the wall
// clock changes nothing): rebuilds the descriptor cache from `pids` on the
// first pass and when it is more than FD_SCAN_PERIOD old (else `pids` is not looked at), reads the fdinfo of the
// cached descriptors and keeps exactly this pass's readings. Never fails:
// unreadable files and processes contribute nothing.
GpuResult gpu_sample(GpuSampler& sampler, std::span<const int32_t> pids, double now = monotonic_secs());

// The names of the entries of the fd directory `fd_dir` whose link target
// lies under "/dev/dri/", in directory order; empty when it cannot be listed.
std::vector<std::string> list_drm_fds(const std::filesystem::path& fd_dir);

// The (key, value) pairs of an fdinfo text in line order: the key is the
// text before a line's first ':', as it is; the value is the rest, trimmed.
// Lines without ':' are skipped. The views point into `text`.
std::vector<std::pair<std::string_view, std::string_view>> parse_fdinfo(std::string_view text);

// Drops every sample whose key is not in `seen` (all of them when it is empty).
void prune_samples(SampleMap& samples, const SampleKeySet& seen);

}  // namespace tarvi
