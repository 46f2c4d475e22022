// What neighbours announce on the local network: the frame classifier, the
// address texts every decoder writes, and the protocol decoders. Nothing here
// keeps state, reads a clock or does input or output, and no decoder fails:
// every read is bounded by the bytes received, and a short or malformed
// payload gives fewer members, empty texts, null or no detail. Every text and
// list of a detail that the LAN tables keep has a size limit, so a detail's
// size does not depend on the frame's.
#pragma once

#include "probes/util.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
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

// The other texts the LAN tables keep without a tighter limit (LLDP chassis
// and port IDs, port description and system name; CDP device ID, port and
// platform; mDNS host names and service types; the DHCP domain name) are cut
// to at most this many bytes of UTF-8, at a character boundary. LLDP's
// strings hold at most 255 octets, and so do a DNS name on the wire and a
// DHCP option; CDP names host names and interfaces. A field of that size
// that is UTF-8 is never cut. With the count limits, this bounds a detail
// whatever the frame size.
inline constexpr size_t LAN_TEXT_MAX_BYTES = 255;
// Most prefixes kept of one router advertisement: all that fit in one
// advertisement on a 1500-byte link (32 bytes each after 56 bytes of
// headers); a router with more sends several advertisements.
inline constexpr size_t RA_MAX_PREFIXES = 45;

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
// A router advertisement's detail lists its first RA_MAX_PREFIXES prefixes.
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
// value in its first place. Texts are bounded (DESC_MAX_CHARS,
// LAN_TEXT_MAX_BYTES). Possibly empty; never fails.
json::object decode_lldp(Bytes data);

// The names of the enabled LLDP capability bits set in `word`, in table
// order ("other", "repeater", "bridge", "wlan", "router", "telephone",
// "docsis", "station"); higher bits have no name.
std::vector<std::string_view> lldp_capabilities(uint16_t word);

// ---- CDP and STP ----

// The TLVs of one CDP message (after the 8-byte SNAP header) as an object with
// "name", "mgmt", "port", "caps", "desc", "platform" and "vlan" in the order
// their TLVs first occur; texts bounded as in decode_lldp. Empty under 8
// bytes; never fails.
json::object decode_cdp(Bytes data);

// The names of the CDP capability bits set in `word`, sorted by their bytes,
// each once ("bridge" stands for three bits); higher bits have no name.
std::vector<std::string_view> cdp_capabilities(uint32_t word);

// A spanning-tree bridge PDU (from the LLC header on) as {"version", "root",
// "cost", "bridge", "port"}; none under 38 bytes, without the 42 42 SAPs, or
// for a topology-change notice (BPDU type 0x80), which names no bridge.
std::optional<json::object> decode_stp(Bytes data);

// ---- UDP services ----

inline constexpr size_t DHCP_OPTIONS_OFFSET = 240;  // fixed BOOTP header, then the cookie
inline constexpr std::array<uint8_t, 4> DHCP_MAGIC_COOKIE = {0x63, 0x82, 0x53, 0x63};
inline constexpr size_t DHCP_TEXT_MAX_CHARS = 63;
inline constexpr size_t SSDP_SERVER_MAX_CHARS = 120;
inline constexpr size_t SSDP_LOCATION_MAX_CHARS = 300;
inline constexpr size_t SSDP_USN_MAX_CHARS = 200;
inline constexpr size_t NETBIOS_NAME_MAX_CHARS = 15;
inline constexpr size_t LLMNR_MAX_QUESTIONS = 3;
inline constexpr unsigned MAX_NAME_POINTERS = 19;  // a 20th pointer ends the name
// A name ends with the label that brings its text to this many bytes or more.
// No name of a well-formed message comes near it (at most 255 bytes on the
// wire); it stops compression loops from turning one frame into megabytes.
inline constexpr size_t DNS_NAME_MAX_BYTES = 1024;
inline constexpr size_t MDNS_MAX_NAMES = 5;
inline constexpr size_t MDNS_MAX_SERVICES = 12;
inline constexpr size_t MDNS_MODEL_MAX_CHARS = 60;
// TXT keys that name a device's model; none ranks before another.
inline constexpr std::array<std::string_view, 4> MDNS_MODEL_KEYS = {"model", "md", "ty", "fn"};

// Names the protocol of one UDP datagram by its ports (DHCP, mDNS, SSDP,
// LLMNR, NetBIOS, tested in that order; either port matches) and decodes its
// payload. `src_ip` is the IPv4 or IPv6 text of the packet's source; `sender`
// goes unchanged into the observation. Never fails.
Observation decode_udp(uint16_t src_port, uint16_t dst_port, Bytes payload, std::string_view src_ip,
                       std::string sender);

