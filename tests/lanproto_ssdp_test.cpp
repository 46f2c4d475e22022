#include "probes/lanproto.hpp"
#include "tests/frames.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvi {
namespace {

using namespace frames;

// ---- SSDP ----

struct SsdpCase {
    const char* what;
    std::string payload;
    std::string detail;
};

class SsdpHeaders : public ::testing::TestWithParam<SsdpCase> {};

TEST_P(SsdpHeaders, HeadersFillTheFourMembers) {
    const SsdpCase& c = GetParam();
    EXPECT_EQ(json_text(decode_ssdp(text(c.payload))), c.detail) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Headers, SsdpHeaders,
    ::testing::Values(
        SsdpCase{"notify",
                 "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nLocation: http://10.0.0.5:80/d.xml\r\n"
                 "SERVER: Linux/5 UPnP/1.0 box/1\r\nNT: upnp:rootdevice\r\nUSN: uuid:1::upnp:rootdevice\r\n\r\n",
                 R"({"server":"Linux/5 UPnP/1.0 box/1","location":"http://10.0.0.5:80/d.xml",)"
                 R"("st":"upnp:rootdevice","usn":"uuid:1::upnp:rootdevice"})"},
        SsdpCase{"colon in the first line is no header", "server: x\r\n",
                 R"({"server":"","location":"","st":"","usn":""})"},
        SsdpCase{"st wins over nt", "M\r\nNT: a\r\nST: b\r\n", R"({"server":"","location":"","st":"b","usn":""})"},
        SsdpCase{"empty st falls back to nt", "M\r\nST:\r\nNT: a\r\n",
                 R"({"server":"","location":"","st":"a","usn":""})"},
        SsdpCase{"empty nt gives empty st", "M\r\nNT:  \r\n", R"({"server":"","location":"","st":"","usn":""})"},
        SsdpCase{"blanks around name and value", "M\r\n \tServer \t:\t v 1 \r\n",
                 R"({"server":"v 1","location":"","st":"","usn":""})"},
        SsdpCase{"later header replaces", "M\r\nserver: a\r\nSeRvEr: b\r\n",
                 R"({"server":"b","location":"","st":"","usn":""})"},
        SsdpCase{"lone LF splits nothing", "M\nSERVER: a\nST: b\n", R"({"server":"","location":"","st":"","usn":""})"},
        SsdpCase{"value keeps later colons and no-colon lines are skipped", "M\r\nnocolon\r\n:x\r\nLOCATION: http://h:1/\r\n",
                 R"({"server":"","location":"http://h:1/","st":"","usn":""})"},
        SsdpCase{"non-ASCII name does not match", "M\r\nſt: a\r\nserver\u0130: b\r\n",
                 R"({"server":"","location":"","st":"","usn":""})"}));

TEST(Ssdp, LongHeadersAreCutButStIsNot) {
    std::string payload = "HTTP/1.1 200 OK\r\nSERVER: " + std::string(200, 's') + "\r\nLOCATION: " +
                          std::string(400, 'l') + "\r\nUSN: " + std::string(250, 'u') + "\r\nST: " +
                          std::string(500, 't') + "\r\n";
    json::object d = decode_ssdp(text(payload));
    EXPECT_EQ(d.at("server").as_string().size(), SSDP_SERVER_MAX_CHARS);
    EXPECT_EQ(d.at("location").as_string().size(), SSDP_LOCATION_MAX_CHARS);
    EXPECT_EQ(d.at("usn").as_string().size(), SSDP_USN_MAX_CHARS);
    EXPECT_EQ(d.at("st").as_string().size(), 500u);
}

}  // namespace
}  // namespace tarvi
