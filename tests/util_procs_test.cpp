// The per-process metrics of "procs.json" from fixture proc trees.
#include "probes/util/json_text.hpp"
#include "probes/util/procs.hpp"
#include "tests/daemon_harness.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <unordered_map>

using namespace tarvi;
namespace fs = std::filesystem;

TEST(ScanCounter, FirstValidLineWins) {
    const std::string io =
        "rchar: 10\nread_bytes: abc\nread_bytes: +4096\nwrite_bytes: -12\nwrite_bytes: 0\n"
        "cancelled_write_bytes: 512\n";
    EXPECT_EQ(scan_counter(io, "read_bytes:"), 4096u);
    EXPECT_EQ(scan_counter(io, "write_bytes:"), 0u);
    EXPECT_EQ(scan_counter("cancelled_write_bytes: 512\n", "write_bytes:"), 0u);
    EXPECT_EQ(scan_counter("read_bytes: 5 kB\n", "read_bytes:"), 0u);
}

TEST(ProcessMetrics, IoAndPssFromFixtureFiles) {
    harness::TempDir proc{"tarvi-util"};
    harness::write_text(proc.path / "7/io", "rchar: 10\nread_bytes: 4096\nwrite_bytes: 0\ncancelled_write_bytes: 512\n");
    harness::write_text(proc.path / "3/io", "read_bytes: 1\n");
    harness::write_text(proc.path / "9/io", "read_bytes: \xff\n");
    harness::write_text(proc.path / "7/smaps_rollup", "Rss: 10 kB\nPss_Anon: 3 kB\nPss: 1 kB\n");
    harness::write_text(proc.path / "3/smaps_rollup", "Pss: kB\nPss:\t8 kB\n");
    harness::write_text(proc.path / "5/smaps_rollup", "");
    harness::write_text(proc.path / "6/smaps_rollup", "Pss_File: 4 kB\n");
    harness::write_text(proc.path / "8/smaps_rollup", "Pss: 18014398509481984 kB\n");  // 2^54 kB: past 2^64 bytes
    EXPECT_EQ(json_text(io_counters_map({7, 3, 9, 11}, proc.path)), R"({"7":[4096,0],"3":[1,0]})");
    EXPECT_EQ(json_text(pss_map({7, 5, 3, 6, 8}, proc.path)), R"({"7":1024,"3":8192,"8":18446744073709551615})");
}

TEST(ProcessMetrics, ParsersTakeTheTextsApart) {
    const auto io = io_counters("rchar: 10\nwrite_bytes: 6\nread_bytes: 5\n");
    ASSERT_TRUE(io);
    EXPECT_EQ(io->read_bytes, 5u);
    EXPECT_EQ(io->write_bytes, 6u);
    EXPECT_FALSE(io_counters("read_bytes: 5\n\xff"));
    const std::pair<const char*, std::optional<uint64_t>> pss_cases[] = {
        {"Pss: kB\nPss:\t8 kB\nPss: 9 kB\n", 8192},
        {"Pss_File: 4 kB\n", {}},
        {"Pss: 1 kB\n\xff", {}},
        {"Pss: 18014398509481984 kB", UINT64_MAX},
        {"", {}},
    };
    for (auto [text, bytes] : pss_cases) EXPECT_EQ(pss_bytes(text), bytes) << text;
}

TEST(ProcsSnapshot, MembersInOrderWithTheCountersOfTheListedProcesses) {
    harness::TempDir proc{"tarvi-util"};
    harness::write_text(proc.path / "7/io", "read_bytes: 4096\nwrite_bytes: 1\n");
    harness::write_text(proc.path / "self/io", "read_bytes: 1\n");  // not a process directory
    const json::object pss{{"7", 1024}};
    const json::object gpu{{"7", json::object{{"pct", 1.5}}}};
    EXPECT_EQ(json_text(procs_snapshot(12.5, pss, std::nan(""), gpu, proc.path)),
              R"({"ts":12.5,"io":{"7":[4096,1]},"pss":{"7":1024},"pss_ts":null,"gpu":{"7":{"pct":1.5}}})");
}

TEST(GpuMap, KeyedByPidInOrder) {
    std::unordered_map<int32_t, json::object> sample{{20, {{"pct", 1.0}, {"mem", 2u}}}, {3, {{"pct", 0.0}, {"mem", 0u}}}};
    EXPECT_EQ(json_text(gpu_map(sample)), R"({"3":{"pct":0.0,"mem":0},"20":{"pct":1.0,"mem":2}})");
}
