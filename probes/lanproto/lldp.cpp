#include "probes/lanproto/lldp.hpp"

#include "probes/lanproto/fields.hpp"
#include "probes/lanproto/frame.hpp"

#include <optional>
#include <string>

namespace tarvi {

using namespace detail;

namespace {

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

}  // namespace

std::vector<std::string_view> lldp_capabilities(uint16_t word) {
    return capability_names(LLDP_CAPABILITIES, word);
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

}  // namespace tarvi
