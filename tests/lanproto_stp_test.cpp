// The spanning-tree decoder.
#include "probes/lanproto.hpp"
#include "tests/frames.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tarvi {
namespace {

using namespace frames;

std::string detail_text(const std::optional<json::object>& detail) {
    return detail ? json_text(*detail) : "none";
}

TEST(Stp, AcceptsOnly38BytesWithBridgeSaps) {
    EXPECT_FALSE(decode_stp(Frame(BPDU.begin(), BPDU.end() - 1)).has_value());
    Frame wrong_sap = BPDU;
    wrong_sap[1] = 0x43;
    EXPECT_FALSE(decode_stp(wrong_sap).has_value());
    Frame bpdu = BPDU;
    bpdu[8] = 0x00;  // root priority field 00 01
    bpdu[9] = 0x01;
    EXPECT_EQ(detail_text(decode_stp(bpdu)),
              R"({"version":2,"root":"1/00:11:22:33:44:55","cost":20000,"bridge":"1/00:aa:bb:cc:dd:ee","port":32770})");
}

}  // namespace
}  // namespace tarvi
