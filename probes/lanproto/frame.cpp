#include "probes/lanproto/frame.hpp"

#include "probes/lanproto/cdp.hpp"
#include "probes/lanproto/fields.hpp"
#include "probes/lanproto/lldp.hpp"
#include "probes/lanproto/ra.hpp"
#include "probes/lanproto/stp.hpp"
#include "probes/lanproto/udp.hpp"

#include <algorithm>
#include <string>

namespace tarvi {

using namespace detail;

namespace {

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

// Reads the UDP header at the start of `udp` and hands the payload (to the
// end of the frame) to decode_udp; `obs` unchanged when the header is short.
Observation decode_udp_header(Bytes udp, std::string source, Observation obs) {
    ByteReader r(udp);
    const auto src_port = r.be16(), dst_port = r.be16();
    if (!r.skip(UDP_HEADER_LEN - 4) || !src_port || !dst_port) return obs;
    return decode_udp(*src_port, *dst_port, r.rest(), source, obs.sender);
}

// An 802.3 frame (length instead of EtherType): STP or CDP by destination.
void decode_llc(Bytes dest, Bytes payload, Observation& obs) {
    if (starts_with(dest, STP_DEST)) {
        obs.proto = "STP";
        obs.detail = decode_stp(payload);
    } else if (starts_with(dest, CDP_DEST) && starts_with(payload, CDP_SNAP)) {
        obs.proto = "CDP";
        obs.detail = decode_cdp(payload.subspan(CDP_SNAP.size()));
    }
}

// An ARP message of at least ARP_LEN bytes; nothing of it is checked.
void decode_arp(Bytes payload, Observation& obs) {
    ByteReader r(payload);
    r.skip(6);  // hardware and protocol types and sizes
    const auto op = r.be16();
    const auto mac = r.array<6>();
    const auto ip = r.array<4>();
    if (!r.skip(ARP_LEN - 18) || !op || !mac || !ip) return;
    obs.proto = "ARP";
    obs.detail = json::object{
        {"mac", mac_text(*mac).view()},
        {"ip", ipv4_text(*ip)},
        {"op", unsigned_value(*op)},
    };
}

// An IPv4 packet: only UDP is decoded. Unchanged under the minimal header.
Observation decode_ipv4(Bytes p, Observation obs) {
    ByteReader r(p);
    const auto version_ihl = r.u8();
    r.skip(8);
    const auto proto = r.u8();
    r.skip(2);  // checksum
    const auto source = r.array<4>();
    if (!r.skip(IPV4_MIN_HEADER_LEN - 16) || !version_ihl || !proto || !source) return obs;
    if (*proto != IP_PROTO_UDP) return obs;
    ByteReader udp(p);
    if (!udp.skip(4 * size_t(*version_ihl & 0x0f))) return obs;
    return decode_udp_header(udp.rest(), ipv4_text(*source), std::move(obs));
}

// An IPv6 packet: router solicitations and advertisements and UDP.
// Extension headers are not followed. Unchanged under the fixed header.
Observation decode_ipv6(Bytes p, Observation obs) {
    ByteReader r(p);
    r.skip(6);
    const auto next_header = r.u8();
    r.skip(1);  // hop limit
    const auto source = r.array<16>();
    if (!r.skip(IPV6_HEADER_LEN - 24) || !next_header || !source) return obs;
    const Bytes q = r.rest();
    if (!q.empty() && *next_header == IP_PROTO_ICMPV6) {
        const uint8_t type = q.front();
        if (type == ICMPV6_ROUTER_SOLICIT) {
            obs.proto = "IPv6 RS";
            obs.detail = json::object{{"ip", ipv6_text(*source)}};
        } else if (type == ICMPV6_ROUTER_ADVERT) {
            decode_router_advert(q, ipv6_text(*source), obs);
        }
    } else if (*next_header == IP_PROTO_UDP) {
        return decode_udp_header(q, ipv6_text(*source), std::move(obs));
    }
    return obs;
}

}  // namespace

std::optional<size_t> protocol_index(std::string_view proto) {
    for (size_t i = 0; i < PROTOCOL_NAMES.size(); ++i)
        if (same_short_text(PROTOCOL_NAMES[i], proto)) return i;
    return std::nullopt;
}

std::optional<Observation> decode_frame(Bytes f) {
    ByteReader r(f);
    const auto dest = r.take(6);
    const auto source = r.array<6>();
    auto type = r.be16();
    if (!dest || !source || !type) return std::nullopt;  // under 14 bytes
    ByteReader tagged = r;
    if (*type == ETHERTYPE_VLAN && tagged.skip(2)) {  // one 802.1Q tag, never a second
        if (auto inner = tagged.be16()) {
            type = inner;
            r = tagged;
        }
    }
    const Bytes payload = r.rest();
    Observation obs;
    obs.sender = *source;
    if (*type == ETHERTYPE_LLDP) {
        obs.proto = "LLDP";
        obs.detail = decode_lldp(payload);
    } else if (*type <= MAX_8023_LENGTH) {
        // The payload runs to the end of the frame; the length is not used.
        decode_llc(*dest, payload, obs);
    } else if (*type == ETHERTYPE_ARP) {
        decode_arp(payload, obs);
    } else if (*type == ETHERTYPE_IPV4) {
        return decode_ipv4(payload, std::move(obs));
    } else if (*type == ETHERTYPE_IPV6) {
        return decode_ipv6(payload, std::move(obs));
    }
    return obs;
}

}  // namespace tarvi
