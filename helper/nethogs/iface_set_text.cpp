#include "helper/nethogs/iface_set_text.hpp"
#include "probes/util/text.hpp"
#include "probes/util/unicode_tables.hpp"

#include <charconv>
#include <cstdint>
#include <string_view>

namespace tarvi {

namespace {

// Controls, separators other than the blank, format characters, private
// use, surrogates, unassigned code points and combining marks.
bool is_escaped(char32_t c) { return in_unicode_ranges(ESCAPED_CHARS, c); }

void append_quoted(std::string& out, std::string_view name) {
    out += '"';
    for (size_t at = 0; at < name.size();) {
        const size_t start = at;
        const Utf8Char decoded = decode_utf8(name, at);  // `name` is valid UTF-8
        const char32_t c = decoded.c;
        at += decoded.length;
        switch (c) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\t': out += "\\t"; continue;
            case '\r': out += "\\r"; continue;
            case '\n': out += "\\n"; continue;
            case 0: out += "\\0"; continue;
            default: break;
        }
        if (is_escaped(c)) {
            char hex[8];
            const auto end = std::to_chars(hex, hex + sizeof hex, static_cast<uint32_t>(c), 16).ptr;
            out += "\\u{";
            out.append(hex, end);
            out += '}';
        } else {
            out.append(name.substr(start, at - start));
        }
    }
    out += '"';
}

}  // namespace

std::string iface_set_text(const IfaceSet& set) {
    std::string text = "{";
    for (const std::string& name : set) {
        if (text.size() > 1) text += ", ";
        append_quoted(text, name);
    }
    text += '}';
    return text;
}

}  // namespace tarvi
