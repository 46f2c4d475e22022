// The DHCP decoder. Pure functions of their arguments; none fails.
#pragma once

#include "probes/lanproto/bytes.hpp"
#include "probes/util.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarvi {

inline constexpr size_t DHCP_OPTIONS_OFFSET = 240;  // fixed BOOTP header, then the cookie
inline constexpr std::array<uint8_t, 4> DHCP_MAGIC_COOKIE = {0x63, 0x82, 0x53, 0x63};
inline constexpr size_t DHCP_TEXT_MAX_CHARS = 63;

// A BOOTP message with the DHCP cookie as {"op", "client_mac", "yiaddr"}, then
// the members of the known options in message order; none under 240 bytes or
// without the cookie. Options cut by the end of the payload are used cut.
std::optional<json::object> decode_dhcp(Bytes payload);

// The dotted texts of the whole 4-byte groups of `value`; a shorter rest is
// ignored.
std::vector<std::string> ipv4_list(Bytes value);

}  // namespace tarvi
