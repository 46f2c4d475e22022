#include "probes/lanproto/frame.hpp"

#include "probes/lanproto/cdp_stp.hpp"
#include "probes/lanproto/fields.hpp"
#include "probes/lanproto/lldp.hpp"
#include "probes/lanproto/udp.hpp"

#include <algorithm>
#include <string>

namespace tarvi {

using namespace detail;

namespace {

constexpr char HEX_DIGITS[] = "0123456789abcdef";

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
            if (len8 >= 4 && q[pos] == RA_OPT_PREFIX_INFO && pos + RA_PREFIX_OPT_LEN <= m &&
                prefixes.size() < RA_MAX_PREFIXES)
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

}  // namespace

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

}  // namespace tarvi
