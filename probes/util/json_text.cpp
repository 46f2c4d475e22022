#include "probes/util/json_text.hpp"

#include <boost/json/basic_parser_impl.hpp>

#include <charconv>
#include <cmath>
#include <cstdint>

namespace tarvi {

namespace {

void append_number(std::string& out, double x) {
    if (!std::isfinite(x)) {
        out += "null";
        return;
    }
    if (x == 0) {
        out += std::signbit(x) ? "-0.0" : "0.0";
        return;
    }
    // The shortest digits that read back to x, as d.ddde±XX.
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<size_t>(end - buf));
    const size_t e_at = sci.find('e');
    std::string_view mantissa = sci.substr(0, e_at);
    int exponent = 0;
    std::string_view exp_text = sci.substr(e_at + 1);
    if (exp_text.front() == '+') exp_text.remove_prefix(1);
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
    if (mantissa.front() == '-') {
        out += '-';
        mantissa.remove_prefix(1);
    }
    std::string digits;
    for (char ch : mantissa)
        if (ch != '.') digits += ch;

    const double magnitude = std::fabs(x);
    if (magnitude >= 1e-5 && magnitude < 1e16) {
        if (exponent >= 0) {
            const size_t int_len = static_cast<size_t>(exponent) + 1;
            if (digits.size() <= int_len) {
                out += digits;
                out.append(int_len - digits.size(), '0');
                out += ".0";
            } else {
                out.append(digits, 0, int_len);
                out += '.';
                out.append(digits, int_len);
            }
        } else {
            out += "0.";
            out.append(static_cast<size_t>(-exponent - 1), '0');
            out += digits;
        }
        return;
    }
    out += digits[0];
    if (digits.size() > 1) {
        out += '.';
        out.append(digits, 1);
    }
    out += 'e';
    out += std::to_string(exponent);
}

void append_string(std::string& out, std::string_view s) {
    static constexpr char HEX[] = "0123456789abcdef";
    out += '"';
    for (char ch : s) {
        const auto u = static_cast<unsigned char>(ch);
        switch (ch) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (u < 0x20) {
                    out += "\\u00";
                    out += HEX[u >> 4];
                    out += HEX[u & 0xF];
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
}

template <typename T>
void append_integer(std::string& out, T v) {
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, end);
}

// Builds the value tree of one document like Boost's own parser, but reads
// each float from its whole text with from_chars: Boost 1.81's own
// conversion can be one step off in the last bit.
struct ExactNumbersHandler {
    static constexpr std::size_t max_array_size = -1;
    static constexpr std::size_t max_object_size = -1;
    static constexpr std::size_t max_string_size = -1;
    static constexpr std::size_t max_key_size = -1;

    json::value_stack st;
    std::string number;  // the text of the number being read

    bool on_document_begin(boost::system::error_code&) { return true; }
    bool on_document_end(boost::system::error_code&) { return true; }
    bool on_array_begin(boost::system::error_code&) { return true; }
    bool on_array_end(std::size_t n, boost::system::error_code&) { st.push_array(n); return true; }
    bool on_object_begin(boost::system::error_code&) { return true; }
    bool on_object_end(std::size_t n, boost::system::error_code&) { st.push_object(n); return true; }
    bool on_string_part(json::string_view s, std::size_t, boost::system::error_code&) { st.push_chars(s); return true; }
    bool on_string(json::string_view s, std::size_t, boost::system::error_code&) { st.push_string(s); return true; }
    bool on_key_part(json::string_view s, std::size_t, boost::system::error_code&) { st.push_chars(s); return true; }
    bool on_key(json::string_view s, std::size_t, boost::system::error_code&) { st.push_key(s); return true; }
    bool on_number_part(json::string_view s, boost::system::error_code&) { number.append(s.data(), s.size()); return true; }
    bool on_int64(int64_t i, json::string_view, boost::system::error_code&) { number.clear(); st.push_int64(i); return true; }
    bool on_uint64(uint64_t u, json::string_view, boost::system::error_code&) { number.clear(); st.push_uint64(u); return true; }
    bool on_double(double d, json::string_view s, boost::system::error_code& error) {
        // A number beyond the largest float cannot be told truly: the
        // document is not read at all rather than carry an infinity.
        if (std::isinf(d)) {
            error = json::error::exponent_overflow;
            return false;
        }
        number.append(s.data(), s.size());
        double exact = 0;
        const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), exact);
        // Below the smallest float keeps Boost's reading, 0.
        st.push_double(ec == std::errc{} && end == number.data() + number.size() ? exact : d);
        number.clear();
        return true;
    }
    bool on_bool(bool b, boost::system::error_code&) { st.push_bool(b); return true; }
    bool on_null(boost::system::error_code&) { st.push_null(); return true; }
    bool on_comment_part(json::string_view, boost::system::error_code&) { return true; }
    bool on_comment(json::string_view, boost::system::error_code&) { return true; }
};

