#include "probes/util/snapshot.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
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

// Never destroyed: a detached writer thread may still write while the
// process exits.
SnapshotWriters& snapshot_writers() {
    static SnapshotWriters& writers = *new SnapshotWriters;
    return writers;
}

std::mutex& write_lock(std::string_view name) {
    SnapshotWriters& writers = snapshot_writers();
    std::lock_guard guard(writers.registry_lock);
    auto it = writers.locks.find(name);
    if (it == writers.locks.end()) it = writers.locks.try_emplace(std::string(name)).first;
    return it->second;
}

// Writes the compact text of `value` whole into a new file `name` of the
// directory open on `dir_fd`, piece by piece (a large value never stands
// whole as text), then sets mode 0644. Whatever stood at that name goes first
// (a left-over temporary, a link, a FIFO), and the new file is made
// exclusively with mode 0600, so nothing is followed, no descriptor that
// another process holds on an older file reaches it, and nobody else can open
// it while it is written, whatever the umask. False when the text is not
// whole in the file.
bool write_temporary(int dir_fd, const char* name, const json::value& value) {
    ::unlinkat(dir_fd, name, 0);  // usually there is nothing to remove
    UniqueFd fd(::openat(dir_fd, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd || !write_json_pieces(value, [&fd](std::string_view piece) { return write_all(fd.get(), piece); }))
        return false;
    ::fchmod(fd.get(), 0644);  // on failure the file keeps its owner-only mode
    // A failed close can mean lost data (a full disk on some file systems).
    return ::close(fd.release()) == 0;
}
}  // namespace

std::filesystem::path run_dir() {
    const char* dir = std::getenv("TARVI_RUN_DIR");
    return dir ? std::filesystem::path(dir) : std::filesystem::path(DEFAULT_RUN_DIR);
}

std::filesystem::path run_dir(const MachinePaths& machine) { return machine.run_dir ? *machine.run_dir : run_dir(); }

std::optional<PathFault> write_json(std::string_view name, const json::value& value,
                                    const MachinePaths& machine) {
    const std::string tmp = "." + std::string(name) + ".tmp";
    const std::string final_name(name);

    std::lock_guard guard(write_lock(name));
    if (snapshot_writers().closed.load()) return std::nullopt;
    // Opened and checked for this write alone: a directory removed and made
    // again by us is written into; a link put in its place, a directory that
    // another user made or may write, or a path that another user can change,
    // is not.
    const SafeDir dir = open_run_dir(run_dir(machine));
    if (!dir.fd) return dir.refused;
    if (!write_temporary(dir.fd.get(), tmp.c_str(), value) ||
        ::renameat(dir.fd.get(), tmp.c_str(), dir.fd.get(), final_name.c_str()) != 0)
        ::unlinkat(dir.fd.get(), tmp.c_str(), 0);
    return std::nullopt;
}

void close_snapshot_writes() {
    SnapshotWriters& writers = snapshot_writers();
    writers.closed.store(true);
    // A writer never takes the registry lock while it holds its name's lock.
    std::lock_guard guard(writers.registry_lock);
    for (auto& [name, lock] : writers.locks) std::lock_guard wait_for_writer(lock);
}

SafeDir open_run_dir(const std::filesystem::path& dir) {
    SafeDir opened = open_safe_dir(dir);
    struct stat st;
    if (!opened.fd || ::fstat(opened.fd.get(), &st) != 0) return {UniqueFd(), std::move(opened.refused)};
    if (const auto why = foreign_dir_reason(st)) return {UniqueFd(), PathFault{*why}};
    return opened;
}

void remove_snapshot(int dir_fd, const char* name) {
    struct stat st;
    if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) ::unlinkat(dir_fd, name, 0);
}

}  // namespace tarvi
