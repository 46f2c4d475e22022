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

// `text` (UTF-8) cut to at most LAN_TEXT_MAX_BYTES bytes, at a character
// boundary.
std::string bounded(std::string text) {
    if (text.size() <= LAN_TEXT_MAX_BYTES) return text;
    size_t at = LAN_TEXT_MAX_BYTES;
    while (at > 0 && (uint8_t(text[at]) & 0xC0) == 0x80) --at;  // back to a character's first byte
    text.resize(at);
    return text;
}

// The lossy text of `b`, bounded.
std::string bounded_text(Bytes b) { return bounded(lossy_text(b)); }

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
    return bounded_text(v.subspan(1));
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
            o["port_desc"] = bounded_text(v);
            break;
        case LLDP_TLV_SYSTEM_NAME:
            o["name"] = bounded_text(v);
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
            o["name"] = bounded_text(v);
            break;
        case CDP_TLV_ADDRESSES:
            if (auto addr = cdp_last_ipv4(v)) o["mgmt"] = std::move(*addr);
            break;
        case CDP_TLV_PORT_ID:
            o["port"] = bounded_text(v);
            break;
        case CDP_TLV_CAPABILITIES:
            if (v.size() >= 4) o["caps"] = names_array(cdp_capabilities(be32(v, 0)));
            break;
        case CDP_TLV_SOFTWARE_VERSION:
            o["desc"] = truncate_chars(first_line(lossy_text(v)), DESC_MAX_CHARS);
            break;
        case CDP_TLV_PLATFORM:
            o["platform"] = bounded_text(v);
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

constexpr uint8_t STP_BPDU_TOPOLOGY_CHANGE = 0x80;  // BPDU type of a topology-change notice

std::optional<json::object> decode_stp(Bytes d) {
    if (d.size() < STP_MIN_LEN || d[0] != LLC_SAP_STP || d[1] != LLC_SAP_STP) return std::nullopt;
    // A topology-change notice is four bytes and names no root or bridge:
    // what follows it is padding, not a bridge's data.
    if (d[6] == STP_BPDU_TOPOLOGY_CHANGE) return std::nullopt;
    // Offsets count from the LLC header; the other fields are read as they
    // stand.
    return json::object{
        {"version", unsigned_value(d[5])},
        {"root", bridge_id(d, 8)},
        {"cost", unsigned_value(be32(d, 16))},
        {"bridge", bridge_id(d, 20)},
        {"port", unsigned_value(be16(d, 28))},
    };
}

// ---- UDP services ----

