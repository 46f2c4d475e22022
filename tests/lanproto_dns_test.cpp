// The DNS message parser with the mDNS summary and LLMNR questions.
#include "probes/lanproto.hpp"
#include "tests/frames.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvi {
namespace {

using namespace frames;

using Addresses = decltype(DnsMessage::addresses);

std::string text_of(const std::optional<json::object>& detail) {
    return detail ? json_text(*detail) : std::string("none");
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
    Observation obs = decode_udp(5355, 40000, header, "fe80::2", {});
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
    EXPECT_EQ(m.addresses, (Addresses{{"x", "10.0.0.1"}}));
}

TEST(DnsMessages, LlmnrKeepsTheFirstThreeQuestions) {
    Frame msg = Dns(4).question("a").question("b").question("c").question("d").b;
    Observation obs = decode_udp(40000, 5355, msg, "10.0.0.4", {});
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
    EXPECT_EQ(m.addresses,
              (Addresses{{"host.local", "192.168.1.7"}, {"host.local", "fe80::1"}, {"host.local", "192.168.1.8"}}));
    ASSERT_EQ(m.ptr_records.size(), 1u);
    EXPECT_EQ(m.ptr_records[0], (std::pair<std::string, std::string>{"_ipp._tcp.local", "Office._ipp._tcp.local"}));
}

TEST(DnsMessages, WalkStopsAtTheFirstRecordThatDoesNotFit) {
    Dns d(0, 3);
    d.a("one", {10, 0, 0, 1}).a("two", {10, 0, 0, 2});
    Frame msg = d.b;
    msg.pop_back();  // the second record's data is cut
    DnsMessage m = parse_dns_message(msg);
    EXPECT_EQ(m.addresses, (Addresses{{"one", "10.0.0.1"}}));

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

TEST(DnsMessages, TxtRecordsAreKeptInMessageOrder) {
    Frame msg = Dns(0, 5)
                      .txt("a", {"x=1"})
                      .txt("a", {"y=2", "", "z"})
                      .txt("b", {"full"})
                      .record("b", 16, {})
                      .record("c", 16, {2, 'o', 'k', 9, 'c', 'u', 't'})
                      .b;
    DnsMessage m = parse_dns_message(msg);
    const std::vector<std::pair<std::string, std::vector<std::string>>> expected = {
        {"a", {"x=1"}}, {"a", {"y=2", "", "z"}}, {"b", {"full"}}, {"b", {}}, {"c", {"ok", "cut"}}};
    ASSERT_EQ(m.txt_records.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(m.txt_records[i].owner, expected[i].first) << i;
        EXPECT_EQ(m.txt_records[i].strings, expected[i].second) << i;
    }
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

TEST(Mdns, NamesStopAt255Bytes) {
    Dns d(0, 1);
    d.a(long_labels('h', 'a'), {192, 168, 1, 7});
    EXPECT_EQ(mdns_summary(d).at("names").as_array().at(0).as_string(),
              "h" + std::string(149, 'a') + ".h" + std::string(103, 'a'));
}

struct ServiceCase {
    const char* name;
    std::string owner;    // of a PTR record
    std::string service;  // what "services" holds
};

class MdnsServiceTypes : public ::testing::TestWithParam<ServiceCase> {};

TEST_P(MdnsServiceTypes, KeptUpToTheLongestDnsSdAllows) {
    Dns d(0, 1);
    d.ptr(GetParam().owner, "x");
    const json::array services = mdns_summary(d).at("services").as_array();
    ASSERT_EQ(services.size(), 1u);
    EXPECT_EQ(services[0].as_string(), GetParam().service);
}

std::string e_acutes(size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += "\xC3\xA9";
    return s;
}

INSTANTIATE_TEST_SUITE_P(
    Bounds, MdnsServiceTypes,
    ::testing::Values(
        ServiceCase{"SubtypeLabelOf50Bytes", "_" + std::string(49, 'a') + "._sub._http._tcp.local",
                    "_" + std::string(49, 'a') + "._sub._http._tcp"},
        // A 63-octet subtype label and a service name of 15 characters.
        ServiceCase{"LongestAllowed", "_" + std::string(62, 'p') + "._sub._" + std::string(15, 's') + "._udp.local",
                    "_" + std::string(62, 'p') + "._sub._" + std::string(15, 's') + "._udp"},
        // Beyond it, cut at a character boundary.
        ServiceCase{"LabelsOf150Bytes", long_labels('_', 's'), "_" + std::string(89, 's')},
        ServiceCase{"CutBeforeATwoByteCharacter", "_" + e_acutes(60) + "._sub._http._tcp.local", "_" + e_acutes(44)}),
    [](const testing::TestParamInfo<ServiceCase>& info) { return std::string(info.param.name); });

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

    // Only the last TXT record of an owner counts.
    Dns later(0, 4);
    later.txt("a", {"md=Old"}).txt("b", {"md=Second"}).txt("a", {"other=1"}).txt("c", {"md=Third"});
    EXPECT_EQ(json_text(mdns_summary(later).at("model")), R"("Second")");
}

TEST(Mdns, ResponseThroughTheDispatcher) {
    Dns d(1, 3);
    d.question("_ipp._tcp.local")
        .a("nas.local", {10, 1, 1, 5})
        .ptr("_smb._tcp.local", "nas._smb._tcp.local")
        .txt("nas._smb._tcp.local", {"model=Xserve"});
    Observation obs = decode_udp(5353, 5353, d.b, "10.1.1.5", {0x02, 0, 0, 0, 0, 0x01});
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
    const std::vector<std::string_view> names{"", "1.0.0.10.in-addr.arpa", "a", "b", "c"};
    EXPECT_EQ(pick_host_names(names, 2), (json::array{"a", "b"}));
    EXPECT_EQ(pick_host_names(names, 9), (json::array{"a", "b", "c"}));
}

}  // namespace
}  // namespace tarvi
