// The limits and the texts and values that every LAN decoder makes of wire
// bytes: lossy and bounded texts, numbers, byte prefixes, capability names
// and JSON lists. Pure functions of their arguments; what is in `detail` is
// for the decoders of lanproto alone.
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
// platform; mDNS host names; the DHCP domain name) are cut, at a character
// boundary, to at most this many bytes of text, each byte counted once ('"'
// and '\\' too, as on the wire) but a control character counted as its escape
// in "lan.json" (2 or 6 bytes). LLDP's strings hold at most 255 octets, and
// so do a DNS name on the wire and a DHCP option; CDP names host names and
// interfaces. A field of that size that is UTF-8 without control characters
// is never cut. With the count limits, this bounds a detail, and its share of
// "lan.json" (a text at most twice this, when it is all '"' or '\\'), whatever
// the frame size and whatever bytes it holds.
inline constexpr size_t LAN_TEXT_MAX_BYTES = 255;

namespace detail {

inline std::string lossy_text(Bytes b) {
    return lossy_utf8(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

// What one byte of a text counts against a bound: one, but a control
// character counts the bytes of its escape in "lan.json".
inline size_t bound_weight(char byte) {
    return static_cast<unsigned char>(byte) < 0x20 ? json_escaped_size(byte) : 1;
}

// How many bytes the longest prefix of `text` (UTF-8) of whole characters
// takes when its bytes count at most `limit` (bound_weight).
inline size_t bounded_size(std::string_view text, size_t limit = LAN_TEXT_MAX_BYTES) {
    size_t counted = 0, keep = 0;
    for (size_t at = 0; at < text.size(); ++at) {
        if ((uint8_t(text[at]) & 0xC0) != 0x80) keep = at;  // a character starts here
        counted += bound_weight(text[at]);
        if (counted > limit) return keep;
    }
    return text.size();
}

// That prefix of `text`.
inline std::string bounded(std::string text, size_t limit = LAN_TEXT_MAX_BYTES) {
    text.resize(bounded_size(text, limit));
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
