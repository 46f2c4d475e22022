// The limits and the texts and values that every LAN decoder makes of wire
// bytes: lossy and bounded texts, address texts, capability names and JSON
// lists. Pure functions of their arguments; what is in `detail` is for the
// decoders of lanproto alone.
#pragma once

#include "probes/lanproto/bytes.hpp"
#include "probes/util.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarvi {

// Most characters kept of an LLDP system description or a CDP software version.
inline constexpr size_t DESC_MAX_CHARS = 160;

// The other texts the LAN tables keep without a tighter limit (LLDP chassis
// and port IDs, port description and system name; CDP device ID, port and
// platform; mDNS host names and service types; the DHCP domain name) are cut
// to at most this many bytes of UTF-8, at a character boundary. LLDP's
// strings hold at most 255 octets, and so do a DNS name on the wire and a
// DHCP option; CDP names host names and interfaces. A field of that size
// that is UTF-8 is never cut. With the count limits, this bounds a detail
// whatever the frame size.
inline constexpr size_t LAN_TEXT_MAX_BYTES = 255;

namespace detail {

inline std::string lossy_text(Bytes b) {
    return lossy_utf8(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

// `text` (UTF-8) cut to at most LAN_TEXT_MAX_BYTES bytes, at a character
// boundary.
inline std::string bounded(std::string text) {
    if (text.size() <= LAN_TEXT_MAX_BYTES) return text;
    size_t at = LAN_TEXT_MAX_BYTES;
    while (at > 0 && (uint8_t(text[at]) & 0xC0) == 0x80) --at;  // back to a character's first byte
    text.resize(at);
    return text;
}

// The lossy text of `b`, bounded.
inline std::string bounded_text(Bytes b) { return bounded(lossy_text(b)); }

inline json::value unsigned_value(uint64_t x) { return json::value(x); }

template <typename Names>
json::array names_array(const Names& names) {
    json::array a;
    a.reserve(names.size());
    for (std::string_view name : names) a.emplace_back(name);
    return a;
}

inline bool starts_with(Bytes b, std::span<const uint8_t> prefix) {
    return b.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), b.begin());
}

struct CapabilityName {
    uint32_t bit;
    std::string_view name;
};

// The names of the rows of `table` whose bit is set in `word`, in table order.
template <size_t N>
std::vector<std::string_view> capability_names(const CapabilityName (&table)[N], uint32_t word) {
    std::vector<std::string_view> names;
    for (const auto& cap : table)
        if (word & cap.bit) names.push_back(cap.name);
    return names;
}

}  // namespace detail
}  // namespace tarvi
