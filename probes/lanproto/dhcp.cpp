#include "probes/lanproto/dhcp.hpp"

#include "probes/lanproto/fields.hpp"
#include "probes/lanproto/frame.hpp"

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

}  // namespace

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

}  // namespace tarvi
