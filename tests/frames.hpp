// Byte builders for hand-made frames and payloads, shared by the decoder and
// address-text tests and the live listener test.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace tarvi::frames {

using Frame = std::vector<uint8_t>;

inline Frame operator+(Frame a, const Frame& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

inline Frame cat(std::initializer_list<Frame> parts) {
    Frame out;
    for (const Frame& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

inline Frame text(std::string_view s) { return Frame(s.begin(), s.end()); }
inline Frame be16(uint16_t x) { return {uint8_t(x >> 8), uint8_t(x)}; }
inline Frame be32(uint32_t x) { return be16(uint16_t(x >> 16)) + be16(uint16_t(x)); }
inline Frame zeros(size_t n) { return Frame(n, 0); }
inline Frame pad_to(Frame f, size_t n) {
    f.resize(std::max(f.size(), n), 0);
    return f;
}

// Each byte as exactly two lower-case hex digits, in order.
inline std::vector<std::string> hex_bytes(const Frame& bytes) {
    constexpr char HEX_DIGITS[] = "0123456789abcdef";
    std::vector<std::string> out;
    out.reserve(bytes.size());
    for (uint8_t b : bytes) out.push_back({HEX_DIGITS[b >> 4], HEX_DIGITS[b & 0x0f]});
    return out;
}

// One case of a decoder's table: its input and the compact JSON it gives.
struct TlvCase {
    const char* name;
    Frame data;
    std::string detail;
};

inline const Frame BROADCAST = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
inline const Frame STP_DEST = {0x01, 0x80, 0xc2, 0x00, 0x00, 0x00};
inline const Frame CDP_DEST = {0x01, 0x00, 0x0c, 0xcc, 0xcc, 0xcc};
inline const Frame CDP_SNAP = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x0C, 0x20, 0x00};
// The CDP header after the SNAP header: version 2, time to live 180, checksum 0.
inline const Frame CDP_HEADER = {0x02, 0xb4, 0x00, 0x00};

// LLDP TLV: 7-bit type, 9-bit length.
inline Frame lldp_tlv(unsigned type, const Frame& value, size_t stated_len) {
    return Frame{uint8_t(type << 1 | (stated_len >> 8 & 1)), uint8_t(stated_len)} + value;
}
inline Frame lldp_tlv(unsigned type, const Frame& value) { return lldp_tlv(type, value, value.size()); }
// An LLDP system name TLV "sw1".
inline const Frame NAME_SW1 = lldp_tlv(5, text("sw1"));

// A spanning-tree bridge PDU from the LLC header on: version 2, root
// 32769/00:11:22:33:44:55 at cost 20000, bridge 1/00:aa:bb:cc:dd:ee, port
// 32770, then 8 bytes of zeros.
inline const Frame BPDU = Frame{0x42, 0x42, 0x03, 0x00, 0x00, 0x02, 0x3c, 0x00} + be16(0x8001) +
                          Frame{0x00, 0x11, 0x22, 0x33, 0x44, 0x55} + be32(20000) + be16(0x0001) +
                          Frame{0x00, 0xaa, 0xbb, 0xcc, 0xdd, 0xee} + be16(0x8002) + zeros(8);

// CDP TLV: 16-bit type, 16-bit length counting the header.
inline Frame cdp_tlv(uint16_t type, const Frame& value) {
    return be16(type) + be16(uint16_t(value.size() + 4)) + value;
}

// A BOOTP message: op 2, `yiaddr`, `chaddr` (6 bytes), the DHCP cookie, then
// `options`.
inline Frame dhcp_message(const Frame& options, const Frame& yiaddr = {192, 168, 1, 50},
                          const Frame& chaddr = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}) {
    return Frame{2, 1, 6, 0} + zeros(12) + yiaddr + zeros(8) + chaddr + zeros(10 + 64 + 128) +
           Frame{0x63, 0x82, 0x53, 0x63} + options;
}

// A NetBIOS name-service query for `name`: a 12-byte header, the length 32,
// the name padded with spaces to 15 characters plus `suffix`, first-level
// encoded, then the ending 0, type NB and class IN.
inline Frame netbios_query(std::string name, uint8_t suffix = 0x20) {
    name.resize(15, ' ');
    name += char(suffix);
    Frame m{0x12, 0x34, 0x01, 0x10, 0, 1, 0, 0, 0, 0, 0, 0, 0x20};
    for (unsigned char c : name) {
        m.push_back(uint8_t('A' + (c >> 4)));
        m.push_back(uint8_t('A' + (c & 0x0F)));
    }
    return m + Frame{0, 0, 0x20, 0, 1};
}

// Builds DNS messages: a header (a response) with the four counts, then
// whatever is added.
struct Dns {
    Frame b;
    explicit Dns(uint16_t qd, uint16_t an = 0, uint16_t ns = 0, uint16_t ar = 0)
        : b(Frame{0, 0, 0x84, 0} + be16(qd) + be16(an) + be16(ns) + be16(ar)) {}
    // The labels of `dotted`, then the root label, or a compression pointer
    // to `pointer` when that is not 0.
    static Frame name(std::string_view dotted, uint16_t pointer = 0) {
        Frame out;
        while (!dotted.empty()) {
            size_t dot = dotted.find('.');
            std::string_view label = dotted.substr(0, dot);
            out.push_back(uint8_t(label.size()));
            out.insert(out.end(), label.begin(), label.end());
            dotted = dot == std::string_view::npos ? std::string_view() : dotted.substr(dot + 1);
        }
        return pointer ? out + be16(uint16_t(0xC000 | pointer)) : out + Frame{0};
    }
    Dns& raw(const Frame& bytes) {
        b.insert(b.end(), bytes.begin(), bytes.end());
        return *this;
    }
    Dns& question(std::string_view n) { return raw(name(n)).raw({0, 1, 0, 1}); }
    Dns& record(std::string_view owner, uint16_t type, const Frame& rdata) {
        return record(name(owner), type, rdata);
    }
    // Class IN with the cache-flush bit, TTL 4500.
    Dns& record(const Frame& owner, uint16_t type, const Frame& rdata) {
        return raw(owner).raw(be16(type) + Frame{0x80, 1, 0, 0, 0x11, 0x94} + be16(uint16_t(rdata.size())) + rdata);
    }
    Dns& a(std::string_view owner, const Frame& addr) { return record(owner, 1, addr); }
    Dns& ptr(std::string_view owner, std::string_view target) { return record(owner, 12, name(target)); }
    static Frame txt_data(const std::vector<std::string>& strings) {
        Frame rdata;
        for (const auto& s : strings) rdata = rdata + Frame{uint8_t(s.size())} + text(s);
        return rdata;
    }
    Dns& txt(std::string_view owner, const std::vector<std::string>& strings) {
        return record(owner, 16, txt_data(strings));
    }
};

// Addresses and frames shared by the LAN table and listener tests.
inline Frame mac_b(uint8_t last) { return {0x02, 0x00, 0x00, 0x00, 0x0b, last}; }

inline Frame arp_frame(const Frame& src, uint8_t op, const Frame& sha, const Frame& spa, const Frame& tpa) {
    return pad_to(cat({BROADCAST, src, {0x08, 0x06, 0x00, 0x01, 0x08, 0x00, 6, 4, 0, op}, sha, spa, zeros(6), tpa}),
                  60);
}

// An IEEE 802.3 frame: the length of `llc` (LLC header and what follows) in
// place of an EtherType, padded to the Ethernet minimum.
inline Frame llc_frame(const Frame& dst, const Frame& src, const Frame& llc) {
    return pad_to(cat({dst, src, be16(uint16_t(llc.size())), llc}), 60);
}

// A UDP datagram in an IPv4 packet (checksums 0; `fragment`: the flags and
// fragment offset field).
inline Frame udp_frame(const Frame& dst, const Frame& src, const Frame& src_ip, const Frame& dst_ip, uint16_t src_port,
                uint16_t dst_port, const Frame& payload, uint16_t fragment = 0) {
    const uint16_t udp_len = uint16_t(8 + payload.size());
    return pad_to(cat({dst, src, {0x08, 0x00, 0x45, 0}, be16(uint16_t(20 + udp_len)), {0x12, 0x34}, be16(fragment),
                       {64, 17, 0, 0}, src_ip, dst_ip, be16(src_port), be16(dst_port), be16(udp_len), {0, 0},
                       payload}),
                  60);
}

inline const Frame FE80_1 = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
inline const Frame FE80_2 = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
inline const Frame FF02_1 = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
inline const Frame FF02_2 = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
inline const Frame PREFIX_2001_DB8_1 = {0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

}  // namespace tarvi::frames
