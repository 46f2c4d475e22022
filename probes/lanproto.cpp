#include "probes/lanproto.hpp"

#include <algorithm>
#include <string>

namespace tarvi {

namespace {

// Every reader below is called only after the caller has tested the length.
uint16_t be16(Bytes b, size_t at) { return uint16_t(b[at] << 8 | b[at + 1]); }

uint32_t be32(Bytes b, size_t at) {
    return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | uint32_t(b[at + 3]);
}

std::string ipv4_at(Bytes b, size_t at) {
    std::array<uint8_t, 4> a;
    std::copy_n(b.begin() + at, 4, a.begin());
    return ipv4_text(a);
}

std::string ipv6_at(Bytes b, size_t at) {
    std::array<uint8_t, 16> a;
    std::copy_n(b.begin() + at, 16, a.begin());
    return ipv6_text(a);
}

// The bytes from `at` to `end`, `end` cut to the data.
Bytes cut(Bytes b, size_t at, size_t end) { return b.subspan(at, std::min(end, b.size()) - at); }

std::string lossy_text(Bytes b) {
    return lossy_utf8(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

json::value unsigned_value(uint64_t x) { return json::value(x); }

template <typename Names>
json::array names_array(const Names& names) {
    json::array a;
    a.reserve(names.size());
    for (std::string_view name : names) a.emplace_back(name);
    return a;
}

constexpr char HEX_DIGITS[] = "0123456789abcdef";

// ---- frame classifier ----

constexpr size_t ETH_HEADER_LEN = 14;
constexpr size_t VLAN_HEADER_LEN = 18;
constexpr uint16_t ETHERTYPE_VLAN = 0x8100;
constexpr uint16_t ETHERTYPE_LLDP = 0x88CC;
constexpr uint16_t ETHERTYPE_ARP = 0x0806;
constexpr uint16_t ETHERTYPE_IPV4 = 0x0800;
constexpr uint16_t ETHERTYPE_IPV6 = 0x86DD;
constexpr uint16_t MAX_8023_LENGTH = 1500;

constexpr std::array<uint8_t, 6> STP_DEST = {0x01, 0x80, 0xc2, 0x00, 0x00, 0x00};
constexpr std::array<uint8_t, 6> CDP_DEST = {0x01, 0x00, 0x0c, 0xcc, 0xcc, 0xcc};
constexpr std::array<uint8_t, 8> CDP_SNAP = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x0C, 0x20, 0x00};

constexpr size_t ARP_LEN = 28;
constexpr size_t IPV4_MIN_HEADER_LEN = 20;
constexpr size_t IPV6_HEADER_LEN = 40;
constexpr size_t UDP_HEADER_LEN = 8;
constexpr uint8_t IP_PROTO_UDP = 17;
constexpr uint8_t IP_PROTO_ICMPV6 = 58;
constexpr uint8_t ICMPV6_ROUTER_SOLICIT = 133;
constexpr uint8_t ICMPV6_ROUTER_ADVERT = 134;

constexpr size_t RA_OPTIONS_OFFSET = 16;
constexpr uint8_t RA_OPT_PREFIX_INFO = 3;
constexpr size_t RA_PREFIX_OPT_LEN = 32;

bool starts_with(Bytes b, std::span<const uint8_t> prefix) {
    return b.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), b.begin());
}

// An 802.3 frame (length instead of EtherType): STP or CDP by destination.
void decode_llc(Bytes f, size_t h, Observation& obs) {
    if (starts_with(f, STP_DEST)) {
        obs.proto = "STP";
        obs.detail = decode_stp(f.subspan(h));
    } else if (starts_with(f, CDP_DEST) && starts_with(f.subspan(h), CDP_SNAP)) {
        obs.proto = "CDP";
        obs.detail = decode_cdp(f.subspan(h + CDP_SNAP.size()));
    }
}

// `a` holds at least the 28 bytes of an ARP message; nothing of it is checked.
void decode_arp(Bytes a, Observation& obs) {
    obs.proto = "ARP";
    obs.detail = json::object{
        {"mac", format_mac(a.subspan(8, 6))},
        {"ip", ipv4_at(a, 14)},
        {"op", unsigned_value(be16(a, 6))},
    };
}

// `p` holds at least the 20 bytes of a minimal IPv4 header.
Observation decode_ipv4(Bytes p, Observation obs) {
    size_t header_len = 4 * size_t(p[0] & 0x0f);
    if (p[9] != IP_PROTO_UDP || p.size() < header_len + UDP_HEADER_LEN) return obs;
    Bytes udp = p.subspan(header_len);
    return decode_udp(be16(udp, 0), be16(udp, 2), udp.subspan(UDP_HEADER_LEN), ipv4_at(p, 12),
                      std::move(obs.sender));
}

// `q` is an ICMPv6 router advertisement of at least one byte.
void decode_router_advert(Bytes q, std::string router, Observation& obs) {
    size_t m = q.size();
    json::array prefixes;
    if (m >= RA_OPTIONS_OFFSET + 2) {
        size_t pos = RA_OPTIONS_OFFSET;
        do {
            size_t len8 = q[pos + 1];
            if (len8 == 0) break;
            if (len8 >= 4 && q[pos] == RA_OPT_PREFIX_INFO && pos + RA_PREFIX_OPT_LEN <= m)
                prefixes.emplace_back(ipv6_at(q, pos + 16) + "/" + std::to_string(q[pos + 2]));
            pos += 8 * len8;
        } while (pos + 2 <= m);
    }
    obs.proto = "IPv6 RA";
    obs.detail = json::object{
        {"router", std::move(router)},
        {"mac", obs.sender},
        {"prefixes", std::move(prefixes)},
        {"lifetime", m >= 8 ? unsigned_value(be16(q, 6)) : json::value(nullptr)},
    };
}

// `p` holds at least the 40 bytes of the fixed IPv6 header. Extension headers
// are not followed.
Observation decode_ipv6(Bytes p, Observation obs) {
    uint8_t next_header = p[6];
    std::string source = ipv6_at(p, 8);
    Bytes q = p.subspan(IPV6_HEADER_LEN);
    if (!q.empty() && next_header == IP_PROTO_ICMPV6) {
        if (q[0] == ICMPV6_ROUTER_SOLICIT) {
            obs.proto = "IPv6 RS";
            obs.detail = json::object{{"ip", std::move(source)}};
        } else if (q[0] == ICMPV6_ROUTER_ADVERT) {
            decode_router_advert(q, std::move(source), obs);
        }
    } else if (q.size() >= UDP_HEADER_LEN && next_header == IP_PROTO_UDP) {
        return decode_udp(be16(q, 0), be16(q, 2), q.subspan(UDP_HEADER_LEN), source, std::move(obs.sender));
    }
    return obs;
}

// ---- LLDP ----

constexpr unsigned LLDP_TLV_END = 0;
constexpr unsigned LLDP_TLV_CHASSIS_ID = 1;
constexpr unsigned LLDP_TLV_PORT_ID = 2;
constexpr unsigned LLDP_TLV_PORT_DESC = 4;
constexpr unsigned LLDP_TLV_SYSTEM_NAME = 5;
constexpr unsigned LLDP_TLV_SYSTEM_DESC = 6;
constexpr unsigned LLDP_TLV_SYSTEM_CAPS = 7;
constexpr unsigned LLDP_TLV_MGMT_ADDR = 8;
constexpr unsigned LLDP_TLV_ORG_SPECIFIC = 127;

constexpr uint8_t LLDP_CHASSIS_SUBTYPE_MAC = 4;
constexpr uint8_t LLDP_PORT_SUBTYPE_MAC = 3;
constexpr uint8_t LLDP_ADDR_FAMILY_IPV4 = 1;
constexpr uint8_t LLDP_ADDR_FAMILY_IPV6 = 2;
constexpr std::array<uint8_t, 3> IEEE_8021_OUI = {0x00, 0x80, 0xC2};
constexpr uint8_t IEEE_8021_PORT_VLAN_ID = 1;

struct CapabilityName {
    uint32_t bit;
    std::string_view name;
};

constexpr CapabilityName LLDP_CAPABILITIES[] = {
    {0x0001, "other"},  {0x0002, "repeater"},  {0x0004, "bridge"}, {0x0008, "wlan"},
    {0x0010, "router"}, {0x0020, "telephone"}, {0x0040, "docsis"}, {0x0080, "station"},
};

// A chassis or port ID: MAC text for the MAC subtype with a whole address,
// else the text after the subtype byte. `v` is not empty.
std::string lldp_id_text(Bytes v, uint8_t mac_subtype) {
    if (v[0] == mac_subtype && v.size() >= 7) return format_mac(v.subspan(1, 6));
    return lossy_text(v.subspan(1));
}

// A management address value of at least 2 bytes: the address text, or none
// when the address is not a whole IPv4 or IPv6 one.
std::optional<std::string> lldp_mgmt_address(Bytes v) {
    size_t string_len = v[0];  // subtype byte plus address
    if (string_len == 0) return std::nullopt;
    Bytes addr = cut(v, 2, string_len + 1);
    if (v[1] == LLDP_ADDR_FAMILY_IPV4 && addr.size() == 4) return ipv4_at(addr, 0);
    if (v[1] == LLDP_ADDR_FAMILY_IPV6 && addr.size() == 16) return ipv6_at(addr, 0);
    return std::nullopt;
}

// ---- CDP and STP ----

constexpr size_t CDP_HEADER_LEN = 4;
constexpr size_t CDP_TLV_HEADER_LEN = 4;
constexpr uint16_t CDP_TLV_DEVICE_ID = 1;
constexpr uint16_t CDP_TLV_ADDRESSES = 2;
constexpr uint16_t CDP_TLV_PORT_ID = 3;
constexpr uint16_t CDP_TLV_CAPABILITIES = 4;
constexpr uint16_t CDP_TLV_SOFTWARE_VERSION = 5;
constexpr uint16_t CDP_TLV_PLATFORM = 6;
constexpr uint16_t CDP_TLV_NATIVE_VLAN = 10;

constexpr CapabilityName CDP_CAPABILITIES[] = {
    {0x001, "router"},  {0x002, "bridge"}, {0x004, "bridge"},   {0x008, "bridge"},    {0x010, "station"},
    {0x020, "igmp"},    {0x040, "repeater"}, {0x080, "telephone"}, {0x100, "remote"},
};

// The IPv4 text of the last 4-byte address among the entries of an
// addresses value, or none. The protocol type and bytes are not examined.
std::optional<std::string> cdp_last_ipv4(Bytes v) {
    size_t k = v.size();
    if (k < 4) return std::nullopt;
    uint32_t count = be32(v, 0);
    std::optional<std::string> found;
    size_t off = 4;
    for (uint32_t i = 0; i < count; ++i) {
        if (off + 2 > k) break;
        size_t x = off + 2 + v[off + 1];  // past the protocol bytes
        if (x + 2 > k) break;
        size_t addr_len = be16(v, x);
        Bytes addr = cut(v, x + 2, x + 2 + addr_len);
        if (addr.size() == 4) found = ipv4_at(addr, 0);
        off = x + 2 + addr_len;
    }
    return found;
}

// The text before the first line feed, without a carriage return just
// before it.
std::string_view first_line(std::string_view text) {
    auto lines = split_lines(text);
    return lines.empty() ? std::string_view() : lines.front();
}

constexpr size_t STP_MIN_LEN = 38;
constexpr uint8_t LLC_SAP_STP = 0x42;

// "{priority}/{mac}" of an 8-byte bridge identifier at `at`.
std::string bridge_id(Bytes d, size_t at) {
    return std::to_string(be16(d, at)) + "/" + format_mac(d.subspan(at + 2, 6));
}

}  // namespace

