#include "probes/lanproto/dhcp.hpp"

#include "probes/lanproto/fields.hpp"
#include "probes/util/addr.hpp"

#include <algorithm>
#include <string_view>

namespace tarvi {

using namespace detail;

namespace {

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
        if (const auto a = ByteReader(value).array<4>()) d["router"] = ipv4_text(*a);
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
        if (const auto lease = ByteReader(value).be32(); lease && value.size() == 4) d["lease"] = uint64_t(*lease);
        break;
    case DHCP_MESSAGE_TYPE:
        if (const auto type = ByteReader(value).u8()) d["type"] = dhcp_message_type(*type);
        break;
    case DHCP_SERVER_ID:
        if (const auto a = ByteReader(value).array<4>(); a && value.size() == 4) d["server"] = ipv4_text(*a);
        break;
    case DHCP_VENDOR_CLASS:
        d["vendor_class"] = truncate_chars(lossy_text(value), DHCP_TEXT_MAX_CHARS);
        break;
    default:  // every other option, the overload option 52 included
        break;
    }
}

}  // namespace

std::optional<json::object> decode_dhcp(Bytes p) {
    ByteReader r(p);
    const auto op = r.u8();
    r.skip(15);  // htype, hlen, hops, xid, secs, flags, ciaddr
    const auto yiaddr = r.array<4>();
    r.skip(8);  // siaddr, giaddr
    const auto chaddr = r.take(6);
    r.skip(DHCP_OPTIONS_OFFSET - DHCP_MAGIC_COOKIE.size() - 34);  // rest of chaddr, sname, file
    const auto cookie = r.take(DHCP_MAGIC_COOKIE.size());
    if (!op || !yiaddr || !chaddr || !cookie ||
        !std::equal(DHCP_MAGIC_COOKIE.begin(), DHCP_MAGIC_COOKIE.end(), cookie->begin()))
        return std::nullopt;
    json::object d;
    d["op"] = uint64_t(*op);
    d["client_mac"] = format_mac(*chaddr);
    d["yiaddr"] = ipv4_text(*yiaddr);
    while (const auto code = r.u8()) {
        if (*code == DHCP_PAD) continue;
        if (*code == DHCP_END) break;
        const uint8_t len = r.u8().value_or(0);  // a missing length: a cut, empty value
        apply_dhcp_option(d, *code, r.take_at_most(len));
    }
    return d;
}

std::vector<std::string> ipv4_list(Bytes value) {
    std::vector<std::string> list;
    ByteReader r(value);
    while (const auto a = r.array<4>()) list.push_back(ipv4_text(*a));
    return list;
}

}  // namespace tarvi
