#include "probes/routing.hpp"

#include "tests/daemon_harness.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace tarvi {
namespace {

namespace fs = std::filesystem;

const fs::path FIXTURES = fs::path(TARVI_FIXTURES) / "routing";

std::string fixture_text(const char* name) { return read_file(FIXTURES / name).value(); }

std::vector<std::string> keys_of(const json::object& obj) {
    std::vector<std::string> keys;
    for (const auto& member : obj) keys.emplace_back(member.key());
    return keys;
}

// ---- vtysh JSON ----

TEST(BgpSummary, TwoFamiliesGiveEveryPeerInDocumentOrder) {
    EXPECT_EQ(json_text(parse_bgp_summary(fixture_text("bgp-summary.json"))),
              R"([{"proto":"BGP","peer":"192.0.2.2","family":"ipv4Unicast","asn":65002,)"
              R"("state":"Established","up":"01:02:03","prefixes":12},)"
              R"({"proto":"BGP","peer":"198.51.100.7","family":"ipv4Unicast","asn":4200000000,)"
              R"("state":"Active","up":"never","prefixes":0},)"
              R"({"proto":"BGP","peer":"2001:db8::2","family":"ipv6Unicast","asn":65002,)"
              R"("state":"Established","up":"00:10:00","prefixes":4},)"
              R"({"proto":"BGP","peer":"eth1","family":"ipv6Unicast","asn":65010,)"
              R"("state":"Established","up":"00:09:59","prefixes":7}])");
}

struct JsonCase {
    const char* name;
    const char* output;
    const char* records;  // json_text of the parsed records
};

template <class Case>
std::string case_name(const testing::TestParamInfo<Case>& info) {
    return info.param.name;
}


class BgpSummaryShape : public testing::TestWithParam<JsonCase> {};
class OspfNeighborsShape : public testing::TestWithParam<JsonCase> {};

TEST_P(BgpSummaryShape, GivesTheseRecords) {
    EXPECT_EQ(json_text(parse_bgp_summary(GetParam().output)), GetParam().records);
}

TEST_P(OspfNeighborsShape, GivesTheseRecords) {
    EXPECT_EQ(json_text(parse_ospf_neighbors(GetParam().output)), GetParam().records);
}

INSTANTIATE_TEST_SUITE_P(Cases, BgpSummaryShape, testing::Values(
        JsonCase{"EmptyOutputGivesNone", "", "[]"},
        JsonCase{"ErrorTextGivesNone", "% Unknown command: show bgp summary json\n", "[]"},
        JsonCase{"TextAfterTheDocumentGivesNone", R"({"f":{"peers":{"p":{}}}} done)", "[]"},
        JsonCase{"TruncatedDocumentGivesNone", R"({"f":{"peers":{"p":{"remoteAs":1)", "[]"},
        JsonCase{"TopLevelArrayGivesNone", R"([{"peers":{"p":{}}}])", "[]"},
        JsonCase{"WhiteSpaceAroundIsAllowed", " \n{\"f\":{\"peers\":{\"p\":{\"remoteAs\":1}}}}\n\n",
                 R"([{"proto":"BGP","peer":"p","family":"f","asn":1,"state":null,"up":null,"prefixes":null}])"},
        JsonCase{"FamiliesWithoutAPeersObjectGiveNone",
                 R"({"a":5,"b":{"peers":[{"remoteAs":1}]},"c":{"neighbors":{}},"d":{"peers":{"x":{"remoteAs":2}}}})",
                 R"([{"proto":"BGP","peer":"x","family":"d","asn":2,"state":null,"up":null,"prefixes":null}])"},
        JsonCase{"PeerThatIsNoObjectGivesNullCopies", R"({"f":{"peers":{"p":7}}})",
                 R"([{"proto":"BGP","peer":"p","family":"f","asn":null,"state":null,"up":null,"prefixes":null}])"},
        JsonCase{"PeerWithoutRemoteAsGivesNullAsn",
                 R"({"f":{"peers":{"p":{"state":"Idle","peerUptime":"never","pfxRcd":0}}}})",
                 R"([{"proto":"BGP","peer":"p","family":"f","asn":null,"state":"Idle","up":"never","prefixes":0}])"},
        JsonCase{"CopiesKeepTheirJsonKind",
                 R"({"f":{"peers":{"p":{"remoteAs":18446744073709551615,"state":{"a":[true,-3]},)"
                 R"("peerUptime":null,"pfxRcd":1.5e0}}}})",
                 R"([{"proto":"BGP","peer":"p","family":"f","asn":18446744073709551615,)"
                 R"("state":{"a":[true,-3]},"up":null,"prefixes":1.5}])"}),
    case_name<JsonCase>);

TEST(OspfNeighbors, ArrayAndObjectNeighboursGiveOneRecordPerEntry) {
    EXPECT_EQ(json_text(parse_ospf_neighbors(fixture_text("ospf-neighbors.json"))),
              R"([{"proto":"OSPF","peer":"10.0.0.2","state":"Full/DR","addr":"10.0.12.2","iface":"eth0:10.0.12.1"},)"
              R"({"proto":"OSPF","peer":"10.0.0.2","state":"Full/Backup","addr":"10.0.22.2","iface":"eth1:10.0.22.1"},)"
              R"({"proto":"OSPF","peer":"10.0.0.3","state":"Full/DROther","addr":"10.0.13.3","iface":"eth2:10.0.13.1"}])");
}

INSTANTIATE_TEST_SUITE_P(Cases, OspfNeighborsShape, testing::Values(
        JsonCase{"EmptyOutputGivesNone", "", "[]"},
        JsonCase{"NoNeighborsMemberGivesNone", R"({"ospfInstance":{}})", "[]"},
        JsonCase{"NeighborsArrayGivesNone", R"({"neighbors":[{"nbrState":"Full"}]})", "[]"},
        JsonCase{"TopLevelArrayGivesNone", R"([{"neighbors":{"n":{}}}])", "[]"},
        JsonCase{"NullNbrStateFallsBackToState",
                 R"({"neighbors":{"n":{"nbrState":null,"state":"Init","ifaceName":"eth0"}}})",
                 R"([{"proto":"OSPF","peer":"n","state":"Init","addr":null,"iface":"eth0"}])"},
        JsonCase{"IfaceAddressWinsOverAddress",
                 R"({"neighbors":{"n":{"ifaceAddress":"10.1.1.1","address":"10.9.9.9"}}})",
                 R"([{"proto":"OSPF","peer":"n","state":null,"addr":"10.1.1.1","iface":null}])"},
        JsonCase{"NullIfaceAddressFallsBackToAddress",
                 R"({"neighbors":{"n":[{"ifaceAddress":null,"address":"10.9.9.9","nbrState":false}]}})",
                 R"([{"proto":"OSPF","peer":"n","state":false,"addr":"10.9.9.9","iface":null}])"},
        JsonCase{"EntriesThatAreNoObjectGiveNullCopies", R"({"neighbors":{"n":[1,[{"state":"Full"}]],"m":"x"}})",
                 R"([{"proto":"OSPF","peer":"n","state":null,"addr":null,"iface":null},)"
                 R"({"proto":"OSPF","peer":"n","state":null,"addr":null,"iface":null},)"
                 R"({"proto":"OSPF","peer":"m","state":null,"addr":null,"iface":null}])"}),
    case_name<JsonCase>);

// ---- birdc lines ----

struct BirdCase {
    const char* name;
    std::string line;
    const char* record;  // json_text of the record, or "" for none
};

class BirdLine : public testing::TestWithParam<BirdCase> {};

TEST_P(BirdLine, GivesThisRecord) {
    std::optional<json::object> record = parse_bird_line(GetParam().line, BIRD_PROTOCOLS);
    EXPECT_EQ(record ? json_text(*record) : "", GetParam().record);
}

const std::string E_ACUTE = "\xc3\xa9";
std::string repeat(const std::string& s, int n) {
    std::string out;
    while (n-- > 0) out += s;
    return out;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BirdLine,
    testing::Values(
        BirdCase{"EmptyLineGivesNone", "", ""},
        BirdCase{"BlankLineGivesNone", " \t \r", ""},
        BirdCase{"ThreeFieldsGiveNone", "BIRD 2.0.12 ready.", ""},
        BirdCase{"HeaderLineGivesNone", "Name       Proto      Table      State  Since         Info", ""},
        BirdCase{"FourFieldsGiveEmptyInfo", "peer1 BGP --- up", R"({"proto":"BGP","peer":"peer1","state":"up","info":""})"},
        BirdCase{"FifthFieldIsNeverInfo", "peer1 BGP --- up 10:00:00",
                 R"({"proto":"BGP","peer":"peer1","state":"up","info":""})"},
        BirdCase{"SevenFieldsJoinTheLastTwo", "peer1 BGP --- up 10:00:00 Established now",
                 R"({"proto":"BGP","peer":"peer1","state":"up","info":"Established now"})"},
        BirdCase{"RunsOfBlanksAndTabsBecomeOneBlank",
                 "  bk\tBGP  \t---   start   10:00:00   Active \t  Socket:\t\tConnection  refused \r",
                 R"({"proto":"BGP","peer":"bk","state":"start","info":"Active Socket: Connection refused"})"},
        BirdCase{"NoBreakSpaceSeparatesFields", "st1\xc2\xa0Static\xc2\xa0master4\xc2\xa0up",
                 R"({"proto":"Static","peer":"st1","state":"up","info":""})"},
        BirdCase{"OtherLetterCaseGivesNone", "peer1 bgp --- up", ""},
        BirdCase{"UnknownProtocolGivesNone", "perf1 Perf --- up 10:00:00", ""},
        BirdCase{"LongerProtocolNameGivesNone", "peer1 BGPx --- up", ""},
        BirdCase{"InvalidBytesBecomeReplacementCharacters", "p\xff RIP --- down t x\xfey",
                 "{\"proto\":\"RIP\",\"peer\":\"p\xef\xbf\xbd\",\"state\":\"down\",\"info\":\"x\xef\xbf\xbdy\"}"}),
    case_name<BirdCase>);

TEST(BirdLineInfo, IsCutToEightyCharactersNotBytes) {
    std::optional<json::object> record = parse_bird_line("p RIP --- up t " + repeat(E_ACUTE, 85), BIRD_PROTOCOLS);
    ASSERT_TRUE(record);
    EXPECT_EQ(std::string(record->at("info").as_string()), repeat(E_ACUTE, 80));
}

TEST(BirdLineInfo, GivenProtocolListIsTheOneSearched) {
    constexpr std::string_view only_perf[] = {"Perf"};
    EXPECT_TRUE(parse_bird_line("perf1 Perf --- up", only_perf));
    EXPECT_FALSE(parse_bird_line("peer1 BGP --- up", only_perf));
}

// ---- process scan ----

TEST(RunningDaemons, EachTableNameOnceInOrderOfItsFirstProcess) {
    const fs::path proc = FIXTURES / "proc-mixed";
    // The matching processes of the tree; near misses (Bgpd, bgpd2, bgp),
    // other programs and a process without comm are left out.
    const std::vector<std::pair<int32_t, std::string>> matching = {
        {101, "zebra"}, {102, "bgpd"}, {103, "ospfd"}, {201, "bird"},
        {202, "bird"},  {203, "bird6"}, {304, "kea-dhcp4"},
    };
    std::vector<std::string> expected_order;
    for (int32_t pid : list_pids(proc)) {
        for (const auto& [p, name] : matching) {
            if (p == pid && std::find(expected_order.begin(), expected_order.end(), name) == expected_order.end()) {
                expected_order.push_back(name);
            }
        }
    }
    json::object daemons = running_daemons(proc);
    EXPECT_EQ(keys_of(daemons), expected_order);
    EXPECT_EQ(daemons, (json::object{{"zebra", "FRR"}, {"bgpd", "BGP"}, {"ospfd", "OSPF"}, {"bird", "BIRD"},
                                     {"bird6", "BIRD"}, {"kea-dhcp4", "DHCP server"}}));
}

TEST(RunningDaemons, UnlistableProcGivesNone) {
    EXPECT_TRUE(running_daemons(FIXTURES / "no-such-proc").empty());
}

// ---- the probe with stand-in tools ----

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

// Runs the probe with a fresh directory of stand-in tools as the only tool
// directory; each stand-in logs its arguments before it does its part.
class RoutingProbe : public testing::Test {
protected:
    void SetUp() override {
        char templ[] = "/tmp/tarvi-routing-test-XXXXXX";
        ASSERT_NE(::mkdtemp(templ), nullptr);
        dir_ = templ;
        fs::create_directory(dir_ / "bin");
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    void write_tool(const std::string& name, const std::string& body) {
        const fs::path path = dir_ / "bin" / name;
        std::ofstream(path) << "#!/bin/sh\nprintf '%s\\n' \"" << name << " $*\" >> " << quoted(dir_ / "calls")
                            << "\n" << body << "\n";
        fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    }
    void write_answering_vtysh() {
        write_tool("vtysh", "case \"$2\" in\n"
                            "'show bgp summary json') exec cat " + quoted(FIXTURES / "bgp-summary.json") + ";;\n"
                            "'show ip ospf neighbor json') exec cat " + quoted(FIXTURES / "ospf-neighbors.json") + ";;\n"
                            "esac");
    }
    void write_answering_birdc() { write_tool("birdc", "exec cat " + quoted(FIXTURES / "birdc-protocols.txt")); }

    std::vector<std::string> calls() const {
        std::vector<std::string> lines;
        if (std::optional<std::string> text = read_file(dir_ / "calls")) {
            for (std::string_view line : split_lines(*text)) lines.emplace_back(line);
        }
        return lines;
    }

    // The process tree `proc` and the stand-ins alone: a tool not written
    // here is missing, whatever the machine has installed.
    MachinePaths machine(const fs::path& proc) const {
        MachinePaths paths;
        paths.proc_root = proc;
        paths.tool_dirs = {dir_ / "bin"};
        return paths;
    }

    fs::path dir_;
};

// The records of birdc-protocols.txt: header lines and the unknown protocol
// give none, "Since" takes fields 5 and 6, so "info" starts with the time.
const char* const BIRD_FIXTURE_RECORDS =
    R"({"proto":"Device","peer":"device1","state":"up","info":"10:00:00"},)"
    R"({"proto":"Direct","peer":"direct1","state":"down","info":"10:00:00"},)"
    R"({"proto":"Kernel","peer":"kernel4","state":"up","info":"10:00:00"},)"
    R"({"proto":"Static","peer":"static1","state":"up","info":"10:00:00"},)"
    R"({"proto":"BGP","peer":"upstream","state":"up","info":"10:00:05 Established"},)"
    R"({"proto":"BGP","peer":"backup","state":"start","info":"10:00:00 Active Socket: Connection refused"},)"
    R"({"proto":"Babel","peer":"mesh","state":"up","info":"10:00:00"})";

const std::string VTYSH_BGP_CALL = "vtysh -c show bgp summary json";
const std::string VTYSH_OSPF_CALL = "vtysh -c show ip ospf neighbor json";
const std::string BIRDC_CALL = "birdc show protocols";

TEST_F(RoutingProbe, WithoutPeerDaemonsTablesStayEmptyAndNoToolStarts) {
    write_answering_vtysh();
    write_answering_birdc();
    const struct {
        fs::path proc;
        const char* daemons;
    } cases[] = {
        {FIXTURES / "proc-none", "{}"},
        {dir_ / "no-such-proc", "{}"},
        {FIXTURES / "proc-zebra", R"({"zebra":"FRR"})"},
    };
    for (const auto& c : cases) {
        const double before = now_secs();
        json::object probe = routing_probe(machine(c.proc));
        EXPECT_EQ(keys_of(probe), (std::vector<std::string>{"ts", "daemons", "peers"})) << c.proc;
        ASSERT_TRUE(probe.at("ts").is_double());
        EXPECT_GE(probe.at("ts").as_double(), before);
        EXPECT_EQ(json_text(probe.at("daemons")), c.daemons);
        EXPECT_EQ(json_text(probe.at("peers")), "[]") << c.proc;
    }
    EXPECT_TRUE(calls().empty());
}

TEST_F(RoutingProbe, EverySuiteAnswersInCommandOrderAndBirdcRunsOnce) {
    write_answering_vtysh();
    write_answering_birdc();
    json::object probe = routing_probe(machine(FIXTURES / "proc-mixed"));
    EXPECT_EQ(calls(), (std::vector<std::string>{VTYSH_BGP_CALL, VTYSH_OSPF_CALL, BIRDC_CALL}));
    std::string bgp = json_text(parse_bgp_summary(fixture_text("bgp-summary.json")));
    std::string ospf = json_text(parse_ospf_neighbors(fixture_text("ospf-neighbors.json")));
    ASSERT_EQ(parse_bgp_summary(fixture_text("bgp-summary.json")).size(), 4u);
    ASSERT_EQ(parse_ospf_neighbors(fixture_text("ospf-neighbors.json")).size(), 3u);
    EXPECT_EQ(json_text(probe.at("peers")), bgp.substr(0, bgp.size() - 1) + "," + ospf.substr(1, ospf.size() - 2) +
                                                "," + BIRD_FIXTURE_RECORDS + "]");
}

TEST_F(RoutingProbe, HungVtyshIsKilledAfterFiveSecondsAndBirdStillAnswers) {
    write_tool("vtysh", "exec sleep 60");
    write_answering_birdc();
    const double before = now_secs();
    json::object probe = routing_probe(machine(FIXTURES / "proc-bgp-bird"));
    EXPECT_EQ(calls(), (std::vector<std::string>{VTYSH_BGP_CALL, BIRDC_CALL}));
    EXPECT_EQ(probe.at("daemons"), (json::object{{"bgpd", "BGP"}, {"bird", "BIRD"}}));
    EXPECT_EQ(json_text(probe.at("peers")), std::string("[") + BIRD_FIXTURE_RECORDS + "]");
    // "ts" is read after the killed run.
    EXPECT_GE(probe.at("ts").as_double(), before + 5.0);
}

TEST_F(RoutingProbe, FailureExitStillHasItsOutputRead) {
    write_tool("vtysh", "cat " + quoted(FIXTURES / "bgp-summary.json") + "\nexit 1");
    write_tool("birdc", "printf 'peer1 BGP --- up 10:00 Established\\n'\nexit 3");
    json::object probe = routing_probe(machine(FIXTURES / "proc-bgp-bird"));
    json::array expected = parse_bgp_summary(fixture_text("bgp-summary.json"));
    expected.push_back(json::object{{"proto", "BGP"}, {"peer", "peer1"}, {"state", "up"}, {"info", "Established"}});
    EXPECT_EQ(json_text(probe.at("peers")), json_text(expected));
}

TEST_F(RoutingProbe, BirdcLinesEndingInCrLfOrUnterminatedGiveTheSameRecords) {
    write_tool("birdc", "printf 'up1 BGP --- up 10:00 Established\\r\\nst1 Static master4 up 10:00\\r\\n"
                        "\\r\\nbad\\3771 RIP --- down 10:00 x'");
    write_tool("vtysh", "exit 0");
    json::object probe = routing_probe(machine(FIXTURES / "proc-bgp-bird"));
    EXPECT_EQ(json_text(probe.at("peers")),
              R"([{"proto":"BGP","peer":"up1","state":"up","info":"Established"},)"
              R"({"proto":"Static","peer":"st1","state":"up","info":""},)"
              "{\"proto\":\"RIP\",\"peer\":\"bad\xef\xbf\xbd" "1\",\"state\":\"down\",\"info\":\"x\"}]");
}

TEST_F(RoutingProbe, MissingVtyshKeepsTheDaemonAndBirdRecords) {
    write_answering_birdc();
    json::object probe = routing_probe(machine(FIXTURES / "proc-bgp-bird"));
    EXPECT_TRUE(probe.at("daemons").as_object().contains("bgpd"));
    EXPECT_EQ(json_text(probe.at("peers")), std::string("[") + BIRD_FIXTURE_RECORDS + "]");
    EXPECT_EQ(calls(), (std::vector<std::string>{BIRDC_CALL}));
}

TEST_F(RoutingProbe, MissingToolsLeaveTheDaemonsWithoutPeers) {
    json::object probe = routing_probe(machine(FIXTURES / "proc-mixed"));
    EXPECT_EQ(probe.at("daemons"), running_daemons(FIXTURES / "proc-mixed"));
    EXPECT_EQ(json_text(probe.at("peers")), "[]");
}


// ---- the real suites ----

// FRR (zebra and bgpd) and BIRD, each in a network namespace of its own, with
// configuration, sockets and pid files in a private directory, and stand-in
// `vtysh` and `birdc` that point the real clients at those sockets. The
// destructor stops every process it started and removes the namespaces.
class RealSuites {
public:
    RealSuites() {
        char templ[] = "/tmp/tarvi-routing-real-XXXXXX";
        if (::mkdtemp(templ)) dir_ = templ;
        const std::string tag = std::to_string(::getpid());
        frr_ns_ = "tarvi-rt-frr-" + tag;
        bird_ns_ = "tarvi-rt-bird-" + tag;
    }
    RealSuites(const RealSuites&) = delete;
    RealSuites& operator=(const RealSuites&) = delete;
    ~RealSuites() {
        for (auto it = pids_.rbegin(); it != pids_.rend(); ++it) harness::terminate_and_reap(*it);
        for (const std::string& ns : namespaces_) ip({"netns", "del", ns});
        std::error_code ec;
        if (!dir_.empty()) fs::remove_all(dir_, ec);
    }

