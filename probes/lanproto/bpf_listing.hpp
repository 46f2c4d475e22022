// The "-dd" listing of tcpdump read as a kernel socket filter program. Pure
// functions of their arguments: linear in the text, whatever it holds.
#pragma once

#include <linux/filter.h>

#include <optional>
#include <string_view>
#include <vector>

namespace tarvi {

// One instruction of the listing "tcpdump -dd" prints, such as
// "{ 0x28, 0, 0, 0x0000000c }": code and k in lower-case hex, jt and jf in
// decimal. \s is Unicode White_Space.
inline constexpr std::string_view BPF_LINE_PATTERN =
    R"(\{\s*(0x[0-9a-f]+),\s*(\d+),\s*(\d+),\s*(0x[0-9a-f]+)\s*\})";

// The four groups of one BPF_LINE_PATTERN match (code and k with their "0x")
// as an instruction; none when one is out of range for its field.
std::optional<sock_filter> parse_bpf_instruction(std::string_view code, std::string_view jt,
                                                 std::string_view jf, std::string_view k);

// Every instruction of a "-dd" listing: the matches of BPF_LINE_PATTERN left
// to right without overlap, those out of range for their fields left out.
// Linear in the text, whatever it holds.
std::vector<sock_filter> parse_bpf_listing(std::string_view text);

}  // namespace tarvi
