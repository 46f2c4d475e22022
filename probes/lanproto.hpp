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
