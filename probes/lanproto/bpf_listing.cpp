#include "probes/lanproto/bpf_listing.hpp"

#include "probes/util.hpp"

#include <algorithm>
#include <array>
#include <concepts>
#include <cstdint>

namespace tarvi {

namespace {

// A number of the listing: digits only (parse_unsigned alone would take a '+').
template <std::unsigned_integral T>
std::optional<T> listing_number(std::string_view digits, int base) {
    if (digits.empty() || digits.front() == '+') return std::nullopt;
    return parse_unsigned<T>(digits, base);
}

// The offset of the first character at or after `at` that is not White_Space.
// Trims a few bytes at a time (no White_Space character takes more than 3),
// never the whole rest: that would make a listing's scan quadratic.
size_t skip_white_space(std::string_view text, size_t at) {
    while (at < text.size()) {
        size_t end = std::min(text.size(), at + 4);
        while (end < text.size() && (uint8_t(text[end]) & 0xc0) == 0x80) ++end;  // whole characters
        const std::string_view window = text.substr(at, end - at);
        const std::string_view kept = trim_white_space(window);
        const size_t skipped = kept.empty() ? window.size() : size_t(kept.data() - window.data());
        if (skipped == 0) break;
        at += skipped;
    }
    return at;
}

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Matches BPF_LINE_PATTERN at text[at] (a '{'). The pattern has no point
// where backtracking could matter, so one forward pass decides. On a match
// gives the four groups and moves `at` past the closing brace.
std::optional<std::array<std::string_view, 4>> match_bpf_line(std::string_view text, size_t& at) {
    size_t i = at + 1;
    auto literal = [&](char c) {
        if (i >= text.size() || text[i] != c) return false;
        ++i;
        return true;
    };
    auto run = [&](size_t from, bool (*accept)(char)) {
        size_t j = from;
        while (j < text.size() && accept(text[j])) ++j;
        return j;
    };
    auto hex_group = [&]() -> std::optional<std::string_view> {
        if (text.substr(i, 2) != "0x") return std::nullopt;
        const size_t end = run(i + 2, is_lower_hex);
        if (end == i + 2) return std::nullopt;
        const auto group = text.substr(i, end - i);
        i = end;
        return group;
    };
    auto dec_group = [&]() -> std::optional<std::string_view> {
        const size_t end = run(i, is_digit);
        if (end == i) return std::nullopt;
        const auto group = text.substr(i, end - i);
        i = end;
        return group;
    };

    std::array<std::string_view, 4> groups;
    i = skip_white_space(text, i);
    auto code = hex_group();
    if (!code || !literal(',')) return std::nullopt;
    i = skip_white_space(text, i);
    auto jt = dec_group();
    if (!jt || !literal(',')) return std::nullopt;
    i = skip_white_space(text, i);
    auto jf = dec_group();
    if (!jf || !literal(',')) return std::nullopt;
    i = skip_white_space(text, i);
    auto k = hex_group();
    if (!k) return std::nullopt;
    i = skip_white_space(text, i);
    if (!literal('}')) return std::nullopt;
    groups = {*code, *jt, *jf, *k};
    at = i;
    return groups;
}

}  // namespace

std::optional<sock_filter> parse_bpf_instruction(std::string_view code, std::string_view jt,
                                                 std::string_view jf, std::string_view k) {
    if (!code.starts_with("0x") || !k.starts_with("0x")) return std::nullopt;
    auto c = listing_number<uint16_t>(code.substr(2), 16);
    auto t = listing_number<uint8_t>(jt, 10);
    auto f = listing_number<uint8_t>(jf, 10);
    auto kk = listing_number<uint32_t>(k.substr(2), 16);
    if (!c || !t || !f || !kk) return std::nullopt;
    return sock_filter{*c, *t, *f, *kk};
}

// A hand-written matcher rather than a regex engine: libstdc++'s std::regex
// recurses once per character and overflows the stack on a run of some
// 100,000 digits, and its \s knows no Unicode White_Space.
std::vector<sock_filter> parse_bpf_listing(std::string_view text) {
    std::vector<sock_filter> program;
    size_t at = text.find('{');
    while (at != std::string_view::npos) {
        size_t next = at + 1;
        if (auto groups = match_bpf_line(text, at)) {
            next = at;
            if (auto insn = parse_bpf_instruction((*groups)[0], (*groups)[1], (*groups)[2], (*groups)[3]))
                program.push_back(*insn);
        }
        at = text.find('{', next);
    }
    return program;
}

}  // namespace tarvi
