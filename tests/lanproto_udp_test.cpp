// The port dispatcher of the UDP services.
#include "probes/lanproto.hpp"
#include "tests/frames.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvi {
namespace {

using namespace frames;

std::string text_of(const std::optional<json::object>& detail) {
    return detail ? json_text(*detail) : std::string("none");
}

// ---- dispatcher ----

struct PortCase {
    uint16_t src, dst;
    std::optional<std::string_view> proto;
    std::string detail;  // json_text of the detail, or "none"
};

class UdpPortOrder : public ::testing::TestWithParam<PortCase> {};

TEST_P(UdpPortOrder, FirstMatchingRowDecides) {
    const PortCase& c = GetParam();
    const MacAddress sender = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    Observation obs = decode_udp(c.src, c.dst, {}, "192.0.2.9", sender);
    EXPECT_EQ(obs.sender, sender);
    EXPECT_EQ(obs.proto, c.proto);
    EXPECT_EQ(text_of(obs.detail), c.detail);
}

const std::string EMPTY_MDNS = R"({"names":[],"services":[],"model":null,"ip":"192.0.2.9"})";
const std::string EMPTY_SSDP = R"({"server":"","location":"","st":"","usn":"","ip":"192.0.2.9"})";

INSTANTIATE_TEST_SUITE_P(
    Ports, UdpPortOrder,
    ::testing::Values(PortCase{68, 67, "DHCP", "none"},  // empty payload: no detail
                      PortCase{50000, 68, "DHCP", "none"},
                      PortCase{5353, 1900, "mDNS", EMPTY_MDNS},
                      PortCase{137, 5353, "mDNS", EMPTY_MDNS},
                      PortCase{1900, 137, "SSDP", EMPTY_SSDP},
                      PortCase{5355, 5355, "LLMNR", R"({"ip":"192.0.2.9","questions":[]})"},
                      PortCase{137, 137, "NetBIOS", R"({"ip":"192.0.2.9","name":null})"},
                      PortCase{50000, 138, "NetBIOS", R"({"ip":"192.0.2.9"})"},
                      PortCase{50000, 53, std::nullopt, "none"}));

}  // namespace
}  // namespace tarvi