namespace {

// Appends the text of `b`: as it is when it is ASCII, else lossy.
void append_text(std::string& out, Bytes b) {
    if (std::all_of(b.begin(), b.end(), [](uint8_t c) { return c < 0x80; }))
        out.append(reinterpret_cast<const char*>(b.data()), b.size());
    else
        out += lossy_text(b);
}

// DHCP

struct DhcpMessageType {
    uint8_t value;
    std::string_view text;
};

constexpr DhcpMessageType DHCP_MESSAGE_TYPES[] = {
    {1, "discover"}, {2, "offer"}, {3, "request"}, {4, "decline"},
    {5, "ack"},      {6, "nak"},   {7, "release"}, {8, "inform"},
};

std::string dhcp_message_type(uint8_t value) {
    for (const auto& t : DHCP_MESSAGE_TYPES)
        if (t.value == value) return std::string(t.text);
    return std::to_string(value);
}

constexpr uint8_t DHCP_PAD = 0;
constexpr uint8_t DHCP_END = 255;
constexpr uint8_t DHCP_ROUTER = 3;
constexpr uint8_t DHCP_DNS = 6;
constexpr uint8_t DHCP_HOSTNAME = 12;
constexpr uint8_t DHCP_DOMAIN = 15;
constexpr uint8_t DHCP_LEASE = 51;
constexpr uint8_t DHCP_MESSAGE_TYPE = 53;
constexpr uint8_t DHCP_SERVER_ID = 54;
constexpr uint8_t DHCP_VENDOR_CLASS = 60;

// Sets the member of one option when its value passes the option's size test.
void apply_dhcp_option(json::object& d, uint8_t code, Bytes value) {
    switch (code) {
    case DHCP_ROUTER:
        if (value.size() >= 4) d["router"] = ipv4_at(value, 0);
        break;
    case DHCP_DNS:
        if (value.size() >= 4) d["dns"] = names_array(ipv4_list(value));
        break;
    case DHCP_HOSTNAME:
        d["hostname"] = truncate_chars(lossy_text(value), DHCP_TEXT_MAX_CHARS);
        break;
    case DHCP_DOMAIN: {
        // NULs go at both ends only; those between other characters stay.
        std::string text = lossy_text(value);
        std::string_view t = text;
        while (!t.empty() && t.front() == '\0') t.remove_prefix(1);
        while (!t.empty() && t.back() == '\0') t.remove_suffix(1);
        d["domain"] = bounded(std::string(t));
        break;
    }
    case DHCP_LEASE:
        if (value.size() == 4) d["lease"] = uint64_t(be32(value, 0));
        break;
    case DHCP_MESSAGE_TYPE:
        if (!value.empty()) d["type"] = dhcp_message_type(value[0]);
        break;
    case DHCP_SERVER_ID:
        if (value.size() == 4) d["server"] = ipv4_at(value, 0);
        break;
    case DHCP_VENDOR_CLASS:
        d["vendor_class"] = truncate_chars(lossy_text(value), DHCP_TEXT_MAX_CHARS);
        break;
    default:  // every other option, the overload option 52 included
        break;
    }
}

// SSDP

// The headers decode_ssdp reports; a later line of one name replaces an earlier.
struct SsdpHeaders {
    std::optional<std::string_view> server, location, st, nt, usn;
};

// Header names are compared after lower-casing. The names looked up are ASCII
// and no other character lower-cases to one of their letters alone (the Kelvin
// sign becomes an ASCII 'k', and a dotted capital I becomes 'i' with a
// combining dot), so an ASCII case-insensitive match finds exactly the
// headers that full Unicode lower-casing would.
bool header_name_is(std::string_view name, std::string_view lower) {
    if (name.size() != lower.size()) return false;
    for (size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
        if (c != lower[i]) return false;
    }
    return true;
}

void note_ssdp_header(SsdpHeaders& h, std::string_view name, std::string_view value) {
    std::pair<std::string_view, std::optional<std::string_view>*> slots[] = {
        {"server", &h.server}, {"location", &h.location}, {"st", &h.st}, {"nt", &h.nt}, {"usn", &h.usn},
    };
    for (auto& [key, slot] : slots)
        if (header_name_is(name, key)) *slot = value;
}

// DNS

constexpr size_t DNS_HEADER_LEN = 12;
constexpr uint16_t DNS_TYPE_A = 1;
constexpr uint16_t DNS_TYPE_PTR = 12;
constexpr uint16_t DNS_TYPE_TXT = 16;
constexpr uint16_t DNS_TYPE_AAAA = 28;

// The character-strings of a TXT record's data; a length that runs past the
// data is cut at its end.
std::vector<std::string> txt_strings(Bytes rdata) {
    std::vector<std::string> strings;
    for (size_t i = 0; i < rdata.size(); i += 1 + size_t(rdata[i]))
        strings.push_back(lossy_text(cut(rdata, i + 1, i + 1 + rdata[i])));
    return strings;
}

bool is_service_type(std::string_view name) {
    return name.starts_with('_') && name.find("._") != std::string_view::npos;
}

// The model text of the first TXT string "key=value" whose key is a model key
// and whose value is not empty.
std::optional<std::string> mdns_model(const DnsMessage& m) {
    for (const auto& [owner, strings] : m.txt_records) {
        for (const std::string& s : strings) {
            size_t eq = s.find('=');
            if (eq == std::string::npos || eq + 1 == s.size()) continue;
            std::string_view key = std::string_view(s).substr(0, eq);
            if (std::find(MDNS_MODEL_KEYS.begin(), MDNS_MODEL_KEYS.end(), key) != MDNS_MODEL_KEYS.end())
                return truncate_chars(std::string_view(s).substr(eq + 1), MDNS_MODEL_MAX_CHARS);
        }
    }
    return std::nullopt;
}

// The port table

enum class UdpService { dhcp, mdns, ssdp, llmnr, netbios_name, netbios_datagram };

struct UdpPortRule {
    uint16_t port_a, port_b;
    std::string_view proto;
    UdpService service;
};

// Searched in this order; the first rule that names either port decides.
constexpr UdpPortRule UDP_PORT_RULES[] = {
    {67, 68, "DHCP", UdpService::dhcp},
    {5353, 5353, "mDNS", UdpService::mdns},
    {1900, 1900, "SSDP", UdpService::ssdp},
    {5355, 5355, "LLMNR", UdpService::llmnr},
    {137, 137, "NetBIOS", UdpService::netbios_name},
    {138, 138, "NetBIOS", UdpService::netbios_datagram},
};

std::optional<json::object> decode_service(UdpService service, Bytes payload, std::string_view src_ip) {
    switch (service) {
    case UdpService::dhcp:
        return decode_dhcp(payload);
    case UdpService::mdns: {
        json::object d = summarize_mdns(parse_dns_message(payload), src_ip);
        d["ip"] = src_ip;
        return d;
    }
    case UdpService::ssdp: {
        json::object d = decode_ssdp(payload);
        d["ip"] = src_ip;
        return d;
    }
    case UdpService::llmnr: {
        json::object d;
        d["ip"] = src_ip;
        d["questions"] = names_array(parse_dns_message(payload).questions.head(LLMNR_MAX_QUESTIONS));
        return d;
    }
    case UdpService::netbios_name: {
        json::object d;
        d["ip"] = src_ip;
        if (auto name = decode_netbios_name(payload))
            d["name"] = *name;
        else
            d["name"] = nullptr;
        return d;
    }
    case UdpService::netbios_datagram: {
        json::object d;
        d["ip"] = src_ip;
        return d;
    }
    }
    return std::nullopt;
}

}  // namespace

