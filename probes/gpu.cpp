#include "probes/gpu.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <memory>

namespace tarvi {

namespace {

constexpr std::string_view CLIENT_ID_KEY = "drm-client-id";
constexpr std::string_view ENGINE_PREFIX = "drm-engine-";
constexpr std::string_view TOTAL_CYCLES_PREFIX = "drm-total-cycles-";
constexpr std::string_view CYCLES_PREFIX = "drm-cycles-";
// Both memory key families count every region whose value is in KiB.
constexpr std::string_view MEMORY_PREFIXES[] = {"drm-resident-", "drm-memory-"};

using FdinfoPairs = std::vector<std::pair<std::string_view, std::string_view>>;

// True when `target`, compared component by component ("//" and "." make no
// component), begins with the components "/", "dev", "dri".
bool is_under_dev_dri(std::string_view target) {
    if (!target.starts_with('/')) return false;
    constexpr std::string_view WANTED[] = {"dev", "dri"};
    size_t matched = 0;
    size_t at = 0;
    while (matched < std::size(WANTED) && at < target.size()) {
        size_t end = target.find('/', at);
        if (end == std::string_view::npos) end = target.size();
        std::string_view component = target.substr(at, end - at);
        at = end + 1;
        if (component.empty() || component == ".") continue;
        if (component != WANTED[matched]) return false;
        ++matched;
    }
    return matched == std::size(WANTED);
}

// The value's first white-space-separated token as a decimal number; 0 when
// there is none or it does not parse.
uint64_t value_number(std::string_view value) {
    auto tokens = split_white_space(value);
    if (tokens.empty()) return 0;
    return parse_unsigned<uint64_t>(tokens.front()).value_or(0);
}

uint64_t kib_to_bytes(uint64_t kib) { return saturating_mul(kib, 1024); }

// A client from all pairs of its fdinfo file: first the engine counters,
// then the memory lines.
GpuClient read_client(const FdinfoPairs& pairs) {
    GpuClient client;
    for (const auto& [key, value] : pairs) {
        if (key.starts_with(ENGINE_PREFIX)) {
            // Other drm-engine- lines (capacities) carry no "ns".
            if (value.ends_with("ns")) {
                client.engines.insert_or_assign(std::string(key.substr(ENGINE_PREFIX.size())),
                                                NsCounter{value_number(value)});
            }
        } else if (key.starts_with(TOTAL_CYCLES_PREFIX)) {
            auto [it, _] = client.engines.try_emplace(std::string(key.substr(TOTAL_CYCLES_PREFIX.size())),
                                                      CyclesCounter{});
            if (auto* cycles = std::get_if<CyclesCounter>(&it->second)) cycles->total_cycles = value_number(value);
        } else if (key.starts_with(CYCLES_PREFIX)) {
            auto [it, _] =
                client.engines.try_emplace(std::string(key.substr(CYCLES_PREFIX.size())), CyclesCounter{});
            if (auto* cycles = std::get_if<CyclesCounter>(&it->second)) cycles->cycles = value_number(value);
        }
    }
    for (const auto& [key, value] : pairs) {
        bool is_memory = std::any_of(std::begin(MEMORY_PREFIXES), std::end(MEMORY_PREFIXES),
                                     [name = key](std::string_view prefix) { return name.starts_with(prefix); });
        if (is_memory && value.find("KiB") != std::string_view::npos) {
            client.mem_bytes = saturating_add(client.mem_bytes, kib_to_bytes(value_number(value)));
        }
    }
    return client;
}

// The distinct clients of one process: one per client id, the first
// descriptor in list order that names it.
std::unordered_map<std::string, GpuClient> read_clients(const std::filesystem::path& fdinfo_dir,
                                                         const std::vector<std::string>& names) {
    std::unordered_map<std::string, GpuClient> clients;
    for (const std::string& name : names) {
        auto text = read_file(fdinfo_dir / name);
        if (!text || !is_valid_utf8(*text)) continue;
        FdinfoPairs pairs = parse_fdinfo(*text);
        auto id = std::find_if(pairs.begin(), pairs.end(), [](const auto& p) { return p.first == CLIENT_ID_KEY; });
        if (id == pairs.end() || id->second.empty()) continue;
        std::string client_id(id->second);
        if (clients.contains(client_id)) continue;
        clients.emplace(std::move(client_id), read_client(pairs));
    }
    return clients;
}

}  // namespace

size_t SampleKeyHash::operator()(const SampleKey& key) const noexcept {
    size_t h = std::hash<int32_t>{}(key.pid);
    h ^= std::hash<std::string>{}(key.client_id) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    h ^= std::hash<std::string>{}(key.engine) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    return h;
}

std::vector<std::string> list_drm_fds(const std::filesystem::path& fd_dir) {
    std::vector<std::string> names;
    const DirHandle dir = open_dir(fd_dir);
    if (!dir) return names;
    const int fd = dirfd(dir.get());
    char target[PATH_MAX];
    while (const dirent* entry = readdir(dir.get())) {
        std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        ssize_t n = readlinkat(fd, entry->d_name, target, sizeof target);
        if (n < 0) continue;
        // A target longer than the buffer is cut, which keeps its leading components.
        if (!is_under_dev_dri(std::string_view(target, size_t(n)))) continue;
        if (!is_valid_utf8(name)) continue;
        names.emplace_back(name);
    }
    return names;
}

std::vector<std::pair<std::string_view, std::string_view>> parse_fdinfo(std::string_view text) {
    FdinfoPairs pairs;
    for (std::string_view line : split_lines(text)) {
        size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        pairs.emplace_back(line.substr(0, colon), trim_white_space(line.substr(colon + 1)));
    }
    return pairs;
}

void prune_samples(SampleMap& samples, const SampleKeySet& seen) {
    std::erase_if(samples, [&](const auto& entry) { return !seen.contains(entry.first); });
}

GpuResult gpu_sample(GpuSampler& sampler, std::span<const int32_t> pids, double now) {
    if (!sampler.last_fd_scan || now - *sampler.last_fd_scan > FD_SCAN_PERIOD) {
        std::unordered_map<int32_t, std::vector<std::string>> drm_fds;
        for (int32_t pid : pids) {
            auto names = list_drm_fds(sampler.proc_root / std::to_string(pid) / "fd");
            if (!names.empty()) drm_fds.insert_or_assign(pid, std::move(names));
        }
        sampler.drm_fds = std::move(drm_fds);
        sampler.last_fd_scan = now;
    }

    GpuResult result;
    SampleKeySet seen;
    for (const auto& [pid, names] : sampler.drm_fds) {
        auto clients = read_clients(sampler.proc_root / std::to_string(pid) / "fdinfo", names);
        if (clients.empty()) continue;
        double pct = 0.0;
        uint64_t mem = 0;
        for (const auto& [client_id, client] : clients) {
            for (const auto& [engine, counter] : client.engines) {
                SampleKey key{pid, client_id, engine};
                const auto* ns = std::get_if<NsCounter>(&counter);
                const auto* cycles = std::get_if<CyclesCounter>(&counter);
                GpuSample sample = ns ? GpuSample{double(ns->busy_ns), now}
                                      : GpuSample{double(cycles->cycles), double(cycles->total_cycles)};
                if (auto prev = sampler.samples.find(key); prev != sampler.samples.end()) {
                    const GpuSample& p = prev->second;
                    double u = std::numeric_limits<double>::quiet_NaN();
                    if (ns && now > p.reference) {
                        u = (sample.busy - p.busy) / ((now - p.reference) * 1e9) * 100.0;
                    } else if (cycles && sample.reference > p.reference) {
                        u = (sample.busy - p.busy) / (sample.reference - p.reference) * 100.0;
                    }
                    if (u > pct) pct = u;  // a NaN leaves pct as it is
                }
                sampler.samples.insert_or_assign(key, sample);
                seen.insert(std::move(key));
            }
            mem = saturating_add(mem, client.mem_bytes);
        }
        result.emplace(pid, json::object{{"pct", std::clamp(pct, 0.0, 100.0)}, {"mem", mem}});
    }
    prune_samples(sampler.samples, seen);
    return result;
}

}  // namespace tarvi
