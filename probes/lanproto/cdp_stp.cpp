#include "probes/lanproto/cdp_stp.hpp"

#include "probes/lanproto/fields.hpp"
#include "probes/lanproto/frame.hpp"

#include <algorithm>
#include <optional>
#include <string>

namespace tarvi {

using namespace detail;

namespace {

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

constexpr uint8_t STP_BPDU_TOPOLOGY_CHANGE = 0x80;  // BPDU type of a topology-change notice

}  // namespace

std::vector<std::string_view> cdp_capabilities(uint32_t word) {
    std::vector<std::string_view> names = capability_names(CDP_CAPABILITIES, word);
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

}  // namespace tarvi
