#include "probes/lanproto/cdp.hpp"

#include "probes/lanproto/fields.hpp"
#include "probes/util/addr.hpp"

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
    ByteReader r(v);
    const auto count = r.be32();
    if (!count) return std::nullopt;
    std::optional<std::string> found;
    for (uint32_t i = 0; i < *count; ++i) {
        r.skip(1);  // protocol type
        const auto protocol_len = r.u8();
        if (!protocol_len || !r.skip(*protocol_len)) break;
        const auto addr_len = r.be16();
        if (!addr_len) break;
        const Bytes addr = r.take_at_most(*addr_len);
        if (addr.size() == 4)
            if (const auto a = ByteReader(addr).array<4>()) found = ipv4_text(*a);
        if (addr.size() < *addr_len) break;
    }
    return found;
}

}  // namespace

std::vector<std::string_view> cdp_capabilities(uint32_t word) {
    std::vector<std::string_view> names = capability_names(CDP_CAPABILITIES, word);
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

json::object decode_cdp(Bytes d) {
    json::object o;
    ByteReader r(d);
    r.skip(CDP_HEADER_LEN);
    for (;;) {
        const auto type = r.be16();
        const auto len = r.be16();  // header included
        if (!type || !len || *len < CDP_TLV_HEADER_LEN) break;
        const size_t value_len = *len - CDP_TLV_HEADER_LEN;
        const Bytes v = r.take_at_most(value_len);
        switch (*type) {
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
            if (const auto caps = ByteReader(v).be32()) o["caps"] = names_array(cdp_capabilities(*caps));
            break;
        case CDP_TLV_SOFTWARE_VERSION: {
            // The text before the first line feed, without a carriage return
            // just before it.
            const std::string text = lossy_text(v);
            std::string_view rest = text;
            o["desc"] = truncate_chars(next_line(rest).value_or(""), DESC_MAX_CHARS);
            break;
        }
        case CDP_TLV_PLATFORM:
            o["platform"] = bounded_text(v);
            break;
        case CDP_TLV_NATIVE_VLAN:
            if (const auto vlan = ByteReader(v).be16()) o["vlan"] = unsigned_value(*vlan);
            break;
        default:
            break;
        }
        if (v.size() < value_len) break;  // cut by the end of the message
    }
    return o;
}

}  // namespace tarvi