    // Empty when everything runs, else why this machine cannot run them.
    std::string start() {
        if (dir_.empty()) return "no temporary directory";
        const passwd* frr = ::getpwnam("frr");
        if (!frr) return "no user frr";
        if (::chown(dir_.c_str(), frr->pw_uid, frr->pw_gid) != 0 || ::chmod(dir_.c_str(), 0755) != 0) {
            return "cannot hand the directory to frr";
        }
        for (const std::string& ns : {frr_ns_, bird_ns_}) {
            if (!ip({"netns", "add", ns})) return "cannot create network namespace " + ns;
            namespaces_.push_back(ns);
            if (!ip({"-n", ns, "link", "set", "lo", "up"})) return "cannot bring up lo in " + ns;
        }
        if (!ip({"-n", bird_ns_, "addr", "add", "10.255.0.2/32", "dev", "lo"})) return "cannot address lo";

        std::ofstream(dir_ / "zebra.conf") << "hostname tarvi-test\n";
        std::ofstream(dir_ / "bgpd.conf") << "hostname tarvi-test\n"
                                             "router bgp 65001\n"
                                             " bgp router-id 127.0.0.1\n"
                                             " no bgp ebgp-requires-policy\n"
                                             " neighbor 127.0.0.2 remote-as 65002\n";
        // BIRD will not take a 127/8 address as its own end of a BGP session.
        std::ofstream(dir_ / "bird.conf") << "router id 10.255.0.2;\n"
                                             "protocol device {}\n"
                                             "protocol bgp peer1 {\n"
                                             "  local 10.255.0.2 as 65002;\n"
                                             "  neighbor 10.255.0.1 as 65001;\n"
                                             "  ipv4 { import none; export none; };\n"
                                             "}\n";
        const std::string d = dir_.string();
        if (!launch(frr_ns_, {"/usr/lib/frr/zebra", "-f", d + "/zebra.conf", "-i", d + "/zebra.pid", "-z",
                              d + "/zserv.api", "--vty_socket", d, "-P", "0"},
                    "zebra.vty")) {
            return "zebra did not start: " + log_of("zebra");
        }
        if (!launch(frr_ns_, {"/usr/lib/frr/bgpd", "-f", d + "/bgpd.conf", "-i", d + "/bgpd.pid", "-z",
                              d + "/zserv.api", "--vty_socket", d, "-P", "0"},
                    "bgpd.vty")) {
            return "bgpd did not start: " + log_of("bgpd");
        }
        if (!launch(bird_ns_, {"/usr/sbin/bird", "-f", "-c", d + "/bird.conf", "-s", d + "/bird.ctl", "-P",
                               d + "/bird.pid"},
                    "bird.ctl")) {
            return "bird did not start: " + log_of("bird");
        }

        fs::create_directory(dir_ / "bin");
        write_script("vtysh", "exec /usr/bin/vtysh --vty_socket '" + d + "' \"$@\"");
        write_script("birdc", "exec /usr/sbin/birdc -s '" + d + "/bird.ctl' \"$@\"");
        if (!answers("vtysh", {"-c", "show bgp summary json"}, "127.0.0.2")) return "bgpd does not list its peer";
        if (!answers("birdc", {"show", "protocols"}, "peer1")) return "bird does not list its protocol";
        return "";
    }