// ---- frame classifier ----

std::vector<std::string> hex_bytes(Bytes bytes) {
    std::vector<std::string> out;
    out.reserve(bytes.size());
    for (uint8_t b : bytes) out.push_back({HEX_DIGITS[b >> 4], HEX_DIGITS[b & 0x0f]});
    return out;
}

std::string format_mac(Bytes bytes) {
    // The hex_bytes texts joined with ':', written in place.
    if (bytes.empty()) return {};
    std::string out(bytes.size() * 3 - 1, ':');
    for (size_t i = 0; i < bytes.size(); ++i) {
        out[3 * i] = HEX_DIGITS[bytes[i] >> 4];
        out[3 * i + 1] = HEX_DIGITS[bytes[i] & 0x0f];
    }
    return out;
}

std::optional<Observation> decode_frame(Bytes f) {
    size_t n = f.size();
    if (n < ETH_HEADER_LEN) return std::nullopt;
    uint16_t type = be16(f, 12);
    size_t h = ETH_HEADER_LEN;
    if (n >= VLAN_HEADER_LEN && type == ETHERTYPE_VLAN) {  // one 802.1Q tag, never a second
        type = be16(f, 16);
        h = VLAN_HEADER_LEN;
    }
    Observation obs;
    obs.sender = format_mac(f.subspan(6, 6));
    if (type == ETHERTYPE_LLDP) {
        obs.proto = "LLDP";
        obs.detail = decode_lldp(f.subspan(h));
    } else if (type <= MAX_8023_LENGTH) {
        // The payload runs to the end of the frame; the length is not used.
        decode_llc(f, h, obs);
    } else if (type == ETHERTYPE_ARP && n >= h + ARP_LEN) {
        decode_arp(f.subspan(h), obs);
    } else if (type == ETHERTYPE_IPV4 && n >= h + IPV4_MIN_HEADER_LEN) {
        return decode_ipv4(f.subspan(h), std::move(obs));
    } else if (type == ETHERTYPE_IPV6 && n >= h + IPV6_HEADER_LEN) {
        return decode_ipv6(f.subspan(h), std::move(obs));
    }
    return obs;
}