// A BOOTP message with the DHCP cookie as {"op", "client_mac", "yiaddr"}, then
// the members of the known options in message order; none under 240 bytes or
// without the cookie. Options cut by the end of the payload are used cut.
std::optional<json::object> decode_dhcp(Bytes payload);

// The dotted texts of the whole 4-byte groups of `value`; a shorter rest is
// ignored.
std::vector<std::string> ipv4_list(Bytes value);

// An SSDP message as {"server", "location", "st", "usn"}, each the empty text
// when its header is missing. Headers end at CR LF only; names are matched
// without regard to case.
json::object decode_ssdp(Bytes payload);

// The first name of a NetBIOS name-service message without its suffix
// character and blanks at the ends; none when the message is too short, has
// no 32-byte encoded name or the name is blank.
std::optional<std::string> decode_netbios_name(Bytes payload);

// The 16 characters (U+0000 to U+00FF) of a first-level encoded NetBIOS name,
// as UTF-8 text.
std::string decode_first_level(std::span<const uint8_t, 32> encoded);

// The question names of a DNS message: one per question the header counts,
// in message order. A header may claim up to 65535 questions with nothing
// behind it; the questions that start at or past the end of the message have
// the empty name and are kept as a count, not as strings.
struct DnsQuestions {
    std::vector<std::string> names;  // the questions that start within the message
    size_t empty_tail = 0;           // the empty-named questions after them

    size_t size() const { return names.size() + empty_tail; }
    std::string_view operator[](size_t i) const { return i < names.size() ? names[i] : std::string_view(); }
    // The first min(n, size()) names.
    std::vector<std::string> head(size_t n) const;
};

// What one DNS message (mDNS or LLMNR) says: question names, PTR records,
// A and AAAA addresses and TXT strings per owner. Names are lossy-UTF-8
// labels joined with '.', without a final dot.
struct DnsMessage {
    DnsQuestions questions;
    std::vector<std::pair<std::string, std::string>> ptr_records;  // (owner, target)
    std::map<std::string, std::vector<std::string>> addresses;     // owner -> A/AAAA texts
    std::map<std::string, std::vector<std::string>> txt_records;   // owner -> strings of its last TXT
};

// Parses a DNS message; never fails. Under 12 bytes it is empty; the record
// walk stops at the first record whose fixed part or data does not fit.
DnsMessage parse_dns_message(Bytes message);

struct DnsName {
    std::string name;
    size_t next = 0;  // where reading goes on after the name
};

// Reads the name at `offset`, following at most MAX_NAME_POINTERS compression
// pointers and ending at DNS_NAME_MAX_BYTES; labels cut by the end of the
// message are kept cut. After a pointer, `next` is the offset just behind the
// first one (unless its second byte is missing: then the message length).
DnsName read_dns_name(Bytes message, size_t offset);

// {"names", "services", "model"} of an mDNS message: the host names whose A or
// AAAA records carry `src_ip`, the announced service types and a model text;
// each name and service type cut to LAN_TEXT_MAX_BYTES.
json::object summarize_mdns(const DnsMessage& message, std::string_view src_ip);

// The first `n` names in ascending order that are not empty and do not end
// in ".arpa".
std::vector<std::string> pick_host_names(const std::set<std::string>& names, size_t n);

// `name` with every ".local" removed, found left to right in one pass.
std::string remove_local_domain(std::string_view name);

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

// Has tcpdump compile `expression` against an empty Ethernet capture in a
// new private directory $TMPDIR (else /tmp)/tarvi-bpf-PID.XXXXXX (random
// suffix, never one found there) and reads back its "-dd" listing. Blocks
// until tcpdump ends (no time-out); the directory is removed after a run,
// and stays, with the capture once written, when a step before it failed.
// Errors: a system error text, "tcpdump is not installed", or tcpdump's
// error output (trimmed, at most FILTER_ERROR_MAX_CHARS) when no instruction
// was read.
CompiledFilter compile_filter(std::string_view expression);

// The four groups of one BPF_LINE_PATTERN match (code and k with their "0x")
// as an instruction; none when one is out of range for its field.
std::optional<sock_filter> parse_bpf_instruction(std::string_view code, std::string_view jt,
                                                 std::string_view jf, std::string_view k);

// Every instruction of a "-dd" listing: the matches of BPF_LINE_PATTERN left
// to right without overlap, those out of range for their fields left out.
// Linear in the text, whatever it holds.
std::vector<sock_filter> parse_bpf_listing(std::string_view text);

// The 24-byte global header of a pcap file (little-endian, version 2.4).
std::array<uint8_t, 24> pcap_header(uint32_t link_type, uint32_t snap_len);

}  // namespace tarvi