    // Runs the daemon in the FRR namespace with the stand-ins first on PATH
    // until it has written "routing.json"; that file's text, or none. Its run
    // directory is not in the directory of frr's, which the daemon refuses.
    std::optional<std::string> routing_json_of_daemon() {
        const fs::path run = run_.path / "run";
        const pid_t pid = spawn({"/usr/sbin/ip", "netns", "exec", frr_ns_, TARVI_HELPER_BIN}, "tarvi-helper",
                                {"TARVI_RUN_DIR=" + run.string(), "PATH=" + (dir_ / "bin").string() + ":/usr/bin:/bin"});
        if (pid < 0) return std::nullopt;
        pids_.push_back(pid);
        std::optional<std::string> text;
        for (int i = 0; i < 200 && !text; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            text = read_file(run / "routing.json");
        }
        return text;
    }

    std::string log_of(const std::string& name) const {
        return read_file(dir_ / (name + ".log")).value_or("(no output)");
    }

private:
    static bool ip(std::vector<std::string> args) {
        std::optional<ToolOutput> out = run_tool("ip", args, std::chrono::seconds(10));
        return out && out->exit_code == 0;
    }

    // Starts `argv` with stdout and stderr on "{log}.log" in the directory,
    // `env_extra` in place of PATH and the daemon's own variables.
    pid_t spawn(const std::vector<std::string>& argv, const std::string& log, const std::vector<std::string>& env_extra) {
        std::vector<std::string> env = env_extra;
        for (char** e = environ; *e; ++e) {
            std::string_view entry(*e);
            if (!entry.starts_with("PATH=") && !entry.starts_with("TARVI_")) env.emplace_back(entry);
        }
        std::vector<char*> args, envp;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        for (std::string& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        const std::string log_path = (dir_ / (log + ".log")).string();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        pid_t pid = -1;
        const int err = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        return err == 0 ? pid : -1;
    }

    // Starts a suite daemon in `ns` (ip execs it, so the pid is the daemon's)
    // and waits up to 10 s for its socket `ready` to appear.
    bool launch(const std::string& ns, std::vector<std::string> argv, const std::string& ready) {
        const std::string name = fs::path(argv[0]).filename();
        argv.insert(argv.begin(), {"/usr/sbin/ip", "netns", "exec", ns});
        const pid_t pid = spawn(argv, name, {"PATH=/usr/bin:/bin"});
        if (pid < 0) return false;
        pids_.push_back(pid);
        for (int i = 0; i < 100; ++i) {
            if (fs::exists(dir_ / ready)) return true;
            if (::waitpid(pid, nullptr, WNOHANG) == pid) {
                pids_.pop_back();
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    void write_script(const std::string& name, const std::string& body) {
        const fs::path path = dir_ / "bin" / name;
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    }

    // Asks a stand-in client for up to 10 s until its output holds `text`.
    bool answers(const std::string& tool, const std::vector<std::string>& args, std::string_view text) {
        for (int i = 0; i < 50; ++i) {
            std::optional<ToolOutput> out = run_tool((dir_ / "bin" / tool).string(), args, std::chrono::seconds(5));
            if (out && out->output.find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        return false;
    }


    fs::path dir_;
    std::string frr_ns_, bird_ns_;
    std::vector<std::string> namespaces_;
    std::vector<pid_t> pids_;
    harness::TempDir run_{"tarvi-routing-run"};
};

// Whether some record holds every member of `wanted` with its value.
bool has_record(const json::array& peers, const json::object& wanted) {
    for (const json::value& peer : peers) {
        bool all = true;
        for (const auto& member : wanted) {
            const json::value* got = peer.as_object().if_contains(member.key());
            all = all && got && *got == member.value();
        }
        if (all) return true;
    }
    return false;
}

TEST(RealSuites, DaemonListsFrrAndBirdWithTheirConfiguredPeers) {
    if (::geteuid() != 0) GTEST_SKIP() << "starting FRR and BIRD in network namespaces needs root";
    for (const char* path : {"/usr/lib/frr/zebra", "/usr/lib/frr/bgpd", "/usr/bin/vtysh", "/usr/sbin/bird",
                             "/usr/sbin/birdc", "/usr/sbin/ip"}) {
        if (!fs::exists(path)) GTEST_SKIP() << path << " is not installed (packages frr, bird2, iproute2)";
    }
    RealSuites suites;
    if (std::string why = suites.start(); !why.empty()) GTEST_SKIP() << "the routing suites cannot run here: " << why;

    std::optional<std::string> text = suites.routing_json_of_daemon();
    ASSERT_TRUE(text) << "no routing.json; daemon output: " << suites.log_of("tarvi-helper");
    json::object routing = json::parse(*text).as_object();
    EXPECT_EQ(keys_of(routing), (std::vector<std::string>{"ts", "daemons", "peers"}));
    const json::object& daemons = routing.at("daemons").as_object();
    EXPECT_EQ(daemons.at("zebra"), "FRR");
    EXPECT_EQ(daemons.at("bgpd"), "BGP");
    EXPECT_EQ(daemons.at("bird"), "BIRD");
    const json::array& peers = routing.at("peers").as_array();
    EXPECT_TRUE(has_record(peers, {{"proto", "BGP"}, {"peer", "127.0.0.2"}, {"family", "ipv4Unicast"},
                                   {"asn", 65002}, {"prefixes", 0}}))
        << *text;
    EXPECT_TRUE(has_record(peers, {{"proto", "Device"}, {"peer", "device1"}, {"state", "up"}})) << *text;
    EXPECT_TRUE(has_record(peers, {{"proto", "BGP"}, {"peer", "peer1"}})) << *text;
    // FRR's records come first.
    ASSERT_FALSE(peers.empty());
    EXPECT_EQ(peers.front().at("peer"), "127.0.0.2") << *text;
}

}  // namespace
}  // namespace tarvi
