// Feeds arbitrary bytes to the birdc line parser, once as the probe does
// (the output read lossily and split into lines) and once line by line as
// raw bytes. A record must carry four texts of valid UTF-8: a listed
// protocol, a peer and a state that are single fields, and an info of at
// most BIRD_INFO_MAX_CHARS characters.
#include "fuzz/fuzz_check.hpp"
#include "probes/routing.hpp"

#include <algorithm>
#include <cstdint>
#include <string>

namespace {

using namespace tarvi;

constexpr std::string_view RECORD_MEMBERS[] = {"proto", "peer", "state", "info"};

// A field is non-empty text without white space.
bool is_field(std::string_view text) {
    const auto fields = split_white_space(text);
    return fields.size() == 1 && fields.front() == text;
}

void check_line(std::string_view line) {
    const auto record = parse_bird_line(line, BIRD_PROTOCOLS);
    if (!record) return;
    FUZZ_CHECK(record->size() == std::size(RECORD_MEMBERS));
    size_t i = 0;
    for (const auto& member : *record) {
        FUZZ_CHECK(member.key() == RECORD_MEMBERS[i++]);
        fuzz::check_text(member.value());
    }
    const std::string_view proto = record->at("proto").get_string();
    FUZZ_CHECK(std::find(std::begin(BIRD_PROTOCOLS), std::end(BIRD_PROTOCOLS), proto) != std::end(BIRD_PROTOCOLS));
    FUZZ_CHECK(is_field(record->at("peer").get_string()));
    FUZZ_CHECK(is_field(record->at("state").get_string()));
    const std::string_view info = record->at("info").get_string();
    FUZZ_CHECK(fuzz::char_count(info) <= BIRD_INFO_MAX_CHARS);
    FUZZ_CHECK(trim_white_space(info).size() == info.size() || fuzz::char_count(info) == BIRD_INFO_MAX_CHARS);
    fuzz::check_written(*record);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view output(reinterpret_cast<const char*>(data), size);
    const std::string text = lossy_utf8(output);
    for (std::string_view line : split_lines(text)) check_line(line);
    for (std::string_view line : split_lines(output)) check_line(line);
    return 0;
}
