// The LLDP and CDP TLV decoders and the limits of their texts.
#include "probes/lanproto.hpp"
#include "tests/frames.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvi {
namespace {

using namespace frames;

const Frame CDP_HEADER = {0x02, 0xb4, 0x00, 0x00};

// ---- LLDP ----

struct TlvCase {
    const char* name;
    Frame data;
    std::string detail;
};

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

// ---- CDP ----

class Cdp : public testing::TestWithParam<TlvCase> {};

TEST_P(Cdp, DecodesTlvs) { EXPECT_EQ(json_text(decode_cdp(GetParam().data)), GetParam().detail); }

// One address entry: protocol type, protocol length, protocol, address.
Frame cdp_addr(const Frame& protocol, const Frame& addr) {
    return Frame{uint8_t(protocol.size() == 1 ? 1 : 2), uint8_t(protocol.size())} + protocol +
           be16(uint16_t(addr.size())) + addr;
}
const Frame NLPID_IP = {0xCC};
const Frame SNAP_IPV6 = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x86, 0xDD};

INSTANTIATE_TEST_SUITE_P(
    Tlvs, Cdp,
    testing::Values(
        TlvCase{"SevenBytes", CDP_HEADER + Frame{0, 1, 0}, "{}"},
        TlvCase{"LengthZero", CDP_HEADER + Frame{0, 1, 0, 0} + cdp_tlv(1, text("x")), "{}"},
        TlvCase{"LengthThree", CDP_HEADER + Frame{0, 1, 0, 3} + cdp_tlv(1, text("x")), "{}"},
        TlvCase{"EmptyDeviceId", CDP_HEADER + cdp_tlv(1, {}), R"({"name":""})"},
        TlvCase{"FirstLineWithoutCarriageReturn", CDP_HEADER + cdp_tlv(5, text("IOS 15.2\r\nCopyright\r\n")),
                R"({"desc":"IOS 15.2"})"},
        TlvCase{"VersionOf200Characters", CDP_HEADER + cdp_tlv(5, Frame(200, 'v')),
                R"({"desc":")" + std::string(160, 'v') + R"("})"},
        TlvCase{"VersionStartingWithLineFeed", CDP_HEADER + cdp_tlv(5, text("\nIOS")), R"({"desc":""})"},
        TlvCase{"VersionWithoutLineFeedKeepsCarriageReturn", CDP_HEADER + cdp_tlv(5, text("IOS\r")),
                R"({"desc":"IOS\r"})"},
        TlvCase{"AddressIpv4ThenIpv6",
                CDP_HEADER + cdp_tlv(2, be32(2) + cdp_addr(NLPID_IP, {192, 0, 2, 1}) + cdp_addr(SNAP_IPV6, IPV6_ADDR)),
                R"({"mgmt":"192.0.2.1"})"},
        TlvCase{"TwoIpv4AddressesGiveSecond",
                CDP_HEADER + cdp_tlv(2, be32(2) + cdp_addr(NLPID_IP, {192, 0, 2, 1}) + cdp_addr(NLPID_IP, {192, 0, 2, 2})),
                R"({"mgmt":"192.0.2.2"})"},
        TlvCase{"CountBeyondEntries", CDP_HEADER + cdp_tlv(2, be32(3) + cdp_addr(NLPID_IP, {192, 0, 2, 1})),
                R"({"mgmt":"192.0.2.1"})"},
        TlvCase{"CountZero", CDP_HEADER + cdp_tlv(2, be32(0) + cdp_addr(NLPID_IP, {192, 0, 2, 1})), "{}"},
        TlvCase{"AddressesShorterThanCount", CDP_HEADER + cdp_tlv(2, Frame{0, 0, 1}), "{}"},
        TlvCase{"AddressCutAtValueEnd", CDP_HEADER + cdp_tlv(2, be32(1) + Frame{1, 1, 0xCC} + be16(4) + Frame{10, 0}),
                "{}"},
        TlvCase{"AddressesWithoutIpv4KeepEarlier",
                CDP_HEADER + cdp_tlv(2, be32(1) + cdp_addr(NLPID_IP, {192, 0, 2, 1})) + cdp_tlv(1, text("sw")) +
                    cdp_tlv(2, be32(1) + cdp_addr(SNAP_IPV6, IPV6_ADDR)),
                R"({"mgmt":"192.0.2.1","name":"sw"})"},
        TlvCase{"CapsBridgeIgmp", CDP_HEADER + cdp_tlv(4, be32(0x28)), R"({"caps":["bridge","igmp"]})"},
        TlvCase{"CapsBridgeBitsOnce", CDP_HEADER + cdp_tlv(4, be32(0x0E)), R"({"caps":["bridge"]})"},
        TlvCase{"CapsSorted", CDP_HEADER + cdp_tlv(4, be32(0x1FF)),
                R"({"caps":["bridge","igmp","remote","repeater","router","station","telephone"]})"},
        TlvCase{"CapsUnnamedBit", CDP_HEADER + cdp_tlv(4, be32(0x200)), R"({"caps":[]})"},
        TlvCase{"CapsOfThreeBytes", CDP_HEADER + cdp_tlv(4, Frame{0, 0, 1}), "{}"},
        TlvCase{"NativeVlan", CDP_HEADER + cdp_tlv(10, be16(100)), R"({"vlan":100})"},
        TlvCase{"NativeVlanOfOneByte", CDP_HEADER + cdp_tlv(10, {1}), "{}"},
        TlvCase{"OtherTypesIgnored", CDP_HEADER + cdp_tlv(0x16, be32(1)) + cdp_tlv(0x0B, {1}), "{}"},
        TlvCase{"PortAndPlatform", CDP_HEADER + cdp_tlv(6, text("WS-C2960")) + cdp_tlv(3, text("Gi0/1")),
                R"({"platform":"WS-C2960","port":"Gi0/1"})"},
        TlvCase{"RepeatedTlvKeepsFirstPlace",
                CDP_HEADER + cdp_tlv(1, text("a")) + cdp_tlv(3, text("p")) + cdp_tlv(1, text("b")),
                R"({"name":"b","port":"p"})"},
        TlvCase{"OverlongTlvReadsBytesPresent", CDP_HEADER + be16(1) + be16(200) + text("sw9"), R"({"name":"sw9"})"}),
    [](const testing::TestParamInfo<TlvCase>& info) { return std::string(info.param.name); });

