// Two network namespaces joined by a veth pair, for the tests and benchmarks
// that send frames on a live link (as root, with `ip` from iproute2).
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>

namespace tarvi {

// Runs a shell command with its output on the null device; its exit status.
inline int quiet(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

// Namespaces "{tag}-{pid}-a" and "-b" holding the ends "{short_tag}{pid mod
// 10^6}a" and "...b" of one veth pair, both up, IPv6 off so that the kernel
// sends nothing by itself; `ok` when all of it was built. Both namespaces
// (and with them the pair) are deleted on every path. `short_tag` has at
// most 8 characters, so that the interface names fit.
struct VethLink {
    std::string ns_a, ns_b, if_a, if_b;
    bool ok = false;
    VethLink(std::string_view tag, std::string_view short_tag) {
        const std::string id = std::to_string(::getpid());
        ns_a = std::string(tag) + "-" + id + "-a";
        ns_b = std::string(tag) + "-" + id + "-b";
        if_a = std::string(short_tag) + std::to_string(::getpid() % 1000000) + "a";
        if_b = std::string(short_tag) + std::to_string(::getpid() % 1000000) + "b";
        ok = quiet("ip netns add " + ns_a) == 0 && quiet("ip netns add " + ns_b) == 0;
        for (const auto& ns : {ns_a, ns_b})
            ok = ok && quiet("ip netns exec " + ns +
                             " sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1") == 0;
        ok = ok &&
             quiet("ip link add " + if_a + " netns " + ns_a + " type veth peer name " + if_b + " netns " + ns_b) == 0 &&
             quiet("ip -n " + ns_a + " link set " + if_a + " up") == 0 &&
             quiet("ip -n " + ns_b + " link set " + if_b + " up") == 0;
    }
    ~VethLink() {
        quiet("ip netns del " + ns_a);
        quiet("ip netns del " + ns_b);
    }
    VethLink(const VethLink&) = delete;
    VethLink& operator=(const VethLink&) = delete;
};

}  // namespace tarvi
