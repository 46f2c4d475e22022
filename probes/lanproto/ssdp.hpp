// The SSDP decoder. A pure function of its argument; never fails.
#pragma once

#include "probes/lanproto/bytes.hpp"
#include "probes/util.hpp"

#include <cstddef>

namespace tarvi {

inline constexpr size_t SSDP_SERVER_MAX_CHARS = 120;
inline constexpr size_t SSDP_LOCATION_MAX_CHARS = 300;
inline constexpr size_t SSDP_USN_MAX_CHARS = 200;

// An SSDP message as {"server", "location", "st", "usn"}, each the empty text
// when its header is missing. Headers end at CR LF only; names are matched
// without regard to case.
json::object decode_ssdp(Bytes payload);

}  // namespace tarvi