Observation decode_udp(uint16_t src_port, uint16_t dst_port, Bytes payload, std::string_view src_ip,
                       std::string sender) {
    Observation obs{std::move(sender), std::nullopt, std::nullopt};
    for (const UdpPortRule& rule : UDP_PORT_RULES) {
        auto names = [&](uint16_t port) { return port == rule.port_a || port == rule.port_b; };
        if (names(src_port) || names(dst_port)) {
            obs.proto = rule.proto;
            obs.detail = decode_service(rule.service, payload, src_ip);
            break;
        }
    }
    return obs;
}

std::optional<json::object> decode_dhcp(Bytes p) {
    constexpr size_t COOKIE_AT = DHCP_OPTIONS_OFFSET - DHCP_MAGIC_COOKIE.size();
    if (p.size() < DHCP_OPTIONS_OFFSET ||
        !std::equal(DHCP_MAGIC_COOKIE.begin(), DHCP_MAGIC_COOKIE.end(), p.begin() + COOKIE_AT))
        return std::nullopt;
    json::object d;
    d["op"] = uint64_t(p[0]);
    d["client_mac"] = format_mac(p.subspan(28, 6));
    d["yiaddr"] = ipv4_at(p, 16);
    for (size_t i = DHCP_OPTIONS_OFFSET; i < p.size();) {
        uint8_t code = p[i];
        if (code == DHCP_PAD) {
            ++i;
            continue;
        }
        if (code == DHCP_END) break;
        size_t len = i + 1 < p.size() ? p[i + 1] : 0;
        apply_dhcp_option(d, code, cut(p, std::min(i + 2, p.size()), i + 2 + len));
        i += 2 + len;
    }
    return d;
}

