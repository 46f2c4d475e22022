// Shared helpers: clock, run directory and snapshot writer, file and text
// helpers, the compact JSON writer, checks of private directories, tool
// lookup and time-limited tool runs.
// Nothing here prints, keeps state between calls (but the per-name write
// locks and the table of children not reaped yet) or throws: every failure
// is an absent result.
#pragma once

#include <boost/json.hpp>

#include <charconv>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <sys/types.h>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tarvi {

namespace json = boost::json;

// ---- clock, run directory, snapshot files ----

inline constexpr const char* DEFAULT_RUN_DIR = "/run/tarvi-metrics";

// Wall clock as seconds since the epoch (nanoseconds as the fraction); 0.0
// when the clock reads before the epoch.
double now_secs();

// TARVI_RUN_DIR when present (any value, the empty one too), else
// DEFAULT_RUN_DIR. Read anew on every call.
std::filesystem::path run_dir();

// Writes `value` compactly to ".<name>.tmp" in run_dir(), then, only when the
// whole text was written, sets mode 0644 and renames it over `name`. Reports
// nothing. Two calls for one name never overlap (they share the temporary).
// The directory is opened anew for each call, never through a link at its
// last component, and never created. The temporary is written only when it
// is a regular file of one link (created when missing, truncated when left
// over), opened without following a link or blocking; the mode is set on
// that descriptor (a failure there still publishes) and the rename is made
// relative to the directory. A call that fails once the directory is open
// removes the temporary, so a FIFO, link or other file found at that name
// is gone and the next call writes the file.
void write_json(std::string_view name, const json::value& value);

// Waits for the writes under way and makes every later write_json do nothing,
// so that files deleted after it stay deleted.
void close_snapshot_writes();

// The compact JSON text of every snapshot file: members in object order,
// shortest round-trip floats (5.0, 0.1, 1e16, 1.5e-7), null for non-finite,
// \u00xx in lower-case hex for other controls, '/' and non-ASCII unescaped.
std::string json_text(const json::value& value);
void append_json(std::string& out, const json::value& value);

// A float as a JSON value: the number when finite, else null.
json::value json_float(double x);

// One JSON document printed by an outside tool (white space around it
// allowed), nested at most `max_depth` deep; none when it does not parse.
// Floats read back exactly (the nearest double to the text), and a number
// beyond the float range makes the document unreadable; integers keep their
// kind, unsigned when non-negative and within 64 bits.
std::optional<json::value> parse_tool_json(std::string_view text, unsigned max_depth = 256);

// ---- files ----

// The whole file as bytes; none on any error. Opens close-on-exec.
std::optional<std::string> read_file(const std::filesystem::path& path);

// The whole file, Unicode-White_Space-trimmed at both ends; none when it
// cannot be read or is not valid UTF-8.
std::optional<std::string> read_trimmed(const std::filesystem::path& path);

// The process ids among the entry names of `proc_root`, in listing order;
// empty when it cannot be listed.
std::vector<int32_t> list_pids(const std::filesystem::path& proc_root = "/proc");

// A whole decimal signed 32-bit integer, at most one leading '+' or '-'.
std::optional<int32_t> parse_pid(std::string_view name);

// ---- text ----

bool is_valid_utf8(std::string_view bytes);

// Bytes read as UTF-8, each invalid sequence (a maximal subpart) replaced by
// one U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// The first n characters (Unicode scalar values) of valid UTF-8 text.
std::string truncate_chars(std::string_view text, size_t n);

// Unicode White_Space.
bool is_white_space(char32_t c);

// Valid UTF-8 text without White_Space at either end.
std::string_view trim_white_space(std::string_view text);

// Valid UTF-8 text split at runs of White_Space; no empty fields.
std::vector<std::string_view> split_white_space(std::string_view text);

// Lines cut at '\n'; a '\r' just before a '\n' is dropped; a last line
// without '\n' counts (with any '\r' at its end); no empty line after a
// final '\n'.
std::vector<std::string_view> split_lines(std::string_view text);

