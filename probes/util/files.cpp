#include "probes/util/files.hpp"
#include "probes/util/text.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tarvi {

std::optional<std::string> read_file(const char* path) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    UniqueFd owner(fd);
    std::string out;
    char buf[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

std::optional<std::string> read_file(const std::filesystem::path& path) { return read_file(path.c_str()); }

std::optional<BoundedRead> read_until(const std::filesystem::path& path, char stop, size_t limit) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    UniqueFd owner(fd);
    BoundedRead out;
    char buf[4096];
    // One byte past the limit tells a text of exactly `limit` bytes from a
    // longer one.
    while (out.bytes.size() <= limit) {
        const size_t want = std::min(sizeof buf, limit + 1 - out.bytes.size());
        const ssize_t n = ::read(fd, buf, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) return out;
        const std::string_view chunk(buf, static_cast<size_t>(n));
        if (const size_t at = chunk.find(stop); at != std::string_view::npos) {
            out.bytes.append(chunk.substr(0, at));  // at most `limit` bytes: `want` stops one past it
            return out;
        }
        out.bytes.append(chunk);
    }
    out.bytes.resize(limit);
    out.cut = true;
    return out;
}

std::optional<std::string> read_trimmed(const std::filesystem::path& path) {
    auto text = read_file(path);
    if (!text || !is_valid_utf8(*text)) return std::nullopt;
    return std::string(trim_white_space(*text));
}

std::vector<int32_t> list_pids(const std::filesystem::path& proc_root) {
    std::vector<int32_t> pids;
    const DirHandle dir = open_dir(proc_root);
    if (!dir) return pids;
    while (const dirent* entry = ::readdir(dir.get())) {
        if (auto pid = parse_pid(entry->d_name)) pids.push_back(*pid);
    }
    return pids;
}

std::optional<int32_t> parse_pid(std::string_view name) { return parse_signed<int32_t>(name); }

bool write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        text.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

DirHandle open_dir(const std::filesystem::path& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    DirHandle handle(::fdopendir(fd));
    if (!handle) ::close(fd);
    return handle;
}

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = o.release();
    }
    return *this;
}

UniqueFd::~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
}

std::string os_error_text(int err) {
    return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}
}  // namespace tarvi
