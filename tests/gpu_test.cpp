#include "probes/gpu.hpp"
#include "tests/daemon_harness.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <set>

namespace tarvi {
namespace {

namespace fs = std::filesystem;

constexpr double T0 = 1'000'000.0;

// A process directory of fake processes, removed when the test ends.
class FakeProc {
public:
    const fs::path& root() const { return dir_.path; }

    // Descriptor `fd` of `pid` links to `target`; its fdinfo holds `fdinfo`.
    void open_fd(int32_t pid, int fd, const std::string& target, const std::string& fdinfo = "") {
        fs::path fd_dir = root() / std::to_string(pid) / "fd";
        fs::create_directories(fd_dir);
        fs::create_symlink(target, fd_dir / std::to_string(fd));
        write_fdinfo(pid, fd, fdinfo);
    }
    void write_fdinfo(int32_t pid, int fd, const std::string& text) {
        harness::write_text(root() / std::to_string(pid) / "fdinfo" / std::to_string(fd), text);
    }

private:
    harness::TempDir dir_{"tarvi-gpu-test"};
};

std::string client(const std::string& id, const std::string& lines = "") {
    return "pos:\t0\nflags:\t02100002\ndrm-driver:\ti915\ndrm-client-id:\t" + id + "\n" + lines;
}

double pct_of(const GpuResult& result, int32_t pid) { return result.at(pid).at("pct").as_double(); }
uint64_t mem_of(const GpuResult& result, int32_t pid) { return result.at(pid).at("mem").as_uint64(); }

TEST(GpuSampler, FirstPassGivesZeroPctAndMemoryForEveryDrmClient) {
    FakeProc proc;
    proc.open_fd(100, 7, "/dev/dri/renderD128",
                 client("1", "drm-engine-render:\t5000000 ns\ndrm-memory-vram:\t4 KiB\n"));
    proc.open_fd(200, 3, "/dev/null", client("2", "drm-engine-render:\t5000000 ns\n"));
    GpuSampler sampler(proc.root().string());
    GpuResult result = gpu_sample(sampler, std::vector<int32_t>{100, 200, 300}, T0);
    ASSERT_EQ(result.size(), 1u);
    EXPECT_EQ(json_text(result.at(100)), R"({"pct":0.0,"mem":4096})");
    EXPECT_EQ(result.at(100).at("pct").kind(), json::kind::double_);
    EXPECT_EQ(result.at(100).at("mem").kind(), json::kind::uint64);
}

struct UtilisationCase {
    const char* name;
    std::string first;   // engine lines of the first pass
    std::string second;  // engine lines of the second pass
    double elapsed;      // seconds between the passes
    double pct;
};

class Utilisation : public testing::TestWithParam<UtilisationCase> {};

TEST_P(Utilisation, IsChangeOfCounterBetweenTwoPasses) {
    const UtilisationCase& c = GetParam();
    FakeProc proc;
    proc.open_fd(100, 7, "/dev/dri/renderD128", client("1", c.first));
    GpuSampler sampler(proc.root().string());
    std::vector<int32_t> pids{100};
    EXPECT_EQ(pct_of(gpu_sample(sampler, pids, T0), 100), 0.0);
    proc.write_fdinfo(100, 7, client("1", c.second));
    EXPECT_EQ(pct_of(gpu_sample(sampler, pids, T0 + c.elapsed), 100), c.pct);
}

INSTANTIATE_TEST_SUITE_P(
    GpuSampler, Utilisation,
    testing::Values(
        UtilisationCase{"NanosecondsOverWallClock", "drm-engine-gfx: 1000000000 ns\n",
                        "drm-engine-gfx: 2000000000 ns\n", 2.0, 50.0},
        UtilisationCase{"CyclesOverTotalCycles", "drm-cycles-rcs: 500\ndrm-total-cycles-rcs: 10000\n",
                        "drm-cycles-rcs: 1500\ndrm-total-cycles-rcs: 14000\n", 5.0, 25.0},
        UtilisationCase{"CyclesWithoutTotalNeverMeasured", "drm-cycles-rcs: 500\n", "drm-cycles-rcs: 1500\n",
                        5.0, 0.0},
        UtilisationCase{"BusyOnSeveralUnitsClampedTo100", "drm-engine-gfx: 0 ns\n",
                        "drm-engine-gfx: 3000000000 ns\n", 1.0, 100.0},
        UtilisationCase{"CounterGoingBackwardsGivesZero", "drm-engine-gfx: 9000000000 ns\n",
                        "drm-engine-gfx: 1000000000 ns\n", 1.0, 0.0},
        UtilisationCase{"ClockSteppedBackGivesNoUtilisation", "drm-engine-gfx: 0 ns\n",
                        "drm-engine-gfx: 1000000000 ns\n", -1.0, 0.0},
        UtilisationCase{"EngineLineWithoutNsIsIgnored", "drm-engine-capacity-gfx: 2\n",
                        "drm-engine-capacity-gfx: 2000000000000\n", 1.0, 0.0},
        UtilisationCase{"NsEngineWinsOverCyclesWhateverTheLineOrder",
                        "drm-cycles-gfx: 0\ndrm-engine-gfx: 0 ns\ndrm-total-cycles-gfx: 100\n",
                        "drm-total-cycles-gfx: 200\ndrm-engine-gfx: 500000000 ns\ndrm-cycles-gfx: 100\n", 1.0,
                        50.0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(GpuSampler, BusiestEngineOfAnyClientWinsAndMemoryIsSummed) {
    FakeProc proc;
    proc.open_fd(100, 4, "/dev/dri/renderD128",
                 client("10", "drm-engine-gfx: 0 ns\ndrm-engine-video: 0 ns\ndrm-memory-vram: 1 KiB\n"));
    proc.open_fd(100, 5, "/dev/dri/card0", client("11", "drm-engine-gfx: 0 ns\ndrm-memory-vram: 2 KiB\n"));
    GpuSampler sampler(proc.root().string());
    std::vector<int32_t> pids{100};
    gpu_sample(sampler, pids, T0);
    proc.write_fdinfo(100, 4,
                      client("10", "drm-engine-gfx: 300000000 ns\ndrm-engine-video: 100000000 ns\n"
                                   "drm-memory-vram: 1 KiB\n"));
    proc.write_fdinfo(100, 5, client("11", "drm-engine-gfx: 700000000 ns\ndrm-memory-vram: 2 KiB\n"));
    GpuResult result = gpu_sample(sampler, pids, T0 + 1.0);
    EXPECT_DOUBLE_EQ(pct_of(result, 100), 70.0);
    EXPECT_EQ(mem_of(result, 100), 3u * 1024);
}

TEST(GpuSampler, SecondDescriptorOfSameClientIsNotCountedAgain) {
    FakeProc proc;
    proc.open_fd(100, 4, "/dev/dri/renderD128", client("7", "drm-engine-gfx: 0 ns\ndrm-memory-vram: 1 KiB\n"));
    proc.open_fd(100, 9, "/dev/dri/renderD128", client("7", "drm-engine-gfx: 0 ns\ndrm-memory-vram: 8 KiB\n"));
    GpuSampler sampler(proc.root().string());
    // The cache as a rebuild in this directory order leaves it; no rebuild is due.
    sampler.drm_fds = {{100, {"4", "9"}}};
    sampler.last_fd_scan = T0;
    std::vector<int32_t> pids{100};
    EXPECT_EQ(mem_of(gpu_sample(sampler, pids, T0), 100), 1024u);
    proc.write_fdinfo(100, 4, client("7", "drm-engine-gfx: 100000000 ns\ndrm-memory-vram: 1 KiB\n"));
    proc.write_fdinfo(100, 9, client("7", "drm-engine-gfx: 900000000 ns\ndrm-memory-vram: 8 KiB\n"));
    GpuResult result = gpu_sample(sampler, pids, T0 + 1.0);
    EXPECT_DOUBLE_EQ(pct_of(result, 100), 10.0);
    EXPECT_EQ(mem_of(result, 100), 1024u);
    EXPECT_EQ(sampler.samples.size(), 1u);
}

TEST(GpuSampler, DescriptorsWithoutUsableClientIdAddNothing) {
    FakeProc proc;
    proc.open_fd(100, 4, "/dev/dri/renderD128", "drm-engine-gfx: 5 ns\ndrm-memory-vram: 1 KiB\n");
    proc.open_fd(100, 5, "/dev/dri/renderD128", "drm-client-id:\ndrm-memory-vram: 1 KiB\n");
    proc.open_fd(100, 6, "/dev/dri/renderD128", "drm-client-id: 3\xff\ndrm-memory-vram: 1 KiB\n");
    proc.open_fd(200, 4, "/dev/dri/renderD128", "drm-driver: i915\n");
    proc.open_fd(200, 5, "/dev/dri/renderD128", client("8", "drm-memory-vram: 1 KiB\n"));
    fs::remove(proc.root() / "200" / "fdinfo" / "5");
    proc.open_fd(300, 4, "/dev/dri/renderD128", "drm-client-id: 9\n");
    GpuSampler sampler(proc.root().string());
    GpuResult result = gpu_sample(sampler, std::vector<int32_t>{100, 200, 300}, T0);
    EXPECT_FALSE(result.contains(100));
    EXPECT_FALSE(result.contains(200));
    ASSERT_TRUE(result.contains(300));
    EXPECT_EQ(json_text(result.at(300)), R"({"pct":0.0,"mem":0})");
}

struct MemoryCase {
    const char* name;
    std::string lines;
    uint64_t mem;
};

class Memory : public testing::TestWithParam<MemoryCase> {};

TEST_P(Memory, CountsKiBLinesOfEveryRegion) {
    FakeProc proc;
    proc.open_fd(100, 4, "/dev/dri/renderD128", client("1", GetParam().lines));
    GpuSampler sampler(proc.root().string());
    EXPECT_EQ(mem_of(gpu_sample(sampler, std::vector<int32_t>{100}, T0), 100), GetParam().mem);
}

INSTANTIATE_TEST_SUITE_P(
    GpuSampler, Memory,
    testing::Values(
        MemoryCase{"MemoryAndResidentOfDifferentRegions",
                   "drm-memory-vram: 1024 KiB\ndrm-resident-system: 2 KiB\n", (1024 + 2) * 1024},
        MemoryCase{"OtherUnitsAreNotCounted", "drm-resident-vram: 3 MiB\ndrm-memory-gtt: 4096\n", 0},
        MemoryCase{"OtherKeyFamiliesAreNotCounted",
                   "drm-total-vram: 5 KiB\ndrm-shared-vram: 6 KiB\ndrm-purgeable-vram: 7 KiB\n", 0},
        MemoryCase{"UnparsableNumberCountsZero", "drm-memory-vram: x KiB\ndrm-memory-gtt: -3 KiB\n"
                                                 "drm-memory-cpu: +2 KiB\n", 2048},
        MemoryCase{"EmptyRegionNameCounts", "drm-memory-: 1 KiB\n", 1024},
        MemoryCase{"HugeValuesSaturateInsteadOfWrapping",
                   "drm-memory-vram: 18446744073709551615 KiB\ndrm-memory-gtt: 1 KiB\n",
                   std::numeric_limits<uint64_t>::max()}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(GpuSampler, EngineCounterValuesParseTheirFirstToken) {
    FakeProc proc;
    proc.open_fd(100, 4, "/dev/dri/renderD128",
                 client("1", "drm-engine-a: 123ns\ndrm-engine-b: +42 ns\ndrm-engine-: 5 ns\n"
                             "drm-engine-capacity-gfx: 2\ndrm-cycles-c: 99 extra\n"));
    GpuSampler sampler(proc.root().string());
    gpu_sample(sampler, std::vector<int32_t>{100}, T0);
    auto busy = [&](const char* engine) { return sampler.samples.at(SampleKey{100, "1", engine}).busy; };
    EXPECT_EQ(busy("a"), 0.0);
    EXPECT_EQ(busy("b"), 42.0);
    EXPECT_EQ(busy(""), 5.0);
    EXPECT_EQ(busy("c"), 99.0);
    EXPECT_EQ(sampler.samples.at(SampleKey{100, "1", "c"}).reference, 0.0);
    EXPECT_EQ(sampler.samples.at(SampleKey{100, "1", "a"}).reference, T0);
    EXPECT_FALSE(sampler.samples.contains(SampleKey{100, "1", "capacity-gfx"}));
    EXPECT_EQ(sampler.samples.size(), 4u);
}

TEST(GpuSampler, NewDescriptorIsSeenOnlyAtTheNextRebuild) {
    FakeProc proc;
    proc.open_fd(100, 3, "/dev/null");
    GpuSampler sampler(proc.root().string());
    std::vector<int32_t> pids{100};
    EXPECT_TRUE(gpu_sample(sampler, pids, T0).empty());
    proc.open_fd(100, 4, "/dev/dri/renderD128", client("1", "drm-engine-gfx: 0 ns\n"));
    EXPECT_TRUE(gpu_sample(sampler, pids, T0 + 5.0).empty());
    EXPECT_TRUE(gpu_sample(sampler, pids, T0 + FD_SCAN_PERIOD).empty());
    EXPECT_TRUE(gpu_sample(sampler, pids, T0 + FD_SCAN_PERIOD + 0.5).contains(100));
    EXPECT_EQ(sampler.last_fd_scan, T0 + FD_SCAN_PERIOD + 0.5);
}

// The monotonic clock starts near zero at boot: the first pass scans anyway.
TEST(GpuSampler, FirstPassScansRightAfterBoot) {
    FakeProc proc;
    proc.open_fd(100, 4, "/dev/dri/renderD128", client("1", "drm-engine-gfx: 0 ns\n"));
    GpuSampler sampler(proc.root().string());
    EXPECT_TRUE(gpu_sample(sampler, std::vector<int32_t>{100}, 2.0).contains(100));
}

TEST(GpuSampler, PidListIsReadOnlyAtARebuild) {
    FakeProc proc;
    proc.open_fd(100, 4, "/dev/dri/renderD128", client("1"));
    proc.open_fd(200, 4, "/dev/dri/renderD128", client("2"));
    GpuSampler sampler(proc.root().string());
    EXPECT_EQ(gpu_sample(sampler, std::vector<int32_t>{100}, T0).size(), 1u);
    // Between rebuilds the cached pid keeps its entry and a new one is not looked at.
    GpuResult result = gpu_sample(sampler, std::vector<int32_t>{200}, T0 + 1.0);
    EXPECT_TRUE(result.contains(100));
    EXPECT_FALSE(result.contains(200));
}

TEST(GpuSampler, SampleOfAVanishedKeyIsDroppedAndItsNextReadingIsAFirstOne) {
    FakeProc proc;
    proc.open_fd(100, 4, "/dev/dri/renderD128", client("1", "drm-engine-gfx: 0 ns\ndrm-engine-vcs: 0 ns\n"));
    GpuSampler sampler(proc.root().string());
    std::vector<int32_t> pids{100};
    gpu_sample(sampler, pids, T0);
    EXPECT_EQ(sampler.samples.size(), 2u);
    proc.write_fdinfo(100, 4, client("1", "drm-engine-vcs: 0 ns\n"));
    gpu_sample(sampler, pids, T0 + 1.0);
    EXPECT_FALSE(sampler.samples.contains(SampleKey{100, "1", "gfx"}));
    EXPECT_TRUE(sampler.samples.contains(SampleKey{100, "1", "vcs"}));
    proc.write_fdinfo(100, 4, client("1", "drm-engine-gfx: 900000000 ns\ndrm-engine-vcs: 0 ns\n"));
    EXPECT_EQ(pct_of(gpu_sample(sampler, pids, T0 + 2.0), 100), 0.0);
    // The process has gone: its files cannot be read and every sample goes.
    fs::remove_all(proc.root() / "100");
    EXPECT_TRUE(gpu_sample(sampler, pids, T0 + 3.0).empty());
    EXPECT_TRUE(sampler.samples.empty());
}

TEST(GpuSampler, EqualClientIdsOfTwoProcessesAreSeparateKeys) {
    FakeProc proc;
    proc.open_fd(100, 4, "/dev/dri/renderD128", client("1", "drm-engine-gfx: 0 ns\n"));
    proc.open_fd(200, 4, "/dev/dri/renderD128", client("1", "drm-engine-gfx: 0 ns\n"));
    GpuSampler sampler(proc.root().string());
    std::vector<int32_t> pids{100, 200};
    gpu_sample(sampler, pids, T0);
    proc.write_fdinfo(100, 4, client("1", "drm-engine-gfx: 200000000 ns\n"));
    proc.write_fdinfo(200, 4, client("1", "drm-engine-gfx: 600000000 ns\n"));
    GpuResult result = gpu_sample(sampler, pids, T0 + 1.0);
    EXPECT_DOUBLE_EQ(pct_of(result, 100), 20.0);
    EXPECT_DOUBLE_EQ(pct_of(result, 200), 60.0);
}

TEST(PruneSamples, KeepsOnlySeenKeys) {
    SampleMap samples{{SampleKey{1, "a", "gfx"}, {1, 2}}, {SampleKey{2, "a", "gfx"}, {3, 4}}};
    prune_samples(samples, SampleKeySet{SampleKey{2, "a", "gfx"}, SampleKey{3, "b", "x"}});
    ASSERT_EQ(samples.size(), 1u);
    EXPECT_EQ(samples.begin()->first, (SampleKey{2, "a", "gfx"}));
    prune_samples(samples, {});
    EXPECT_TRUE(samples.empty());
}

TEST(ListDrmFds, KeepsDescriptorsWhoseTargetLiesUnderDevDri) {
    struct Case {
        const char* target;
        bool kept;
    };
    constexpr Case CASES[] = {
        {"/dev/dri/renderD128", true},
        {"/dev/dri/card0", true},
        {"//dev//dri/./card1", true},
        {"/dev/dri/renderD129 (deleted)", true},
        {"/dev/drix/card0", false},
        {"/dev/dri-card0", false},
        {"dev/dri/card0", false},
        {"/dev/null", false},
        {"/dev", false},
        {"/run/dev/dri/card0", false},
        {"socket:[12345]", false},
        {"anon_inode:[eventfd]", false},
    };
    FakeProc proc;
    std::set<std::string> expected;
    for (size_t i = 0; i < std::size(CASES); ++i) {
        proc.open_fd(100, int(i), CASES[i].target);
        if (CASES[i].kept) expected.insert(std::to_string(i));
    }
    std::ofstream(proc.root() / "100" / "fd" / "99") << "not a link";
    auto names = list_drm_fds(proc.root() / "100" / "fd");
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), expected);
    EXPECT_EQ(names.size(), expected.size());
    EXPECT_TRUE(list_drm_fds(proc.root() / "missing" / "fd").empty());
}

TEST(ParseFdinfo, SplitsAtFirstColonAndTrimsOnlyTheValue) {
    auto pairs = parse_fdinfo(
        "drm-client-id:\t 42 \r\n"
        "no colon here\n"
        " drm-engine-gfx : 5 ns\n"
        "drm-pdev:\t0000:00:02.0\n"
        ":\n"
        "last:  no newline");
    using Pair = std::pair<std::string_view, std::string_view>;
    std::vector<Pair> expected{
        {"drm-client-id", "42"}, {" drm-engine-gfx ", "5 ns"}, {"drm-pdev", "0000:00:02.0"}, {"", ""},
        {"last", "no newline"},
    };
    EXPECT_EQ(pairs, expected);
}

}  // namespace
}  // namespace tarvi
