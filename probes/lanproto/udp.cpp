#include "probes/lanproto/udp.hpp"

#include "probes/lanproto/dhcp.hpp"
#include "probes/lanproto/dns.hpp"
#include "probes/lanproto/fields.hpp"
#include "probes/lanproto/netbios.hpp"
#include "probes/lanproto/ssdp.hpp"

#include <optional>

namespace tarvi {

using namespace detail;

namespace {

enum class UdpService { dhcp, mdns, ssdp, llmnr, netbios_name, netbios_datagram };

struct UdpPortRule {
    uint16_t port_a, port_b;
    std::string_view proto;
    UdpService service;
};

// Searched in this order; the first rule that names either port decides.
constexpr UdpPortRule UDP_PORT_RULES[] = {
    {67, 68, "DHCP", UdpService::dhcp},
    {5353, 5353, "mDNS", UdpService::mdns},
    {1900, 1900, "SSDP", UdpService::ssdp},
    {5355, 5355, "LLMNR", UdpService::llmnr},
    {137, 137, "NetBIOS", UdpService::netbios_name},
    {138, 138, "NetBIOS", UdpService::netbios_datagram},
};

std::optional<json::object> decode_service(UdpService service, Bytes payload, std::string_view src_ip) {
    switch (service) {
    case UdpService::dhcp:
        return decode_dhcp(payload);
    case UdpService::mdns: {
        json::object d = summarize_mdns(parse_dns_message(payload), src_ip);
        d["ip"] = src_ip;
        return d;
    }
    case UdpService::ssdp: {
        json::object d = decode_ssdp(payload);
        d["ip"] = src_ip;
        return d;
    }
    case UdpService::llmnr:
        return json::object{
            {"ip", src_ip},
            {"questions", names_array(parse_dns_message(payload).questions.head(LLMNR_MAX_QUESTIONS))},
        };
    case UdpService::netbios_name: {
        const auto name = decode_netbios_name(payload);
        return json::object{{"ip", src_ip}, {"name", name ? json::value(*name) : json::value(nullptr)}};
    }
    case UdpService::netbios_datagram:
        return json::object{{"ip", src_ip}};
    }
    return std::nullopt;
}

}  // namespace

Observation decode_udp(uint16_t src_port, uint16_t dst_port, Bytes payload, std::string_view src_ip,
                       const MacAddress& sender) {
    Observation obs{sender, std::nullopt, std::nullopt};
    for (const UdpPortRule& rule : UDP_PORT_RULES) {
        auto names = [&](uint16_t port) { return port == rule.port_a || port == rule.port_b; };
        if (names(src_port) || names(dst_port)) {
            obs.proto = rule.proto;
            obs.detail = decode_service(rule.service, payload, src_ip);
            break;
        }
    }
    return obs;
}

}  // namespace tarvi
