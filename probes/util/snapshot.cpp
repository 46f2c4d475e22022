#include "probes/util/snapshot.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>

namespace tarvi {

namespace {

// One lock per snapshot name: two writes of one name share the temporary file.
struct SnapshotWriters {
    std::mutex registry_lock;
    std::map<std::string, std::mutex, std::less<>> locks;  // under registry_lock
    std::atomic<bool> closed{false};  // set once by close_snapshot_writes
};

SnapshotWriters& snapshot_writers() {
    static SnapshotWriters writers;
    return writers;
}

std::mutex& write_lock(std::string_view name) {
    SnapshotWriters& writers = snapshot_writers();
    std::lock_guard guard(writers.registry_lock);
    auto it = writers.locks.find(name);
    if (it == writers.locks.end()) it = writers.locks.try_emplace(std::string(name)).first;
    return it->second;
}

// `dir` as a path to open: "." when empty, without trailing slashes (with
// them, "link/" names what the link points to).
std::string dir_path_text(const std::filesystem::path& dir) {
    std::string path = dir.empty() ? std::string(".") : dir.native();
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// Writes the compact text of `value` whole into `name` in the directory open
// on `dir_fd`, piece by piece (a large value never stands whole as text),
// made with mode 0666 less the umask when missing, then sets mode 0644.
// Opening does not follow a link and does not block (a FIFO without reader
// fails at once); what is opened must be a regular file of one link, so
// neither a FIFO nor a hard link to another file is ever written. False when
// the text is not whole in the file.
bool write_temporary(int dir_fd, const char* name, const json::value& value) {
    UniqueFd fd(::openat(dir_fd, name, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666));
    if (!fd) return false;
    struct stat st;
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) return false;
    if (::ftruncate(fd.get(), 0) != 0 ||
        !write_json_pieces(value, [&fd](std::string_view piece) { return write_all(fd.get(), piece); }))
        return false;
    ::fchmod(fd.get(), 0644);  // on failure the file keeps the mode it was made with
    // A failed close can mean lost data (a full disk on some file systems).
    return ::close(fd.release()) == 0;
}
}  // namespace

double now_secs() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    if (ts.tv_sec < 0) return 0.0;
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double monotonic_secs() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::filesystem::path run_dir() {
    const char* dir = std::getenv("TARVI_RUN_DIR");
    return dir ? std::filesystem::path(dir) : std::filesystem::path(DEFAULT_RUN_DIR);
}

std::filesystem::path run_dir(const MachinePaths& machine) { return machine.run_dir ? *machine.run_dir : run_dir(); }

void write_json(std::string_view name, const json::value& value, const MachinePaths& machine) {
    const std::string tmp = "." + std::string(name) + ".tmp";
    const std::string final_name(name);

    std::lock_guard guard(write_lock(name));
    if (snapshot_writers().closed.load()) return;
    // Opened for this write alone: a directory removed and made again is
    // written into, and a link put in its place is not followed.
    const UniqueFd dir = open_dir_nofollow(run_dir(machine));
    if (!dir) return;
    if (!write_temporary(dir.get(), tmp.c_str(), value) ||
        ::renameat(dir.get(), tmp.c_str(), dir.get(), final_name.c_str()) != 0)
        ::unlinkat(dir.get(), tmp.c_str(), 0);
}

void close_snapshot_writes() {
    SnapshotWriters& writers = snapshot_writers();
    writers.closed.store(true);
    // A writer never takes the registry lock while it holds its name's lock.
    std::lock_guard guard(writers.registry_lock);
    for (auto& [name, lock] : writers.locks) std::lock_guard wait_for_writer(lock);
}

UniqueFd open_dir_nofollow(const std::filesystem::path& dir) {
    return UniqueFd(::open(dir_path_text(dir).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

std::optional<std::string_view> unopenable_dir_reason(const std::filesystem::path& dir) {
    struct stat st;
    if (::lstat(dir_path_text(dir).c_str(), &st) != 0) return std::nullopt;
    if (S_ISLNK(st.st_mode)) return DIR_IS_SYMLINK;
    if (!S_ISDIR(st.st_mode)) return DIR_IS_NOT_DIRECTORY;
    return std::nullopt;
}

std::optional<std::string_view> foreign_dir_reason(const struct stat& st) {
    if (st.st_uid != ::geteuid()) return DIR_OWNED_BY_OTHER;
    if (st.st_mode & (S_IWGRP | S_IWOTH)) return DIR_WRITABLE_BY_OTHERS;
    return std::nullopt;
}

}  // namespace tarvi
