// JSON texts: the compact writer of every snapshot file and the reader of
// documents printed by outside tools. Pure functions of their arguments.
#pragma once

#include <boost/json.hpp>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tarvi {

namespace json = boost::json;

// The compact JSON text of every snapshot file: members in object order,
// shortest round-trip floats (5.0, 0.1, 1e16, 1.5e-7), null for non-finite,
// \u00xx in lower-case hex for other controls, '/' and non-ASCII unescaped.
std::string json_text(const json::value& value);
void append_json(std::string& out, const json::value& value);

// Hands that text of `value` to `sink` in pieces of about JSON_PIECE_BYTES,
// in order (a longer string makes a longer piece), so that a large value
// never stands whole as text. Stops at once, and returns false, when `sink`
// returns false.
inline constexpr size_t JSON_PIECE_BYTES = 64 * 1024;
bool write_json_pieces(const json::value& value, const std::function<bool(std::string_view)>& sink);

// How many bytes one byte of a string takes in that text: 2 for '"', '\\'
// and the controls with a short escape (\b \t \n \f \r), 6 for the other
// controls, 1 for every other byte.
inline size_t json_escaped_size(char byte) {
    switch (byte) {
        case '"': case '\\': case '\b': case '\t': case '\n': case '\f': case '\r': return 2;
        default: return static_cast<unsigned char>(byte) < 0x20 ? 6 : 1;
    }
}

// A float as a JSON value: the number when finite, else null.
json::value json_float(double x);

// One JSON document printed by an outside tool (white space around it
// allowed), nested at most `max_depth` deep; none when it does not parse.
// Floats read back exactly (the nearest double to the text), and a number
// beyond the float range makes the document unreadable; integers keep their
// kind, unsigned when non-negative and within 64 bits.
std::optional<json::value> parse_tool_json(std::string_view text, unsigned max_depth = 256);

}  // namespace tarvi
