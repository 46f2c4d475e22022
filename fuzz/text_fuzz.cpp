// Feeds arbitrary bytes to the shared text helpers: the UTF-8 check (against
// Boost's own validation of a JSON string), the lossy reading, the line
// split, and on valid text the White_Space trim and split, the character
// truncation and the JSON string writer.
#include "fuzz/fuzz_check.hpp"

#include <algorithm>
#include <cstdint>
#include <string>

namespace {

using namespace tarvi;

// `part` is a view into `whole`.
bool inside(std::string_view part, std::string_view whole) {
    return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

bool all_white_space(std::string_view text) { return split_white_space(text).empty(); }

// Boost accepts the bytes inside a JSON string exactly when they are UTF-8.
bool boost_accepts(std::string_view bytes) {
    std::string literal = "\"";
    for (char c : bytes) {
        if (c == '"' || c == '\\' || uint8_t(c) < 0x20) {
            literal += ' ';
        } else {
            literal += c;
        }
    }
    literal += '"';
    boost::system::error_code ec;
    json::parse(literal, ec);
    return !ec;
}

void check_lines(std::string_view text) {
    size_t at = 0;
    const auto lines = split_lines(text);
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string_view line = lines[i];
        FUZZ_CHECK(inside(line, text) && size_t(line.data() - text.data()) == at);
        FUZZ_CHECK(line.find('\n') == std::string_view::npos);
        at += line.size();
        if (at == text.size()) break;
        if (text[at] == '\r') ++at;
        FUZZ_CHECK(text[at] == '\n');
        ++at;
        if (i + 1 == lines.size()) FUZZ_CHECK(at == text.size());
    }
    FUZZ_CHECK(at == text.size());
}

void check_trim_and_split(std::string_view text) {
    const std::string_view trimmed = trim_white_space(text);
    FUZZ_CHECK(inside(trimmed, text));
    FUZZ_CHECK(trim_white_space(trimmed) == trimmed);
    const size_t head = size_t(trimmed.data() - text.data());
    FUZZ_CHECK(all_white_space(text.substr(0, head)));
    FUZZ_CHECK(all_white_space(text.substr(head + trimmed.size())));

    const auto fields = split_white_space(text);
    FUZZ_CHECK(fields.empty() == trimmed.empty());
    const char* last_end = text.data();
    for (std::string_view field : fields) {
        FUZZ_CHECK(!field.empty() && inside(field, text) && field.data() >= last_end);
        FUZZ_CHECK(all_white_space({last_end, size_t(field.data() - last_end)}));
        FUZZ_CHECK(trim_white_space(field) == field);
        FUZZ_CHECK(split_white_space(field).size() == 1);
        last_end = field.data() + field.size();
    }
    if (!fields.empty()) {
        FUZZ_CHECK(fields.front().data() == trimmed.data());
        FUZZ_CHECK(last_end == trimmed.data() + trimmed.size());
    }
}

void check_truncate(std::string_view text, size_t n) {
    const std::string cut = truncate_chars(text, n);
    FUZZ_CHECK(text.starts_with(cut));
    FUZZ_CHECK(is_valid_utf8(cut));
    FUZZ_CHECK(fuzz::char_count(cut) == std::min(n, fuzz::char_count(text)));
}

void check_json_string(std::string_view text) {
    const std::string written = json_text(json::string(text));
    FUZZ_CHECK(is_valid_utf8(written));
    const json::value read = fuzz::parse_or_abort(written);
    FUZZ_CHECK(read.is_string() && read.get_string() == text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const bool valid = is_valid_utf8(bytes);
    FUZZ_CHECK(valid == boost_accepts(bytes));

    const std::string lossy = lossy_utf8(bytes);
    FUZZ_CHECK(is_valid_utf8(lossy));
    FUZZ_CHECK(lossy_utf8(lossy) == lossy);
    if (valid) {
        FUZZ_CHECK(lossy == bytes);
    } else {
        FUZZ_CHECK(lossy.find("\xEF\xBF\xBD") != std::string::npos);
    }

    check_lines(bytes);
    check_trim_and_split(lossy);
    const size_t chars = fuzz::char_count(lossy);
    for (size_t n : {size_t(0), size_t(1), chars / 2, chars, chars + 1}) check_truncate(lossy, n);
    check_json_string(lossy);
    return 0;
}
