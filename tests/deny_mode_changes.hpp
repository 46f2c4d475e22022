// Test helper: makes every later change of a file's mode fail with EPERM, in
// the calling process and in what it runs, so that a file keeps the mode it
// was made with and a test can read it. For a child process only: it cannot
// be undone.
#pragma once

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstddef>

namespace tarvi {

#if defined(__x86_64__)
inline constexpr bool MODE_CHANGES_CAN_BE_DENIED = true;
#else
inline constexpr bool MODE_CHANGES_CAN_BE_DENIED = false;  // the filter knows the x86-64 calls only
#endif

// Installs a seccomp filter that answers chmod, fchmod, fchmodat and
// fchmodat2 with EPERM and lets every other call through; false when it
// cannot be installed.
inline bool deny_mode_changes() {
#if defined(__x86_64__)
    constexpr unsigned FCHMODAT2 = 452;  // newer than some headers
    sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_chmod, 4, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_fchmod, 3, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_fchmodat, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, FCHMODAT2, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
    };
    const sock_fprog fprog{static_cast<unsigned short>(sizeof program / sizeof program[0]), program};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &fprog) == 0;
#else
    return false;
#endif
}

}  // namespace tarvi
