// The NetBIOS name-service decoder. Pure functions of their arguments; none
// fails.
#pragma once

#include "probes/lanproto/bytes.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace tarvi {

inline constexpr size_t NETBIOS_NAME_MAX_CHARS = 15;

// The first name of a NetBIOS name-service message without its suffix
// character and blanks at the ends; none when the message is too short, has
// no 32-byte encoded name or the name is blank.
std::optional<std::string> decode_netbios_name(Bytes payload);

// The 16 characters (U+0000 to U+00FF) of a first-level encoded NetBIOS name,
// as UTF-8 text.
std::string decode_first_level(std::span<const uint8_t, 32> encoded);

}  // namespace tarvi
