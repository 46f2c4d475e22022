// What neighbours announce on the local network: the frame classifier, the
// address texts every decoder writes, and the protocol decoders. Nothing here
// keeps state, reads a clock or does input or output, and no decoder fails:
// every read is bounded by the bytes received, and a short or malformed
// payload gives fewer members, empty texts, null or no detail.
#pragma once

#include "probes/util.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarvi {

using Bytes = std::span<const uint8_t>;

// ---- frame classifier ----

// The protocol names an observation can carry (keys of "lan.json").
inline constexpr std::array<std::string_view, 11> PROTOCOL_NAMES = {
    "LLDP", "CDP", "STP", "ARP", "IPv6 RS", "IPv6 RA", "DHCP", "mDNS", "SSDP", "LLMNR", "NetBIOS",
};

// Most characters kept of an LLDP system description or a CDP software version.
inline constexpr size_t DESC_MAX_CHARS = 160;

// One classified frame.
struct Observation {
    std::string sender;                    // MAC text of the frame's source address
    std::optional<std::string_view> proto;  // one of PROTOCOL_NAMES; none when nothing matched
    std::optional<json::object> detail;     // the decoder's result; none without a protocol
                                            // or when the decoder rejected the payload
};

// Classifies one Ethernet frame as received (beginning with the destination
// address). None for a frame under 14 bytes; otherwise an observation with
// `sender` set and a protocol when one matched. One 802.1Q tag is skipped.
std::optional<Observation> decode_frame(Bytes frame);

// Each byte as two lower-case hex digits, joined with ':' ("00:1a:2b:3c:4d:5e").
// Any length works; no bytes give the empty text.
std::string format_mac(Bytes bytes);

// Each byte as exactly two lower-case hex digits, in order.
std::vector<std::string> hex_bytes(Bytes bytes);

// ---- LLDP ----

// The TLVs of one LLDP data unit (after the Ethernet header) as an object
// with "chassis", "port", "port_desc", "name", "desc", "caps", "mgmt" and
// "vlan" in the order their TLVs first occur; a repeated TLV replaces the
// value in its first place. Possibly empty; never fails.
json::object decode_lldp(Bytes data);

// The names of the enabled LLDP capability bits set in `word`, in table
// order ("other", "repeater", "bridge", "wlan", "router", "telephone",
// "docsis", "station"); higher bits have no name.
std::vector<std::string_view> lldp_capabilities(uint16_t word);

// ---- CDP and STP ----

// The TLVs of one CDP message (after the 8-byte SNAP header) as an object with
// "name", "mgmt", "port", "caps", "desc", "platform" and "vlan" in the order
// their TLVs first occur. Empty under 8 bytes; never fails.
json::object decode_cdp(Bytes data);

// The names of the CDP capability bits set in `word`, sorted by their bytes,
// each once ("bridge" stands for three bits); higher bits have no name.
std::vector<std::string_view> cdp_capabilities(uint32_t word);

// A spanning-tree bridge PDU (from the LLC header on) as {"version", "root",
// "cost", "bridge", "port"}; none under 38 bytes or without the 42 42 SAPs.
std::optional<json::object> decode_stp(Bytes data);

// ---- UDP dispatcher ----

// Names the protocol of one UDP datagram by its ports (DHCP, mDNS, SSDP,
// LLMNR, NetBIOS, tested in that order) and decodes its payload. `src_ip` is
// the IPv4 or IPv6 text of the packet's source; `sender` goes unchanged into
// the observation. Never fails.
Observation decode_udp(uint16_t src_port, uint16_t dst_port, Bytes payload, std::string_view src_ip,
                       std::string sender);

}  // namespace tarvi

// ---- capture filter ----

#include <linux/filter.h>

namespace tarvi {

// The expression compiled into the kernel filter of the packet socket: LLDP,
// CDP, STP, ARP, the UDP ports of DHCP, mDNS, SSDP, LLMNR and NetBIOS, and
// IPv6 router solicitations and advertisements.
inline constexpr std::string_view CAPTURE_FILTER =
    "ether proto 0x88cc or ether dst 01:00:0c:cc:cc:cc or ether dst 01:80:c2:00:00:00 or arp or "
    "(udp and (port 67 or port 68 or port 5353 or port 1900 or port 5355 or port 137 or port 138)) or "
    "(icmp6 and (ip6[40] == 133 or ip6[40] == 134))";

// One instruction of the listing "tcpdump -dd" prints, such as
// "{ 0x28, 0, 0, 0x0000000c }": code and k in lower-case hex, jt and jf in
// decimal. \s is Unicode White_Space.
inline constexpr std::string_view BPF_LINE_PATTERN =
    R"(\{\s*(0x[0-9a-f]+),\s*(\d+),\s*(\d+),\s*(0x[0-9a-f]+)\s*\})";

// Characters of tcpdump's error output kept as the message of a failed
// compilation.
inline constexpr size_t FILTER_ERROR_MAX_CHARS = 200;

// The outcome of compile_filter: a non-empty program, or the message of the
// failure (which may be empty).
struct CompiledFilter {
    std::vector<sock_filter> program;
    std::string error;
    bool ok() const { return !program.empty(); }
};

// Has tcpdump compile `expression` against an empty Ethernet capture in
// $TMPDIR (else /tmp)/tarvi-bpf-PID and reads back its "-dd" listing. Blocks
// until tcpdump ends (no time-out). A directory left there that is a link,
// not a directory, not ours or writable by others is refused. Errors: a
// system error text, "tcpdump is not installed", or tcpdump's error output
// (trimmed, at most FILTER_ERROR_MAX_CHARS) when no instruction was read.
CompiledFilter compile_filter(std::string_view expression);

// The four groups of one BPF_LINE_PATTERN match (code and k with their "0x")
// as an instruction; none when one is out of range for its field.
std::optional<sock_filter> parse_bpf_instruction(std::string_view code, std::string_view jt,
                                                 std::string_view jf, std::string_view k);

// The 24-byte global header of a pcap file (little-endian, version 2.4).
std::array<uint8_t, 24> pcap_header(uint32_t link_type, uint32_t snap_len);

}  // namespace tarvi
