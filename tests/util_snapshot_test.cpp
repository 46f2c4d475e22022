// The snapshot writer and the run directory it writes into.
#include "probes/util/snapshot.hpp"
#include "tests/daemon_harness.hpp"
#include "tests/deny_mode_changes.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

using namespace tarvi;
namespace fs = std::filesystem;

TEST(WriteJson, ReplacesTheFileWholeWithMode0644) {
    harness::TempDir dir{"tarvi-util"};
    const MachinePaths machine{.run_dir = dir.path};
    harness::write_text(dir.path / ".lan.json.tmp", "left over from a failed write, longer than the value");
    ::chmod((dir.path / ".lan.json.tmp").c_str(), 0666);
    // A descriptor kept on the left-over temporary never reaches the file.
    const UniqueFd kept(::open((dir.path / ".lan.json.tmp").c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(kept);
    write_json("lan.json", json::object{{"a", 1}}, machine);
    ASSERT_TRUE(write_all(kept.get(), "forged"));
    EXPECT_EQ(read_file(dir.path / "lan.json"), R"({"a":1})");
    EXPECT_FALSE(fs::exists(dir.path / ".lan.json.tmp"));
    struct stat st {};
    ASSERT_EQ(::stat((dir.path / "lan.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

// With every mode change refused, the published file keeps the mode the
// temporary was made with: owner-only, even under the umask 000.
TEST(WriteJson, TheTemporaryIsMadeOwnerOnlyUnderAnyUmask) {
    if (!MODE_CHANGES_CAN_BE_DENIED) GTEST_SKIP() << "mode changes can be denied on x86-64 only";
    harness::TempDir dir{"tarvi-util"};
    const MachinePaths machine{.run_dir = dir.path};
    EXPECT_EXIT(
        {
            ::umask(0);
            if (!deny_mode_changes()) std::_Exit(2);
            write_json("procs.json", json::object{{"a", 1}}, machine);
            struct stat st {};
            if (::stat((dir.path / "procs.json").c_str(), &st) != 0) std::_Exit(3);
            std::fprintf(stderr, "mode %o\n", st.st_mode & 07777);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "^mode 600\n$");
}

TEST(WriteJson, AValueOfManyPiecesIsWrittenWhole) {
    harness::TempDir dir{"tarvi-util"};
    const MachinePaths machine{.run_dir = dir.path};
    json::array big;
    for (int i = 0; i < 100000; ++i) big.push_back(json::string("item " + std::to_string(i)));
    const std::string text = json_text(big);
    ASSERT_GT(text.size(), 10 * JSON_PIECE_BYTES);
    write_json("lan.json", big, machine);
    EXPECT_EQ(read_file(dir.path / "lan.json"), text);
}

TEST(WriteJson, MissingDirectoryCreatesNothing) {
    harness::TempDir dir{"tarvi-util"};
    const MachinePaths machine{.run_dir = dir.path / "gone"};
    write_json("procs.json", json::object{}, machine);
    EXPECT_FALSE(fs::exists(dir.path / "gone"));
}

// A run directory that another user could use against the writer.
struct UnsafeRunDir {
    const char* name;
    void (*make)(const fs::path& run, const fs::path& ours);  // `ours` is a directory of mode 0755
    std::string_view why;
    bool needs_root = false;
};

const UnsafeRunDir UNSAFE_RUN_DIRS[] = {
    {"SymbolicLink", [](const fs::path& run, const fs::path& ours) { fs::create_directory_symlink(ours, run); },
     DIR_IS_SYMLINK},
    {"OwnedByAnotherUser",
     [](const fs::path& run, const fs::path&) {
         fs::create_directory(run);
         ::chmod(run.c_str(), 0755);
         ASSERT_EQ(::chown(run.c_str(), harness::NOBODY, harness::NOBODY), 0);
     },
     DIR_OWNED_BY_OTHER, true},
    {"WritableByItsGroup",
     [](const fs::path& run, const fs::path&) {
         fs::create_directory(run);
         ::chmod(run.c_str(), 0775);
     },
     DIR_WRITABLE_BY_OTHERS},
};

// It gets nothing, nor what a link points to, and the write says why.
TEST(WriteJson, AnUnsafeRunDirectoryGetsNothingAndTheWriteSaysWhy) {
    for (const UnsafeRunDir& c : UNSAFE_RUN_DIRS) {
        SCOPED_TRACE(c.name);
        if (c.needs_root && ::geteuid() != 0) continue;
        harness::TempDir dir{"tarvi-util"};
        const fs::path run = dir.path / "run", ours = dir.path / "ours";
        fs::create_directory(ours);
        ::chmod(ours.c_str(), 0755);
        c.make(run, ours);
        EXPECT_EQ(write_json("procs.json", json::object{{"a", 1}}, MachinePaths{.run_dir = run}), c.why);
        EXPECT_TRUE(fs::is_empty(run));
        EXPECT_TRUE(fs::is_empty(ours));
    }
    // One of ours, writable by nobody else, is written and nothing is said.
    harness::TempDir dir{"tarvi-util"};
    ::chmod(dir.path.c_str(), 0755);
    EXPECT_EQ(write_json("procs.json", json::object{{"a", 1}}, MachinePaths{.run_dir = dir.path}), std::nullopt);
    EXPECT_EQ(read_file(dir.path / "procs.json"), R"({"a":1})");
}

TEST(WriteJson, NothingIsWrittenOnceWritesAreClosed) {
    harness::TempDir dir{"tarvi-util"};
    const MachinePaths machine{.run_dir = dir.path};
    // In a child process: closing is for good.
    EXPECT_EXIT(
        {
            write_json("lan.json", json::object{{"a", 1}}, machine);
            close_snapshot_writes();
            fs::remove(dir.path / "lan.json");
            write_json("lan.json", json::object{{"a", 2}}, machine);
            write_json("smart.json", json::object{}, machine);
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

// The write that meets it neither blocks nor writes through it: it is
// removed and the file published.
TEST(WriteJson, WhatStandsAtTheTemporaryNameIsReplacedNotWrittenThrough) {
    for (const PlantedTemporary& c : PLANTED_TEMPORARIES) {
        SCOPED_TRACE(c.name);
        harness::TempDir dir{"tarvi-util"};
        const MachinePaths machine{.run_dir = dir.path};
        const fs::path tmp = dir.path / ".procs.json.tmp", victim = dir.path / "victim";
        harness::write_text(victim, "keep");
        ::chmod(victim.c_str(), 0600);
        c.plant(tmp, victim);
        write_json("procs.json", json::object{{"a", 1}}, machine);
        EXPECT_EQ(read_file(victim), "keep");
        EXPECT_EQ(fs::status(victim).permissions(), fs::perms::owner_read | fs::perms::owner_write);
        EXPECT_EQ(read_file(dir.path / "procs.json"), R"({"a":1})");
        EXPECT_FALSE(fs::exists(fs::symlink_status(tmp)));
    }
}

TEST(WriteJson, AFifoWithAReaderGetsNoBytes) {
    harness::TempDir dir{"tarvi-util"};
    const MachinePaths machine{.run_dir = dir.path};
    const fs::path tmp = dir.path / ".procs.json.tmp";
    ASSERT_EQ(::mkfifo(tmp.c_str(), 0600), 0);
    UniqueFd reader(::open(tmp.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(reader);
    write_json("procs.json", json::object{{"a", 1}}, machine);
    char c;
    EXPECT_EQ(::read(reader.get(), &c, 1), 0) << "bytes reached the FIFO";
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp)));
    EXPECT_EQ(read_file(dir.path / "procs.json"), R"({"a":1})");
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
    const MachinePaths machine{.run_dir = dir.path};
    write_json("smart.json", json::object{{"old", 1}}, machine);
    json::array big;
    for (int i = 0; i < 10000; ++i) big.push_back(i);
    {
        FileSizeLimit limit(4096);  // the text fits only in part, as on a full file system
        write_json("smart.json", big, machine);
    }
    EXPECT_FALSE(fs::exists(dir.path / ".smart.json.tmp"));
    EXPECT_EQ(read_file(dir.path / "smart.json"), R"({"old":1})");

    // A rename that fails: a non-empty directory holds the final name.
    harness::write_text(dir.path / "lan.json" / "inside", "x");
    write_json("lan.json", big, machine);
    EXPECT_FALSE(fs::exists(dir.path / ".lan.json.tmp"));
    EXPECT_TRUE(fs::is_directory(dir.path / "lan.json"));
}

TEST(WriteJson, EmptyRunDirectoryIsTheWorkingDirectory) {
    harness::TempDir dir{"tarvi-util"};
    const MachinePaths machine{.run_dir = fs::path()};
    const fs::path saved = fs::current_path();
    fs::current_path(dir.path);
    write_json("procs.json", json::object{}, machine);
    fs::current_path(saved);
    EXPECT_EQ(read_file(dir.path / "procs.json"), "{}");
}

TEST(WriteJson, ConcurrentWritesOfOneNameNeverMix) {
    harness::TempDir dir{"tarvi-util"};
    const MachinePaths machine{.run_dir = dir.path};
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([t, &machine] {
            json::array big;
            for (int i = 0; i < 20000; ++i) big.push_back(t);
            for (int i = 0; i < 20; ++i) write_json("smart.json", big, machine);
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

// Only a regular file is deleted: a link (and what it points to), a
// directory and a FIFO at the name stay.
TEST(RemoveSnapshot, DeletesARegularFileAndNothingElse) {
    struct Case {
        const char* name;
        void (*make)(const fs::path& at, const fs::path& elsewhere);
        bool stays;
    };
    const Case cases[] = {
        {"RegularFile", [](const fs::path& at, const fs::path&) { harness::write_text(at, "x"); }, false},
        {"SymbolicLink", [](const fs::path& at, const fs::path& elsewhere) { fs::create_symlink(elsewhere, at); },
         true},
        {"Directory", [](const fs::path& at, const fs::path&) { fs::create_directory(at); }, true},
        {"Fifo", [](const fs::path& at, const fs::path&) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        harness::TempDir dir{"tarvi-util"};
        const fs::path elsewhere = dir.path / "elsewhere";
        harness::write_text(elsewhere, "keep");
        c.make(dir.path / "lan.json", elsewhere);
        const UniqueFd fd = open_dir_nofollow(dir.path);
        ASSERT_TRUE(fd);
        remove_snapshot(fd.get(), "lan.json");
        EXPECT_EQ(fs::exists(fs::symlink_status(dir.path / "lan.json")), c.stays);
        EXPECT_EQ(read_file(elsewhere), "keep");
    }
}

TEST(RunDir, EnvironmentOrDefault) {
    EXPECT_EQ(run_dir(MachinePaths{.run_dir = fs::path("/elsewhere")}), fs::path("/elsewhere"));
    // The environment is changed only in a child process of its own.
    harness::TempDir dir{"tarvi-util"};
    EXPECT_EXIT(
        {
            ::unsetenv("TARVI_RUN_DIR");
            const bool unset_is_default = run_dir() == fs::path("/run/tarvi-metrics") &&
                                          run_dir(MachinePaths{}) == fs::path("/run/tarvi-metrics");
            ::setenv("TARVI_RUN_DIR", "", 1);
            const bool empty_is_empty = run_dir() == fs::path("");
            // Without a run directory of its own, every write reads the
            // variable anew.
            ::setenv("TARVI_RUN_DIR", (dir.path / "a").c_str(), 1);
            fs::create_directories(dir.path / "a");
            fs::create_directories(dir.path / "b");
            write_json("lan.json", json::object{{"a", 1}});
            ::setenv("TARVI_RUN_DIR", (dir.path / "b").c_str(), 1);
            write_json("lan.json", json::object{{"b", 1}});
            const bool each_write_reads_it = read_file(dir.path / "a" / "lan.json") == R"({"a":1})" &&
                                             read_file(dir.path / "b" / "lan.json") == R"({"b":1})";
            std::_Exit(unset_is_default && empty_is_empty && each_write_reads_it ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}
