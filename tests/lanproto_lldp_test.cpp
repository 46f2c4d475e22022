// The LLDP TLV decoder.
#include "probes/lanproto.hpp"
#include "tests/frames.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvi {
namespace {

using namespace frames;

class Lldp : public testing::TestWithParam<TlvCase> {};

TEST_P(Lldp, DecodesTlvs) { EXPECT_EQ(json_text(decode_lldp(GetParam().data)), GetParam().detail); }

const std::string FFFD = "\xEF\xBF\xBD";
const Frame MAC_BYTES = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
Frame mgmt_value(uint8_t string_len, uint8_t subtype, const Frame& addr) {
    return Frame{string_len, subtype} + addr + Frame{2} + be32(1) + Frame{0};
}
const Frame IPV6_ADDR = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x53};

INSTANTIATE_TEST_SUITE_P(
    Tlvs, Lldp,
    testing::Values(
        TlvCase{"Empty", {}, "{}"}, TlvCase{"OneByte", {0x02}, "{}"},
        TlvCase{"EndFirst", lldp_tlv(0, {}) + NAME_SW1, "{}"},
        TlvCase{"EndWithLengthStillEnds", lldp_tlv(0, zeros(3)) + NAME_SW1, "{}"},
        TlvCase{"ChassisMac", lldp_tlv(1, Frame{4} + MAC_BYTES), R"({"chassis":"00:11:22:33:44:55"})"},
        TlvCase{"ChassisLocal", lldp_tlv(1, Frame{7} + text("sw1")), R"({"chassis":"sw1"})"},
        TlvCase{"PortMacTooShortIsText", lldp_tlv(2, Frame{3, 'A', 'B', 0xff, 'C', 'D'}),
                R"({"port":"AB)" + FFFD + R"(CD"})"},
        TlvCase{"PortMac", lldp_tlv(2, Frame{3} + MAC_BYTES), R"({"port":"00:11:22:33:44:55"})"},
        TlvCase{"EmptyIdsSetNothing", lldp_tlv(1, {}) + lldp_tlv(2, {}), "{}"},
        TlvCase{"PortSubtypeOnlyIsEmptyText", lldp_tlv(2, {5}), R"({"port":""})"},
        TlvCase{"EmptyTextsAreKept", lldp_tlv(4, {}) + lldp_tlv(5, {}) + lldp_tlv(6, {}),
                R"({"port_desc":"","name":"","desc":""})"},
        TlvCase{"TtlIgnored", lldp_tlv(3, be16(120)) + NAME_SW1, R"({"name":"sw1"})"},
        // 300 bytes need the ninth length bit; the name after it is still found.
        TlvCase{"DescriptionKeeps160Characters", lldp_tlv(6, Frame(300, 'x')) + NAME_SW1,
                R"({"desc":")" + std::string(160, 'x') + R"(","name":"sw1"})"},
        TlvCase{"InvalidBytesCountAsOneCharacterEach", lldp_tlv(6, Frame(200, 0xff)),
                R"({"desc":")" + [] { std::string s; for (int i = 0; i < 160; ++i) s += FFFD; return s; }() +
                    R"("})"},
        TlvCase{"CapsEnabledOnly", lldp_tlv(7, be16(0x0014) + be16(0x0010)), R"({"caps":["router"]})"},
        TlvCase{"CapsNoneEnabled", lldp_tlv(7, be16(0x0014) + be16(0)), R"({"caps":[]})"},
        TlvCase{"CapsInTableOrder", lldp_tlv(7, be16(0xffff) + be16(0xff84)), R"({"caps":["bridge","station"]})"},
        TlvCase{"CapsOfThreeBytes", lldp_tlv(7, Frame{0, 0x14, 0}), "{}"},
        TlvCase{"MgmtIpv4", lldp_tlv(8, mgmt_value(5, 1, {192, 0, 2, 1})), R"({"mgmt":"192.0.2.1"})"},
        TlvCase{"MgmtIpv6", lldp_tlv(8, mgmt_value(17, 2, IPV6_ADDR)), R"({"mgmt":"2001:db8::53"})"},
        TlvCase{"MgmtStringLengthZero", lldp_tlv(8, mgmt_value(0, 1, {192, 0, 2, 1})) + NAME_SW1,
                R"({"name":"sw1"})"},
        TlvCase{"MgmtStringLengthOne", lldp_tlv(8, mgmt_value(1, 1, {192, 0, 2, 1})) + NAME_SW1,
                R"({"name":"sw1"})"},
        TlvCase{"MgmtMacSubtype", lldp_tlv(8, mgmt_value(7, 6, MAC_BYTES)), "{}"},
        TlvCase{"MgmtWrongLengthForFamily", lldp_tlv(8, mgmt_value(6, 1, {192, 0, 2, 1, 9})), "{}"},
        TlvCase{"MgmtAddressCutAtValueEnd", lldp_tlv(8, Frame{9, 1, 192, 0, 2, 1}), R"({"mgmt":"192.0.2.1"})"},
        TlvCase{"MgmtOneByteValue", lldp_tlv(8, Frame{5}), "{}"},
        TlvCase{"MgmtLaterReplacesInPlace",
                lldp_tlv(8, mgmt_value(5, 1, {192, 0, 2, 1})) + NAME_SW1 + lldp_tlv(8, mgmt_value(17, 2, IPV6_ADDR)),
                R"({"mgmt":"2001:db8::53","name":"sw1"})"},
        TlvCase{"PortVlan", lldp_tlv(127, Frame{0x00, 0x80, 0xC2, 1} + be16(100)), R"({"vlan":100})"},
        TlvCase{"VlanNameIsIgnored", lldp_tlv(127, Frame{0x00, 0x80, 0xC2, 3} + be16(100) + text("v")), "{}"},
        TlvCase{"Ieee8023OuiIsIgnored", lldp_tlv(127, Frame{0x00, 0x12, 0x0F, 1} + be16(100)), "{}"},
        TlvCase{"PortVlanOfFiveBytes", lldp_tlv(127, Frame{0x00, 0x80, 0xC2, 1, 0}), "{}"},
        TlvCase{"RepeatedNameKeepsFirstPlace",
                lldp_tlv(5, text("a")) + lldp_tlv(4, text("p")) + lldp_tlv(5, text("b")),
                R"({"name":"b","port_desc":"p"})"},
        TlvCase{"OverlongTlvReadsBytesPresentAndEnds", lldp_tlv(5, text("sw1"), 103), R"({"name":"sw1"})"},
        TlvCase{"MembersInOrderOfFirstTlv",
                lldp_tlv(2, Frame{5} + text("ge0")) + lldp_tlv(1, Frame{4} + MAC_BYTES) + NAME_SW1 +
                    lldp_tlv(0, {}) + lldp_tlv(4, text("late")),
                R"({"port":"ge0","chassis":"00:11:22:33:44:55","name":"sw1"})"}),
    [](const testing::TestParamInfo<TlvCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarvi
