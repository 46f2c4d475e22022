// Address texts: MAC, IPv4 and IPv6 addresses in their usual written forms.
// Pure functions of their arguments.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tarvi {

// The 6 bytes of a MAC address, in wire order.
using MacAddress = std::array<uint8_t, 6>;

// Characters of the MAC text of 6 bytes ("00:1a:2b:3c:4d:5e").
inline constexpr size_t MAC_TEXT_CHARS = 17;

// The MAC text of 6 bytes, held in place (no allocation).
struct MacText {
    std::array<char, MAC_TEXT_CHARS> chars;
    std::string_view view() const { return {chars.data(), chars.size()}; }
};

// Each byte as two lower-case hex digits, joined with ':' ("00:1a:2b:3c:4d:5e").
// Any length works; no bytes give the empty text.
std::string format_mac(std::span<const uint8_t> bytes);

// format_mac of the 6 bytes, without allocating.
MacText mac_text(const MacAddress& mac);

// Dotted decimal without leading zeros: 127.0.0.1.
std::string ipv4_text(const std::array<uint8_t, 4>& bytes);

// RFC 5952: lower-case groups without leading zeros, the longest run (the
// first of equal ones) of two or more zero groups as "::", and an
// IPv4-mapped address as "::ffff:" and its IPv4 text.
std::string ipv6_text(const std::array<uint8_t, 16>& bytes);

}  // namespace tarvi
