#include "probes/util/files.hpp"
#include "probes/util/text.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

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
