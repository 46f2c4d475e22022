#include "probes/lanproto/ssdp.hpp"

#include "probes/lanproto/fields.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tarvi {

using namespace detail;

namespace {

// The headers decode_ssdp reports; a later line of one name replaces an earlier.
struct SsdpHeaders {
    std::optional<std::string_view> server, location, st, nt, usn;
};

void note_ssdp_header(SsdpHeaders& h, std::string_view name, std::string_view value) {
    std::pair<std::string_view, std::optional<std::string_view>*> slots[] = {
        {"server", &h.server}, {"location", &h.location}, {"st", &h.st}, {"nt", &h.nt}, {"usn", &h.usn},
    };
    // Header names are compared after lower-casing. The names looked up are
    // ASCII and no other character lower-cases to one of their letters alone
    // (the Kelvin sign becomes an ASCII 'k', and a dotted capital I becomes
    // 'i' with a combining dot), so an ASCII case-insensitive match finds
    // exactly the headers that full Unicode lower-casing would.
    for (auto& [key, slot] : slots)
        if (equals_ignoring_ascii_case(name, key)) *slot = value;
}

}  // namespace

json::object decode_ssdp(Bytes payload) {
    std::string text = lossy_text(payload);
    SsdpHeaders h;
    // The first piece is the request or status line; every piece after a CR LF
    // is a header line, the empty one after a final CR LF included.
    for (size_t start = text.find("\r\n"); start != std::string::npos;) {
        start += 2;
        size_t end = text.find("\r\n", start);
        std::string_view line = std::string_view(text).substr(start, end - start);
        start = end;
        size_t colon = line.find(':');
        std::string_view name = line.substr(0, colon);
        if (name.empty()) continue;
        std::string_view value = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
        note_ssdp_header(h, trim_white_space(name), trim_white_space(value));
    }
    json::object d;
    d["server"] = truncate_chars(h.server.value_or(""), SSDP_SERVER_MAX_CHARS);
    d["location"] = truncate_chars(h.location.value_or(""), SSDP_LOCATION_MAX_CHARS);
    d["st"] = h.st && !h.st->empty() ? *h.st : h.nt.value_or("");
    d["usn"] = truncate_chars(h.usn.value_or(""), SSDP_USN_MAX_CHARS);
    return d;
}

}  // namespace tarvi
