#include "probes/util/text.hpp"
#include "probes/util/unicode_tables.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace tarvi {

namespace {

// ---- UTF-8 ----

constexpr char32_t REPLACEMENT = 0xFFFD;

// ---- numbers ----

size_t count_digits(std::string_view text, size_t at) {
    size_t n = 0;
    while (at + n < text.size() && text[at + n] >= '0' && text[at + n] <= '9') ++n;
    return n;
}

}  // namespace

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

Utf8Char detail::decode_utf8_sequence(std::string_view s, size_t at) {
    const auto b = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
    const uint8_t lead = b(at);
    size_t need;
    uint8_t lo = 0x80, hi = 0xBF;  // range of the second byte
    char32_t c;
    if (lead >= 0xC2 && lead <= 0xDF) { need = 1; c = lead & 0x1F; }
    else if (lead == 0xE0) { need = 2; lo = 0xA0; c = lead & 0x0F; }
    else if (lead >= 0xE1 && lead <= 0xEC) { need = 2; c = lead & 0x0F; }
    else if (lead == 0xED) { need = 2; hi = 0x9F; c = lead & 0x0F; }
    else if (lead >= 0xEE && lead <= 0xEF) { need = 2; c = lead & 0x0F; }
    else if (lead == 0xF0) { need = 3; lo = 0x90; c = lead & 0x07; }
    else if (lead >= 0xF1 && lead <= 0xF3) { need = 3; c = lead & 0x07; }
    else if (lead == 0xF4) { need = 3; hi = 0x8F; c = lead & 0x07; }
    else return {REPLACEMENT, 1, false};
    for (size_t k = 1; k <= need; ++k) {
        if (at + k >= s.size()) return {REPLACEMENT, k, false};
        const uint8_t x = b(at + k);
        const uint8_t l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        if (x < l || x > h) return {REPLACEMENT, k, false};
        c = (c << 6) | (x & 0x3F);
    }
    return {c, need + 1, true};
}

std::optional<std::string_view> next_line(std::string_view& rest) {
    if (rest.empty()) return std::nullopt;
    const size_t nl = rest.find('\n');
    if (nl == std::string_view::npos) {
        const std::string_view last = rest;
        rest = {};
        return last;
    }
    std::string_view line = rest.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    rest.remove_prefix(nl + 1);
    return line;
}

bool is_valid_utf8(std::string_view bytes) {
    for (size_t i = ascii_prefix_length(bytes); i < bytes.size(); i += ascii_prefix_length(bytes.substr(i))) {
        const Utf8Char d = decode_utf8(bytes, i);
        if (!d.valid) return false;
        i += d.length;
    }
    return true;
}

std::string lossy_utf8(std::string_view bytes) {
    // Most text on the wire and in the kernel is ASCII: runs of it are
    // copied whole.
    std::string out;
    out.reserve(bytes.size());
    for (size_t i = 0; i < bytes.size();) {
        const size_t ascii = ascii_prefix_length(bytes.substr(i));
        out.append(bytes.substr(i, ascii));
        i += ascii;
        if (i == bytes.size()) break;
        const Utf8Char d = decode_utf8(bytes, i);
        if (d.valid)
            out.append(bytes.substr(i, d.length));
        else
            append_utf8(out, REPLACEMENT);
        i += d.length;
    }
    return out;
}

std::string truncate_chars(std::string_view text, size_t n) {
    size_t at = 0;
    for (size_t count = 0; count < n && at < text.size(); ++count) at += decode_utf8(text, at).length;
    return std::string(text.substr(0, at));
}

bool is_white_space(char32_t c) { return in_unicode_ranges(WHITE_SPACE_CHARS, c); }

std::string_view trim_white_space(std::string_view text) {
    size_t start = 0;
    while (start < text.size()) {
        const Utf8Char d = decode_utf8(text, start);
        if (!d.valid || !is_white_space(d.c)) break;
        start += d.length;
    }
    // From the back, one character at a time: the cost is the white space
    // removed, never the whole text.
    size_t end = text.size();
    while (end > start) {
        size_t lead = end - 1;
        while (lead > start && end - lead < 4 && (static_cast<uint8_t>(text[lead]) & 0xC0) == 0x80) --lead;
        const Utf8Char d = decode_utf8(text, lead);
        if (!d.valid || lead + d.length != end || !is_white_space(d.c)) break;
        end = lead;
    }
    return text.substr(start, end - start);
}

std::vector<std::string_view> split_white_space(std::string_view text) {
    std::vector<std::string_view> fields;
    size_t field_start = 0;
    bool in_field = false;
    for (size_t i = 0; i < text.size();) {
        const Utf8Char d = decode_utf8(text, i);
        const bool space = d.valid && is_white_space(d.c);
        if (space && in_field) fields.push_back(text.substr(field_start, i - field_start));
        if (!space && !in_field) field_start = i;
        in_field = !space;
        i += d.length;
    }
    if (in_field) fields.push_back(text.substr(field_start));
    return fields;
}

bool equals_ignoring_ascii_case(std::string_view text, std::string_view lower_word) {
    if (text.size() != lower_word.size()) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower_word[i]) return false;
    }
    return true;
}

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (auto line = next_line(text)) lines.push_back(*line);
    return lines;
}

std::optional<double> parse_float(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    const double sign = negative ? -1.0 : 1.0;
    if (equals_ignoring_ascii_case(text, "inf") || equals_ignoring_ascii_case(text, "infinity"))
        return sign * std::numeric_limits<double>::infinity();
    if (equals_ignoring_ascii_case(text, "nan")) return std::copysign(std::numeric_limits<double>::quiet_NaN(), sign);

    const size_t int_digits = count_digits(text, 0);
    size_t at = int_digits;
    size_t frac_digits = 0;
    if (at < text.size() && text[at] == '.') {
        frac_digits = count_digits(text, at + 1);
        at += 1 + frac_digits;
    }
    if (int_digits + frac_digits == 0) return std::nullopt;
    const size_t mantissa_end = at;
    int64_t exponent = 0;
    if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
        ++at;
        bool exp_negative = false;
        if (at < text.size() && (text[at] == '+' || text[at] == '-')) exp_negative = text[at++] == '-';
        const size_t exp_digits = count_digits(text, at);
        if (exp_digits == 0) return std::nullopt;
        for (size_t i = at; i < at + exp_digits; ++i)  // saturates far beyond any float exponent
            exponent = std::min<int64_t>(exponent * 10 + (text[i] - '0'), 1'000'000'000);
        if (exp_negative) exponent = -exponent;
        at += exp_digits;
    }
    if (at != text.size()) return std::nullopt;

    double value = 0.0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec == std::errc::result_out_of_range) {
        // Place the first significant digit to tell overflow from underflow.
        const std::string_view mantissa = text.substr(0, mantissa_end);
        const size_t first = mantissa.find_first_of("123456789");
        const size_t point = std::min(mantissa.find('.'), mantissa.size());
        const int64_t lead = first < point ? static_cast<int64_t>(point - first - 1)
                                           : -static_cast<int64_t>(first - point);
        value = lead + exponent > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    } else if (ec != std::errc{} || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return sign * value;
}

}  // namespace tarvi
