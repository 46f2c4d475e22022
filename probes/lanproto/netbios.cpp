#include "probes/lanproto/netbios.hpp"

#include "probes/util.hpp"

#include <string_view>

namespace tarvi {

std::optional<std::string> decode_netbios_name(Bytes payload) {
    // A name-service message: a 12-byte header, the length 32, the first-level
    // encoded name and the 0 that ends it (46 bytes).
    ByteReader r(payload);
    r.skip(12);
    const auto length = r.u8();
    const auto encoded = r.array<32>();
    const auto end = r.u8();
    if (!end || length != 0x20) return std::nullopt;
    std::string name = decode_first_level(*encoded);
    std::string kept = truncate_chars(name, NETBIOS_NAME_MAX_CHARS);  // the suffix goes
    std::string_view trimmed = trim_white_space(kept);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

std::string decode_first_level(std::span<const uint8_t, 32> encoded) {
    std::string text;
    for (size_t i = 0; i < 32; i += 2) {
        const uint8_t c = uint8_t(uint8_t(encoded[i] - 0x41) << 4 | uint8_t(encoded[i + 1] - 0x41));
        append_utf8(text, char32_t(c));  // each byte is the character U+0000 to U+00FF
    }
    return text;
}

}  // namespace tarvi
