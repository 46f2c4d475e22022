// The UDP service decoders: the port dispatcher, DHCP, SSDP, NetBIOS, and the
// DNS message parser with the mDNS summary and LLMNR questions.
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

// ---- dispatcher ----

struct PortCase {
    uint16_t src, dst;
    std::optional<std::string_view> proto;
    std::string detail;  // json_text of the detail, or "none"
};

class UdpPortOrder : public ::testing::TestWithParam<PortCase> {};

TEST_P(UdpPortOrder, FirstMatchingRowDecides) {
    const PortCase& c = GetParam();
    Observation obs = decode_udp(c.src, c.dst, {}, "192.0.2.9", "00:11:22:33:44:55");
    EXPECT_EQ(obs.sender, "00:11:22:33:44:55");
    EXPECT_EQ(obs.proto, c.proto);
    EXPECT_EQ(text_of(obs.detail), c.detail);
}

const std::string EMPTY_MDNS = R"({"names":[],"services":[],"model":null,"ip":"192.0.2.9"})";
const std::string EMPTY_SSDP = R"({"server":"","location":"","st":"","usn":"","ip":"192.0.2.9"})";

INSTANTIATE_TEST_SUITE_P(
    Ports, UdpPortOrder,
    ::testing::Values(PortCase{68, 67, "DHCP", "none"},  // empty payload: no detail
                      PortCase{50000, 68, "DHCP", "none"},
                      PortCase{5353, 1900, "mDNS", EMPTY_MDNS},
                      PortCase{137, 5353, "mDNS", EMPTY_MDNS},
                      PortCase{1900, 137, "SSDP", EMPTY_SSDP},
                      PortCase{5355, 5355, "LLMNR", R"({"ip":"192.0.2.9","questions":[]})"},
                      PortCase{137, 137, "NetBIOS", R"({"ip":"192.0.2.9","name":null})"},
                      PortCase{50000, 138, "NetBIOS", R"({"ip":"192.0.2.9"})"},
                      PortCase{50000, 53, std::nullopt, "none"}));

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
    Observation obs = decode_udp(67, 68, m, "10.0.0.1", "aa:bb:cc:dd:ee:ff");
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
    Observation obs = decode_udp(137, 137, netbios_query("   "), "10.0.0.3", "m");
    EXPECT_EQ(text_of(obs.detail), R"({"ip":"10.0.0.3","name":null})");
    obs = decode_udp(137, 137, netbios_query("FILESRV"), "10.0.0.3", "m");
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

// ---- DNS ----

struct NameCase {
    const char* what;
    Frame message;  // the name under test starts at offset 12
    std::string name;
    size_t next;
};

class DnsNames : public ::testing::TestWithParam<NameCase> {};

TEST_P(DnsNames, LabelsPointersAndResumeOffset) {
    const NameCase& c = GetParam();
    DnsName n = read_dns_name(c.message, 12);
    EXPECT_EQ(n.name, c.name) << c.what;
    EXPECT_EQ(n.next, c.next) << c.what;
}

std::string repeated(std::string_view label, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += (i ? "." : "") + std::string(label);
    return out;
}

INSTANTIATE_TEST_SUITE_P(
    Names, DnsNames,
    ::testing::Values(
        NameCase{"plain name", Dns(0).raw(Dns::name("host.local")).raw({9}).b, "host.local", 24},
        NameCase{"root name", Dns(0).raw({0, 7}).b, "", 13},
        NameCase{"pointer to an earlier name",
                 Dns(0).raw({4, 'h', 'o', 's', 't', 0xC0, 19}).raw(Dns::name("local")).b, "host.local", 19},
        NameCase{"pointer to the start of its own name", Dns(0).raw({3, 'a', 'b', 'c', 0xC0, 12, 9}).b,
                 repeated("abc", 20), 18},
        NameCase{"pointer to itself", Dns(0).raw({3, 'a', 'b', 'c', 0xC0, 16, 9}).b, "abc", 18},
        NameCase{"pointer past the end", Dns(0).raw({3, 'a', 'b', 'c', 0xC0, 0xFF, 9}).b, "abc", 18},
        NameCase{"pointer as the last byte", Dns(0).raw({3, 'a', 'b', 'c', 0xC0}).b, "abc", 17},
        NameCase{"second pointer as the last byte", Dns(0).raw({0xC0, 14, 1, 'x', 0xC0}).b, "x", 17},
        NameCase{"label cut by the end", Dns(0).raw({100}).raw(text("0123456789")).b, "0123456789", 113},
        NameCase{"cut label after a pointer keeps the resume offset",
                 Dns(0).raw({0xC0, 14, 9, 'a', 'b'}).b, "ab", 14},
        NameCase{"length byte as the last byte", Dns(0).raw({1, 'a', 5}).b, "a.", 20},
        NameCase{"lengths 64 to 191 are lengths", Dns(0).raw({64}).raw(Frame(64, 'q')).raw({0}).b,
                 std::string(64, 'q'), 78},
        NameCase{"labels are lossy UTF-8 each", Dns(0).raw({1, 0xC3, 1, 0xA9, 0}).b, "\uFFFD.\uFFFD", 17}));

