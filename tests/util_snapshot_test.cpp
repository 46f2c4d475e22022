// The snapshot writer and the run directory it writes into.
#include "probes/util/snapshot.hpp"
#include "tests/daemon_harness.hpp"
#include "tests/env_var.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>
#include <vector>

using namespace tarvi;
namespace fs = std::filesystem;

TEST(WriteJson, ReplacesTheFileWholeWithMode0644) {
    harness::TempDir dir{"tarvi-util"};
    harness::EnvVar env("TARVI_RUN_DIR", dir.path.c_str());
    harness::write_text(dir.path / ".lan.json.tmp", "left over from a failed write, longer than the value");
    ::chmod((dir.path / ".lan.json.tmp").c_str(), 0600);
    write_json("lan.json", json::object{{"a", 1}});
    EXPECT_EQ(read_file(dir.path / "lan.json"), R"({"a":1})");
    EXPECT_FALSE(fs::exists(dir.path / ".lan.json.tmp"));
    struct stat st {};
    ASSERT_EQ(::stat((dir.path / "lan.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST(WriteJson, MissingDirectoryCreatesNothing) {
    harness::TempDir dir{"tarvi-util"};
    harness::EnvVar env("TARVI_RUN_DIR", (dir.path / "gone").c_str());
    write_json("procs.json", json::object{});
    EXPECT_FALSE(fs::exists(dir.path / "gone"));
}

TEST(WriteJson, NothingIsWrittenOnceWritesAreClosed) {
    harness::TempDir dir{"tarvi-util"};
    harness::EnvVar env("TARVI_RUN_DIR", dir.path.c_str());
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
        harness::TempDir dir{"tarvi-util"};
        harness::EnvVar env("TARVI_RUN_DIR", dir.path.c_str());
        const fs::path tmp = dir.path / ".procs.json.tmp", victim = dir.path / "victim";
        harness::write_text(victim, "keep");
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
    harness::TempDir dir{"tarvi-util"};
    harness::EnvVar env("TARVI_RUN_DIR", dir.path.c_str());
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
    harness::TempDir dir{"tarvi-util"};
    harness::EnvVar env("TARVI_RUN_DIR", dir.path.c_str());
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
    harness::write_text(dir.path / "lan.json" / "inside", "x");
    write_json("lan.json", big);
    EXPECT_FALSE(fs::exists(dir.path / ".lan.json.tmp"));
    EXPECT_TRUE(fs::is_directory(dir.path / "lan.json"));
}

TEST(WriteJson, EmptyRunDirectoryIsTheWorkingDirectory) {
    harness::TempDir dir{"tarvi-util"};
    harness::EnvVar env("TARVI_RUN_DIR", "");
    const fs::path saved = fs::current_path();
    fs::current_path(dir.path);
    write_json("procs.json", json::object{});
    fs::current_path(saved);
    EXPECT_EQ(read_file(dir.path / "procs.json"), "{}");
}

TEST(WriteJson, ConcurrentWritesOfOneNameNeverMix) {
    harness::TempDir dir{"tarvi-util"};
    harness::EnvVar env("TARVI_RUN_DIR", dir.path.c_str());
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
        harness::EnvVar env("TARVI_RUN_DIR", nullptr);
        EXPECT_EQ(run_dir(), fs::path("/run/tarvi-metrics"));
    }
    harness::EnvVar env("TARVI_RUN_DIR", "");
    EXPECT_EQ(run_dir(), fs::path(""));
}
