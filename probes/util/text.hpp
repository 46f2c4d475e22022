// Text and numbers: UTF-8 decoding, checks and repair, Unicode White_Space,
// lines, ASCII case, strict number syntax and saturating arithmetic. Pure
// functions of their arguments.
#pragma once

#include <charconv>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvi {

// One character of UTF-8 text at byte `at` (below the text's size).
struct Utf8Char {
    char32_t c;     // U+FFFD for an ill-formed sequence
    size_t length;  // bytes taken: the whole sequence, or its maximal subpart
    bool valid;
};

namespace detail {
// decode_utf8 of a lead byte from 0x80 up.
Utf8Char decode_utf8_sequence(std::string_view s, size_t at);
}  // namespace detail

// The character at `at`; an ill-formed sequence takes its maximal subpart
// (at least one byte), as Unicode's well-formed byte sequence table says.
// Inline for ASCII, which every scan of text meets most.
inline Utf8Char decode_utf8(std::string_view s, size_t at) {
    const auto lead = static_cast<uint8_t>(s[at]);
    if (lead < 0x80) return {lead, 1, true};
    return detail::decode_utf8_sequence(s, at);
}

// Appends the UTF-8 bytes of the scalar value `c`.
void append_utf8(std::string& out, char32_t c);

// How many bytes at the start of `bytes` are ASCII (below 0x80); read eight
// at a time.
inline size_t ascii_prefix_length(std::string_view bytes) {
    constexpr uint64_t HIGH_BITS = 0x8080808080808080;
    size_t i = 0;
    for (; i + sizeof(uint64_t) <= bytes.size(); i += sizeof(uint64_t)) {
        uint64_t word;
        std::memcpy(&word, bytes.data() + i, sizeof word);
        if (word & HIGH_BITS) break;
    }
    while (i < bytes.size() && static_cast<uint8_t>(bytes[i]) < 0x80) ++i;
    return i;
}

// a == b, compared in line byte by byte: for the short texts (member names,
// protocol names) matched once or more per received frame, where == costs a
// library call.
inline bool same_short_text(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i]) return false;
    return true;
}

bool is_valid_utf8(std::string_view bytes);

// Bytes read as UTF-8, each invalid sequence (a maximal subpart) replaced by
// one U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// The first n characters (Unicode scalar values) of valid UTF-8 text.
std::string truncate_chars(std::string_view text, size_t n);

// Unicode White_Space.
bool is_white_space(char32_t c);

// Valid UTF-8 text without White_Space at either end.
std::string_view trim_white_space(std::string_view text);

// Valid UTF-8 text split at runs of White_Space; no empty fields.
std::vector<std::string_view> split_white_space(std::string_view text);

// Lines cut at '\n'; a '\r' just before a '\n' is dropped; a last line
// without '\n' counts (with any '\r' at its end); no empty line after a
// final '\n'.
std::vector<std::string_view> split_lines(std::string_view text);

// Takes the next line off the front of `rest`, with the rules of
// split_lines; none when `rest` is empty.
std::optional<std::string_view> next_line(std::string_view& rest);

// Strict number syntax of kernel files and tool output: at most one leading
// '+', then one or more digits of the base (either case for hexadecimal),
// nothing else, and the value fits T. Anything else is none.
template <std::unsigned_integral T>
std::optional<T> parse_unsigned(std::string_view text, int base = 10) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    T value{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// A whole decimal integer that fits T, with at most one leading '+' or '-';
// anything else is none.
template <std::signed_integral T>
std::optional<T> parse_signed(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty() || text.front() == '+') return std::nullopt;  // parse_unsigned would take a second '+'
    const auto magnitude = parse_unsigned<uint64_t>(text);
    if (!magnitude) return std::nullopt;
    constexpr uint64_t max = static_cast<uint64_t>(std::numeric_limits<T>::max());
    if (negative) {
        if (*magnitude > max + 1) return std::nullopt;
        return static_cast<T>(static_cast<int64_t>(0 - *magnitude));
    }
    if (*magnitude > max) return std::nullopt;
    return static_cast<T>(*magnitude);
}

// A whole decimal float: at most one leading '+' or '-', then inf, infinity
// or nan in any ASCII case, or decimal digits with at most one point (digits
// on at least one side of it) and an optional exponent (e or E, an optional
// sign, one or more digits); anything else, blanks included, is none. A
// magnitude beyond the double range is an infinity, one below it zero, each
// with the sign (nan keeps it too).
std::optional<double> parse_float(std::string_view text);

// True when `text` is `lower_word` (written in lower case) but for the case
// of ASCII letters.
bool equals_ignoring_ascii_case(std::string_view text, std::string_view lower_word);

// a + b, or the largest value when the sum does not fit 64 bits.
inline uint64_t saturating_add(uint64_t a, uint64_t b) {
    uint64_t sum;
    return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<uint64_t>::max() : sum;
}

// a * b, or the largest value when the product does not fit 64 bits.
inline uint64_t saturating_mul(uint64_t a, uint64_t b) {
    uint64_t product;
    return __builtin_mul_overflow(a, b, &product) ? std::numeric_limits<uint64_t>::max() : product;
}

}  // namespace tarvi