TEST(DnsNames, OffsetAtOrPastTheEndGivesEmptyNameAndTheOffset) {
    Frame m = Dns(0).raw({1, 'a', 0}).b;
    DnsName n = read_dns_name(m, 15);
    EXPECT_EQ(n.name, "");
    EXPECT_EQ(n.next, 15u);
    EXPECT_EQ(read_dns_name(m, 400).next, 400u);
}

TEST(DnsMessages, ShortMessageIsEmptyAndMissingQuestionsAreEmptyNames) {
    Frame header = Dns(2).b;
    DnsMessage m = parse_dns_message(Bytes(header).first(11));
    EXPECT_EQ(m.questions.size(), 0u);
    m = parse_dns_message(header);
    EXPECT_EQ(m.questions.head(9), (std::vector<std::string>{"", ""}));
    Observation obs = decode_udp(5355, 40000, header, "fe80::2", "m");
    EXPECT_EQ(text_of(obs.detail), R"({"ip":"fe80::2","questions":["",""]})");
}

TEST(DnsMessages, QuestionsPastTheEndAreCountedAsEmptyNames) {
    Frame header = Dns(65535, 1).b;
    DnsMessage m = parse_dns_message(header);
    EXPECT_EQ(m.questions.size(), 65535u);
    EXPECT_EQ(m.questions[0], "");
    EXPECT_EQ(m.questions[65534], "");
    EXPECT_EQ(m.questions.head(3), (std::vector<std::string>{"", "", ""}));

    // A root-name question inside the message, then one past its end.
    m = parse_dns_message(Dns(3).question("a").raw({0, 0, 1, 0, 1}).b);
    EXPECT_EQ(m.questions.head(9), (std::vector<std::string>{"a", "", ""}));
    EXPECT_EQ(m.questions[2], "");
}

TEST(DnsNames, CompressionLoopOfLongLabelsEndsNearTheNameLimit) {
    // One 63-byte label pointing back to itself: every pass adds 64 bytes, so
    // the 17th copy brings the name past DNS_NAME_MAX_BYTES.
    Frame msg = Dns(0).raw({63}).raw(Frame(63, 'x')).raw({0xC0, 12, 0}).b;
    DnsName n = read_dns_name(msg, 12);
    EXPECT_EQ(n.name, repeated(std::string(63, 'x'), 17));
    EXPECT_EQ(n.next, 78u);
}

TEST(DnsMessages, QuestionAfterAPointerStartsBehindIt) {
    // q1 = pc.local, q2 = pointer to it, q3 = printer, then an A record.
    Frame msg = Dns(3, 1)
                      .question("pc.local")
                      .raw({0xC0, 12, 0, 1, 0, 1})
                      .question("printer")
                      .a("x", {10, 0, 0, 1})
                      .b;
    DnsMessage m = parse_dns_message(msg);
    EXPECT_EQ(m.questions.head(9), (std::vector<std::string>{"pc.local", "pc.local", "printer"}));
    EXPECT_EQ(m.addresses.at("x"), (std::vector<std::string>{"10.0.0.1"}));
}

TEST(DnsMessages, LlmnrKeepsTheFirstThreeQuestions) {
    Frame msg = Dns(4).question("a").question("b").question("c").question("d").b;
    Observation obs = decode_udp(40000, 5355, msg, "10.0.0.4", "m");
    EXPECT_EQ(obs.proto, "LLMNR");
    EXPECT_EQ(text_of(obs.detail), R"({"ip":"10.0.0.4","questions":["a","b","c"]})");
}

TEST(DnsMessages, RecordsOfAllSectionsAreGathered) {
    Frame msg = Dns(0, 2, 1, 3)
                      .a("host.local", {192, 168, 1, 7})
                      .record("host.local", 28, {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1})
                      .ptr("_ipp._tcp.local", "Office._ipp._tcp.local")
                      .a("host.local", {192, 168, 1, 8})
                      .record("bad.local", 1, {1, 2, 3, 4, 5})  // A of 5 bytes: ignored
                      .record("bad.local", 28, {1, 2, 3, 4})   // AAAA of 4 bytes: ignored
                      .b;
    DnsMessage m = parse_dns_message(msg);
    EXPECT_EQ(m.addresses.size(), 1u);
    EXPECT_EQ(m.addresses.at("host.local"), (std::vector<std::string>{"192.168.1.7", "fe80::1", "192.168.1.8"}));
    ASSERT_EQ(m.ptr_records.size(), 1u);
    EXPECT_EQ(m.ptr_records[0], (std::pair<std::string, std::string>{"_ipp._tcp.local", "Office._ipp._tcp.local"}));
}

