// Outside tools: finding them, and the one place that starts, signals and
// reaps children (spawn_child and the table of children not reaped yet),
// with the time-limited tool run built on it. Nothing here prints or throws;
// every failure is an absent result, with its reason where one is asked for.
#pragma once

#include "probes/util/files.hpp"
#include "probes/util/machine.hpp"

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvi {

inline constexpr const char* FALLBACK_TOOL_DIRS[] = {"/usr/sbin", "/sbin", "/usr/bin", "/bin"};
inline constexpr std::chrono::milliseconds TOOL_POLL_STEP{20};
// The most one run keeps of a captured stream: far above what smartctl,
// vtysh, birdc or tcpdump print. A run whose stream passes it has failed, and
// the child and its process group are ended then.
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

// The entries of a PATH value (none when PATH is unset: no entries), then
// FALLBACK_TOOL_DIRS: the directories a tool is searched in by default.
std::vector<std::filesystem::path> tool_search_dirs(const char* path_value);

// `machine.tool_dirs` (by default tool_search_dirs of PATH as it stands now)
// searched for `name`.
std::optional<std::filesystem::path> find_tool(std::string_view name, const MachinePaths& machine = {});

struct ToolOutput {
    int32_t exit_code = -1;  // 0..255 on a normal exit, else -1
    std::string output;      // every byte of standard output
    std::string errors;      // every byte of standard error, when ToolRun captures it
};

// How one run goes: with a time-out or until the tool ends by itself (the
// wait after its exit for the end of its output is bounded either way),
// standard error on /dev/null or captured like standard output, and standard
// input on /dev/null or a pipe that holds `input` (at most PIPE_BUF bytes)
// and then ends.
struct ToolRun {
    std::optional<std::chrono::nanoseconds> timeout{};
    bool capture_errors = false;
    std::optional<std::string_view> input{};
};

// Why a run gave no output.
enum class ToolFailure {
    missing,          // not found
    not_started,      // ToolRunResult::start_error says why
    not_waitable,     // the kernel reaped it by itself (SIGCHLD ignored)
    past_time_out,    // still running at its deadline
    output_unended,   // it exited, but a captured stream was still open at the limit
    output_too_long,  // a captured stream passed TOOL_OUTPUT_MAX bytes
};

// The outcome of a run: its output, or why there is none.
struct ToolRunResult {
    std::optional<ToolOutput> output;
    ToolFailure failure = ToolFailure::missing;  // only when `output` is none
    int start_error = 0;                         // errno, when not_started
};

// Runs `program` (looked up with find_tool in `machine` unless it holds '/') with stdin
// and stderr on /dev/null and stdout captured, polling every TOOL_POLL_STEP;
// the calling thread reads the output itself, so nothing of the run outlives
// it. None when missing, not startable, not waitable, past `timeout`, when
// the output has not reached its end by the deadline (or TOOL_OUTPUT_GRACE
// after the exit, when later), or as soon as it passes TOOL_OUTPUT_MAX; then
// the child and its whole process group are killed (only when the child is
// seen unreaped) and the child reaped. A read error keeps the bytes read before
// it; memory running out while storing gives empty output. Every child is
// reaped before it returns. Needs SIGCHLD not ignored: a child the kernel
// reaped by itself gives none.
std::optional<ToolOutput> run_tool(const std::string& program, const std::vector<std::string>& args,
                                   std::chrono::nanoseconds timeout, const MachinePaths& machine = {});

// The same, run as `run` says (each captured stream is bounded and must reach
// its end as above), with the reason when there is no output.
ToolRunResult run_tool(const std::string& program, const std::vector<std::string>& args, const ToolRun& run,
                       const MachinePaths& machine = {});

// A started child and the read ends of its standard output and (when piped)
// standard error.
struct SpawnedChild {
    pid_t pid;
    UniqueFd out;
    UniqueFd err;
};

// Standard input of a child: /dev/null, the daemon's own, or a new pipe that
// holds `held` (at most PIPE_BUF bytes, written whole before the child
// starts) and then ends.
struct ChildStdin {
    enum Source { null_device, inherited, bytes };
    Source source = null_device;
    std::string_view held{};
    ChildStdin(Source s = null_device) : source(s) {}
    static ChildStdin holding(std::string_view b) {
        ChildStdin in(bytes);
        in.held = b;
        return in;
    }
};
enum class ChildStderr { null_device, piped };

// Starts `path` (argument zero is the path itself) with standard output on a
// new close-on-exec pipe, standard input as `in` says, standard error on
// /dev/null or a pipe of its own, SIGPIPE at its default,
// no signal blocked, and in a new process group whose id is its pid, and
// lists it among the children not reaped yet. None when it cannot be
// started, with errno saying why (ECANCELED once end_all_children has run,
// E2BIG for more input than a pipe is sure to hold).
// Every child it starts must be reaped by reap_child or kill_and_reap.
std::optional<SpawnedChild> spawn_child(const std::string& path, const std::vector<std::string>& args,
                                        ChildStdin in = ChildStdin::null_device,
                                        ChildStderr err = ChildStderr::null_device);

// The one wait that reaps a child of spawn_child: blocks until it exits,
// then collects it and takes it off the list in one step, so nothing signals
// its id once it is free. Its wait status; none when it cannot be waited for
// (the kernel reaped it because SIGCHLD was ignored).
std::optional<int> reap_child(pid_t pid);

// SIGKILL to a child of spawn_child and to its process group, whose id is
// the child's: what it left behind in the group ends with it, and so does a
// child that moved to another group. Only for a child not reaped yet, whose
// id is still its own.
void kill_child_and_group(pid_t pid);

// kill_child_and_group, sent only while the child is listed and seen
// unreaped, then reap_child.
void kill_and_reap(pid_t pid);

// For the daemon's exit path: kill_child_and_group for every listed child
// seen unreaped, and no child starts after it. Reaps nothing.
void end_all_children();

}  // namespace tarvi
