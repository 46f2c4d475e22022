// Feeds arbitrary bytes to the UDP service decoders. The first byte picks the
// service (or, with 6, takes the ports from the next four bytes); the rest is
// the payload, also parsed directly as a DNS message. Besides the sanitizers'
// own findings it aborts when a result breaks the decoders' contract.
#include "probes/lanproto.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>

namespace {

constexpr uint16_t SERVICE_PORTS[] = {67, 5353, 1900, 5355, 137, 138};

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tarvi;
    if (size < 5) return 0;
    uint16_t src = 50000;
    uint16_t dst = uint16_t(data[1] << 8 | data[2]);
    if (data[0] % 7 < 6) dst = SERVICE_PORTS[data[0] % 7];
    else src = uint16_t(data[3] << 8 | data[4]);
    Bytes payload(data + 5, size - 5);

    const MacAddress sender = {0x02, 0, 0, 0, 0, 0x01};
    Observation obs = decode_udp(src, dst, payload, "192.0.2.1", sender);
    check(obs.sender == sender);
    if (obs.proto)
        check(std::find(PROTOCOL_NAMES.begin(), PROTOCOL_NAMES.end(), *obs.proto) != PROTOCOL_NAMES.end());
    else
        check(!obs.detail);
    if (obs.detail) check(is_valid_utf8(json_text(*obs.detail)));

    DnsMessage m = parse_dns_message(payload);
    if (payload.size() >= 12) check(m.questions.size() == size_t(payload[4] << 8 | payload[5]));
    // A name ends with the label that reaches the limit: one label of at most
    // 191 bytes, each byte at most 3 when replaced, can pass it.
    auto bounded = [](const std::string& name) { return name.size() < DNS_NAME_MAX_BYTES + 3 * 191; };
    check(std::all_of(m.questions.names.begin(), m.questions.names.end(), bounded));
    for (const auto& [owner, target] : m.ptr_records) check(bounded(owner) && bounded(target));
    for (const auto& [owner, address] : m.addresses) check(bounded(owner) && !address.empty());
    for (const DnsTxtRecord& t : m.txt_records) check(bounded(t.owner));
    json::object summary = summarize_mdns(m, "192.0.2.1");
    check(summary.at("names").as_array().size() <= MDNS_MAX_NAMES);
    check(summary.at("services").as_array().size() <= MDNS_MAX_SERVICES);
    check(is_valid_utf8(json_text(summary)));
    return 0;
}