std::vector<std::string> ipv4_list(Bytes value) {
    std::vector<std::string> list;
    for (size_t at = 0; at + 4 <= value.size(); at += 4) list.push_back(ipv4_at(value, at));
    return list;
}

json::object decode_ssdp(Bytes payload) {
    std::string text = lossy_text(payload);
    SsdpHeaders h;
    // The first piece is the request or status line; every piece after a CR LF
    // is a header line, the empty one after a final CR LF included.
    for (size_t start = text.find("\r\n"); start != std::string::npos;) {
        start += 2;
        size_t end = text.find("\r\n", start);
        std::string_view line = std::string_view(text).substr(start, end - start);
        start = end;
        size_t colon = line.find(':');
        std::string_view name = line.substr(0, colon);
        if (name.empty()) continue;
        std::string_view value = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
        note_ssdp_header(h, trim_white_space(name), trim_white_space(value));
    }
    json::object d;
    d["server"] = truncate_chars(h.server.value_or(""), SSDP_SERVER_MAX_CHARS);
    d["location"] = truncate_chars(h.location.value_or(""), SSDP_LOCATION_MAX_CHARS);
    d["st"] = h.st && !h.st->empty() ? *h.st : h.nt.value_or("");
    d["usn"] = truncate_chars(h.usn.value_or(""), SSDP_USN_MAX_CHARS);
    return d;
}