// ---- LLDP ----

std::vector<std::string_view> lldp_capabilities(uint16_t word) {
    std::vector<std::string_view> names;
    for (const auto& cap : LLDP_CAPABILITIES)
        if (word & cap.bit) names.push_back(cap.name);
    return names;
}

json::object decode_lldp(Bytes d) {
    json::object o;
    size_t n = d.size();
    size_t pos = 0;
    while (pos + 2 <= n) {
        unsigned type = d[pos] >> 1;
        size_t len = size_t(d[pos] & 1) << 8 | d[pos + 1];
        Bytes v = cut(d, pos + 2, pos + 2 + len);  // a TLV past the end keeps the bytes there
        if (type == LLDP_TLV_END) break;
        switch (type) {
        case LLDP_TLV_CHASSIS_ID:
            if (!v.empty()) o["chassis"] = lldp_id_text(v, LLDP_CHASSIS_SUBTYPE_MAC);
            break;
        case LLDP_TLV_PORT_ID:
            if (!v.empty()) o["port"] = lldp_id_text(v, LLDP_PORT_SUBTYPE_MAC);
            break;
        case LLDP_TLV_PORT_DESC:
            o["port_desc"] = lossy_text(v);
            break;
        case LLDP_TLV_SYSTEM_NAME:
            o["name"] = lossy_text(v);
            break;
        case LLDP_TLV_SYSTEM_DESC:
            o["desc"] = truncate_chars(lossy_text(v), DESC_MAX_CHARS);
            break;
        case LLDP_TLV_SYSTEM_CAPS:
            // Bytes 0-1 are the system capabilities, 2-3 the enabled ones.
            if (v.size() >= 4) o["caps"] = names_array(lldp_capabilities(be16(v, 2)));
            break;
        case LLDP_TLV_MGMT_ADDR:
            if (v.size() >= 2)
                if (auto addr = lldp_mgmt_address(v)) o["mgmt"] = std::move(*addr);
            break;
        case LLDP_TLV_ORG_SPECIFIC:
            if (v.size() >= 6 && starts_with(v, IEEE_8021_OUI) && v[3] == IEEE_8021_PORT_VLAN_ID)
                o["vlan"] = unsigned_value(be16(v, 4));
            break;
        default:  // time to live and the rest
            break;
        }
        pos += 2 + len;  // the stated length: a cut TLV ends the walk
    }
    return o;
}

