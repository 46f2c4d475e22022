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

// ---- DHCP ----

const std::string DHCP_FIXED = R"({"op":2,"client_mac":"00:11:22:33:44:55","yiaddr":"192.168.1.50")";

struct DhcpCase {
    const char* what;
    Frame options;
    std::string members;  // expected members after the fixed three
};

class DhcpOptions : public ::testing::TestWithParam<DhcpCase> {};

TEST_P(DhcpOptions, WalkSetsMembersInOptionOrder) {
    const DhcpCase& c = GetParam();
    EXPECT_EQ(text_of(decode_dhcp(dhcp_message(c.options))), DHCP_FIXED + c.members + "}") << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Options, DhcpOptions,
    ::testing::Values(
        DhcpCase{"no options", {}, ""},
        DhcpCase{"pads skipped", {0, 0, 53, 1, 5, 0}, R"(,"type":"ack")"},
        DhcpCase{"end stops the walk", {53, 1, 3, 255, 12, 1, 'x'}, R"(,"type":"request")"},
        DhcpCase{"code in the last byte has length 0", {12}, R"(,"hostname":"")"},
        DhcpCase{"cut value is used", {6, 8, 10, 0, 0, 1, 10, 0}, R"(,"dns":["10.0.0.1"])"},
        DhcpCase{"message types",
                 {53, 1, 8},
                 R"(,"type":"inform")"},
        DhcpCase{"type 0 as digits", {53, 1, 0}, R"(,"type":"0")"},
        DhcpCase{"type 200 as digits", {53, 1, 200}, R"(,"type":"200")"},
        DhcpCase{"empty type", {53, 0}, ""},
        DhcpCase{"router takes its first address",
                 {3, 8, 192, 168, 1, 1, 192, 168, 1, 2},
                 R"(,"router":"192.168.1.1")"},
        DhcpCase{"short router", {3, 3, 1, 2, 3}, ""},
        DhcpCase{"dns of 10 bytes", {6, 10, 1, 1, 1, 1, 8, 8, 8, 8, 9, 9}, R"(,"dns":["1.1.1.1","8.8.8.8"])"},
        DhcpCase{"dns of 3 bytes", {6, 3, 1, 1, 1}, ""},
        DhcpCase{"lease of 4 bytes", {51, 4, 0, 1, 0x51, 0x80}, R"(,"lease":86400)"},
        DhcpCase{"lease of 3 and 5 bytes", {51, 3, 0, 1, 0, 51, 5, 0, 0, 1, 0, 0}, ""},
        DhcpCase{"server of 4 bytes", {54, 4, 192, 168, 1, 1}, R"(,"server":"192.168.1.1")"},
        DhcpCase{"server of 8 bytes", {54, 8, 1, 2, 3, 4, 5, 6, 7, 8}, ""},
        DhcpCase{"empty hostname", {12, 0}, R"(,"hostname":"")"},
        DhcpCase{"hostname keeps its NUL", {12, 4, 'h', 'o', 's', 0}, R"(,"hostname":"hos\u0000")"},
        DhcpCase{"domain loses NULs at the ends only",
                 {15, 7, 0, 'a', 0, 'b', '.', 0, 0},
                 R"(,"domain":"a\u0000b.")"},
        DhcpCase{"vendor class", {60, 8, 'M', 'S', 'F', 'T', ' ', '5', '.', '0'}, R"(,"vendor_class":"MSFT 5.0")"},
        DhcpCase{"invalid UTF-8 replaced", {12, 2, 'a', 0xff}, R"(,"hostname":"a�")"},
        DhcpCase{"repeat keeps the first place",
                 {12, 1, 'a', 53, 1, 1, 12, 1, 'b'},
                 R"(,"hostname":"b","type":"discover")"},
        DhcpCase{"repeat failing its size test changes nothing",
                 {54, 4, 10, 0, 0, 1, 54, 2, 1, 2},
                 R"(,"server":"10.0.0.1")"},
        DhcpCase{"unknown options and overload skipped", {52, 1, 3, 99, 2, 1, 2, 53, 1, 2}, R"(,"type":"offer")"}));

TEST(Dhcp, PayloadWithoutCookieOrFixedHeaderGivesNoDetail) {
    Frame m = dhcp_message({});
    EXPECT_FALSE(decode_dhcp(Bytes(m).first(239)));
    m[238] = 0x54;
    EXPECT_FALSE(decode_dhcp(m));
    Observation obs = decode_udp(67, 68, m, "10.0.0.1", {0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff});
    EXPECT_EQ(obs.proto, "DHCP");
    EXPECT_FALSE(obs.detail);
}

TEST(Dhcp, TextOptionsKeepTheirFirst63Characters) {
    std::string name(70, 'n');
    Frame opt = cat({{12, 70}, text(name), {15, 255}, text(std::string(255, 'd'))});
    json::object d = *decode_dhcp(dhcp_message(opt));
    EXPECT_EQ(d.at("hostname").as_string(), std::string(63, 'n'));
    EXPECT_EQ(d.at("domain").as_string().size(), 255u);  // the option's whole 255 octets
    // 255 invalid bytes would be 765 bytes of text: the domain stops at 255.
    Frame invalid = cat({{15, 255}, Frame(255, 0xff)});
    EXPECT_EQ(decode_dhcp(dhcp_message(invalid))->at("domain").as_string().size(), 255u);
    // Characters, not bytes: 70 two-byte characters keep 63 of them.
    std::string wide;
    for (int i = 0; i < 70; ++i) wide += "é";
    Frame vendor = cat({{60, uint8_t(wide.size())}, text(wide)});
    EXPECT_EQ(std::string_view(decode_dhcp(dhcp_message(vendor))->at("vendor_class").as_string()),
              wide.substr(0, 126));
}

TEST(Dhcp, Ipv4ListIgnoresAPartialLastGroup) {
    Frame v{10, 0, 0, 1, 10, 0, 0, 2, 7};
    EXPECT_EQ(ipv4_list(v), (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));
    EXPECT_TRUE(ipv4_list(Bytes(v).first(3)).empty());
}

}  // namespace
}  // namespace tarvi
