// Feeds arbitrary bytes, as vtysh output, to the BGP summary and the OSPF
// neighbour parsers. Records must have the promised members in order, and
// when the bytes are one JSON object their number must follow its shape:
// one BGP record per member of each family's "peers" object, one OSPF
// record per neighbour entry.
#include "fuzz/fuzz_check.hpp"
#include "probes/routing.hpp"

#include <cstdint>
#include <initializer_list>

namespace {

using namespace tarvi;

void check_records(const json::array& records, std::string_view proto,
                   std::initializer_list<std::string_view> members) {
    for (const json::value& record : records) {
        FUZZ_CHECK(record.is_object());
        const json::object& object = record.get_object();
        FUZZ_CHECK(object.size() == members.size());
        auto name = members.begin();
        for (const auto& member : object) FUZZ_CHECK(member.key() == *name++);
        FUZZ_CHECK(object.at("proto").is_string() && object.at("proto").get_string() == proto);
        fuzz::check_text(object.at("peer"));
    }
    fuzz::check_written(records);
}

size_t bgp_peer_count(const json::object& doc) {
    size_t n = 0;
    for (const auto& family : doc) {
        const json::object* fam = family.value().if_object();
        const json::value* peers = fam ? fam->if_contains("peers") : nullptr;
        if (peers && peers->is_object()) n += peers->get_object().size();
    }
    return n;
}

size_t ospf_entry_count(const json::object& doc) {
    const json::value* neighbors = doc.if_contains("neighbors");
    if (!neighbors || !neighbors->is_object()) return 0;
    size_t n = 0;
    for (const auto& neighbor : neighbors->get_object())
        n += neighbor.value().is_array() ? neighbor.value().get_array().size() : 1;
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view output(reinterpret_cast<const char*>(data), size);
    const json::array bgp = parse_bgp_summary(output);
    const json::array ospf = parse_ospf_neighbors(output);
    check_records(bgp, "BGP", {"proto", "peer", "family", "asn", "state", "up", "prefixes"});
    for (const json::value& record : bgp) fuzz::check_text(record.at("family"));
    check_records(ospf, "OSPF", {"proto", "peer", "state", "addr", "iface"});

    // The probe reads the document the way every tool's JSON is read.
    const std::optional<json::value> doc = parse_tool_json(output);
    if (!doc || !doc->is_object()) {
        FUZZ_CHECK(bgp.empty() && ospf.empty());
        return 0;
    }
    FUZZ_CHECK(bgp.size() == bgp_peer_count(doc->get_object()));
    FUZZ_CHECK(ospf.size() == ospf_entry_count(doc->get_object()));
    return 0;
}