// ---- CDP and STP ----

std::vector<std::string_view> cdp_capabilities(uint32_t word) {
    std::vector<std::string_view> names;
    for (const auto& cap : CDP_CAPABILITIES)
        if (word & cap.bit) names.push_back(cap.name);
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

json::object decode_cdp(Bytes d) {
    json::object o;
    size_t n = d.size();
    if (n < CDP_HEADER_LEN + CDP_TLV_HEADER_LEN) return o;
    size_t pos = CDP_HEADER_LEN;
    while (pos + CDP_TLV_HEADER_LEN <= n) {
        size_t len = be16(d, pos + 2);  // header included
        if (len < CDP_TLV_HEADER_LEN) break;
        uint16_t type = be16(d, pos);
        Bytes v = cut(d, pos + CDP_TLV_HEADER_LEN, pos + len);
        switch (type) {
        case CDP_TLV_DEVICE_ID:
            o["name"] = lossy_text(v);
            break;
        case CDP_TLV_ADDRESSES:
            if (auto addr = cdp_last_ipv4(v)) o["mgmt"] = std::move(*addr);
            break;
        case CDP_TLV_PORT_ID:
            o["port"] = lossy_text(v);
            break;
        case CDP_TLV_CAPABILITIES:
            if (v.size() >= 4) o["caps"] = names_array(cdp_capabilities(be32(v, 0)));
            break;
        case CDP_TLV_SOFTWARE_VERSION:
            o["desc"] = truncate_chars(first_line(lossy_text(v)), DESC_MAX_CHARS);
            break;
        case CDP_TLV_PLATFORM:
            o["platform"] = lossy_text(v);
            break;
        case CDP_TLV_NATIVE_VLAN:
            if (v.size() >= 2) o["vlan"] = unsigned_value(be16(v, 0));
            break;
        default:
            break;
        }
        pos += len;
    }
    return o;
}

std::optional<json::object> decode_stp(Bytes d) {
    if (d.size() < STP_MIN_LEN || d[0] != LLC_SAP_STP || d[1] != LLC_SAP_STP) return std::nullopt;
    // Offsets count from the LLC header; whatever stands there (padding of a
    // short notification too) is read as a configuration BPDU.
    return json::object{
        {"version", unsigned_value(d[5])},
        {"root", bridge_id(d, 8)},
        {"cost", unsigned_value(be32(d, 16))},
        {"bridge", bridge_id(d, 20)},
        {"port", unsigned_value(be16(d, 28))},
    };
}

// ---- UDP dispatcher ----

// PLACEHOLDER until the UDP decoders land: names the protocol by port only
// and gives no detail.
Observation decode_udp(uint16_t src_port, uint16_t dst_port, Bytes /*payload*/, std::string_view /*src_ip*/,
                       std::string sender) {
    struct PortRow {
        uint16_t port;
        std::string_view proto;
    };
    static constexpr PortRow UDP_PORTS[] = {
        {67, "DHCP"}, {68, "DHCP"}, {5353, "mDNS"}, {1900, "SSDP"}, {5355, "LLMNR"}, {137, "NetBIOS"}, {138, "NetBIOS"},
    };
    Observation obs;
    obs.sender = std::move(sender);
    for (const auto& row : UDP_PORTS) {
        if (src_port == row.port || dst_port == row.port) {
            obs.proto = row.proto;
            break;
        }
    }
    return obs;
}

}  // namespace tarvi

