// TCP traffic between two network namespaces, for the tests and benchmarks
// that need `nethogs` to see some (as root, in a forked child).
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace tarvi::harness {

// In a forked child: enters the network namespace at `netns_path`, then
// until killed either serves port 7777 of `server_address` (each connection
// read to its end in a process of its own, so clients never queue) or
// connects to it and sends 4 KiB every 10 ms. Never returns.
[[noreturn]] inline void tcp_traffic(const std::string& netns_path, uint32_t server_address, bool serve) {
    const int ns = ::open(netns_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) ::_exit(2);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(7777);
    addr.sin_addr.s_addr = htonl(server_address);
    static char data[4096];
    if (serve) {
        const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, 4) != 0) ::_exit(3);
        ::signal(SIGCHLD, SIG_IGN);  // the connections' processes reap themselves
        for (;;) {
            const int c = ::accept4(s, nullptr, nullptr, SOCK_CLOEXEC);
            if (c >= 0 && ::fork() == 0) {
                while (::read(c, data, sizeof data) > 0) {
                }
                ::_exit(0);
            }
            ::close(c);
        }
    }
    const timespec pause{0, 10'000'000};
    for (;;) {
        const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            while (::write(c, data, sizeof data) > 0) ::nanosleep(&pause, nullptr);
        }
        ::close(c);
        ::nanosleep(&pause, nullptr);
    }
}

}  // namespace tarvi::harness
