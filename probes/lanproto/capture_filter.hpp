// The kernel filter of the LAN listener's packet socket. compile_filter is
// the one function of lanproto that does input and output: it hands tcpdump
// an empty capture on its standard input and waits for it to compile the
// expression against it; no file is written. pcap_header is pure.
#pragma once

#include "probes/lanproto/bpf_listing.hpp"
#include "probes/util/machine.hpp"

#include <linux/filter.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarvi {

// The expression compiled into the kernel filter of the packet socket: LLDP,
// CDP, STP, ARP, the UDP ports of DHCP, mDNS, SSDP, LLMNR and NetBIOS, and
// IPv6 router solicitations and advertisements.
inline constexpr std::string_view CAPTURE_FILTER =
    "ether proto 0x88cc or ether dst 01:00:0c:cc:cc:cc or ether dst 01:80:c2:00:00:00 or arp or "
    "(udp and (port 67 or port 68 or port 5353 or port 1900 or port 5355 or port 137 or port 138)) or "
    "(icmp6 and (ip6[40] == 133 or ip6[40] == 134))";

// Characters of tcpdump's error output kept as the message of a failed
// compilation.
inline constexpr size_t FILTER_ERROR_MAX_CHARS = 200;

// The outcome of compile_filter: a non-empty program, or the message of the
// failure (empty only when tcpdump ran to its end and printed neither a
// listing nor an error).
struct CompiledFilter {
    std::vector<sock_filter> program;
    std::string error;
    bool ok() const { return !program.empty(); }
};

// Has tcpdump (found in `machine`) compile `expression` against an empty
// Ethernet capture, the 24 bytes of pcap_header on its standard input
// ("-r -"), and reads back its "-dd" listing. Blocks until tcpdump ends (no
// time-out), its output bounded like every tool run's.
// Errors: "tcpdump is not installed"; the system error text when it cannot
// be started; "tcpdump: " and what failed when its run gave no output (its
// output still open after it exited, longer than TOOL_OUTPUT_MAX, or the
// run not waitable); else, when no instruction was read, tcpdump's error
// output, trimmed, at most FILTER_ERROR_MAX_CHARS (empty when it printed
// nothing there).
CompiledFilter compile_filter(std::string_view expression, const MachinePaths& machine = {});

// The 24-byte global header of a pcap file (little-endian, version 2.4).
std::array<uint8_t, 24> pcap_header(uint32_t link_type, uint32_t snap_len);

}  // namespace tarvi
