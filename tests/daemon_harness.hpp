// Test helpers shared by the suites that run the built daemon or fake tools:
// a temporary directory, fake tool scripts, and one running daemon.
#pragma once

#include "probes/util.hpp"
#include "tests/child_process.hpp"
#include "tests/pipe_reading.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tarvi::harness {

namespace fs = std::filesystem;

// The user nobody, for files and directories of another user than root.
inline constexpr uid_t NOBODY = 65534;

// The files the daemon writes into its run directory.
inline constexpr const char* SNAPSHOT_FILES[] = {"procs.json", "conns.json", "smart.json",
                                                 "lan.json",   "routing.json", "net.json"};

// A fresh directory under `base`, removed with everything in it at the end.
struct TempDir {
    fs::path path;
    explicit TempDir(const char* tag = "tarvi-test", const char* base = "/tmp") {
        std::string tmpl = std::string(base) + "/" + tag + "-XXXXXX";
        if (::mkdtemp(tmpl.data())) path = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        if (!path.empty()) fs::remove_all(path, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
};

inline void write_text(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// A shell script with mode 0755 (or 0644 when not `executable`).
inline void write_script(const fs::path& p, std::string_view body, bool executable = true) {
    write_text(p, "#!/bin/sh\n" + std::string(body) + "\n");
    ::chmod(p.c_str(), executable ? 0755 : 0644);
}

// `dir` first, then the current PATH.
inline std::string path_with(const fs::path& dir) {
    const char* old = std::getenv("PATH");
    return dir.string() + ":" + (old ? old : "/usr/sbin:/usr/bin:/sbin:/bin");
}

// SIGTERM, then SIGKILL when `pid` has not ended after 5 s; always reaped.
inline void terminate_and_reap(pid_t pid) {
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 50; ++i) {
        if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    kill_and_wait(pid);
}

// Whether a process of group `pgid` is still running (zombies do not count).
inline bool group_running(pid_t pgid) {
    for (int32_t pid : list_pids()) {
        const auto stat = read_file("/proc/" + std::to_string(pid) + "/stat");
        if (!stat) continue;
        // "pid (comm) state ppid pgrp ...": the name may hold anything but
        // ends at the last ')'.
        const size_t close = stat->rfind(')');
        if (close == std::string::npos) continue;
        const auto fields = split_white_space(std::string_view(*stat).substr(close + 1));
        if (fields.size() < 3 || fields[0] == "Z") continue;
        if (parse_pid(fields[2]) == pgid) return true;
    }
    return false;
}

// Waits up to `limit` for every process of group `pgid` to end; whether they
// all did. Kills what is left either way, so nothing outlives the test.
inline bool group_ends(pid_t pgid, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (group_running(pgid)) {
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(-pgid, SIGKILL);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

using EnvList = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Where a Daemon's standard error goes.
enum class DaemonStderr { inherited, piped };

// One run of the built daemon with TARVI_RUN_DIR set to `run` and the given
// variables set (a none value unsets one), started with the `ignored`
// signals ignored (an ignored signal stays ignored across exec); its
// standard output is a pipe, and so is its standard error when asked.
// Killed and reaped when the object goes, if still running.
struct Daemon {
    pid_t pid = -1;
    int out = -1;
    int err = -1;
    fs::path run;

    Daemon(fs::path run_directory, const EnvList& env = {}, std::initializer_list<int> ignored = {},
           DaemonStderr stderr_to = DaemonStderr::inherited)
        : run(std::move(run_directory)) {
        int fds[2], err_fds[2] = {-1, -1};
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        if (stderr_to == DaemonStderr::piped && ::pipe2(err_fds, O_CLOEXEC) != 0) {
            ::close(fds[0]), ::close(fds[1]);
            return;
        }
        pid = ::fork();
        if (pid == 0) {
            ::dup2(fds[1], 1);
            if (err_fds[1] >= 0) ::dup2(err_fds[1], 2);
            for (int sig : ignored) ::signal(sig, SIG_IGN);
            ::setenv("TARVI_RUN_DIR", run.c_str(), 1);
            for (const auto& [name, value] : env) {
                if (value)
                    ::setenv(name.c_str(), value->c_str(), 1);
                else
                    ::unsetenv(name.c_str());
            }
            ::execl(TARVI_HELPER_BIN, TARVI_HELPER_BIN, nullptr);
            ::_exit(127);
        }
        ::close(fds[1]);
        out = fds[0];
        if (err_fds[1] >= 0) ::close(err_fds[1]);
        err = err_fds[0];
    }
    ~Daemon() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        if (out >= 0) ::close(out);
        if (err >= 0) ::close(err);
    }
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    bool started() const { return pid > 0; }

    // The next line of standard output, without its line feed; what was read
    // when the output ends first.
    std::string read_line() {
        std::string line;
        char c;
        while (::read(out, &c, 1) == 1 && c != '\n') line += c;
        return line;
    }

    // The next line of the piped standard error, without its line feed, once
    // it is whole; none when it is not whole within `limit`.
    std::optional<std::string> read_error_line(std::chrono::milliseconds limit = std::chrono::seconds(15)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        std::string line;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p{err, POLLIN, 0};
            char c;
            if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) <= 0 || ::read(err, &c, 1) != 1)
                return std::nullopt;
            if (c == '\n') return line;
            line += c;
        }
    }

    // The file's contents once it exists, polling every 50 ms up to `limit`.
    std::optional<std::string> wait_for_file(std::string_view name,
                                             std::chrono::milliseconds limit = std::chrono::seconds(15)) const {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (auto text = read_file(run / std::string(name))) return text;
            if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    // All that the daemon wrote to its piped standard error; read once it
    // has ended (after stop()), as the read waits for the end.
    std::string error_output() {
        const int fd = std::exchange(err, -1);
        return fd >= 0 ? read_pipe_to_end(fd) : std::string();
    }

    // Sends `sig` and reaps the daemon: its exit status, or 128 + the signal
    // that ended it.
    int stop(int sig = SIGTERM) {
        if (pid <= 0) return -1;
        ::kill(pid, sig);
        int status = 0;
        ::waitpid(pid, &status, 0);
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
};

}  // namespace tarvi::harness