// Strict number syntax of kernel files and tool output: at most one leading
// '+', then one or more digits of the base (either case for hexadecimal),
// nothing else, and the value fits T. Anything else is none.
template <std::unsigned_integral T>
std::optional<T> parse_unsigned(std::string_view text, int base = 10) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    T value{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// ---- descriptors ----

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

// ---- private directories ----

// Opens `dir` (the working directory when the path is empty) as a
// directory, close-on-exec, without following a symbolic link at its last
// component (trailing slashes are dropped first). On failure errno says why.
UniqueFd open_dir_nofollow(const std::filesystem::path& dir);

// Why a directory may not hold what this user writes, as the daemon words
// it in its messages.
inline constexpr std::string_view DIR_IS_SYMLINK = "it is a symbolic link";
inline constexpr std::string_view DIR_IS_NOT_DIRECTORY = "it is not a directory";
inline constexpr std::string_view DIR_OWNED_BY_OTHER = "it is owned by another user";
inline constexpr std::string_view DIR_WRITABLE_BY_OTHERS = "it is writable by others";

// For a `dir` that open_dir_nofollow could not open: DIR_IS_SYMLINK or
// DIR_IS_NOT_DIRECTORY for what stands there now; none when it is missing
// or cannot be looked at.
std::optional<std::string_view> unopenable_dir_reason(const std::filesystem::path& dir);

// For a directory's status: DIR_OWNED_BY_OTHER when another user than the
// effective one owns it, else DIR_WRITABLE_BY_OTHERS when its group or others
// may write it, else none.
std::optional<std::string_view> foreign_dir_reason(const struct stat& st);

// ---- tools ----

inline constexpr const char* FALLBACK_TOOL_DIRS[] = {"/usr/sbin", "/sbin", "/usr/bin", "/bin"};
inline constexpr std::chrono::milliseconds TOOL_POLL_STEP{20};
// The most standard output one run keeps: far above what smartctl, vtysh or
// birdc print. A run that prints more is drained to its end and gives none.
inline constexpr size_t TOOL_OUTPUT_MAX = 8 * 1024 * 1024;
// After the child exits, its output normally ends at once; a descendant that
// inherited the pipe may hold it open. The end must come by the run's
// deadline, or within this grace of the exit when that is later.
inline constexpr std::chrono::seconds TOOL_OUTPUT_GRACE{1};

// PATH split at every ':', empty entries kept.
std::vector<std::filesystem::path> path_entries(std::string_view path_value);

// The first dir/name that is a regular file (links followed), or none.
std::optional<std::filesystem::path> first_regular_file(std::vector<std::filesystem::path> dirs,
                                                        std::string_view name);

// The PATH entries, then FALLBACK_TOOL_DIRS, searched for `name`.
std::optional<std::filesystem::path> find_tool(std::string_view name);

struct ToolOutput {
    int32_t exit_code = -1;  // 0..255 on a normal exit, else -1
    std::string output;      // every byte of standard output
};

// Runs `program` (looked up with find_tool unless it holds '/') with stdin
// and stderr on /dev/null and stdout captured, polling every TOOL_POLL_STEP;
// the calling thread reads the output itself, so nothing of the run outlives
// it. None when missing, not startable, not waitable, past `timeout`, when
// the output has not reached its end by the deadline (or TOOL_OUTPUT_GRACE
// after the exit, when later), or when it is longer than TOOL_OUTPUT_MAX;
// then the child's whole process group is killed (only when the child is
// seen unreaped) and the child reaped. A read error keeps the bytes read
// before it; memory running out while storing gives empty output. Every
// child is reaped before it returns. Needs SIGCHLD not ignored: a child the
// kernel reaped by itself gives none.
std::optional<ToolOutput> run_tool(const std::string& program, const std::vector<std::string>& args,
                                   std::chrono::nanoseconds timeout);

// Reads `fd` to its end (EINTR repeated, another error ends the read), then
// closes it.
std::string read_pipe_to_end(int fd);

// A started child and the read ends of its standard output and (when piped)
// standard error.
struct SpawnedChild {
    pid_t pid;
    UniqueFd out;
    UniqueFd err;
};

enum class ChildStdin { null_device, inherited };
enum class ChildStderr { null_device, piped };

// Starts `path` (argument zero is the path itself) with standard output on a
// new close-on-exec pipe, standard input on /dev/null or the daemon's own,
// standard error on /dev/null or a pipe of its own, SIGPIPE at its default,
// no signal blocked, and in a new process group whose id is its pid, and
// lists it among the children not reaped yet. None when it cannot be
// started, with errno saying why (ECANCELED once end_all_children has run).
// Every child it starts must be reaped by reap_child or kill_and_reap.
std::optional<SpawnedChild> spawn_child(const std::string& path, const std::vector<std::string>& args,
                                        ChildStdin in = ChildStdin::null_device,
                                        ChildStderr err = ChildStderr::null_device);

// The one wait that reaps a child of spawn_child: blocks until it exits,
// then collects it and takes it off the list in one step, so nothing signals
// its id once it is free. Its wait status; none when it cannot be waited for
// (the kernel reaped it because SIGCHLD was ignored).
std::optional<int> reap_child(pid_t pid);

// SIGKILL to the process group of a child of spawn_child, sent only while
// the child is listed and seen unreaped (its id is then still its group's),
// then reap_child.
void kill_and_reap(pid_t pid);

// For the daemon's exit path: SIGKILL to the process group of every listed
// child seen unreaped, and no child starts after it. Reaps nothing.
void end_all_children();

// "{message} (os error {errno})", the form in which system errors are stored.
std::string os_error_text(int err);

// ---- internal failures and threads ----

// Writes "{what}" and a line feed to standard error, then ends the calling
// thread; on the main thread it ends the process with status 101.
[[noreturn]] void internal_failure(std::string_view what);

// Starts `body` on a new detached thread; a thread that cannot be started is
// an internal failure ("failed to spawn thread: {os error}").
void spawn_detached(std::function<void()> body);

// A mutex for a table shared between threads that remembers a holder which
// failed: when a PoisonGuard's scope is left by an exception, the table may be
// half-updated and the mutex is poisoned for good.
class PoisonableMutex {
private:
    friend class PoisonGuard;
    std::mutex mutex_;
    bool poisoned_ = false;  // under mutex_
};

// Holds a PoisonableMutex for its scope. Finding it poisoned is an internal
// failure ("{name} lock poisoned"): the calling thread ends, the main thread
// ends the process with status 101.
class PoisonGuard {
public:
    PoisonGuard(PoisonableMutex& mutex, std::string_view name);
    ~PoisonGuard();
    PoisonGuard(const PoisonGuard&) = delete;
    PoisonGuard& operator=(const PoisonGuard&) = delete;

private:
    PoisonableMutex& mutex_;
    int exceptions_at_lock_;
};

// ---- process metrics ----

// The value of the first line starting with `key` whose rest, trimmed, is a
// whole unsigned number; 0 when no line has one.
uint64_t scan_counter(std::string_view text, std::string_view key);

// pid -> [read_bytes, write_bytes] from /proc/PID/io, in list order; a
// process whose file cannot be read as UTF-8 has no member.
json::object io_counters_map(const std::vector<int32_t>& pids,
                             const std::filesystem::path& proc_root = "/proc");

// pid -> PSS bytes (the first valid "Pss:" line's kB x 1024) from
// /proc/PID/smaps_rollup, in list order; no valid line, no member.
json::object pss_map(const std::vector<int32_t>& pids,
                     const std::filesystem::path& proc_root = "/proc");

// The GPU sampler's per-process objects keyed by pid in decimal (ordered by
// pid).
json::object gpu_map(const std::unordered_map<int32_t, json::object>& sample);

}  // namespace tarvi

// ---- address texts ----

#include <array>

namespace tarvi {

// Dotted decimal without leading zeros: 127.0.0.1.
std::string ipv4_text(const std::array<uint8_t, 4>& bytes);

// RFC 5952: lower-case groups without leading zeros, the longest run (the
// first of equal ones) of two or more zero groups as "::", and an
// IPv4-mapped address as "::ffff:" and its IPv4 text.
std::string ipv6_text(const std::array<uint8_t, 16>& bytes);

}  // namespace tarvi
