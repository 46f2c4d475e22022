// Test helper: reads what a child or a thread wrote into a pipe.
#pragma once

#include "probes/util/files.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace tarvi {

// Reads `fd` to its end (EINTR repeated, another error ends the read), then
// closes it.
inline std::string read_pipe_to_end(int fd) {
    UniqueFd owner(fd);
    std::string bytes;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        bytes.append(buf, static_cast<size_t>(n));
    }
    return bytes;
}

}  // namespace tarvi
