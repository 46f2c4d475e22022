// Whole-file reads and the process ids of a proc tree.
#include "probes/util/files.hpp"
#include "tests/daemon_harness.hpp"
#include "tests/pipe_reading.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

using namespace tarvi;
namespace fs = std::filesystem;

TEST(ParsePid, StrictSignedDecimal) {
    const std::pair<const char*, std::optional<int32_t>> cases[] = {
        {"1", 1},        {"0042", 42},          {"+7", 7},           {"-3", -3},
        {"self", {}},    {"", {}},              {"+", {}},           {"-", {}},
        {"12a", {}},     {"2147483648", {}},    {"2147483647", INT32_MAX}, {"-2147483648", INT32_MIN},
        {"+-1", {}},     {"++1", {}},           {" 1", {}},          {"99999999999999999999999", {}},
    };
    for (auto [name, pid] : cases) EXPECT_EQ(parse_pid(name), pid) << name;
}

TEST(Files, WriteAllWritesEveryByteAndOpenDirListsOnlyDirectories) {
    harness::TempDir dir{"tarvi-util"};
    const std::string text(200000, 'x');  // more than one write into a pipe takes
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    UniqueFd read_end(fds[0]);
    std::string got;
    std::thread reader([&] { got = read_pipe_to_end(read_end.release()); });
    EXPECT_TRUE(write_all(fds[1], text));
    ::close(fds[1]);
    reader.join();
    EXPECT_EQ(got, text);
    EXPECT_FALSE(write_all(-1, "x"));

    harness::write_text(dir.path / "file", "x");
    EXPECT_TRUE(open_dir(dir.path));
    EXPECT_FALSE(open_dir(dir.path / "file"));
    EXPECT_FALSE(open_dir(dir.path / "missing"));
}

TEST(ListPids, ListsNumericEntries) {
    harness::TempDir dir{"tarvi-util"};
    for (const char* n : {"1", "self", "42", "x1"}) fs::create_directory(dir.path / n);
    auto pids = list_pids(dir.path);
    std::sort(pids.begin(), pids.end());
    EXPECT_EQ(pids, (std::vector<int32_t>{1, 42}));
    EXPECT_TRUE(list_pids(dir.path / "missing").empty());
    EXPECT_FALSE(list_pids().empty());
}

TEST(ReadTrimmed, TrimsUnicodeWhiteSpaceAndRejectsBadUtf8) {
    harness::TempDir dir{"tarvi-util"};
    harness::write_text(dir.path / "a", "up\n");
    harness::write_text(dir.path / "b", " \t\n\u3000");
    harness::write_text(dir.path / "c", "up\xff");
    harness::write_text(dir.path / "d", "\u00a0x y\u2029");
    EXPECT_EQ(read_trimmed(dir.path / "a"), "up");
    EXPECT_EQ(read_trimmed(dir.path / "b"), "");
    EXPECT_EQ(read_trimmed(dir.path / "c"), std::nullopt);
    EXPECT_EQ(read_trimmed(dir.path / "d"), "x y");
    EXPECT_EQ(read_trimmed(dir.path / "missing"), std::nullopt);
}