// ---- capture filter ----

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

extern char** environ;

namespace tarvi {

namespace {

constexpr uint32_t LINKTYPE_ETHERNET = 1;
constexpr uint32_t CAPTURE_SNAP_LEN = 65535;

void put_le(std::array<uint8_t, 24>& out, size_t at, uint32_t value, size_t size) {
    for (size_t i = 0; i < size; ++i) out[at + i] = uint8_t(value >> (8 * i));
}

// A number of the listing: digits only (parse_unsigned alone would take a '+').
template <std::unsigned_integral T>
std::optional<T> listing_number(std::string_view digits, int base) {
    if (digits.empty() || digits.front() == '+') return std::nullopt;
    return parse_unsigned<T>(digits, base);
}

// The offset of the first character at or after `at` that is not White_Space.
size_t skip_white_space(std::string_view text, size_t at) {
    const std::string_view kept = trim_white_space(text.substr(at));
    return kept.empty() ? text.size() : size_t(kept.data() - text.data());
}

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Matches BPF_LINE_PATTERN at text[at] (a '{'). The pattern has no point
// where backtracking could matter, so one forward pass decides. On a match
// gives the four groups and moves `at` past the closing brace.
std::optional<std::array<std::string_view, 4>> match_bpf_line(std::string_view text, size_t& at) {
    size_t i = at + 1;
    auto literal = [&](char c) {
        if (i >= text.size() || text[i] != c) return false;
        ++i;
        return true;
    };
    auto run = [&](size_t from, bool (*accept)(char)) {
        size_t j = from;
        while (j < text.size() && accept(text[j])) ++j;
        return j;
    };
    auto hex_group = [&]() -> std::optional<std::string_view> {
        if (text.substr(i, 2) != "0x") return std::nullopt;
        const size_t end = run(i + 2, is_lower_hex);
        if (end == i + 2) return std::nullopt;
        const auto group = text.substr(i, end - i);
        i = end;
        return group;
    };
    auto dec_group = [&]() -> std::optional<std::string_view> {
        const size_t end = run(i, is_digit);
        if (end == i) return std::nullopt;
        const auto group = text.substr(i, end - i);
        i = end;
        return group;
    };

    std::array<std::string_view, 4> groups;
    i = skip_white_space(text, i);
    auto code = hex_group();
    if (!code || !literal(',')) return std::nullopt;
    i = skip_white_space(text, i);
    auto jt = dec_group();
    if (!jt || !literal(',')) return std::nullopt;
    i = skip_white_space(text, i);
    auto jf = dec_group();
    if (!jf || !literal(',')) return std::nullopt;
    i = skip_white_space(text, i);
    auto k = hex_group();
    if (!k) return std::nullopt;
    i = skip_white_space(text, i);
    if (!literal('}')) return std::nullopt;
    groups = {*code, *jt, *jf, *k};
    at = i;
    return groups;
}

// Every instruction of a "-dd" listing, matches left to right without
// overlap, out-of-range ones left out.
std::vector<sock_filter> parse_bpf_listing(std::string_view text) {
    std::vector<sock_filter> program;
    size_t at = text.find('{');
    while (at != std::string_view::npos) {
        size_t next = at + 1;
        if (auto groups = match_bpf_line(text, at)) {
            next = at;
            if (auto insn = parse_bpf_instruction((*groups)[0], (*groups)[1], (*groups)[2], (*groups)[3]))
                program.push_back(*insn);
        }
        at = text.find('{', next);
    }
    return program;
}

struct CapturedRun {
    int start_error = 0;  // errno when the program could not be started
    std::string out;
    std::string err;
};

// Runs `program` with stdin on /dev/null and both stdout and stderr
// captured whole, SIGPIPE back at its default, and waits for it without a
// time-out. The exit status is not kept: nobody looks at it.
CapturedRun run_capturing(const std::string& program, const std::vector<std::string>& args) {
    CapturedRun run;
    int out_pipe[2], err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) return {errno, {}, {}};
    UniqueFd out_read(out_pipe[0]), out_write(out_pipe[1]);
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) return {errno, {}, {}};
    UniqueFd err_read(err_pipe[0]), err_write(err_pipe[1]);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_write.get(), 1);
    posix_spawn_file_actions_adddup2(&actions, err_write.get(), 2);
    sigset_t defaults, empty;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigemptyset(&empty);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &empty);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return {rc, {}, {}};
    out_write = UniqueFd();
    err_write = UniqueFd();

    // Both pipes at once, so a child that fills one while we wait on the
    // other cannot stall.
    pollfd fds[2] = {{out_read.get(), POLLIN, 0}, {err_read.get(), POLLIN, 0}};
    std::string* sinks[2] = {&run.out, &run.err};
    char buf[4096];
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, size_t(n));
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                fds[i].fd = -1;
            }
        }
    }
    out_read = UniqueFd();  // a child still writing now fails instead of blocking
    err_read = UniqueFd();
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return run;
}

