// Files and descriptors: whole-file reads and writes, the process ids of a
// proc tree, owned descriptors and directory listings, and the text of a
// system error. Every descriptor is opened close-on-exec; every failure is
// an absent or false result.
#pragma once

#include <dirent.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvi {

// The whole file as bytes; none on any error.
std::optional<std::string> read_file(const std::filesystem::path& path);
// The same without building a path object, for files read on every pass.
std::optional<std::string> read_file(const char* path);

// The whole file, Unicode-White_Space-trimmed at both ends; none when it
// cannot be read or is not valid UTF-8.
std::optional<std::string> read_trimmed(const std::filesystem::path& path);

// The process ids among the entry names of `proc_root`, in listing order;
// empty when it cannot be listed.
std::vector<int32_t> list_pids(const std::filesystem::path& proc_root = "/proc");

// A whole decimal signed 32-bit integer, at most one leading '+' or '-'.
std::optional<int32_t> parse_pid(std::string_view name);

// A move-only owned file descriptor.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd();
    int get() const { return fd_; }
    int release() { int fd = fd_; fd_ = -1; return fd; }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// Writes all of `text` to `fd`, repeating short and interrupted writes;
// false on another error.
bool write_all(int fd, std::string_view text);

// An open directory listing, closed when it goes.
struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// Opens `dir` for listing, close-on-exec; empty on failure.
DirHandle open_dir(const std::filesystem::path& dir);

// "{message} (os error {errno})", the form in which system errors are stored.
std::string os_error_text(int err);

}  // namespace tarvi