// The pieces of write_json_pieces: `out` goes to the sink whenever it has
// grown to a piece.
struct Pieces {
    const std::function<bool(std::string_view)>& sink;

    // False once the sink has refused a piece.
    bool pass_on(std::string& out) const {
        if (out.size() < JSON_PIECE_BYTES) return true;
        const bool taken = sink(out);
        out.clear();
        return taken;
    }
};

// Appends the text of `value` to `out`, passing full pieces on between items
// when `pieces` is given; false once a piece was refused.
bool append_value(std::string& out, const json::value& value, const Pieces* pieces) {
    switch (value.kind()) {
        case json::kind::null: out += "null"; break;
        case json::kind::bool_: out += value.get_bool() ? "true" : "false"; break;
        case json::kind::int64: append_integer(out, value.get_int64()); break;
        case json::kind::uint64: append_integer(out, value.get_uint64()); break;
        case json::kind::double_: append_number(out, value.get_double()); break;
        case json::kind::string: append_string(out, value.get_string()); break;
        case json::kind::array: {
            out += '[';
            bool first = true;
            for (const auto& v : value.get_array()) {
                if (!first) out += ',';
                first = false;
                if (!append_value(out, v, pieces) || (pieces && !pieces->pass_on(out))) return false;
            }
            out += ']';
            break;
        }
        case json::kind::object: {
            out += '{';
            bool first = true;
            for (const auto& kv : value.get_object()) {
                if (!first) out += ',';
                first = false;
                append_string(out, kv.key());
                out += ':';
                if (!append_value(out, kv.value(), pieces) || (pieces && !pieces->pass_on(out))) return false;
            }
            out += '}';
            break;
        }
    }
    return true;
}

}  // namespace

void append_json(std::string& out, const json::value& value) { append_value(out, value, nullptr); }

std::string json_text(const json::value& value) {
    std::string out;
    append_json(out, value);
    return out;
}

bool write_json_pieces(const json::value& value, const std::function<bool(std::string_view)>& sink) {
    std::string out;
    out.reserve(2 * JSON_PIECE_BYTES);  // a piece and the item that fills it, mostly
    const Pieces pieces{sink};
    return append_value(out, value, &pieces) && sink(out);  // the rest, never empty
}

json::value json_float(double x) {
    return std::isfinite(x) ? json::value(x) : json::value(nullptr);
}

std::optional<json::value> parse_tool_json(std::string_view text, unsigned max_depth) {
    json::parse_options options;
    options.max_depth = max_depth;
    json::basic_parser<ExactNumbersHandler> parser(options);
    parser.handler().st.reset();
    boost::system::error_code ec;
    const size_t used = parser.write_some(false, text.data(), text.size(), ec);
    if (ec || used < text.size()) return std::nullopt;
    return parser.handler().st.release();
}
}  // namespace tarvi