// Where the empty capture goes: $TMPDIR (whatever it holds) or /tmp, then
// "tarvi-bpf-PID".
std::filesystem::path bpf_temp_dir() {
    const char* base = std::getenv("TMPDIR");
    return std::filesystem::path(base ? base : "/tmp") / ("tarvi-bpf-" + std::to_string(::getpid()));
}

std::string unsafe_dir_error(const std::filesystem::path& dir, std::string_view why) {
    return "unsafe temporary directory " + lossy_utf8(dir.native()) + ": " + std::string(why);
}

// Makes `dir` (parents with mode 0777, itself 0700) and opens it. The name
// is predictable and its parent usually world-writable, so a directory found
// there is used only when it is a real directory of ours that nobody else
// can write to. On failure sets `error`.
UniqueFd make_private_dir(const std::filesystem::path& dir, std::string& error) {
    std::error_code ec;
    if (dir.has_parent_path()) {
        std::filesystem::create_directories(dir.parent_path(), ec);
        if (ec) {
            error = os_error_text(ec.value());
            return {};
        }
    }
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        error = os_error_text(errno);
        return {};
    }
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        const int err = errno;
        struct stat link;
        if ((err == ENOTDIR || err == ELOOP) && ::lstat(dir.c_str(), &link) == 0)
            error = unsafe_dir_error(dir, S_ISLNK(link.st_mode) ? "it is a symbolic link" : "it is not a directory");
        else
            error = os_error_text(err);
        return {};
    }
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) {
        error = os_error_text(errno);
        return {};
    }
    if (st.st_uid != ::geteuid()) {
        error = unsafe_dir_error(dir, "it is owned by another user");
        return {};
    }
    if (st.st_mode & (S_IWGRP | S_IWOTH)) {
        error = unsafe_dir_error(dir, "it is writable by others");
        return {};
    }
    return fd;
}