TEST(DnsMessages, WalkStopsAtTheFirstRecordThatDoesNotFit) {
    Dns d(0, 3);
    d.a("one", {10, 0, 0, 1}).a("two", {10, 0, 0, 2});
    Frame msg = d.b;
    msg.pop_back();  // the second record's data is cut
    DnsMessage m = parse_dns_message(msg);
    EXPECT_EQ(m.addresses.size(), 1u);
    EXPECT_TRUE(m.addresses.contains("one"));

    // A fixed part that does not fit ends the walk too.
    Frame fixed = Dns(0, 2).a("one", {10, 0, 0, 1}).raw(Dns::name("two")).raw({0, 1, 0}).b;
    EXPECT_EQ(parse_dns_message(fixed).addresses.size(), 1u);

    // A name cut by the end (label of 100 with 10 bytes left) reads nothing.
    Frame cut = Dns(0, 1).raw({100}).raw(Frame(10, 'x')).b;
    EXPECT_TRUE(parse_dns_message(cut).addresses.empty());
}

TEST(DnsMessages, PointerAsLastByteStopsTheRecordWalk) {
    Frame msg = Dns(1, 1).raw({0xC0}).b;
    DnsMessage m = parse_dns_message(msg);
    EXPECT_EQ(m.questions.head(9), (std::vector<std::string>{""}));
    EXPECT_TRUE(m.addresses.empty());
}

TEST(DnsMessages, TxtRecordsKeepTheLastRecordPerOwner) {
    Frame msg = Dns(0, 5)
                      .txt("a", {"x=1"})
                      .txt("a", {"y=2", "", "z"})
                      .txt("b", {"full"})
                      .record("b", 16, {})
                      .record("c", 16, {2, 'o', 'k', 9, 'c', 'u', 't'})
                      .b;
    DnsMessage m = parse_dns_message(msg);
    EXPECT_EQ(m.txt_records.at("a"), (std::vector<std::string>{"y=2", "", "z"}));
    EXPECT_TRUE(m.txt_records.at("b").empty());
    EXPECT_EQ(m.txt_records.at("c"), (std::vector<std::string>{"ok", "cut"}));
}

TEST(DnsMessages, PtrTargetMayPointAnywhere) {
    // The target is a pointer to the owner name at offset 12, RDLENGTH 2.
    Frame msg = Dns(0, 1).raw(Dns::name("_http._tcp.local")).raw({0, 12, 0, 1, 0, 0, 0, 1, 0, 2, 0xC0, 12}).b;
    DnsMessage m = parse_dns_message(msg);
    ASSERT_EQ(m.ptr_records.size(), 1u);
    EXPECT_EQ(m.ptr_records[0].second, "_http._tcp.local");
}

// ---- mDNS summary ----

json::object mdns_summary(const Dns& d, std::string_view ip = "192.168.1.7") {
    return summarize_mdns(parse_dns_message(d.b), ip);
}

TEST(Mdns, NamesAreOwnersOfTheSourceAddress) {
    Dns d(0, 6);
    d.a("printer.local", {192, 168, 1, 7})
        .a("other.local", {192, 168, 1, 8})
        .a("host.local.local", {192, 168, 1, 7})
        .record(Frame{6, '.', 'l', 'o', 'c', 'a', 'l', 0}, 1, {192, 168, 1, 7})  // one label ".local"
        .a("7.1.168.192.in-addr.arpa", {192, 168, 1, 7})
        .a("Zed", {192, 168, 1, 7});
    EXPECT_EQ(json_text(mdns_summary(d)), R"({"names":["Zed","host.local","printer"],"services":[],"model":null})");
}

TEST(Mdns, AtMostFiveNamesInByteOrder) {
    Dns d(0, 6);
    for (std::string n : {"f", "e", "d", "c", "b", "a"}) d.a(n + ".local", {192, 168, 1, 7});
    EXPECT_EQ(json_text(mdns_summary(d).at("names")), R"(["a","b","c","d","e"])");
}

TEST(Mdns, ServicesFromQualifyingOwnersAndTargets) {
    Dns d(0, 4);
    d.ptr("_services._dns-sd._udp.local", "_ipp._tcp.local")
        .ptr("_http._tcp.local", "Office._http._tcp.local")
        .ptr("_x", "_y.local")  // neither has "._"
        .ptr("Office._ssh._tcp.local", "host.local");
    EXPECT_EQ(json_text(mdns_summary(d).at("services")), R"(["_http._tcp","_ipp._tcp"])");
}

