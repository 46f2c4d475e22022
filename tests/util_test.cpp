#include "probes/util.hpp"
#include "tests/unicode_data.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <thread>

using namespace tarvi;
namespace fs = std::filesystem;

namespace {

// A fresh directory removed when the test ends.
struct TempDir {
    fs::path path;
    TempDir() {
        char tmpl[] = "/tmp/tarvi-util-XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~TempDir() { fs::remove_all(path); }
};

void write_file(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// Sets an environment variable for the life of the object.
struct EnvVar {
    std::string name;
    std::optional<std::string> old;
    EnvVar(std::string n, const char* value) : name(std::move(n)) {
        if (const char* v = std::getenv(name.c_str())) old = v;
        if (value)
            ::setenv(name.c_str(), value, 1);
        else
            ::unsetenv(name.c_str());
    }
    ~EnvVar() {
        if (old)
            ::setenv(name.c_str(), old->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }
};

}  // namespace

TEST(JsonText, FloatsTakeTheShortestRoundTripForm) {
    const std::pair<double, const char*> cases[] = {
        {0.1, "0.1"},        {1e16, "1e16"},          {1.5e-7, "1.5e-7"},     {100.0, "100.0"},
        {5.0, "5.0"},        {0.0, "0.0"},            {1234.0, "1234.0"},     {12.25, "12.25"},
        {1e-5, "0.00001"},   {9.5e-6, "9.5e-6"},      {-2.5, "-2.5"},         {9999999999999998.0, "9999999999999998.0"},
        {1.25e20, "1.25e20"}, {1.7976931348623157e308, "1.7976931348623157e308"},
        {5e-324, "5e-324"},  {1700000000.123456, "1700000000.123456"},
    };
    for (auto [x, text] : cases) EXPECT_EQ(json_text(json::value(x)), text) << text;
}

TEST(JsonText, NonFiniteFloatsBecomeNull) {
    EXPECT_EQ(json_text(json_float(std::nan(""))), "null");
    EXPECT_EQ(json_text(json_float(std::numeric_limits<double>::infinity())), "null");
    EXPECT_EQ(json_text(json_float(2.0)), "2.0");
}

TEST(JsonText, CompactObjectsKeepInsertionOrder) {
    json::object o;
    o["z"] = 1234.0;
    o["a"] = json::array{1, -2, nullptr};
    o["m"] = json::object{};
    o["z"] = 7.5;  // keeps its place
    EXPECT_EQ(json_text(o), R"({"z":7.5,"a":[1,-2,null],"m":{}})");
    EXPECT_EQ(json_text(json::value(std::numeric_limits<uint64_t>::max())), "18446744073709551615");
    EXPECT_EQ(json_text(json::value(std::numeric_limits<int64_t>::min())), "-9223372036854775808");
}

TEST(JsonText, StringEscapes) {
    EXPECT_EQ(json_text(json::string("a\tb\x01")), R"("a\tb\u0001")");
    EXPECT_EQ(json_text(json::string("\"\\/\b\f\n\r\x1f\x7f")), "\"\\\"\\\\/\\b\\f\\n\\r\\u001f\x7f\"");
    EXPECT_EQ(json_text(json::string("é漢")), "\"é漢\"");
}

TEST(WriteJson, ReplacesTheFileWholeWithMode0644) {
    TempDir dir;
    EnvVar env("TARVI_RUN_DIR", dir.path.c_str());
    write_file(dir.path / ".lan.json.tmp", "left over from a failed write, longer than the value");
    ::chmod((dir.path / ".lan.json.tmp").c_str(), 0600);
    write_json("lan.json", json::object{{"a", 1}});
    EXPECT_EQ(read_file(dir.path / "lan.json"), R"({"a":1})");
    EXPECT_FALSE(fs::exists(dir.path / ".lan.json.tmp"));
    struct stat st {};
    ASSERT_EQ(::stat((dir.path / "lan.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST(WriteJson, MissingDirectoryCreatesNothing) {
    TempDir dir;
    EnvVar env("TARVI_RUN_DIR", (dir.path / "gone").c_str());
    write_json("procs.json", json::object{});
    EXPECT_FALSE(fs::exists(dir.path / "gone"));
}

TEST(WriteJson, NothingIsWrittenOnceWritesAreClosed) {
    TempDir dir;
    EnvVar env("TARVI_RUN_DIR", dir.path.c_str());
    // In a child process: closing is for good.
    EXPECT_EXIT(
        {
            write_json("lan.json", json::object{{"a", 1}});
            close_snapshot_writes();
            fs::remove(dir.path / "lan.json");
            write_json("lan.json", json::object{{"a", 2}});
            write_json("smart.json", json::object{});
            std::_Exit(fs::exists(dir.path / "lan.json") || fs::exists(dir.path / "smart.json") ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

// What may stand at the temporary name of "procs.json" before a write.
struct PlantedTemporary {
    const char* name;
    void (*plant)(const fs::path& tmp, const fs::path& victim);
};

const PlantedTemporary PLANTED_TEMPORARIES[] = {
    {"SymbolicLink", [](const fs::path& tmp, const fs::path& victim) { fs::create_symlink(victim, tmp); }},
    {"HardLink", [](const fs::path& tmp, const fs::path& victim) { fs::create_hard_link(victim, tmp); }},
    {"FifoWithoutReader", [](const fs::path& tmp, const fs::path&) { ASSERT_EQ(::mkfifo(tmp.c_str(), 0600), 0); }},
};

// The write that meets it neither blocks nor writes through it, and removes
// it; the next write publishes the file.
TEST(WriteJson, ANonRegularOrLinkedTemporaryIsNeverWrittenAndIsRemoved) {
    for (const PlantedTemporary& c : PLANTED_TEMPORARIES) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        EnvVar env("TARVI_RUN_DIR", dir.path.c_str());
        const fs::path tmp = dir.path / ".procs.json.tmp", victim = dir.path / "victim";
        write_file(victim, "keep");
        ::chmod(victim.c_str(), 0600);
        c.plant(tmp, victim);
        write_json("procs.json", json::object{{"a", 1}});
        EXPECT_EQ(read_file(victim), "keep");
        EXPECT_EQ(fs::status(victim).permissions(), fs::perms::owner_read | fs::perms::owner_write);
        EXPECT_FALSE(fs::exists(dir.path / "procs.json"));
        EXPECT_FALSE(fs::exists(fs::symlink_status(tmp)));
        write_json("procs.json", json::object{{"a", 1}});
        EXPECT_EQ(read_file(dir.path / "procs.json"), R"({"a":1})");
    }
}

TEST(WriteJson, AFifoWithAReaderGetsNoBytes) {
    TempDir dir;
    EnvVar env("TARVI_RUN_DIR", dir.path.c_str());
    const fs::path tmp = dir.path / ".procs.json.tmp";
    ASSERT_EQ(::mkfifo(tmp.c_str(), 0600), 0);
    UniqueFd reader(::open(tmp.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(reader);
    write_json("procs.json", json::object{{"a", 1}});
    char c;
    EXPECT_EQ(::read(reader.get(), &c, 1), 0) << "bytes reached the FIFO";
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp)));
    EXPECT_FALSE(fs::exists(dir.path / "procs.json"));
}

// A file-size limit for this process; the limit and the SIGXFSZ disposition
// are restored when it goes.
struct FileSizeLimit {
    rlimit saved{};
    void (*saved_handler)(int);
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &saved);
        saved_handler = ::signal(SIGXFSZ, SIG_IGN);  // a write beyond the limit fails with EFBIG instead
        const rlimit limit{bytes, saved.rlim_max};
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved);
        ::signal(SIGXFSZ, saved_handler);
    }
};

TEST(WriteJson, AWriteThatFailsLeavesNoTemporaryAndTheOldFile) {
    TempDir dir;
    EnvVar env("TARVI_RUN_DIR", dir.path.c_str());
    write_json("smart.json", json::object{{"old", 1}});
    json::array big;
    for (int i = 0; i < 10000; ++i) big.push_back(i);
    {
        FileSizeLimit limit(4096);  // the text fits only in part, as on a full file system
        write_json("smart.json", big);
    }
    EXPECT_FALSE(fs::exists(dir.path / ".smart.json.tmp"));
    EXPECT_EQ(read_file(dir.path / "smart.json"), R"({"old":1})");

    // A rename that fails: a non-empty directory holds the final name.
    write_file(dir.path / "lan.json" / "inside", "x");
    write_json("lan.json", big);
    EXPECT_FALSE(fs::exists(dir.path / ".lan.json.tmp"));
    EXPECT_TRUE(fs::is_directory(dir.path / "lan.json"));
}

TEST(WriteJson, EmptyRunDirectoryIsTheWorkingDirectory) {
    TempDir dir;
    EnvVar env("TARVI_RUN_DIR", "");
    const fs::path saved = fs::current_path();
    fs::current_path(dir.path);
    write_json("procs.json", json::object{});
    fs::current_path(saved);
    EXPECT_EQ(read_file(dir.path / "procs.json"), "{}");
}

TEST(WriteJson, ConcurrentWritesOfOneNameNeverMix) {
    TempDir dir;
    EnvVar env("TARVI_RUN_DIR", dir.path.c_str());
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([t] {
            json::array big;
            for (int i = 0; i < 20000; ++i) big.push_back(t);
            for (int i = 0; i < 20; ++i) write_json("smart.json", big);
        });
    for (auto& w : writers) w.join();
    auto text = read_file(dir.path / "smart.json");
    ASSERT_TRUE(text);
    boost::system::error_code ec;
    json::value v = json::parse(*text, ec);
    ASSERT_FALSE(ec);
    const auto& a = v.as_array();
    ASSERT_EQ(a.size(), 20000u);
    for (const auto& x : a) ASSERT_EQ(x, a.front());
}

TEST(RunDir, EnvironmentOrDefault) {
    {
        EnvVar env("TARVI_RUN_DIR", nullptr);
        EXPECT_EQ(run_dir(), fs::path("/run/tarvi-metrics"));
    }
    EnvVar env("TARVI_RUN_DIR", "");
    EXPECT_EQ(run_dir(), fs::path(""));
}

TEST(ParsePid, StrictSignedDecimal) {
    const std::pair<const char*, std::optional<int32_t>> cases[] = {
        {"1", 1},        {"0042", 42},          {"+7", 7},           {"-3", -3},
        {"self", {}},    {"", {}},              {"+", {}},           {"-", {}},
        {"12a", {}},     {"2147483648", {}},    {"2147483647", INT32_MAX}, {"-2147483648", INT32_MIN},
        {"+-1", {}},     {"++1", {}},           {" 1", {}},          {"99999999999999999999999", {}},
    };
    for (auto [name, pid] : cases) EXPECT_EQ(parse_pid(name), pid) << name;
}

TEST(ListPids, ListsNumericEntries) {
    TempDir dir;
    for (const char* n : {"1", "self", "42", "x1"}) fs::create_directory(dir.path / n);
    auto pids = list_pids(dir.path);
    std::sort(pids.begin(), pids.end());
    EXPECT_EQ(pids, (std::vector<int32_t>{1, 42}));
    EXPECT_TRUE(list_pids(dir.path / "missing").empty());
    EXPECT_FALSE(list_pids().empty());
}

TEST(ReadTrimmed, TrimsUnicodeWhiteSpaceAndRejectsBadUtf8) {
    TempDir dir;
    write_file(dir.path / "a", "up\n");
    write_file(dir.path / "b", " \t\n\u3000");
    write_file(dir.path / "c", "up\xff");
    write_file(dir.path / "d", "\u00a0x y\u2029");
    EXPECT_EQ(read_trimmed(dir.path / "a"), "up");
    EXPECT_EQ(read_trimmed(dir.path / "b"), "");
    EXPECT_EQ(read_trimmed(dir.path / "c"), std::nullopt);
    EXPECT_EQ(read_trimmed(dir.path / "d"), "x y");
    EXPECT_EQ(read_trimmed(dir.path / "missing"), std::nullopt);
}

TEST(Text, TruncateCountsCharacters) {
    const std::string text = "a\u00e9\u6f22\u5b57";
    EXPECT_EQ(truncate_chars(text, 3), "a\u00e9\u6f22");
    EXPECT_EQ(truncate_chars(text, 0), "");
    EXPECT_EQ(truncate_chars(text, 10), text);
}

TEST(Text, LossyUtf8ReplacesEachMaximalSubpart) {
    const std::pair<std::string, std::string> cases[] = {
        {"abc", "abc"},
        {"a\xff" "b", "a\uFFFDb"},
        {"\xe2\x82", "\uFFFD"},                     // cut three-byte sequence: one replacement
        {"\xe2\x82" "a", "\uFFFDa"},
        {"\xf0\x80\x80", "\uFFFD\uFFFD\uFFFD"},      // F0 80 is not a valid start of a subpart
        {"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},      // surrogates
        {"\xc0\xaf", "\uFFFD\uFFFD"},               // overlong
        {"\xf4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"\xf0\x9f\x98", "\uFFFD"},
        {"\xf0\x9f\x98\x80", "\U0001F600"},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(lossy_utf8(in), out);
        EXPECT_EQ(is_valid_utf8(in), in == out);
    }
}

TEST(Text, WhiteSpaceSplitAndLines) {
    EXPECT_EQ(split_white_space(" a\u2003b\t\tc \u0085"), (std::vector<std::string_view>{"a", "b", "c"}));
    EXPECT_TRUE(split_white_space(" \u3000 ").empty());
    EXPECT_EQ(split_lines("a\r\nb\n\nc\r"), (std::vector<std::string_view>{"a", "b", "", "c\r"}));
    EXPECT_EQ(split_lines("a\n"), (std::vector<std::string_view>{"a"}));
    EXPECT_TRUE(split_lines("").empty());
}

TEST(Text, StrictUnsignedNumbers) {
    EXPECT_EQ(parse_unsigned<uint64_t>("+12"), 12u);
    EXPECT_EQ(parse_unsigned<uint64_t>("18446744073709551615"), UINT64_MAX);
    EXPECT_EQ(parse_unsigned<uint64_t>("18446744073709551616"), std::nullopt);
    EXPECT_EQ(parse_unsigned<uint64_t>("-1"), std::nullopt);
    EXPECT_EQ(parse_unsigned<uint64_t>("+"), std::nullopt);
    EXPECT_EQ(parse_unsigned<uint64_t>("1 "), std::nullopt);
    EXPECT_EQ(parse_unsigned<uint32_t>("fF", 16), 255u);
    EXPECT_EQ(parse_unsigned<uint32_t>("0x1", 16), std::nullopt);
}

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
    TempDir proc;
    write_file(proc.path / "7/io", "rchar: 10\nread_bytes: 4096\nwrite_bytes: 0\ncancelled_write_bytes: 512\n");
    write_file(proc.path / "3/io", "read_bytes: 1\n");
    write_file(proc.path / "9/io", "read_bytes: \xff\n");
    write_file(proc.path / "7/smaps_rollup", "Rss: 10 kB\nPss_Anon: 3 kB\nPss: 1 kB\n");
    write_file(proc.path / "3/smaps_rollup", "Pss: kB\nPss:\t8 kB\n");
    write_file(proc.path / "5/smaps_rollup", "");
    write_file(proc.path / "6/smaps_rollup", "Pss_File: 4 kB\n");
    write_file(proc.path / "8/smaps_rollup", "Pss: 18014398509481984 kB\n");  // 2^54 kB: past 2^64 bytes
    EXPECT_EQ(json_text(io_counters_map({7, 3, 9, 11}, proc.path)), R"({"7":[4096,0],"3":[1,0]})");
    EXPECT_EQ(json_text(pss_map({7, 5, 3, 6, 8}, proc.path)), R"({"7":1024,"3":8192,"8":18446744073709551615})");
}

TEST(GpuMap, KeyedByPidInOrder) {
    std::unordered_map<int32_t, json::object> sample{{20, {{"pct", 1.0}, {"mem", 2u}}}, {3, {{"pct", 0.0}, {"mem", 0u}}}};
    EXPECT_EQ(json_text(gpu_map(sample)), R"({"3":{"pct":0.0,"mem":0},"20":{"pct":1.0,"mem":2}})");
}

class Tools : public ::testing::Test {
protected:
    TempDir dir;
    void script(const fs::path& p, std::string_view body, bool exec = true) {
        write_file(p, "#!/bin/sh\n" + std::string(body) + "\n");
        ::chmod(p.c_str(), exec ? 0755 : 0644);
    }
};

TEST_F(Tools, FindToolSearchesPathInOrderThenFallbacks) {
    fs::create_directories(dir.path / "a/t");  // a directory named like the tool
    fs::create_directories(dir.path / "b");
    fs::create_symlink(dir.path / "nowhere", dir.path / "b" / "t");  // dangling
    script(dir.path / "c/t", "exit 0");
    fs::create_directories(dir.path / "d");
    fs::create_symlink(dir.path / "c/t", dir.path / "d/t");
    {
        const std::string path = (dir.path / "a").string() + ":" + (dir.path / "b").string() + ":" +
                                 (dir.path / "d").string() + ":" + (dir.path / "c").string();
        EnvVar env("PATH", path.c_str());
        EXPECT_EQ(find_tool("t"), dir.path / "d/t");
    }
    {
        EnvVar env("PATH", nullptr);
        EXPECT_EQ(find_tool("sh"), fs::path("/usr/bin/sh"));
    }
    {
        EnvVar env("PATH", "");
        const fs::path old = fs::current_path();
        fs::current_path(dir.path / "c");
        EXPECT_EQ(find_tool("t"), fs::path("t"));
        fs::current_path(old);
    }
    EXPECT_EQ(path_entries(":a::b:").size(), 5u);
    EXPECT_EQ(path_entries("").size(), 1u);
}

TEST(ToolJson, FloatsReadBackExactlyAndIntegersKeepTheirKind) {
    // Numbers Boost's own conversion reads one step off in the last bit.
    const std::string text =
        R"([21024.228416727026,458124.55122160236,1.3927926388013963e-143,-5,18446744073709551615,0.1])";
    auto v = parse_tool_json(" " + text + "\n");
    ASSERT_TRUE(v);
    EXPECT_EQ(json_text(*v), text);
    EXPECT_TRUE(v->as_array()[3].is_int64());
    EXPECT_TRUE(v->as_array()[4].is_uint64());
    EXPECT_EQ(json_text(*parse_tool_json(R"({"a":{"b":"c"},"tiny":1e-400})")), R"({"a":{"b":"c"},"tiny":0.0})");
    EXPECT_FALSE(parse_tool_json(R"({"percentage_used":1e400})"));
    EXPECT_FALSE(parse_tool_json("[-1e999]"));
}

TEST(ToolJson, RejectsWhatIsNotOneDocument) {
    for (const char* bad : {"", "{", "{} {}", "[1,]", "nul", "{\"a\":1}x"}) EXPECT_FALSE(parse_tool_json(bad)) << bad;
    EXPECT_FALSE(parse_tool_json("[[[1]]]", 2));
    EXPECT_TRUE(parse_tool_json("[[[1]]]", 3));
}

TEST(PoisonGuard, ThrowInsideTheLockPoisonsItAndTheMainThreadThenEndsWith101) {
    PoisonableMutex mutex;
    try {
        PoisonGuard guard(mutex, "TestTable");
        throw std::runtime_error("half-updated");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EXIT({ PoisonGuard again(mutex, "TestTable"); }, ::testing::ExitedWithCode(101),
                "^TestTable lock poisoned\n$");
}

TEST(Text, WhiteSpaceIsWhatTheUnicodeDatabaseSays) {
    const auto white = testing_ucd::property_points("PropList.txt", "White_Space");
    if (!white) GTEST_SKIP() << "the unicode-data package is not installed";
    for (char32_t c = 0; c <= testing_ucd::MAX_CODE_POINT; ++c)
        ASSERT_EQ(is_white_space(c), (*white)[c]) << "U+" << std::hex << static_cast<unsigned>(c);
}