// Writes the whole of `bytes`; errno on failure, else 0.
int write_all(int fd, std::span<const uint8_t> bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        bytes = bytes.subspan(size_t(n));
    }
    return 0;
}

}  // namespace

std::array<uint8_t, 24> pcap_header(uint32_t link_type, uint32_t snap_len) {
    std::array<uint8_t, 24> h{};
    put_le(h, 0, 0xa1b2c3d4, 4);  // magic
    put_le(h, 4, 2, 2);           // major version
    put_le(h, 6, 4, 2);           // minor version
    // 8: time zone offset, 12: time stamp accuracy, both 0
    put_le(h, 16, snap_len, 4);
    put_le(h, 20, link_type, 4);
    return h;
}

std::optional<sock_filter> parse_bpf_instruction(std::string_view code, std::string_view jt,
                                                 std::string_view jf, std::string_view k) {
    if (!code.starts_with("0x") || !k.starts_with("0x")) return std::nullopt;
    auto c = listing_number<uint16_t>(code.substr(2), 16);
    auto t = listing_number<uint8_t>(jt, 10);
    auto f = listing_number<uint8_t>(jf, 10);
    auto kk = listing_number<uint32_t>(k.substr(2), 16);
    if (!c || !t || !f || !kk) return std::nullopt;
    return sock_filter{*c, *t, *f, *kk};
}

CompiledFilter compile_filter(std::string_view expression) {
    CompiledFilter result;
    const auto dir = bpf_temp_dir();
    UniqueFd dir_fd = make_private_dir(dir, result.error);
    if (!dir_fd) return result;

    const auto header = pcap_header(LINKTYPE_ETHERNET, CAPTURE_SNAP_LEN);
    UniqueFd file(::openat(dir_fd.get(), "empty.pcap", O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!file) {
        result.error = os_error_text(errno);
        return result;
    }
    if (int err = write_all(file.get(), header)) {
        result.error = os_error_text(err);
        return result;
    }
    file = UniqueFd();

    const auto tcpdump = find_tool("tcpdump");
    if (!tcpdump) {
        result.error = "tcpdump is not installed";
        return result;
    }
    const auto run = run_capturing(tcpdump->native(),
                                   {"-r", (dir / "empty.pcap").native(), "-dd", std::string(expression)});
    if (run.start_error != 0) {
        result.error = os_error_text(run.start_error);
        return result;
    }
    dir_fd = UniqueFd();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);

    result.program = parse_bpf_listing(lossy_utf8(run.out));
    if (result.program.empty())
        result.error = truncate_chars(trim_white_space(lossy_utf8(run.err)), FILTER_ERROR_MAX_CHARS);
    return result;
}

}  // namespace tarvi
