// The IPv6 router advertisement decoder, through the frame classifier.
#include "probes/lanproto.hpp"
#include "tests/frames.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>

namespace tarvi {
namespace {

using namespace frames;

const Frame SOURCE = {0x02, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
const MacAddress SENDER = {0x02, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};

// An ICMPv6 message from fe80::1 to ff02::1 in a frame from SOURCE.
Frame icmpv6_frame(const Frame& message) {
    return BROADCAST + SOURCE + be16(0x86DD) + Frame{0x60, 0, 0, 0, 0, 0, 58, 255} + FE80_1 + FF02_1 + message;
}

// Router advertisement: type, code, checksum, hop limit, flags, lifetime
// 1800, reachable time, retransmission timer.
Frame ra_header() { return Frame{134, 0, 0, 0, 64, 0} + be16(1800) + zeros(8); }
Frame prefix_option(const Frame& prefix, uint8_t len) {
    return Frame{3, 4, len, 0xc0} + zeros(12) + prefix;
}

std::string detail_text(const std::optional<json::object>& detail) {
    return detail ? json_text(*detail) : "none";
}

struct RaCase {
    const char* name;
    Frame message;  // from the ICMPv6 type on
    std::string detail;
};

class RouterAdvert : public testing::TestWithParam<RaCase> {};

TEST_P(RouterAdvert, NamesRouterPrefixesAndLifetime) {
    auto obs = decode_frame(icmpv6_frame(GetParam().message));
    ASSERT_TRUE(obs.has_value());
    EXPECT_EQ(obs->sender, SENDER);
    ASSERT_EQ(obs->proto, "IPv6 RA");
    EXPECT_NE(std::find(PROTOCOL_NAMES.begin(), PROTOCOL_NAMES.end(), *obs->proto), PROTOCOL_NAMES.end());
    EXPECT_EQ(detail_text(obs->detail), GetParam().detail);
}

INSTANTIATE_TEST_SUITE_P(
    Messages, RouterAdvert,
    testing::Values(
        RaCase{"RouterAdvertOf16Bytes", ra_header(),
               R"({"router":"fe80::1","mac":"02:1a:2b:3c:4d:5e","prefixes":[],"lifetime":1800})"},
        RaCase{"RouterAdvertOf7BytesHasNullLifetime", Frame{134, 0, 0, 0, 64, 0, 7},
               R"({"router":"fe80::1","mac":"02:1a:2b:3c:4d:5e","prefixes":[],"lifetime":null})"},
        RaCase{"RouterAdvertPrefixAfterLinkLayerOption",
               ra_header() + Frame{1, 1} + SOURCE + prefix_option(PREFIX_2001_DB8_1, 64),
               R"({"router":"fe80::1","mac":"02:1a:2b:3c:4d:5e","prefixes":["2001:db8:1::/64"],"lifetime":1800})"},
        RaCase{"RouterAdvertZeroLengthOptionEndsWalk",
               ra_header() + prefix_option(PREFIX_2001_DB8_1, 48) + Frame{1, 0} + zeros(6) +
                   prefix_option(PREFIX_2001_DB8_1, 64),
               R"({"router":"fe80::1","mac":"02:1a:2b:3c:4d:5e","prefixes":["2001:db8:1::/48"],"lifetime":1800})"},
        RaCase{"RouterAdvertCutPrefixOption",
               [] {
                   Frame opt = prefix_option(PREFIX_2001_DB8_1, 64);
                   return ra_header() + Frame(opt.begin(), opt.end() - 1);
               }(),
               R"({"router":"fe80::1","mac":"02:1a:2b:3c:4d:5e","prefixes":[],"lifetime":1800})"},
        RaCase{"RouterAdvertShortPrefixOptionPassedOver",
               ra_header() + Frame{3, 1} + zeros(6) + prefix_option(PREFIX_2001_DB8_1, 56),
               R"({"router":"fe80::1","mac":"02:1a:2b:3c:4d:5e","prefixes":["2001:db8:1::/56"],"lifetime":1800})"}),
    [](const testing::TestParamInfo<RaCase>& info) { return std::string(info.param.name); });

TEST(RouterAdvert, KeepsItsFirst45Prefixes) {
    Frame ra = ra_header();
    for (uint16_t i = 0; i < 2000; ++i)  // a frame of 64,056 bytes
        ra = ra + prefix_option(Frame{0x20, 0x01, 0x0d, 0xb8} + be16(i) + zeros(10), 64);
    auto obs = decode_frame(icmpv6_frame(ra));
    ASSERT_TRUE(obs && obs->detail);
    const json::array& prefixes = obs->detail->at("prefixes").as_array();
    ASSERT_EQ(prefixes.size(), RA_MAX_PREFIXES);
    EXPECT_EQ(prefixes.front(), "2001:db8::/64");
    EXPECT_EQ(prefixes.back(), "2001:db8:2c::/64");
}

}  // namespace
}  // namespace tarvi
