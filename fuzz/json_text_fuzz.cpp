// The compact JSON writer on arbitrary documents and floats. A document that
// Boost reads is written as valid UTF-8 that reads back as the same value;
// the first 8 bytes, taken as a float, are written in a form that reads back
// to exactly that float (null when it is not finite) and never looks like an
// integer.
#include "fuzz/fuzz_check.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

namespace {

using namespace tarvi;

// The significant digits of a number text: no sign, point or exponent, and
// no leading or trailing zeros.
std::string significant_digits(std::string_view text) {
    text = text.substr(0, text.find_first_of("eE"));
    std::string digits;
    for (char c : text)
        if (c >= '0' && c <= '9') digits += c;
    const size_t first = digits.find_first_not_of('0');
    if (first == std::string::npos) return "";
    return digits.substr(first, digits.find_last_not_of('0') - first + 1);
}

void check_float(double x) {
    const std::string text = json_text(json_float(x));
    if (!std::isfinite(x)) {
        FUZZ_CHECK(text == "null");
        return;
    }
    FUZZ_CHECK(text.find_first_of(".e") != std::string::npos);
    FUZZ_CHECK(fuzz::parse_or_abort(text).is_double());
    double read = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), read);
    FUZZ_CHECK(ec == std::errc{} && end == text.data() + text.size());
    FUZZ_CHECK(read == x && std::signbit(read) == std::signbit(x));
    // The shortest digits that read back, as the library finds them.
    char shortest[64];
    const auto sci = std::to_chars(shortest, shortest + sizeof shortest, x, std::chars_format::scientific);
    FUZZ_CHECK(significant_digits(text) == significant_digits({shortest, size_t(sci.ptr - shortest)}));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size >= sizeof(double)) {
        double x;
        std::memcpy(&x, data, sizeof x);
        check_float(x);
    }
    json::parse_options options;
    options.max_depth = 64;
    boost::system::error_code ec;
    const json::value doc = json::parse(std::string_view(reinterpret_cast<const char*>(data), size), ec, {}, options);
    if (!ec) fuzz::check_written(doc);
    return 0;
}
