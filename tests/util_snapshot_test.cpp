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

namespace tarvi {
void PrintTo(const PathFault& fault, std::ostream* os) {
    *os << (fault.on_path ? fault.on_path->native() + " on its path: " : std::string()) << fault.why;
}
}  // namespace tarvi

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

// Every path below `top` at which the writer left a file "procs.json".
std::vector<fs::path> procs_files_under(const fs::path& top) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::recursive_directory_iterator(top))
        if (entry.path().filename() == "procs.json") found.push_back(entry.path());
    return found;
}

// A directory of mode `mode` at `at`, owned by `owner`, made with its parents.
void make_dir(const fs::path& at, mode_t mode = 0755, uid_t owner = 0) {
    fs::create_directories(at);
    ASSERT_EQ(::chmod(at.c_str(), mode), 0);
    if (owner != 0) {
        ASSERT_EQ(::chown(at.c_str(), owner, owner), 0);
    }
}

// A run directory, or a path to it, that another user could use against the
// writer: `make` builds it under `top` (ours, mode 0755) beside "ours" and
// "ours/run", directories of ours of mode 0755, and returns the run
// directory as given.
struct UnsafeRunDir {
    const char* name;
    fs::path (*make)(const fs::path& top);
    std::string_view why;
    const char* on_path = nullptr;  // under `top`; none: the run directory itself
    bool needs_root = false;
};

fs::path link_to_ours(const fs::path& top) {
    fs::create_directory_symlink("ours", top / "run");
    return top / "run";
}

const UnsafeRunDir UNSAFE_RUN_DIRS[] = {
    {"SymbolicLink", link_to_ours, DIR_IS_SYMLINK},
    // However the path spells it, the run directory is never a link.
    {"SymbolicLinkAndADot", [](const fs::path& top) { return fs::path(link_to_ours(top).native() + "/."); },
     DIR_IS_SYMLINK},
    {"SymbolicLinkADotAndASlash", [](const fs::path& top) { return fs::path(link_to_ours(top).native() + "/./"); },
     DIR_IS_SYMLINK},
    {"SymbolicLinkThroughItsParent",
     [](const fs::path& top) { return fs::path(link_to_ours(top).native() + "/../run/."); }, DIR_IS_SYMLINK},
    {"OwnedByAnotherUser",
     [](const fs::path& top) {
         make_dir(top / "run", 0755, harness::NOBODY);
         return top / "run";
     },
     DIR_OWNED_BY_OTHER, nullptr, true},
    {"WritableByItsGroup",
     [](const fs::path& top) {
         make_dir(top / "run", 0775);
         return top / "run";
     },
     DIR_WRITABLE_BY_OTHERS},
    // The path: another user could put a link in place of a directory on it.
    {"ParentOwnedByAnotherUser",
     [](const fs::path& top) {
         make_dir(top / "theirs/sub/run");
         make_dir(top / "theirs", 0755, harness::NOBODY);
         return top / "theirs/sub/run";
     },
     DIR_OWNED_BY_OTHER, "theirs", true},
    {"ParentWritableByItsGroup",
     [](const fs::path& top) {
         make_dir(top / "shared/run");
         make_dir(top / "shared", 0775);
         return top / "shared/run";
     },
     DIR_WRITABLE_BY_OTHERS, "shared"},
    {"LinkOnTheWayOwnedByAnotherUser",
     [](const fs::path& top) {
         fs::create_directory_symlink(top / "ours", top / "theirs");
         EXPECT_EQ(::lchown((top / "theirs").c_str(), harness::NOBODY, harness::NOBODY), 0);
         return top / "theirs/run";
     },
     DIR_OWNED_BY_OTHER, "theirs", true},
    // Sticky: others may write it, so the entry taken in it must be ours.
    {"EntryOfAnotherUserInAStickyDirectory",
     [](const fs::path& top) {
         make_dir(top / "sticky/theirs/run");
         make_dir(top / "sticky/theirs", 0755, harness::NOBODY);
         make_dir(top / "sticky", 01777);
         return top / "sticky/theirs/run";
     },
     DIR_OWNED_BY_OTHER, "sticky/theirs", true},
};

// It gets nothing, nor what a link points to, and the write says why and
// where.
TEST(WriteJson, AnUnsafeRunDirectoryOrPathGetsNothingAndTheWriteSaysWhy) {
    for (const UnsafeRunDir& c : UNSAFE_RUN_DIRS) {
        SCOPED_TRACE(c.name);
        if (c.needs_root && ::geteuid() != 0) continue;
        harness::TempDir dir{"tarvi-util"};
        make_dir(dir.path, 0755);
        make_dir(dir.path / "ours/run");
        const fs::path run = c.make(dir.path);
        const PathFault fault{c.why, c.on_path ? std::optional(dir.path / c.on_path) : std::nullopt};
        EXPECT_EQ(write_json("procs.json", json::object{{"a", 1}}, MachinePaths{.run_dir = run}), fault);
        EXPECT_EQ(procs_files_under(dir.path), std::vector<fs::path>{});
    }
}

