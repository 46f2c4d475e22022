#include "probes/util.hpp"

#include <algorithm>
#include <charconv>
#include <string>

namespace tarvi {

// ---- address texts ----

std::string ipv4_text(std::array<uint8_t, 4> addr) {
    std::string out;
    out.reserve(15);
    for (size_t i = 0; i < addr.size(); ++i) {
        if (i > 0) out.push_back('.');
        out += std::to_string(addr[i]);
    }
    return out;
}

std::string ipv6_text(std::array<uint8_t, 16> addr) {
    constexpr uint8_t MAPPED_PREFIX[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(std::begin(MAPPED_PREFIX), std::end(MAPPED_PREFIX), addr.begin()))
        return "::ffff:" + ipv4_text({addr[12], addr[13], addr[14], addr[15]});

    uint16_t groups[8];
    for (size_t i = 0; i < 8; ++i) groups[i] = uint16_t(addr[2 * i] << 8 | addr[2 * i + 1]);
    // The first longest run of two or more zero groups becomes "::".
    size_t best_at = 8, best_len = 1;
    for (size_t i = 0; i < 8;) {
        if (groups[i] != 0) { ++i; continue; }
        size_t j = i;
        while (j < 8 && groups[j] == 0) ++j;
        if (j - i > best_len) best_at = i, best_len = j - i;
        i = j;
    }
    std::string out;
    out.reserve(39);
    char buf[4];
    for (size_t i = 0; i < 8; ++i) {
        if (i == best_at) {
            out += "::";
            i += best_len - 1;
            continue;
        }
        if (!out.empty() && out.back() != ':') out.push_back(':');
        auto [end, ec] = std::to_chars(buf, buf + sizeof buf, groups[i], 16);
        out.append(buf, end);
    }
    return out;
}

}  // namespace tarvi
