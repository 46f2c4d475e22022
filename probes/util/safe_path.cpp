#include "probes/util/safe_path.hpp"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <string>
#include <vector>

namespace tarvi {

namespace {

// As many links as the kernel follows in one lookup.
constexpr int MAX_LINKS = 40;

bool trusted_owner(uid_t uid) { return uid == 0 || uid == ::geteuid(); }

// Why the walk may not pass through a directory: another user owns it, or
// others may write it and it is not sticky.
std::optional<std::string_view> way_dir_reason(const struct stat& st) {
    if (!trusted_owner(st.st_uid)) return DIR_OWNED_BY_OTHER;
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) && !(st.st_mode & S_ISVTX)) return DIR_WRITABLE_BY_OTHERS;
    return std::nullopt;
}

// Puts the names of `text` in front of `names`, in order, without the empty
// ones and ".", which take a lookup nowhere.
void push_names_front(std::string_view text, std::deque<std::string>& names) {
    std::vector<std::string> taken;
    while (!text.empty()) {
        const size_t slash = text.find('/');
        const std::string_view name = text.substr(0, slash);
        if (!name.empty() && name != ".") taken.emplace_back(name);
        text.remove_prefix(slash == std::string_view::npos ? text.size() : slash + 1);
    }
    names.insert(names.begin(), taken.begin(), taken.end());
}

// `name` in the directory open on `dir_fd`, itself and not what it may link
// to, opened only to be looked at.
UniqueFd open_entry(int dir_fd, const char* name) {
    return UniqueFd(::openat(dir_fd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
}

// The target of the link opened on `link_fd`; none when it cannot be read.
std::optional<std::string> link_target(int link_fd) {
    std::string target(PATH_MAX, '\0');
    const ssize_t n = ::readlinkat(link_fd, "", target.data(), target.size());
    if (n < 0 || static_cast<size_t>(n) >= target.size()) return std::nullopt;
    target.resize(static_cast<size_t>(n));
    return target;
}

// "/" opened to walk from, with its status.
bool open_root(UniqueFd& dir, struct stat& st) {
    dir = UniqueFd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    return dir && ::fstat(dir.get(), &st) == 0;
}

SafeDir refuse(std::string_view why, std::optional<std::filesystem::path> on_path) {
    return {UniqueFd(), PathFault{why, std::move(on_path)}};
}

}  // namespace

std::optional<std::string_view> foreign_dir_reason(const struct stat& st) {
    if (st.st_uid != ::geteuid()) return DIR_OWNED_BY_OTHER;
    if (st.st_mode & (S_IWGRP | S_IWOTH)) return DIR_WRITABLE_BY_OTHERS;
    return std::nullopt;
}

SafeDir open_safe_dir(const std::filesystem::path& path, MissingDirs missing) {
    std::deque<std::string> names;
    push_names_front(path.native(), names);
    if (!path.native().starts_with('/')) {
        char cwd[PATH_MAX];
        if (!::getcwd(cwd, sizeof cwd) || cwd[0] != '/') return {};  // gone, or out of reach
        push_names_front(cwd, names);
    }
    UniqueFd dir;
    struct stat st;
    if (!open_root(dir, st)) return {};
    std::filesystem::path at = "/";  // where `dir` is
    int links = 0;
    while (!names.empty()) {
        if (const auto why = way_dir_reason(st)) return refuse(*why, at);
        const std::string name = std::move(names.front());
        names.pop_front();
        UniqueFd entry = open_entry(dir.get(), name.c_str());
        if (!entry && errno == ENOENT && missing == MissingDirs::create) {
            // One that another user makes first is judged when it is opened.
            ::mkdirat(dir.get(), name.c_str(), 0777);
            entry = open_entry(dir.get(), name.c_str());
        }
        struct stat entry_st;
        if (!entry || ::fstat(entry.get(), &entry_st) != 0) return {};
        if (S_ISLNK(entry_st.st_mode)) {
            if (names.empty()) return refuse(DIR_IS_SYMLINK, std::nullopt);
            if (!trusted_owner(entry_st.st_uid)) return refuse(DIR_OWNED_BY_OTHER, at / name);
            const auto target = link_target(entry.get());
            if (!target || ++links > MAX_LINKS) return {};
            push_names_front(*target, names);
            if (target->starts_with('/')) {
                if (!open_root(dir, st)) return {};
                at = "/";
            }
            continue;
        }
        if (!S_ISDIR(entry_st.st_mode)) return {};
        dir = std::move(entry);
        st = entry_st;
        if (name != "..")
            at /= name;
        else if (at.has_relative_path())  // ".." of "/" is "/"
            at = at.parent_path();
    }
    return {UniqueFd(::openat(dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)), std::nullopt};
}

}  // namespace tarvi