// Paths that no other user can change: `make` builds one under `top` (ours,
// mode 0755) and returns the run directory as given and where the file must
// land.
struct SafeRunDir {
    const char* name;
    std::pair<fs::path, fs::path> (*make)(const fs::path& top);
};

const SafeRunDir SAFE_RUN_DIRS[] = {
    {"OursAndWritableByNobodyElse",
     [](const fs::path& top) {
         make_dir(top / "run");
         return std::pair(top / "run", top / "run");
     }},
    // As /var/run is a link of root's to /run.
    {"ThroughALinkOfOursOnTheWay",
     [](const fs::path& top) {
         make_dir(top / "real/run");
         fs::create_directory_symlink("real", top / "var");
         return std::pair(top / "var/run", top / "real/run");
     }},
    {"OursInAStickyDirectory",
     [](const fs::path& top) {
         make_dir(top / "sticky/run");
         make_dir(top / "sticky", 01777);
         return std::pair(top / "sticky/run", top / "sticky/run");
     }},
    {"ALinkFollowedByItsParent",
     [](const fs::path& top) {
         make_dir(top / "real/sub");
         fs::create_directory_symlink(top / "real/sub", top / "link");
         return std::pair(top / "link/..", top / "real");
     }},
};

TEST(WriteJson, ARunDirectoryOnAPathNoOtherUserCanChangeIsWritten) {
    for (const SafeRunDir& c : SAFE_RUN_DIRS) {
        SCOPED_TRACE(c.name);
        harness::TempDir dir{"tarvi-util"};
        make_dir(dir.path, 0755);
        const auto [given, lands] = c.make(dir.path);
        EXPECT_EQ(write_json("procs.json", json::object{{"a", 1}}, MachinePaths{.run_dir = given}), std::nullopt);
        EXPECT_EQ(procs_files_under(dir.path), std::vector<fs::path>{lands / "procs.json"});
    }
}

// Through the real /var/run, where Debian has a link of root's to /run.
TEST(WriteJson, ARunDirectoryReachedThroughVarRunIsWritten) {
    struct stat st {};
    if (::lstat("/var/run", &st) != 0 || !S_ISLNK(st.st_mode) || st.st_uid != 0 ||
        fs::read_symlink("/var/run") != fs::path("/run") || ::geteuid() != 0)
        GTEST_SKIP() << "needs root and /var/run as a link of root's to /run";
    harness::TempDir dir{"tarvi-util", "/run"};
    ASSERT_FALSE(dir.path.empty());
    const fs::path given = fs::path("/var/run") / dir.path.filename();
    EXPECT_EQ(write_json("procs.json", json::object{{"a", 1}}, MachinePaths{.run_dir = given}), std::nullopt);
    EXPECT_EQ(read_file(dir.path / "procs.json"), R"({"a":1})");
}

// Links that lead round in a circle end the walk: nothing is written.
TEST(WriteJson, ALoopOfLinksOnThePathGetsNothing) {
    harness::TempDir dir{"tarvi-util"};
    fs::create_directory_symlink("b", dir.path / "a");
    fs::create_directory_symlink("a", dir.path / "b");
    EXPECT_EQ(write_json("procs.json", json::object{{"a", 1}}, MachinePaths{.run_dir = dir.path / "a/run"}),
              std::nullopt);
    EXPECT_EQ(procs_files_under(dir.path), std::vector<fs::path>{});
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

// Its whole path is checked like any other: here one below a directory of
// another user gets nothing.
TEST(WriteJson, EmptyRunDirectoryIsTheWorkingDirectory) {
    harness::TempDir dir{"tarvi-util"};
    const MachinePaths machine{.run_dir = fs::path()};
    const fs::path saved = fs::current_path();
    fs::current_path(dir.path);
    const auto fault = write_json("procs.json", json::object{}, machine);
    fs::current_path(saved);
    EXPECT_EQ(fault, std::nullopt);
    EXPECT_EQ(read_file(dir.path / "procs.json"), "{}");

    if (::geteuid() != 0) return;
    make_dir(dir.path / "theirs/ours");
    make_dir(dir.path / "theirs", 0755, harness::NOBODY);
    fs::current_path(dir.path / "theirs/ours");
    const auto refused = write_json("procs.json", json::object{}, machine);
    fs::current_path(saved);
    EXPECT_EQ(refused, (PathFault{DIR_OWNED_BY_OTHER, dir.path / "theirs"}));
    EXPECT_FALSE(fs::exists(dir.path / "theirs/ours/procs.json"));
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
        const UniqueFd fd = open_run_dir(dir.path).fd;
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