TEST(Mdns, AtMostTwelveServicesInByteOrder) {
    Dns d(0, 13);
    for (char c = 'm'; c >= 'a'; --c) d.ptr(std::string("_") + c + "._tcp.local", "x");
    EXPECT_EQ(json_text(mdns_summary(d).at("services")),
              R"(["_a._tcp","_b._tcp","_c._tcp","_d._tcp","_e._tcp","_f._tcp","_g._tcp","_h._tcp",)"
              R"("_i._tcp","_j._tcp","_k._tcp","_l._tcp"])");
}

// A name of two labels of 150 bytes each (lengths up to 191 are read as
// lengths): 301 bytes of text, more than any DNS name holds.
std::string long_labels(char first, char fill) {
    return first + std::string(149, fill) + "." + first + std::string(149, fill) + ".local";
}

TEST(Mdns, NamesAndServicesStopAt255Bytes) {
    Dns d(0, 2);
    d.a(long_labels('h', 'a'), {192, 168, 1, 7}).ptr(long_labels('_', 's'), "x");
    json::object summary = mdns_summary(d);
    EXPECT_EQ(summary.at("names").as_array().at(0).as_string(),
              "h" + std::string(149, 'a') + ".h" + std::string(103, 'a'));
    EXPECT_EQ(summary.at("services").as_array().at(0).as_string(),
              "_" + std::string(149, 's') + "._" + std::string(103, 's'));
}

TEST(Mdns, NamesCutAlikeAreKeptOnce) {
    Dns d(0, 2);
    d.a(long_labels('h', 'a') + "1", {192, 168, 1, 7}).a(long_labels('h', 'a') + "2", {192, 168, 1, 7});
    EXPECT_EQ(mdns_summary(d).at("names").as_array().size(), 1u);
}

struct ModelCase {
    std::vector<std::string> strings;
    std::string model;
};

class MdnsModel : public ::testing::TestWithParam<ModelCase> {};

TEST_P(MdnsModel, FirstNonEmptyModelKeyWins) {
    Dns d(0, 1);
    d.txt("dev._ipp._tcp.local", GetParam().strings);
    EXPECT_EQ(json_text(mdns_summary(d).at("model")), GetParam().model);
}

INSTANTIATE_TEST_SUITE_P(Models, MdnsModel,
                         ::testing::Values(ModelCase{{"model=", "md=Box"}, R"("Box")"},
                                           ModelCase{{"MODEL=Box"}, "null"},
                                           ModelCase{{"ty=A=B", "model=C"}, R"("A=B")"},
                                           ModelCase{{"fn", "txtvers=1", "fn=Kitchen"}, R"("Kitchen")"},
                                           ModelCase{{"md=" + std::string(80, 'x')}, '"' + std::string(60, 'x') + '"'}));

TEST(Mdns, ModelComesFromTheFirstOwnerInByteOrder) {
    Dns d(0, 2);
    d.txt("b", {"md=Second"}).txt("a", {"other=1", "md=First"});
    EXPECT_EQ(json_text(mdns_summary(d).at("model")), R"("First")");
}

TEST(Mdns, ResponseThroughTheDispatcher) {
    Dns d(1, 3);
    d.question("_ipp._tcp.local")
        .a("nas.local", {10, 1, 1, 5})
        .ptr("_smb._tcp.local", "nas._smb._tcp.local")
        .txt("nas._smb._tcp.local", {"model=Xserve"});
    Observation obs = decode_udp(5353, 5353, d.b, "10.1.1.5", "02:00:00:00:00:01");
    EXPECT_EQ(obs.proto, "mDNS");
    EXPECT_EQ(text_of(obs.detail),
              R"({"names":["nas"],"services":["_smb._tcp"],"model":"Xserve","ip":"10.1.1.5"})");
}

TEST(Mdns, RemoveLocalDomainInOnePass) {
    EXPECT_EQ(remove_local_domain("_ipp._tcp.local"), "_ipp._tcp");
    EXPECT_EQ(remove_local_domain("a.local.b"), "a.b");
    EXPECT_EQ(remove_local_domain("x.lo.localcal"), "x.local");  // the join is not searched again
    EXPECT_EQ(remove_local_domain(".local.local"), "");
    EXPECT_EQ(remove_local_domain("local"), "local");
}

TEST(Mdns, PickHostNamesSkipsEmptyAndArpa) {
    std::set<std::string> names{"", "1.0.0.10.in-addr.arpa", "b", "a", "c"};
    EXPECT_EQ(pick_host_names(names, 2), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(pick_host_names(names, 9), (std::vector<std::string>{"a", "b", "c"}));
}

}  // namespace
}  // namespace tarvi
