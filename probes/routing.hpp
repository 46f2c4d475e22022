// The network daemons that run on the machine, from a fixed table of process
// names, and the peers of the two routing suites: FRR's BGP peers and OSPF
// neighbours through `vtysh` (JSON) and BIRD's protocol instances through
// `birdc` (a text listing). Together they make the value of "routing.json".
#pragma once

#include "probes/util.hpp"

#include <array>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

namespace tarvi {

struct RoutingDaemon {
    std::string_view process;  // the whole text of /proc/PID/comm
    std::string_view label;
};

// Searched from the first row; process names are distinct, labels are not.
inline constexpr RoutingDaemon ROUTING_DAEMONS[] = {
    {"zebra", "FRR"},
    {"bgpd", "BGP"},
    {"ospfd", "OSPF"},
    {"ospf6d", "OSPFv3"},
    {"isisd", "IS-IS"},
    {"ripd", "RIP"},
    {"ripngd", "RIPng"},
    {"bfdd", "BFD"},
    {"pimd", "PIM"},
    {"ldpd", "LDP"},
    {"babeld", "Babel"},
    {"bird", "BIRD"},
    {"bird6", "BIRD"},
    {"keepalived", "VRRP"},
    {"quagga", "Quagga"},
    {"gobgpd", "BGP"},
    {"exabgp", "BGP"},
    {"olsrd", "OLSR"},
    {"batmand", "B.A.T.M.A.N."},
    {"radvd", "IPv6 RA"},
    {"dnsmasq", "DHCP/DNS"},
    {"dhcpd", "DHCP server"},
    {"kea-dhcp4", "DHCP server"},
    {"lldpd", "LLDP"},
    {"snmpd", "SNMP"},
};

// Each tool command runs at most this long before it is killed.
inline constexpr std::chrono::seconds ROUTING_TOOL_TIMEOUT{5};

using ToolArgs = std::array<std::string_view, 2>;
inline constexpr ToolArgs VTYSH_BGP_ARGS{"-c", "show bgp summary json"};
inline constexpr ToolArgs VTYSH_OSPF_ARGS{"-c", "show ip ospf neighbor json"};
inline constexpr ToolArgs BIRDC_ARGS{"show", "protocols"};

// Protocol names a `birdc` line must carry in its second field (exact bytes).
inline constexpr std::string_view BIRD_PROTOCOLS[] = {
    "Device", "Direct", "Kernel", "Static", "BGP", "OSPF", "RIP", "Babel", "BFD", "RAdv", "Pipe",
};

// Characters (not bytes) kept of a BIRD record's "info".
inline constexpr size_t BIRD_INFO_MAX_CHARS = 80;

// Process name -> label of every ROUTING_DAEMONS name that some process under
// `proc_root` carries, in the order of the first such process in the listing.
// Never fails: an unlistable root gives {}, an unreadable comm is skipped.
json::object running_daemons(const std::filesystem::path& proc_root = "/proc");

// The whole "routing.json" value {"ts","daemons","peers"}, from the
// processes under `machine.proc_root` and the tools found in `machine`. Runs `vtysh` only
// when "bgpd" or "ospfd" runs, `birdc` only when "bird" or "bird6" runs, one
// command after the other (BGP, OSPF, BIRD), each under ROUTING_TOOL_TIMEOUT.
// A missing, failing or hung tool only leaves its peers out; "ts" is read
// after the last tool run.
json::object routing_probe(const MachinePaths& machine = {});

// One BGP record {"proto","peer","family","asn","state","up","prefixes"} per
// member of each family's "peers" object, in document order. Output that is
// not one JSON object gives none.
json::array parse_bgp_summary(std::string_view output);

// One OSPF record {"proto","peer","state","addr","iface"} per neighbour entry
// (an array value gives one per element). Output that is not one JSON object
// with an object "neighbors" gives none.
json::array parse_ospf_neighbors(std::string_view output);

// The record {"proto","peer","state","info"} of one `birdc` line whose second
// field is one of `protocols`; none for a line of fewer than four fields or
// another protocol. Invalid UTF-8 is read with each bad sequence as U+FFFD.
std::optional<json::object> parse_bird_line(std::string_view line,
                                            std::span<const std::string_view> protocols);

}  // namespace tarvi
