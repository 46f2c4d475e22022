// The frame classifier: the protocol a frame names and what reaches each
// decoder.
#include "probes/lanproto.hpp"
#include "tests/frames.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvi {
namespace {

using namespace frames;

const Frame SOURCE = {0x02, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
const MacAddress SENDER = {0x02, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
const Frame VLAN_TAG = {0x81, 0x00, 0x00, 0x64};

Frame ether(uint16_t type, const Frame& payload, const Frame& dest = BROADCAST) {
    return dest + SOURCE + be16(type) + payload;
}

Frame ipv4_header(uint8_t proto, uint8_t ihl = 5) {
    Frame h = {uint8_t(0x40 | ihl), 0, 0, 0, 0, 0, 0, 0, 64, proto, 0, 0, 10, 0, 0, 7, 224, 0, 0, 251};
    return h + zeros(4 * ihl > 20 ? 4 * ihl - 20 : 0);
}

Frame ipv6_header(uint8_t next_header, const Frame& source = FE80_1) {
    Frame dst = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return Frame{0x60, 0, 0, 0, 0, 0, next_header, 255} + source + dst;
}

std::string detail_text(const std::optional<json::object>& detail) {
    return detail ? json_text(*detail) : "none";
}

// ---- frame classifier ----

TEST(DecodeFrame, FrameUnder14BytesGivesNothing) {
    EXPECT_FALSE(decode_frame(zeros(13)).has_value());
    EXPECT_FALSE(decode_frame(Frame{}).has_value());
}

struct FrameCase {
    const char* name;
    Frame frame;
    std::optional<std::string_view> proto;
    std::string detail;  // compact JSON, "none", or FROM_UDP
};

// The detail is decode_udp's, checked by UdpPayloadRunsToEndOfFrameWithSourceText.
const std::string FROM_UDP = "(from decode_udp)";

class Classifier : public testing::TestWithParam<FrameCase> {};

TEST_P(Classifier, NamesProtocolAndDetail) {
    const FrameCase& c = GetParam();
    auto obs = decode_frame(c.frame);
    ASSERT_TRUE(obs.has_value());
    EXPECT_EQ(obs->sender, SENDER);
    EXPECT_EQ(obs->proto, c.proto);
    if (obs->proto) {
        EXPECT_NE(std::find(PROTOCOL_NAMES.begin(), PROTOCOL_NAMES.end(), *obs->proto), PROTOCOL_NAMES.end());
    } else {
        EXPECT_FALSE(obs->detail.has_value());
    }
    if (c.detail != FROM_UDP) {
        EXPECT_EQ(detail_text(obs->detail), c.detail);
    }
}

const Frame ARP_BODY = Frame{0x00, 0x01, 0x08, 0x00, 6, 4} + be16(1) + SOURCE + Frame{192, 0, 2, 7} + zeros(6) +
                       Frame{192, 0, 2, 1};

INSTANTIATE_TEST_SUITE_P(
    Frames, Classifier,
    testing::Values(
        FrameCase{"LldpWithoutPayloadIsEmpty", ether(0x88CC, {}), "LLDP", "{}"},
        FrameCase{"UnknownEtherType", ether(0x9000, zeros(46)), std::nullopt, "none"},
        FrameCase{"LldpBehindOneVlanTag",
                  BROADCAST + SOURCE + VLAN_TAG + be16(0x88CC) + NAME_SW1, "LLDP", R"({"name":"sw1"})"},
        FrameCase{"LldpBehindTwoVlanTags",
                  BROADCAST + SOURCE + VLAN_TAG + VLAN_TAG + be16(0x88CC) + NAME_SW1, std::nullopt, "none"},
        FrameCase{"LldpBehind8021adTag",
                  BROADCAST + SOURCE + Frame{0x88, 0xA8, 0, 100} + be16(0x88CC) + NAME_SW1, std::nullopt, "none"},
        FrameCase{"TagIn17BytesIsNotUnwrapped", BROADCAST + SOURCE + Frame{0x81, 0x00, 0x88}, std::nullopt, "none"},
        FrameCase{"CdpWithSnapHeader",
                  ether(60, CDP_SNAP + CDP_HEADER + cdp_tlv(1, text("sw2")), CDP_DEST), "CDP", R"({"name":"sw2"})"},
        FrameCase{"CdpBehindVlanTag",
                  CDP_DEST + SOURCE + VLAN_TAG + be16(60) + CDP_SNAP + CDP_HEADER + cdp_tlv(1, text("sw2")), "CDP",
                  R"({"name":"sw2"})"},
        FrameCase{"CdpSnapProtocol2004IsNotCdp",
                  ether(60, Frame{0xAA, 0xAA, 0x03, 0x00, 0x00, 0x0C, 0x20, 0x04} + zeros(30), CDP_DEST),
                  std::nullopt, "none"},
        FrameCase{"CdpWithSevenSnapBytesIsNotCdp",
                  ether(60, Frame(CDP_SNAP.begin(), CDP_SNAP.begin() + 7), CDP_DEST), std::nullopt, "none"},
        FrameCase{"CdpSnapToOtherDestination", ether(60, CDP_SNAP + CDP_HEADER), std::nullopt, "none"},
        FrameCase{"StpWithoutBridgeSapsHasNoDetail",
                  pad_to(ether(38, Frame{0xAA, 0xAA, 0x03}, STP_DEST), 60), "STP", "none"},
        FrameCase{"StpConfigurationBpdu", ether(38, BPDU, STP_DEST), "STP",
                  R"({"version":2,"root":"32769/00:11:22:33:44:55","cost":20000,)"
                  R"("bridge":"1/00:aa:bb:cc:dd:ee","port":32770})"},
        FrameCase{"StpTopologyChangeNoticeHasNoDetail",
                  pad_to(ether(7, Frame{0x42, 0x42, 0x03, 0x00, 0x00, 0x00, 0x80}, STP_DEST), 60), "STP", "none"},
        FrameCase{"StpRapidBpduWithZeroFields",
                  pad_to(ether(38, Frame{0x42, 0x42, 0x03, 0x00, 0x00, 0x02, 0x02}, STP_DEST), 60), "STP",
                  R"({"version":2,"root":"0/00:00:00:00:00:00","cost":0,"bridge":"0/00:00:00:00:00:00","port":0})"},
        FrameCase{"OtherLlcFrameHasNoProtocol", ether(38, BPDU), std::nullopt, "none"},
        FrameCase{"ArpOneByteShort",
                  ether(0x0806, Frame(ARP_BODY.begin(), ARP_BODY.end() - 1)), std::nullopt, "none"},
        FrameCase{"ArpWhateverItsHardwareType",
                  ether(0x0806, Frame{0x00, 0x06} + Frame(ARP_BODY.begin() + 2, ARP_BODY.end())), "ARP",
                  R"({"mac":"02:1a:2b:3c:4d:5e","ip":"192.0.2.7","op":1})"},
        FrameCase{"ArpProbeFromZeroAddress",
                  ether(0x0806, Frame{0, 1, 8, 0, 6, 4, 0, 1} + SOURCE + zeros(10) + Frame{192, 0, 2, 9}), "ARP",
                  R"({"mac":"02:1a:2b:3c:4d:5e","ip":"0.0.0.0","op":1})"},
        FrameCase{"ArpBehindVlanTag",
                  BROADCAST + SOURCE + VLAN_TAG + be16(0x0806) + ARP_BODY, "ARP",
                  R"({"mac":"02:1a:2b:3c:4d:5e","ip":"192.0.2.7","op":1})"},
        FrameCase{"Ipv4UdpPortsReadAfterLongerHeader",
                  ether(0x0800, ipv4_header(17, 6) + be16(40000) + be16(1900) + be16(8) + be16(0)), "SSDP",
                  FROM_UDP},
        FrameCase{"Ipv4UdpTooShortForUdpHeader",
                  ether(0x0800, ipv4_header(17) + be16(5353) + be16(5353) + be16(8)), std::nullopt, "none"},
        FrameCase{"Ipv4NotUdp", ether(0x0800, ipv4_header(6) + be16(5353) + be16(5353) + zeros(20)), std::nullopt,
                  "none"},
        FrameCase{"Ipv4Under20Bytes", ether(0x0800, zeros(19)), std::nullopt, "none"},
        FrameCase{"Ipv6Udp", ether(0x86DD, ipv6_header(17) + be16(5353) + be16(5353) + be16(8) + be16(0)), "mDNS",
                  FROM_UDP},
        FrameCase{"Ipv6HopByHopIsNotFollowed",
                  ether(0x86DD, ipv6_header(0) + Frame{17, 0, 1, 4, 0, 0, 0, 0} + be16(5353) + be16(5353) + zeros(4)),
                  std::nullopt, "none"},
        FrameCase{"Ipv6Under40Bytes", ether(0x86DD, zeros(39)), std::nullopt, "none"},
        FrameCase{"Ipv6IcmpWithoutMessage", ether(0x86DD, ipv6_header(58)), std::nullopt, "none"},
        FrameCase{"RouterSolicitation", ether(0x86DD, ipv6_header(58) + Frame{133, 0, 0, 0} + zeros(4)), "IPv6 RS",
                  R"({"ip":"fe80::1"})"},
        FrameCase{"EchoRequestIsNothing", ether(0x86DD, ipv6_header(58) + Frame{128, 0, 0, 0} + zeros(4)),
                  std::nullopt, "none"}),
    [](const testing::TestParamInfo<FrameCase>& info) { return std::string(info.param.name); });

// UDP datagrams go to decode_udp with the source text and every byte to
// the end of the frame, Ethernet padding included.
TEST(DecodeFrame, UdpPayloadRunsToEndOfFrameWithSourceText) {
    Frame payload = text("NOTIFY * HTTP/1.1\r\nSERVER: x\r\n\r\n");
    Frame v4 = pad_to(ether(0x0800, ipv4_header(17) + be16(1900) + be16(1900) + be16(18) + be16(0) + payload), 200);
    Frame v4_payload(v4.begin() + 14 + 28, v4.end());
    Frame v6 = ether(0x86DD, ipv6_header(17, PREFIX_2001_DB8_1) + be16(5353) + be16(5353) + be16(8) + be16(0) +
                                 zeros(12));
    Frame v6_payload(v6.begin() + 14 + 48, v6.end());
    struct {
        Frame frame;
        uint16_t port;
        Frame payload;
        std::string source;
    } cases[] = {{v4, 1900, v4_payload, "10.0.0.7"}, {v6, 5353, v6_payload, "2001:db8:1::"}};
    for (const auto& c : cases) {
        auto obs = decode_frame(c.frame);
        ASSERT_TRUE(obs.has_value());
        Observation want = decode_udp(c.port, c.port, c.payload, c.source, SENDER);
        EXPECT_EQ(obs->sender, SENDER);
        EXPECT_EQ(obs->proto, want.proto);
        EXPECT_EQ(detail_text(obs->detail), detail_text(want.detail));
    }
}

}  // namespace
}  // namespace tarvi
