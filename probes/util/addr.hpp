// Address texts: IPv4 and IPv6 addresses in their usual written forms. Pure
// functions of their arguments.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace tarvi {

// Dotted decimal without leading zeros: 127.0.0.1.
std::string ipv4_text(const std::array<uint8_t, 4>& bytes);

// RFC 5952: lower-case groups without leading zeros, the longest run (the
// first of equal ones) of two or more zero groups as "::", and an
// IPv4-mapped address as "::ffff:" and its IPv4 text.
std::string ipv6_text(const std::array<uint8_t, 16>& bytes);

}  // namespace tarvi
