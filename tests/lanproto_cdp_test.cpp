// The CDP TLV decoder.
#include "probes/lanproto.hpp"
#include "tests/frames.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tarvi {
namespace {

using namespace frames;

const Frame IPV6_ADDR = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x53};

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

}  // namespace
}  // namespace tarvi
