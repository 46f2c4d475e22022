#include "probes/lanproto/lldp.hpp"

#include "probes/lanproto/fields.hpp"
#include "probes/util/addr.hpp"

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

// Members the detail can have: "chassis", "port", "port_desc", "name",
// "desc", "caps", "mgmt" and "vlan".
constexpr size_t LLDP_DETAIL_MEMBERS = 8;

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
// else the text after the subtype byte.
json::string lldp_id_text(Bytes v, uint8_t mac_subtype) {
    ByteReader r(v);
    const auto subtype = r.u8();
    ByteReader id = r;
    if (subtype == mac_subtype)
        if (const auto mac = id.array<6>()) return json::string(mac_text(*mac).view());
    return json::string(bounded_text(r.rest()));
}

// A management address value: the address text, or none when the value is
// under 2 bytes or the address is not a whole IPv4 or IPv6 one.
std::optional<std::string> lldp_mgmt_address(Bytes v) {
    ByteReader r(v);
    const auto string_len = r.u8();  // subtype byte plus address
    const auto family = r.u8();
    if (!string_len || !family || *string_len == 0) return std::nullopt;
    const Bytes addr = r.take_at_most(*string_len - 1u);
    if (*family == LLDP_ADDR_FAMILY_IPV4 && addr.size() == 4)
        if (const auto a = ByteReader(addr).array<4>()) return ipv4_text(*a);
    if (*family == LLDP_ADDR_FAMILY_IPV6 && addr.size() == 16)
        if (const auto a = ByteReader(addr).array<16>()) return ipv6_text(*a);
    return std::nullopt;
}

}  // namespace

std::vector<std::string_view> lldp_capabilities(uint16_t word) {
    return capability_names(LLDP_CAPABILITIES, word);
}

json::object decode_lldp(Bytes d) {
    json::object o;
    o.reserve(LLDP_DETAIL_MEMBERS);
    ByteReader r(d);
    while (const auto head = r.be16()) {  // 7 bits of type, 9 of length
        const unsigned type = *head >> 9;
        const size_t len = *head & 0x1FF;
        const Bytes v = r.take_at_most(len);  // a TLV past the end keeps the bytes there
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
        case LLDP_TLV_SYSTEM_CAPS: {
            // Bytes 0-1 are the system capabilities, 2-3 the enabled ones.
            ByteReader caps(v);
            caps.skip(2);
            if (const auto enabled = caps.be16()) o["caps"] = names_array(lldp_capabilities(*enabled));
            break;
        }
        case LLDP_TLV_MGMT_ADDR:
            if (auto addr = lldp_mgmt_address(v)) o["mgmt"] = std::move(*addr);
            break;
        case LLDP_TLV_ORG_SPECIFIC: {
            ByteReader org(v);
            const auto oui = org.take(IEEE_8021_OUI.size());
            const auto subtype = org.u8();
            const auto vlan = org.be16();
            if (oui && vlan && starts_with(*oui, IEEE_8021_OUI) && subtype == IEEE_8021_PORT_VLAN_ID)
                o["vlan"] = unsigned_value(*vlan);
            break;
        }
        default:  // time to live and the rest
            break;
        }
        if (v.size() < len) break;  // the stated length: a cut TLV ends the walk
    }
    return o;
}

}  // namespace tarvi
