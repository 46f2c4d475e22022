// Text and numbers: UTF-8 checks and repair, Unicode White_Space, lines and
// strict number syntax. Pure functions of their arguments.
#pragma once

#include <charconv>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvi {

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

}  // namespace tarvi