std::optional<std::string> decode_netbios_name(Bytes payload) {
    // A name-service message: a 12-byte header, the length 32, the first-level
    // encoded name and the 0 that ends it (46 bytes).
    if (payload.size() < 46 || payload[12] != 0x20) return std::nullopt;
    std::string name = decode_first_level(payload.subspan<13, 32>());
    std::string kept = truncate_chars(name, NETBIOS_NAME_MAX_CHARS);  // the suffix goes
    std::string_view trimmed = trim_white_space(kept);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

std::string decode_first_level(std::span<const uint8_t, 32> encoded) {
    std::string text;
    for (size_t i = 0; i < 32; i += 2) {
        uint8_t c = uint8_t(uint8_t(encoded[i] - 0x41) << 4 | uint8_t(encoded[i + 1] - 0x41));
        if (c < 0x80) {
            text += char(c);
        } else {  // U+0080 to U+00FF in two bytes
            text += char(0xC0 | c >> 6);
            text += char(0x80 | (c & 0x3F));
        }
    }
    return text;
}

DnsName read_dns_name(Bytes m, size_t offset) {
    const size_t n = m.size();
    if (offset >= n) return {"", offset};
    std::string name;
    bool first_label = true;
    std::optional<size_t> resume;  // just behind the first pointer
    unsigned pointers = 0;
    size_t p = offset;
    for (;;) {
        uint8_t b = m[p];
        if (b == 0) return {std::move(name), resume.value_or(p + 1)};
        if (b >= 0xC0) {
            if (p + 1 >= n) return {std::move(name), n};
            size_t target = size_t(b & 0x3F) << 8 | m[p + 1];
            if (!resume) resume = p + 2;
            if (target >= n || pointers == MAX_NAME_POINTERS) return {std::move(name), *resume};
            ++pointers;
            p = target;
            continue;
        }
        // Lengths 64 to 191 are read as lengths too.
        if (!first_label) name += '.';
        first_label = false;
        append_text(name, cut(m, p + 1, p + 1 + b));
        p += 1 + size_t(b);
        if (p >= n || name.size() >= DNS_NAME_MAX_BYTES) return {std::move(name), resume.value_or(p)};
    }
}

std::vector<std::string> DnsQuestions::head(size_t n) const {
    std::vector<std::string> first(names.begin(), names.begin() + std::min(n, names.size()));
    first.resize(std::min(n, size()));
    return first;
}

DnsMessage parse_dns_message(Bytes m) {
    DnsMessage msg;
    if (m.size() < DNS_HEADER_LEN) return msg;
    uint16_t question_count = be16(m, 4);
    size_t record_count = size_t(be16(m, 6)) + be16(m, 8) + be16(m, 10);

    size_t p = DNS_HEADER_LEN;
    for (size_t i = 0; i < question_count; ++i) {
        if (p >= m.size()) {  // this and every later question: empty names
            msg.questions.empty_tail = question_count - i;
            p += 4 * msg.questions.empty_tail;
            break;
        }
        DnsName q = read_dns_name(m, p);
        msg.questions.names.push_back(std::move(q.name));
        p = q.next + 4;  // type and class are not read
    }

    for (size_t i = 0; i < record_count; ++i) {
        DnsName owner = read_dns_name(m, p);
        size_t at = owner.next;
        if (at + 10 > m.size()) break;
        uint16_t type = be16(m, at);
        size_t rdlength = be16(m, at + 8);
        if (at + 10 + rdlength > m.size()) break;
        Bytes rdata = m.subspan(at + 10, rdlength);
        p = at + 10 + rdlength;
        if (type == DNS_TYPE_A && rdlength == 4) {
            msg.addresses[std::move(owner.name)].push_back(ipv4_at(rdata, 0));
        } else if (type == DNS_TYPE_AAAA && rdlength == 16) {
            msg.addresses[std::move(owner.name)].push_back(ipv6_at(rdata, 0));
        } else if (type == DNS_TYPE_PTR) {
            // The target may point anywhere in the message; RDLENGTH does not bound it.
            std::string target = read_dns_name(m, at + 10).name;
            msg.ptr_records.emplace_back(std::move(owner.name), std::move(target));
        } else if (type == DNS_TYPE_TXT) {
            msg.txt_records[std::move(owner.name)] = txt_strings(rdata);
        }
    }
    return msg;
}

json::object summarize_mdns(const DnsMessage& m, std::string_view src_ip) {
    std::set<std::string> names;
    for (const auto& [owner, addrs] : m.addresses) {
        if (std::find(addrs.begin(), addrs.end(), src_ip) == addrs.end()) continue;
        std::string_view name = owner;
        if (name.ends_with(".local")) name.remove_suffix(6);
        names.insert(bounded(std::string(name)));
    }
    std::set<std::string> services;
    for (const auto& [owner, target] : m.ptr_records) {
        if (is_service_type(owner) && !owner.starts_with("_services"))
            services.insert(bounded(remove_local_domain(owner)));
        if (is_service_type(target)) services.insert(bounded(remove_local_domain(target)));
    }
    json::object d;
    d["names"] = names_array(pick_host_names(names, MDNS_MAX_NAMES));
    json::array first_services;
    for (const std::string& s : services) {
        if (first_services.size() == MDNS_MAX_SERVICES) break;
        first_services.emplace_back(s);
    }
    d["services"] = std::move(first_services);
    if (auto model = mdns_model(m))
        d["model"] = std::move(*model);
    else
        d["model"] = nullptr;
    return d;
}

std::vector<std::string> pick_host_names(const std::set<std::string>& names, size_t n) {
    std::vector<std::string> picked;
    for (const std::string& name : names) {
        if (picked.size() == n) break;
        if (name.empty() || name.ends_with(".arpa")) continue;
        picked.push_back(name);
    }
    return picked;
}

std::string remove_local_domain(std::string_view name) {
    constexpr std::string_view LOCAL = ".local";
    std::string out;
    for (size_t at = name.find(LOCAL); at != std::string_view::npos; at = name.find(LOCAL)) {
        out += name.substr(0, at);
        name.remove_prefix(at + LOCAL.size());
    }
    out += name;
    return out;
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
// Trims a few bytes at a time (no White_Space character takes more than 3),
// never the whole rest: that would make a listing's scan quadratic.
size_t skip_white_space(std::string_view text, size_t at) {
    while (at < text.size()) {
        size_t end = std::min(text.size(), at + 4);
        while (end < text.size() && (uint8_t(text[end]) & 0xc0) == 0x80) ++end;  // whole characters
        const std::string_view window = text.substr(at, end - at);
        const std::string_view kept = trim_white_space(window);
        const size_t skipped = kept.empty() ? window.size() : size_t(kept.data() - window.data());
        if (skipped == 0) break;
        at += skipped;
    }
    return at;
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
    auto child = spawn_child(program, args, ChildStdin::null_device, ChildStderr::piped);
    if (!child) return {errno, {}, {}};
    const pid_t pid = child->pid;
    UniqueFd out_read = std::move(child->out), err_read = std::move(child->err);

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
    reap_child(pid);
    return run;
}

// Where the empty capture goes: $TMPDIR (whatever it holds) or /tmp.
std::filesystem::path bpf_temp_base() {
    const char* base = std::getenv("TMPDIR");
    return std::filesystem::path(base ? base : "/tmp");
}

std::string unsafe_dir_error(const std::filesystem::path& dir, std::string_view why) {
    return "unsafe temporary directory " + lossy_utf8(dir.native()) + ": " + std::string(why);
}

// A fresh directory of our own for the empty capture.
struct PrivateDir {
    std::filesystem::path path;
    UniqueFd fd;
};

// Makes a new directory "tarvi-bpf-PID.XXXXXX" (random suffix, mode 0700)
// under `base`, whose missing parents get mode 0777, and opens it. The base
// is usually world-writable, so the name is one that nobody can take first,
// and what is opened must still be that directory: not a link, ours and
// writable by nobody else. On failure sets `error`.
std::optional<PrivateDir> make_private_dir(const std::filesystem::path& base, std::string& error) {
    std::error_code ec;
    if (!base.empty()) {
        std::filesystem::create_directories(base, ec);
        if (ec) {
            error = os_error_text(ec.value());
            return std::nullopt;
        }
    }
    std::string name = (base / ("tarvi-bpf-" + std::to_string(::getpid()) + ".XXXXXX")).native();
    if (::mkdtemp(name.data()) == nullptr) {
        error = os_error_text(errno);
        return std::nullopt;
    }
    PrivateDir dir{name, open_dir_nofollow(name)};
    if (!dir.fd) {
        const int err = errno;
        const auto why = unopenable_dir_reason(dir.path);
        error = why ? unsafe_dir_error(dir.path, *why) : os_error_text(err);
        return std::nullopt;
    }
    struct stat st;
    if (::fstat(dir.fd.get(), &st) != 0) {
        error = os_error_text(errno);
        return std::nullopt;
    }
    if (const auto why = foreign_dir_reason(st)) {
        error = unsafe_dir_error(dir.path, *why);
        return std::nullopt;
    }
    return dir;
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

// A hand-written matcher rather than a regex engine: libstdc++'s std::regex
// recurses once per character and overflows the stack on a run of some
// 100,000 digits, and its \s knows no Unicode White_Space.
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

CompiledFilter compile_filter(std::string_view expression) {
    CompiledFilter result;
    auto dir = make_private_dir(bpf_temp_base(), result.error);
    if (!dir) return result;

    const auto header = pcap_header(LINKTYPE_ETHERNET, CAPTURE_SNAP_LEN);
    UniqueFd file(
        ::openat(dir->fd.get(), "empty.pcap", O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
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
                                   {"-r", (dir->path / "empty.pcap").native(), "-dd", std::string(expression)});
    if (run.start_error != 0) {
        result.error = os_error_text(run.start_error);
        return result;
    }
    // The file goes through the descriptor of the directory we made, and
    // rmdir removes only an empty directory: whatever a rename may have put
    // at the path meanwhile is never emptied.
    ::unlinkat(dir->fd.get(), "empty.pcap", 0);
    ::rmdir(dir->path.c_str());

    result.program = parse_bpf_listing(lossy_utf8(run.out));
    if (result.program.empty())
        result.error = truncate_chars(trim_white_space(lossy_utf8(run.err)), FILTER_ERROR_MAX_CHARS);
    return result;
}

}  // namespace tarvi
