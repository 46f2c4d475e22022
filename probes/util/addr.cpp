#include "probes/util/addr.hpp"

#include <charconv>

namespace tarvi {

namespace {

constexpr size_t IPV4_TEXT_MAX = 15;  // "255.255.255.255"

constexpr char HEX_DIGITS[] = "0123456789abcdef";

// Two lower-case hex digits per byte, joined with ':', into `out` (3 * size - 1
// characters).
void write_mac(std::span<const uint8_t> bytes, char* out) {
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0) out[3 * i - 1] = ':';
        out[3 * i] = HEX_DIGITS[bytes[i] >> 4];
        out[3 * i + 1] = HEX_DIGITS[bytes[i] & 0x0f];
    }
}

}  // namespace

std::string format_mac(std::span<const uint8_t> bytes) {
    if (bytes.empty()) return {};
    std::string out(bytes.size() * 3 - 1, ':');
    write_mac(bytes, out.data());
    return out;
}

MacText mac_text(const MacAddress& mac) {
    MacText text;
    write_mac(mac, text.chars.data());
    return text;
}

std::string ipv4_text(const std::array<uint8_t, 4>& bytes) {
    // Written on the stack first: the text is made in one go.
    char text[IPV4_TEXT_MAX];
    char* end = text;
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0) *end++ = '.';
        end = std::to_chars(end, text + sizeof text, bytes[i]).ptr;
    }
    return std::string(text, end);
}

std::string ipv6_text(const std::array<uint8_t, 16>& bytes) {
    // 80 zero bits, 16 one bits, then the IPv4 address.
    bool mapped = bytes[10] == 0xff && bytes[11] == 0xff;
    for (size_t i = 0; i < 10 && mapped; ++i) mapped = bytes[i] == 0;
    if (mapped) return "::ffff:" + ipv4_text({bytes[12], bytes[13], bytes[14], bytes[15]});

    std::array<uint16_t, 8> groups;
    for (size_t i = 0; i < groups.size(); ++i)
        groups[i] = uint16_t(bytes[2 * i] << 8 | bytes[2 * i + 1]);

    // The longest run of zero groups; a run must beat the previous one
    // strictly, so the first of equal runs wins.
    size_t best_at = 0, best_len = 0;
    for (size_t i = 0; i < groups.size();) {
        if (groups[i] != 0) { ++i; continue; }
        size_t j = i;
        while (j < groups.size() && groups[j] == 0) ++j;
        if (j - i > best_len) { best_at = i; best_len = j - i; }
        i = j;
    }
    if (best_len < 2) best_len = 0;

    std::string text;
    text.reserve(39);
    auto append_groups = [&](size_t from, size_t to) {
        for (size_t i = from; i < to; ++i) {
            if (i > from) text += ':';
            char digits[4];
            auto end = std::to_chars(digits, digits + sizeof digits, groups[i], 16).ptr;
            text.append(digits, end);
        }
    };
    if (best_len == 0) {
        append_groups(0, groups.size());
    } else {
        append_groups(0, best_at);
        text += "::";
        append_groups(best_at + best_len, groups.size());
    }
    return text;
}

}  // namespace tarvi