// ---- size limits ----

std::string times(std::string_view piece, size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += piece;
    return s;
}

std::string member_text(const json::object& detail, std::string_view key) {
    const json::value* v = detail.if_contains(key);
    return v && v->is_string() ? std::string(v->get_string()) : "(missing)";
}

struct BoundCase {
    const char* name;
    json::object detail;
    std::string key;
    std::string text;
};

class TextBounds : public testing::TestWithParam<BoundCase> {};

TEST_P(TextBounds, FieldsStopAt255BytesOnACharacterBoundary) {
    EXPECT_EQ(member_text(GetParam().detail, GetParam().key), GetParam().text);
}

const std::string E_ACUTE = "\xC3\xA9";
// A port description of the field's 255 octets with two double quotes and a
// backslash in it.
const std::string QUOTED_255 = "Uplink \"core-1\" " + std::string(230, 'x') + " C:\\ports";

INSTANTIATE_TEST_SUITE_P(
    Frames, TextBounds,
    testing::Values(
        // The longest honest values (255 octets) are kept whole.
        BoundCase{"LldpNameOf255Octets", decode_lldp(lldp_tlv(5, Frame(255, 'n'))), "name", std::string(255, 'n')},
        BoundCase{"CdpPlatformOf255Octets", decode_cdp(CDP_HEADER + cdp_tlv(6, Frame(255, 'p'))), "platform",
                  std::string(255, 'p')},
        // '"' and '\\' are one octet each, however "lan.json" escapes them.
        BoundCase{"LldpPortDescOf255OctetsWithQuotesAndABackslash",
                  decode_lldp(lldp_tlv(4, text(QUOTED_255))), "port_desc", QUOTED_255},
        // Longer ones are cut; an invalid byte is three bytes of text.
        BoundCase{"LldpChassisLocal", decode_lldp(lldp_tlv(1, Frame{7} + Frame(510, 'c'))), "chassis",
                  std::string(255, 'c')},
        BoundCase{"LldpPortCutBeforeATwoByteCharacter",
                  decode_lldp(lldp_tlv(2, Frame{5} + text(times(E_ACUTE, 200)))), "port", times(E_ACUTE, 127)},
        BoundCase{"CdpPlatformWithQuotesCutBeforeATwoByteCharacter",
                  decode_cdp(CDP_HEADER + cdp_tlv(6, text("\"\\\"" + times(E_ACUTE, 200)))), "platform",
                  "\"\\\"" + times(E_ACUTE, 126)},
        BoundCase{"LldpPortDescOfInvalidBytes", decode_lldp(lldp_tlv(4, Frame(511, 0xff))), "port_desc",
                  times(FFFD, 85)},
        BoundCase{"CdpDeviceIdOfAJumboFrame", decode_cdp(CDP_HEADER + cdp_tlv(1, Frame(65000, 'd'))), "name",
                  std::string(255, 'd')},
        BoundCase{"CdpPortOfInvalidBytes", decode_cdp(CDP_HEADER + cdp_tlv(3, Frame(1400, 0xff))), "port",
                  times(FFFD, 85)},
        // A control character counts as "lan.json" writes it: 6 bytes, or 2
        // for a short escape.
        BoundCase{"LldpNameOfControlCharacters", decode_lldp(lldp_tlv(5, Frame(255, 0x01))), "name",
                  std::string(42, '\x01')},
        BoundCase{"CdpPlatformOfLineFeeds", decode_cdp(CDP_HEADER + cdp_tlv(6, Frame(255, '\n'))), "platform",
                  std::string(127, '\n')}),
    [](const testing::TestParamInfo<BoundCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarvi
