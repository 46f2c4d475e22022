// The cost of the per-process metrics next to the bare kernel reads they
// need: one "procs.json" pass (the I/O counters of every process, the object
// and its text) against opening and reading the same io files, and the PSS
// refresh against reading the same smaps_rollup files.
#include "probes/util.hpp"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

namespace tarvi {
namespace {

// One process list for every benchmark of a run, so all read the same files.
const std::vector<int32_t>& bench_pids() {
    static const std::vector<int32_t> pids = list_pids();
    return pids;
}

// Per-process rates, comparable even when processes end during the run.
void count_processes(benchmark::State& state) {
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(bench_pids().size()));
    state.counters["processes"] = double(bench_pids().size());
}

// Opens and reads /proc/PID/<name> for every pid, and nothing else.
size_t read_raw(const std::vector<int32_t>& pids, const char* name) {
    char buf[8192];
    size_t total = 0;
    for (int32_t pid : pids) {
        std::string path = "/proc/" + std::to_string(pid) + "/" + name;
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0) total += size_t(n);
        close(fd);
    }
    return total;
}

void BM_RawIoReads(benchmark::State& state) {
    const auto& pids = bench_pids();
    for (auto _ : state) benchmark::DoNotOptimize(read_raw(pids, "io"));
    count_processes(state);
}

// The I/O table alone: the reads plus parsing and the JSON table.
void BM_IoCountersMap(benchmark::State& state) {
    const auto& pids = bench_pids();
    for (auto _ : state) benchmark::DoNotOptimize(io_counters_map(pids));
    count_processes(state);
}

// What the main loop does for "procs.json" besides the PSS refresh and the
// GPU pass: the I/O table, the whole object with a cached PSS table, and its
// compact text (the file write itself is left out, as in the baseline).
void BM_ProcsPass(benchmark::State& state) {
    const auto& pids = bench_pids();
    const json::object pss = pss_map(pids);
    const double pss_ts = now_secs();
    for (auto _ : state) {
        json::object procs;
        procs["ts"] = json_float(now_secs());
        procs["io"] = io_counters_map(pids);
        procs["pss"] = pss;
        procs["pss_ts"] = json_float(pss_ts);
        procs["gpu"] = json::object();
        benchmark::DoNotOptimize(json_text(procs));
    }
    count_processes(state);
}

void BM_RawSmapsRollupReads(benchmark::State& state) {
    const auto& pids = bench_pids();
    for (auto _ : state) benchmark::DoNotOptimize(read_raw(pids, "smaps_rollup"));
    count_processes(state);
}

void BM_PssRefresh(benchmark::State& state) {
    const auto& pids = bench_pids();
    for (auto _ : state) benchmark::DoNotOptimize(pss_map(pids));
    count_processes(state);
}

BENCHMARK(BM_RawIoReads)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_IoCountersMap)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ProcsPass)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawSmapsRollupReads)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PssRefresh)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tarvi
