#include "helper/listener.hpp"
#include "tests/frames.hpp"
#include "tests/lan_json.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

using namespace tarvi;
using namespace tarvi::frames;
using tarvi::lan_json::settle_times;
namespace fs = std::filesystem;


namespace {
const std::string MAC_A = "02:00:00:00:00:0a";
const std::string MAC_B = "02:00:00:00:00:0b";

// The bytes of a MAC text such as MAC_A.
MacAddress mac_address(std::string_view text) {
    MacAddress mac{};
    for (size_t i = 0; i < mac.size() && 3 * i + 2 <= text.size(); ++i)
        mac[i] = uint8_t(std::stoul(std::string(text.substr(3 * i, 2)), nullptr, 16));
    return mac;
}

Observation observation(std::string_view proto, std::string_view sender, std::optional<json::object> detail = {}) {
    for (std::string_view name : PROTOCOL_NAMES)
        if (name == proto) return Observation{mac_address(sender), name, std::move(detail)};
    ADD_FAILURE() << "no such protocol " << proto;
    return {};
}

json::object object_of(std::string_view text) { return json::parse(text).as_object(); }

// The interface's object of "lan.json", times settled.
json::value iface_json(LanState& state, std::string_view iface, double since) {
    json::value snap = lan_snapshot(state);
    json::value* entry = snap.at("ifaces").as_object().if_contains(iface);
    if (!entry) {
        ADD_FAILURE() << "no interface " << iface;
        return nullptr;
    }
    json::value out = *entry;
    settle_times(out, since);
    return out;
}

const std::string EMPTY_TABLES =
    R"("lldp":{},"cdp":{},"stp":null,"dhcp":{},"ra":{},"mdns":{},"ssdp":{},"netbios":{},"dhcp_names":{},"arp":{})";

TEST(LanTable, SnapshotBeforeAnyFrameHasNoErrorAndNoInterface) {
    LanState state;
    const double since = now_secs();
    json::value snap = lan_snapshot(state);
    settle_times(snap, since);
    EXPECT_EQ(json_text(snap), R"({"ts":0,"error":null,"ifaces":{}})");

    state.error = "";
    EXPECT_EQ(lan_snapshot(state).at("error"), json::value(""));
}

TEST(LanTable, FrameWithoutDetailIsCountedAndStoresNothing) {
    LanState state;
    const double since = now_secs();
    lan_update(state, "eth0", observation("DHCP", MAC_A));
    EXPECT_EQ(json_text(iface_json(state, "eth0", since)),
              R"({"protocols":{"DHCP":{"count":1,"last":0,"senders":1}},)" + EMPTY_TABLES + "}");
}

TEST(LanTable, FrameWithEmptyDetailIsCountedAndStoresNothing) {
    LanState state;
    const double since = now_secs();
    lan_update(state, "eth0", observation("LLDP", MAC_A, json::object{}));
    lan_update(state, "eth0", observation("ARP", MAC_A, json::object{}));
    EXPECT_EQ(json_text(iface_json(state, "eth0", since)),
              R"({"protocols":{"LLDP":{"count":1,"last":0,"senders":1},"ARP":{"count":1,"last":0,"senders":1}},)" +
                  EMPTY_TABLES + "}");
}

TEST(LanTable, InterfacesAreListedInByteOrderOfTheirNames) {
    LanState state;
    for (std::string_view name : {"wlan0", "eth2", "\xc3\xa9th0", "eth10", "eth1"})
        lan_update(state, name, observation("ARP", MAC_A));
    const json::value snap = lan_snapshot(state);
    std::vector<std::string> names;
    for (const auto& member : snap.at("ifaces").as_object()) names.emplace_back(member.key());
    EXPECT_EQ(names, (std::vector<std::string>{"eth1", "eth10", "eth2", "wlan0", "\xc3\xa9th0"}));
}

TEST(LanTable, SendersStopAtTheLimitWhileCountsGoOn) {
    LanState state;
    auto mac = [](int i) {
        char buf[18];
        std::snprintf(buf, sizeof buf, "02:00:00:00:%02x:%02x", i >> 8, i & 0xff);
        return std::string(buf);
    };
    for (int i = 0; i < 2000; ++i) lan_update(state, "eth0", observation("SSDP", mac(i)));
    auto record = [&] { return lan_snapshot(state).at_pointer("/ifaces/eth0/protocols/SSDP"); };
    EXPECT_EQ(record().at("senders"), json::value(2000u));

    lan_update(state, "eth0", observation("SSDP", mac(2000)));  // the 2001st is not remembered
    EXPECT_EQ(record().at("senders"), json::value(2000u));
    EXPECT_EQ(record().at("count"), json::value(2001u));

    lan_update(state, "eth0", observation("SSDP", mac(5)));  // a known sender still counts
    EXPECT_EQ(record().at("count"), json::value(2002u));
    EXPECT_EQ(record().at("senders"), json::value(2000u));

    lan_update(state, "eth0", observation("mDNS", mac(2000)));  // every protocol has its own set
    EXPECT_EQ(lan_snapshot(state).at_pointer("/ifaces/eth0/protocols/mDNS/senders"), json::value(1u));
}

struct FoldCase {
    const char* name;
    const char* proto;
    const char* detail;
    const char* table;     // the member of the interface's object that changes, or "" for none
    const char* expected;  // that member's text, times settled
};

class Fold : public testing::TestWithParam<FoldCase> {};

TEST_P(Fold, StoresWhatTheRulesOfItsProtocolSay) {
    const FoldCase& c = GetParam();
    LanState state;
    const double since = now_secs();
    lan_update(state, "eth0", observation(c.proto, MAC_A, object_of(c.detail)));
    json::value iface = iface_json(state, "eth0", since);
    for (auto& member : iface.as_object()) {
        if (member.key() == "protocols") continue;
        if (member.key() == c.table) {
            EXPECT_EQ(json_text(member.value()), c.expected) << member.key();
        } else {
            EXPECT_EQ(json_text(member.value()), member.key() == "stp" ? "null" : "{}") << member.key();
        }
    }
}

// The sender of every case is 02:00:00:00:00:0a.
const FoldCase FOLD_CASES[] = {
    {"LldpGetsMacAndLastAfterItsMembers", "LLDP", R"({"chassis":"c1","port":"p1"})", "lldp",
     R"({"02:00:00:00:00:0a":{"chassis":"c1","port":"p1","mac":"02:00:00:00:00:0a","last":0}})"},
    {"CdpIsKeyedBySender", "CDP", R"({"name":"sw1","mac":"x"})", "cdp",
     R"({"02:00:00:00:00:0a":{"name":"sw1","mac":"02:00:00:00:00:0a","last":0}})"},
    {"StpReplacesTheOneEntry", "STP", R"({"version":2,"root":"8000.001122334455"})", "stp",
     R"({"version":2,"root":"8000.001122334455","last":0})"},
    {"RaIsKeyedByRouter", "IPv6 RA",
     R"({"router":"fe80::1","mac":"02:00:00:00:00:0a","prefixes":["2001:db8:1::/64"],"lifetime":1800})", "ra",
     R"({"fe80::1":{"router":"fe80::1","mac":"02:00:00:00:00:0a","prefixes":["2001:db8:1::/64"],"lifetime":1800,"last":0}})"},
    {"RaWithoutRouterTextGoesUnderEmptyKey", "IPv6 RA", R"({"router":7,"prefixes":[]})", "ra",
     R"({"":{"router":7,"prefixes":[],"last":0}})"},
    {"ArpTakesTheMacOfTheMessage", "ARP", R"({"mac":"02:00:00:00:00:99","ip":"10.0.0.7","op":2})", "arp",
     R"({"10.0.0.7":{"mac":"02:00:00:00:00:99","last":0}})"},
    {"ArpWithoutMacStoresNull", "ARP", R"({"ip":"10.0.0.7"})", "arp", R"({"10.0.0.7":{"mac":null,"last":0}})"},
    {"ArpProbeStoresNothing", "ARP", R"({"mac":"02:00:00:00:00:99","ip":"0.0.0.0","op":1})", "", ""},
    {"ArpWithoutIpTextStoresNothing", "ARP", R"({"mac":"02:00:00:00:00:99","ip":1})", "", ""},
    {"DhcpAckRecordsItsServer", "DHCP",
     R"({"type":"ack","server":"10.0.0.1","router":"10.0.0.254","dns":["10.0.0.53"],"lease":3600,"offered":"10.0.0.9"})",
     "dhcp",
     R"({"10.0.0.1":{"router":"10.0.0.254","dns":["10.0.0.53"],"domain":null,"lease":3600,"mac":"02:00:00:00:00:0a","last":0}})"},
    {"DhcpOfferRecordsItsServer", "DHCP", R"({"type":"offer","server":"10.0.0.1"})", "dhcp",
     R"({"10.0.0.1":{"router":null,"dns":null,"domain":null,"lease":null,"mac":"02:00:00:00:00:0a","last":0}})"},
    {"DhcpAckWithoutServerStoresNothing", "DHCP", R"({"type":"ack","router":"10.0.0.254"})", "", ""},
    {"DhcpNakNeverRecordsAServer", "DHCP", R"({"type":"nak","server":"10.0.0.1"})", "", ""},
    {"DhcpRequestWithHostNameNamesItsClient", "DHCP",
     R"({"type":"request","client_mac":"02:00:00:00:00:77","hostname":"laptop","vendor_class":"MSFT 5.0"})",
     "dhcp_names", R"({"02:00:00:00:00:77":{"name":"laptop","vendor_class":"MSFT 5.0","last":0}})"},
    {"DhcpEmptyHostNameNamesNobody", "DHCP", R"({"type":"request","client_mac":"02:00:00:00:00:77","hostname":""})",
     "", ""},
    {"SsdpWithoutIpGoesUnderEmptyKey", "SSDP", R"({"server":"Linux UPnP/1.0","location":"http://x/"})", "ssdp",
     R"({"":{"server":"Linux UPnP/1.0","location":"http://x/","mac":"02:00:00:00:00:0a","last":0}})"},
    {"SsdpWithoutServerStoresNothing", "SSDP", R"({"ip":"10.0.0.5","location":"http://x/"})", "", ""},
    {"NetbiosIsKeyedBySource", "NetBIOS", R"({"ip":"10.0.0.5","name":"FILESRV"})", "netbios",
     R"({"10.0.0.5":{"name":"FILESRV","mac":"02:00:00:00:00:0a","last":0}})"},
    {"NetbiosWithEmptyNameStoresNothing", "NetBIOS", R"({"ip":"10.0.0.5","name":""})", "", ""},
    {"LlmnrStoresNothing", "LLMNR", R"({"ip":"10.0.0.5","names":["pc"]})", "", ""},
    {"RouterSolicitationStoresNothing", "IPv6 RS", R"({"ip":"fe80::2"})", "", ""},
};

INSTANTIATE_TEST_SUITE_P(LanTable, Fold, testing::ValuesIn(FOLD_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LanTable, DhcpAckWithHostNameFillsBothTables) {
    LanState state;
    lan_update(state, "eth0",
               observation("DHCP", MAC_A,
                           object_of(R"({"type":"ack","server":"10.0.0.1","client_mac":"c","hostname":"h"})")));
    auto snap = lan_snapshot(state);
    EXPECT_EQ(snap.at_pointer("/ifaces/eth0/dhcp").as_object().size(), 1u);
    EXPECT_EQ(snap.at_pointer("/ifaces/eth0/dhcp_names").as_object().size(), 1u);
}

TEST(LanTable, NewAnnouncementReplacesItsEntryInPlace) {
    LanState state;
    const double since = now_secs();
    lan_update(state, "eth0", observation("LLDP", MAC_A, object_of(R"({"chassis":"a","desc":"old"})")));
    lan_update(state, "eth0", observation("LLDP", MAC_B, object_of(R"({"chassis":"b"})")));
    lan_update(state, "eth0", observation("LLDP", MAC_A, object_of(R"({"chassis":"a2"})")));
    EXPECT_EQ(json_text(iface_json(state, "eth0", since).at("lldp")),
              R"({"02:00:00:00:00:0a":{"chassis":"a2","mac":"02:00:00:00:00:0a","last":0},)"
              R"("02:00:00:00:00:0b":{"chassis":"b","mac":"02:00:00:00:00:0b","last":0}})");
}

TEST(LanTable, NewMdnsEntryHoldsItsMembersInOrder) {
    EXPECT_EQ(json_text(new_mdns_entry(MAC_A)), R"({"names":[],"services":[],"mac":"02:00:00:00:00:0a"})");
}

TEST(LanTable, MdnsMergeKeepsTheLowestNamesAndTheFirstSender) {
    LanState state;
    const double since = now_secs();
    lan_update(state, "eth0",
               observation("mDNS", MAC_A, object_of(R"({"ip":"10.0.0.5","names":["g","c","e","d","f"]})")));
    EXPECT_EQ(json_text(iface_json(state, "eth0", since).at("mdns")),
              R"({"10.0.0.5":{"names":["c","d","e","f","g"],"services":[],"mac":"02:00:00:00:00:0a","last":0}})");

    // Non-text items are ignored; "model" comes after "last", set first before it.
    lan_update(state, "eth0",
               observation("mDNS", MAC_B, object_of(R"({"ip":"10.0.0.5","names":["b",5,"a","c"],"model":"TV"})")));
    EXPECT_EQ(
        json_text(iface_json(state, "eth0", since).at("mdns")),
        R"({"10.0.0.5":{"names":["a","b","c","d","e"],"services":[],"mac":"02:00:00:00:00:0a","last":0,"model":"TV"}})");

    // Neither names nor services: only the protocol record changes.
    const auto before = json_text(lan_snapshot(state).at_pointer("/ifaces/eth0/mdns"));
    lan_update(state, "eth0", observation("mDNS", MAC_B, object_of(R"({"ip":"10.0.0.5","model":"Radio","names":[1]})")));
    EXPECT_EQ(json_text(lan_snapshot(state).at_pointer("/ifaces/eth0/mdns")), before);
    EXPECT_EQ(lan_snapshot(state).at_pointer("/ifaces/eth0/protocols/mDNS/count"), json::value(3u));
}

TEST(LanTable, MdnsServicesStopAtTwelveInByteOrder) {
    json::object mdns;
    json::array services;
    for (char c = 'm'; c >= 'a'; --c) services.emplace_back(std::string("_s") + c + "._tcp.local");  // 13 services
    merge_mdns(json::object{{"services", services}}, mdns, MAC_A, 5.0);
    merge_mdns(json::object{{"services", {"_s0._tcp.local"}}, {"model", ""}}, mdns, MAC_A, 6.0);
    const json::object& entry = mdns.at("").as_object();
    const json::array& kept = entry.at("services").as_array();
    ASSERT_EQ(kept.size(), 12u);
    EXPECT_EQ(kept.front(), json::value("_s0._tcp.local"));
    EXPECT_EQ(kept.back(), json::value("_sk._tcp.local"));
    EXPECT_FALSE(entry.contains("model"));  // an empty model is not a model
    EXPECT_EQ(entry.at("last"), json::value(6.0));
}

// Table of 1501 entries k0..k1500 with "last" 1000+i, except: k0..k296 tie
// at 5.0, k700 has the integer 3 before a "model", k900 is not an object, k1000 has no "last"
// (both count 0.0).
TEST(LanTable, EvictionDropsTheOldestAndFillsTheirPlacesFromTheTail) {
    json::object table;
    for (int i = 0; i <= 1500; ++i) {
        const std::string key = "k" + std::to_string(i);
        if (i == 900) table[key] = "not an entry";
        else if (i == 1000) table[key] = json::object{{"mac", "m"}};
        else if (i == 700) table[key] = json::object{{"last", 3u}, {"model", "TV"}};
        else table[key] = json::object{{"last", i <= 296 ? 5.0 : 1000.0 + i}};
    }
    evict_oldest(table);

    // Removed in the order k900, k1000 (both count as 0.0), k700 (3 counts
    // as 3.0), k0 ... k296; each place is taken by the current last entry.
    std::vector<std::string> expected;
    for (int i = 0; i <= 296; ++i) expected.push_back("k" + std::to_string(1497 - i));
    for (int i = 297; i <= 1200; ++i) expected.push_back("k" + std::to_string(i));
    expected[700] = "k1498";
    expected[900] = "k1500";
    expected[1000] = "k1499";
    std::vector<std::string> keys;
    for (const auto& member : table) keys.emplace_back(member.key());
    EXPECT_EQ(keys, expected);
}

TEST(LanTable, TablesAreTrimmedOnlyPastTheirLimit) {
    json::object table;
    for (int i = 0; i < 1500; ++i) table["k" + std::to_string(i)] = json::object{{"last", double(i)}};
    evict_oldest(table);
    EXPECT_EQ(table.size(), 1500u);
}

TEST(LanTable, UpdateTrimsAFullTable) {
    LanState state;
    auto arp = [](int i) {
        const std::string ip = "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256);
        return observation("ARP", MAC_A, json::object{{"mac", MAC_A}, {"ip", ip}});
    };
    for (int i = 0; i < 1500; ++i) lan_update(state, "eth0", arp(i));
    EXPECT_EQ(lan_snapshot(state).at_pointer("/ifaces/eth0/arp").as_object().size(), 1500u);
    lan_update(state, "eth0", arp(1500));
    const auto snap = lan_snapshot(state);
    const json::object& table = snap.at_pointer("/ifaces/eth0/arp").as_object();
    ASSERT_EQ(table.size(), 1201u);
    // The first 300 heard are the oldest; the newest took the first place.
    EXPECT_EQ(table.begin()->key(), "10.0.5.220");
    EXPECT_FALSE(table.contains("10.0.1.43"));   // the 300th
    EXPECT_TRUE(table.contains("10.0.1.44"));    // the 301st
    EXPECT_EQ(snap.at_pointer("/ifaces/eth0/protocols/ARP/count"), json::value(1501u));
}

// ---- frames as large as a 65535-byte link allows, texts of invalid bytes ----

const std::string INVALID_150(150, '\xff');

// Every LLDP text at the longest its 9-bit TLV length allows.
Frame maximal_lldp() {
    const Frame filler(510, 0xff);
    return cat({{0x01, 0x80, 0xc2, 0x00, 0x00, 0x0e}, mac_b(8), be16(0x88cc), lldp_tlv(1, Frame{7} + filler),
                lldp_tlv(2, Frame{5} + filler), lldp_tlv(4, filler + Frame{0xff}), lldp_tlv(5, filler + Frame{0xff}),
                lldp_tlv(6, filler + Frame{0xff})});
}

// Four CDP texts of 16,000 bytes each. The 802.3 length field cannot say
// more than 1500; the payload runs to the end of the frame regardless.
Frame maximal_cdp() {
    const Frame filler(16000, 0xff);
    return cat({CDP_DEST, mac_b(9), be16(1500), CDP_SNAP, {0x02, 0xb4, 0, 0}, cdp_tlv(1, filler), cdp_tlv(3, filler),
                cdp_tlv(5, filler), cdp_tlv(6, filler)});
}

// A router advertisement with 2000 prefix options.
Frame maximal_ra() {
    Frame ra = Frame{134, 0, 0, 0, 64, 0} + be16(1800) + zeros(8);
    for (uint16_t i = 0; i < 2000; ++i)
        ra = ra + Frame{3, 4, 64, 0xc0} + zeros(12) + Frame{0x20, 0x01, 0x0d, 0xb8} + be16(i) + zeros(10);
    return cat({{0x33, 0x33, 0, 0, 0, 1}, mac_b(15), be16(0x86dd), {0x60, 0, 0, 0}, be16(uint16_t(ra.size())),
                {58, 255}, FE80_2, FF02_1, ra});
}

// An mDNS response from 10.9.0.7 with 20 host names and 20 service types,
// each of two 150-byte labels.
Frame maximal_mdns() {
    Dns m(0, 40);
    for (char i = 0; i < 20; ++i) {
        m.a(std::string(1, char('a' + i)) + INVALID_150 + "." + INVALID_150 + ".local", {10, 9, 0, 7});
        m.ptr("_" + std::string(1, char('a' + i)) + INVALID_150 + "._" + INVALID_150 + ".local", "x");
    }
    return udp_frame({0x01, 0x00, 0x5e, 0x00, 0x00, 0xfb}, mac_b(13), {10, 9, 0, 7}, {224, 0, 0, 251}, 5353, 5353,
                     m.b);
}

// The largest entry, mDNS with 5 names of 255 bytes and 12 service types of
// 90, is some 2,500 bytes here; texts all of '"' would take twice as much.
constexpr size_t ENTRY_MAX_BYTES = 5000;

TEST(LanTable, EntriesOfMaximalFramesStayBounded) {
    LanState state;
    for (const Frame& f : {maximal_lldp(), maximal_cdp(), maximal_ra(), maximal_mdns()}) {
        ASSERT_LE(f.size(), 65535u);
        auto obs = decode_frame(f);
        ASSERT_TRUE(obs && obs->detail);
        lan_update(state, "eth0", std::move(*obs));
    }
    const json::value snap = lan_snapshot(state);
    for (const std::string table : {"lldp", "cdp", "ra", "mdns"}) {
        const json::object& entries = snap.at_pointer("/ifaces/eth0/" + table).as_object();
        ASSERT_EQ(entries.size(), 1u) << table;
        EXPECT_LE(json_text(entries.begin()->value()).size(), ENTRY_MAX_BYTES) << table;
    }
    const json::object& mdns = snap.at_pointer("/ifaces/eth0/mdns").as_object().begin()->value().as_object();
    EXPECT_EQ(mdns.at("names").as_array().size(), MDNS_MAX_NAMES);
    EXPECT_EQ(mdns.at("services").as_array().size(), MDNS_MAX_SERVICES);
    EXPECT_EQ(snap.at_pointer("/ifaces/eth0/ra/fe80::2/prefixes").as_array().size(), RA_MAX_PREFIXES);
}

// A failure inside the lock leaves the table half-updated: the main thread's
// next snapshot ends the process instead of publishing it.
TEST(LanTable, UpdateFailingInsideTheLockPoisonsItForTheMainThread) {
    EXPECT_EXIT(
        {
            LanState state;
            const LanUpdateOptions failing{.fault_for_test = [](std::string_view) {
                throw std::runtime_error("injected");
            }};
            std::thread listener([&] {
                try {
                    lan_update(state, "eth0", observation("ARP", MAC_A, json::object{{"ip", "10.0.0.1"}}), failing);
                } catch (const std::exception& e) {
                    std::fprintf(stderr, "thread failed: %s\n", e.what());
                }
            });
            listener.join();
            lan_snapshot(state);
            std::exit(0);
        },
        testing::ExitedWithCode(101), "thread failed: injected\nLanState lock poisoned\n");
}

}  // namespace
