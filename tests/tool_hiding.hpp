// For tests that need a machine without outside tools: hides the tool
// directories from the calling process and its children.
#pragma once

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

// Call in a single-threaded child process: gives it a private mount
// namespace with an empty read-only file system over each tool directory that
// find_tool searches besides PATH. False when that is not possible (not root).
inline bool hide_system_tools() {
    if (::unshare(CLONE_NEWNS) != 0) return false;
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    for (const char* dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
        struct stat st;
        if (::lstat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) continue;  // merged /usr: a link
        if (::mount("none", dir, "tmpfs", MS_RDONLY, nullptr) != 0) return false;
    }
    return true;
}
