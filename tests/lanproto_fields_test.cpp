// The bound on the texts the decoders keep (LAN_TEXT_MAX_BYTES), as LLDP and
// CDP apply it.
#include "probes/lanproto.hpp"
#include "tests/frames.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace tarvi {
namespace {

using namespace frames;

const std::string FFFD = "\xEF\xBF\xBD";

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
