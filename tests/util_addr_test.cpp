// MAC, IPv4 and IPv6 texts.
#include "probes/util/addr.hpp"
#include "tests/frames.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvi {
namespace {

using namespace frames;

TEST(MacText, IsLowerCaseHexPairsJoinedWithColons) {
    EXPECT_EQ(format_mac(Frame{0x00, 0x1A, 0x2b, 0x3c, 0x4d, 0xFE}), "00:1a:2b:3c:4d:fe");
    EXPECT_EQ(format_mac(Frame{}), "");
    EXPECT_EQ(format_mac(Frame{0x0f}), "0f");
    EXPECT_EQ(mac_text(MacAddress{0x00, 0x1A, 0x2b, 0x3c, 0x4d, 0xFE}).view(), "00:1a:2b:3c:4d:fe");
    EXPECT_EQ(hex_bytes(Frame{0x00, 0xab, 0x7}), (std::vector<std::string>{"00", "ab", "07"}));
}

TEST(AddressText, Ipv6FollowsRfc5952) {
    using B = std::array<uint8_t, 16>;
    const std::pair<B, std::string_view> cases[] = {
        {B{}, "::"},
        {B{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "::1"},
        {B{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1}, "2001:db8::1:0:0:1"},
        {B{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1}, "2001:db8:0:1:1:1:1:1"},
        {B{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0}, "2001:db8:0:0:1::"},
        {B{0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "1::"},
        {B{0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0xAB, 0xCD, 0, 0, 0, 0, 0, 0}, "fe80::abcd:0:0:0"},
        {B{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1}, "::ffff:192.0.2.1"},
        {B{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 192, 0, 2, 1}, "::c000:201"},
        {B{0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xff, 0xff, 192, 0, 2, 1}, "::1:ffff:c000:201"},
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(ipv6_text(bytes), text);
    EXPECT_EQ(ipv4_text({10, 0, 100, 255}), "10.0.100.255");
    EXPECT_EQ(ipv4_text({0, 0, 0, 0}), "0.0.0.0");
}

}  // namespace
}  // namespace tarvi
