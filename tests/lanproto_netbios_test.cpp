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

// ---- NetBIOS ----

TEST(NetBios, FirstLevelNameWithoutSuffixOrPadding) {
    EXPECT_EQ(decode_netbios_name(netbios_query("WORKSTATION-7", 0x00)), "WORKSTATION-7");
    EXPECT_EQ(decode_netbios_name(netbios_query("  PC 1")), "PC 1");
    EXPECT_EQ(decode_netbios_name(netbios_query("ABCDEFGHIJKLMNO", 'Z')), "ABCDEFGHIJKLMNO");
    EXPECT_EQ(decode_netbios_name(netbios_query(std::string("A\0", 2))), std::string("A\0", 2));
    EXPECT_EQ(decode_netbios_name(netbios_query("\xa0X\x85")), "X");
}

TEST(NetBios, ShortWrongLengthOrBlankGivesNull) {
    Frame m = netbios_query("HOST");
    EXPECT_EQ(decode_netbios_name(Bytes(m).first(45)), std::nullopt);
    EXPECT_EQ(decode_netbios_name(Bytes(m).first(46)), "HOST");
    m[12] = 0x21;
    EXPECT_EQ(decode_netbios_name(m), std::nullopt);
    EXPECT_EQ(decode_netbios_name(netbios_query("")), std::nullopt);
    Observation obs = decode_udp(137, 137, netbios_query("   "), "10.0.0.3", {});
    EXPECT_EQ(text_of(obs.detail), R"({"ip":"10.0.0.3","name":null})");
    obs = decode_udp(137, 137, netbios_query("FILESRV"), "10.0.0.3", {});
    EXPECT_EQ(text_of(obs.detail), R"({"ip":"10.0.0.3","name":"FILESRV"})");
}

TEST(NetBios, FirstLevelDecodingIsEightBitArithmetic) {
    std::array<uint8_t, 32> enc;
    enc.fill('A');
    enc[0] = 'F';  // 'T'
    enc[1] = 'E';
    enc[2] = '0';  // ('0' - 'A') << 4 | ('0' - 'A') cut to 8 bits: 0xFF
    enc[3] = '0';
    enc[4] = 'a';  // 0x20 << 4 | 0x20 cut: 0x20
    enc[5] = 'a';
    std::string expected = "T\u00ff ";
    expected += std::string(13, '\0');
    EXPECT_EQ(decode_first_level(enc), expected);
}

}  // namespace
}  // namespace tarvi
