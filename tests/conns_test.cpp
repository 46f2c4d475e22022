#include "probes/conns.hpp"
#include "tests/daemon_harness.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace tarvi {
namespace {

const std::filesystem::path FIXTURE_PROC = std::filesystem::path(TARVI_FIXTURES) / "conns" / "proc";

// ---- endpoints and states ----

struct EndpointCase {
    std::string_view field;
    std::optional<std::string_view> ip;  // none: the field is no endpoint
    uint16_t port = 0;
};

class HexEndpoint : public testing::TestWithParam<EndpointCase> {};

TEST_P(HexEndpoint, ReadsKernelWordsLeastSignificantByteFirst) {
    const auto& c = GetParam();
    auto endpoint = parse_hex_endpoint(c.field);
    if (!c.ip) {
        EXPECT_FALSE(endpoint) << c.field << " gave " << endpoint->ip;
        return;
    }
    ASSERT_TRUE(endpoint) << c.field;
    EXPECT_EQ(endpoint->ip, *c.ip);
    EXPECT_EQ(endpoint->port, c.port);
}

INSTANTIATE_TEST_SUITE_P(
    Fields, HexEndpoint,
    testing::Values(
        EndpointCase{"0100007F:0277", "127.0.0.1", 631},
        EndpointCase{"0100007f:0016", "127.0.0.1", 22},
        EndpointCase{"00000000:0000", "0.0.0.0", 0},
        EndpointCase{"0100007F:00016", "127.0.0.1", 22},
        EndpointCase{"0100007F:FFFF", "127.0.0.1", 65535},
        EndpointCase{"00000000000000000000000001000000:0016", "::1", 22},
        EndpointCase{"00000000000000000000000000000000:14E9", "::", 5353},
        EndpointCase{"0000000000000000FFFF00000100007F:0050", "::ffff:127.0.0.1", 80},
        EndpointCase{"B80D0120000000000000000001000000:0001", "2001:db8::1", 1},
        EndpointCase{"000080FE00000000FF00FC02010000FE:0222", "fe80::2fc:ff:fe00:1", 546},
        EndpointCase{"0100007F0277", std::nullopt},                   // no ':'
        EndpointCase{"0100007F00:0277", std::nullopt},                // 10 digits
        EndpointCase{"0100007G:0277", std::nullopt},                  // not hexadecimal
        EndpointCase{"0100007F:10000", std::nullopt},                 // port beyond 16 bits
        EndpointCase{"0100007F:", std::nullopt},                      // empty port
        EndpointCase{"0100007F:-1", std::nullopt},                    // sign
        EndpointCase{":0277", std::nullopt},                          // empty address
        EndpointCase{"0000000000000000000000000100000:0016", std::nullopt},  // 31 digits
        EndpointCase{"000000000000000000000000-1000000:0016", std::nullopt}));

TEST(TcpState, NamesTheKernelsTwoDigitStatesOnly) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"01", "ESTABLISHED"}, {"02", "SYN_SENT"}, {"03", "SYN_RECV"},   {"04", "FIN_WAIT1"},
        {"05", "FIN_WAIT2"},   {"06", "TIME_WAIT"}, {"07", "CLOSE"},     {"08", "CLOSE_WAIT"},
        {"09", "LAST_ACK"},    {"0A", "LISTEN"},   {"0B", "CLOSING"},    {"0C", "SYN_RECV"},
        {"0a", "NONE"},        {"A", "NONE"},      {"00A", "NONE"},      {"00", "NONE"},
        {"0D", "NONE"},        {"", "NONE"},
    };
    for (auto [field, name] : cases) EXPECT_EQ(tcp_state_name(field), name) << field;
}

// ---- one socket table ----

constexpr std::string_view HEADER =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

std::string table(std::initializer_list<std::string_view> lines) {
    std::string text(HEADER);
    for (auto line : lines) (text += line) += '\n';
    return text;
}

TEST(ProcNet, ListeningSocketHasNoRemoteEndpoint) {
    auto rows = parse_proc_net(
        table({"   0: 0100007F:0277 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 4242 1"}),
        "tcp");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].inode, 4242u);
    const Conn& c = rows[0].conn;
    EXPECT_FALSE(c.pid);
    EXPECT_EQ(c.proto, "tcp");
    EXPECT_EQ(c.local_ip, "127.0.0.1");
    EXPECT_EQ(c.local_port, 631);
    EXPECT_FALSE(c.remote_ip);
    EXPECT_FALSE(c.remote_port);
    EXPECT_EQ(c.state, "LISTEN");
}

TEST(ProcNet, FirstLineIsDroppedEvenWhenItLooksLikeData) {
    constexpr std::string_view row =
        "0: 0100007F:0277 00000000:0000 0A 00000000:00000000 00:00000000 00000000 0 0 7 1";
    std::string text = std::string(row) + "\n" + std::string(row) + "\n";
    EXPECT_EQ(parse_proc_net(text, "tcp").size(), 1u);
    EXPECT_TRUE(parse_proc_net(row, "tcp").empty());
    EXPECT_TRUE(parse_proc_net("", "tcp").empty());
}

TEST(ProcNet, LinesNeedTenFieldsAndTwoValidEndpoints) {
    auto rows = parse_proc_net(
        table({
            "0: 0100007F:0001 00000000:0000 0A 0:0 0:0 0 0 0",                  // 9 fields
            "1: 0100007F:0002 00000000:0000 0A 0:0 0:0 0 0 0 12",               // 10 fields
            "2: 0100007F:0003 00000000:0000 0A 0:0 0:0 0 0 0 13 1 ffff 100 0",  // more
            "3: 0100007F00:0004 00000000:0000 0A 0:0 0:0 0 0 0 14",             // bad local
            "4: 0100007F:0005 00000000:00000 0A 0:0 0:0 0 0 0 15",              // port of 5 zeros: fine
            "5: 0100007F:0006 0000000G:0000 0A 0:0 0:0 0 0 0 16",               // bad remote
            "6: 0100007F:0007 000000000000 0A 0:0 0:0 0 0 0 17",                // no ':'
            "7: 0100007F:0008\t00000000:0000  0A 0:0\r",                        // short, with CR
            "8: 0100007F:0009 00000000:0000 0A 0:0 0:0 0 0 0 19\r",             // CR dropped
        }),
        "tcp");
    std::vector<uint64_t> inodes;
    for (const auto& r : rows) inodes.push_back(r.inode);
    EXPECT_EQ(inodes, (std::vector<uint64_t>{12, 13, 15, 19}));
}

TEST(ProcNet, PortZeroMakesEndpointNull) {
    auto rows = parse_proc_net(table({"0: 0A000001:0000 0100007F:0050 07 0:0 0:0 0 0 0 5"}), "tcp");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_FALSE(rows[0].conn.local_ip);
    EXPECT_FALSE(rows[0].conn.local_port);
    EXPECT_EQ(rows[0].conn.remote_ip, "127.0.0.1");
    EXPECT_EQ(rows[0].conn.remote_port, 80);
}

TEST(ProcNet, UdpRowsHaveNoState) {
    auto rows = parse_proc_net(table({"0: 0100007F:0035 00000000:0000 07 0:0 0:0 0 0 0 5",
                                      "1: 0100007F:0036 0100007F:0035 01 0:0 0:0 0 0 0 6"}),
                               "udp");
    ASSERT_EQ(rows.size(), 2u);
    for (const auto& r : rows) {
        EXPECT_EQ(r.conn.proto, "udp");
        EXPECT_EQ(r.conn.state, "NONE");
    }
}

TEST(ProcNet, UnreadableInodeIsZeroAndRowStays) {
    for (std::string_view inode : {"-1", "x", "18446744073709551616", "0"}) {
        auto rows = parse_proc_net(
            table({"0: 0100007F:0035 00000000:0000 0A 0:0 0:0 0 0 0 " + std::string(inode)}), "tcp");
        ASSERT_EQ(rows.size(), 1u) << inode;
        EXPECT_EQ(rows[0].inode, 0u) << inode;
    }
    auto rows = parse_proc_net(table({"0: 0100007F:0035 00000000:0000 0A 0:0 0:0 0 0 0 +18446744073709551615"}), "tcp");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].inode, UINT64_MAX);
}

TEST(ProcNet, TextThatIsNotUtf8GivesNoRows) {
    std::string text = table({"0: 0100007F:0035 00000000:0000 0A 0:0 0:0 0 0 0 5 \xff"});
    EXPECT_TRUE(parse_proc_net(text, "tcp").empty());
}

// ---- JSON rows ----

TEST(ConnJson, RowIsSevenValuesWithNullsForMissingParts) {
    Conn listening{812, "tcp", "127.0.0.1", 631, std::nullopt, std::nullopt, "LISTEN"};
    EXPECT_EQ(json_text(conn_to_json(listening)), R"([812,"tcp","127.0.0.1",631,null,null,"LISTEN"])");
    Conn unowned{std::nullopt, "udp", "::", 5353, std::nullopt, std::nullopt, "NONE"};
    EXPECT_EQ(json_text(conn_to_json(unowned)), R"([null,"udp","::",5353,null,null,"NONE"])");

    auto row = conn_to_json(Conn{-5, "tcp", "::1", 1, "::1", 65535, "ESTABLISHED"}).as_array();
    ASSERT_EQ(row.size(), 7u);
    EXPECT_TRUE(row[0].is_int64());
    EXPECT_EQ(row[0].as_int64(), -5);
    EXPECT_TRUE(row[3].is_uint64());
    EXPECT_TRUE(row[5].is_uint64());
    EXPECT_EQ(row[5].as_uint64(), 65535u);
}

// ---- a fixture /proc ----

// The fixture's pids 100 and 200 both hold socket 1001; the owner is the
// first of them in the directory listing.
int32_t first_of_100_and_200() {
    for (int32_t pid : list_pids(FIXTURE_PROC))
        if (pid == 100 || pid == 200) return pid;
    return -1;
}

TEST(Owners, FirstProcessInListingOwnsASharedSocket) {
    OwnerMap expected = {{1001, first_of_100_and_200()}, {1005, 100}, {1002, 200}, {0, 400}};
    EXPECT_EQ(socket_owners(FIXTURE_PROC), expected);
}

TEST(Owners, UnlistableProcGivesNoOwners) {
    EXPECT_TRUE(socket_owners(FIXTURE_PROC / "missing").empty());
}

TEST(Collect, ReadsTablesInOrderAndSkipsMissingOnes) {
    std::vector<std::string> got;
    for (const Conn& c : collect_conns(FIXTURE_PROC)) got.push_back(json_text(conn_to_json(c)));
    std::string shared = std::to_string(first_of_100_and_200());
    std::vector<std::string> expected = {
        "[" + shared + R"(,"tcp","127.0.0.1",631,null,null,"LISTEN"])",
        R"([200,"tcp","127.0.0.1",22,"127.0.0.1",50000,"ESTABLISHED"])",
        // inode 0: the descriptor "socket:[0]" of pid 400 does not claim it
        R"([null,"tcp","127.0.0.1",22,"127.0.0.1",50001,"TIME_WAIT"])",
        R"([null,"tcp",null,null,null,null,"CLOSE"])",
        // "pipe:[1003]" names no socket
        R"([null,"udp","127.0.0.1",53,null,null,"NONE"])",
        // held only under the non-numeric entries "self" and "abc"
        R"([null,"udp","::",5353,null,null,"NONE"])",
        R"([100,"udp","::ffff:127.0.0.1",8080,"::ffff:127.0.0.1",80,"NONE"])",
    };
    EXPECT_EQ(got, expected);
}

TEST(Collect, NoTablesGiveNoRows) {
    EXPECT_TRUE(collect_conns(FIXTURE_PROC / "missing").empty());
}

// "conns.json": the stamp, read after the rows were collected, then the rows
// in collection order.
TEST(Snapshot, StampThenTheCollectedRows) {
    json::array rows;
    for (const Conn& c : collect_conns(FIXTURE_PROC)) rows.push_back(conn_to_json(c));
    const double before = now_secs();
    const json::object snapshot = conns_snapshot(MachinePaths{.proc_root = FIXTURE_PROC});
    ASSERT_EQ(snapshot.size(), 2u);
    EXPECT_EQ(snapshot.begin()->key(), "ts");
    ASSERT_TRUE(snapshot.at("ts").is_double());
    EXPECT_GE(snapshot.at("ts").get_double(), before);
    EXPECT_EQ(json_text(snapshot.at("conns")), json_text(rows));
    EXPECT_EQ(json_text(conns_snapshot(MachinePaths{.proc_root = FIXTURE_PROC / "missing"}).at("conns")), "[]");
}

// ---- the live machine ----

UniqueFd open_socket(int family, int type) {
    return UniqueFd(::socket(family, type | SOCK_CLOEXEC, 0));
}

uint16_t bound_port(const UniqueFd& fd) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
    if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in&>(addr).sin_port);
    return ntohs(reinterpret_cast<sockaddr_in6&>(addr).sin6_port);
}

// A socket bound to `ip` (IPv4 or IPv6 text) with an ephemeral port.
UniqueFd bound_socket(std::string_view ip, int type) {
    std::string text(ip);
    if (text.find(':') == std::string::npos) {
        sockaddr_in addr{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {}, .sin_zero = {}};
        ::inet_pton(AF_INET, text.c_str(), &addr.sin_addr);
        UniqueFd fd = open_socket(AF_INET, type);
        if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return {};
        return fd;
    }
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, text.c_str(), &addr.sin6_addr);
    UniqueFd fd = open_socket(AF_INET6, type);
    if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return {};
    return fd;
}

bool connect_to(const UniqueFd& from, const UniqueFd& to) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(to.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return false;
    return ::connect(from.get(), reinterpret_cast<sockaddr*>(&addr), len) == 0;
}

std::vector<Conn> own_rows() {
    std::vector<Conn> own;
    for (Conn& c : collect_conns())
        if (c.pid == int32_t(::getpid())) own.push_back(std::move(c));
    return own;
}

TEST(Live, FindsOwnListeningTcpAndUdpSockets) {
    UniqueFd tcp = bound_socket("127.0.0.1", SOCK_STREAM);
    UniqueFd udp = bound_socket("::1", SOCK_DGRAM);
    if (!tcp || !udp || ::listen(tcp.get(), 4) != 0) GTEST_SKIP() << "no loopback sockets here";
    uint16_t tcp_port = bound_port(tcp), udp_port = bound_port(udp);

    int found = 0;
    for (const Conn& c : own_rows()) {
        if (c.proto == "tcp" && c.local_port == tcp_port) {
            EXPECT_EQ(c.local_ip, "127.0.0.1");
            EXPECT_FALSE(c.remote_ip);
            EXPECT_EQ(c.state, "LISTEN");
            ++found;
        }
        if (c.proto == "udp" && c.local_port == udp_port) {
            EXPECT_EQ(c.local_ip, "::1");
            EXPECT_FALSE(c.remote_port);
            EXPECT_EQ(c.state, "NONE");
            ++found;
        }
    }
    EXPECT_EQ(found, 2);
}

// One socket as both tools show it: proto, local, remote, state.
using SocketKey = std::string;

SocketKey key(std::string_view proto, std::string_view local_ip, std::string_view local_port,
              std::string_view remote_ip, std::string_view remote_port, std::string_view state) {
    return std::string(proto) + " " + std::string(local_ip) + " " + std::string(local_port) + " " +
           std::string(remote_ip) + " " + std::string(remote_port) + " " + std::string(state);
}

// "127.0.0.1:80", "[::1]:80", "0.0.0.0:*" -> address and port; "*" for none.
std::pair<std::string, std::string> ss_endpoint(std::string_view text) {
    size_t colon = text.rfind(':');
    std::string_view ip = text.substr(0, colon), port = text.substr(colon + 1);
    if (ip.starts_with('[') && ip.ends_with(']')) ip = ip.substr(1, ip.size() - 2);
    if (port == "*" || port == "0") return {"*", "*"};
    return {std::string(ip), std::string(port)};
}

std::string_view ss_state(std::string_view state) {
    constexpr std::pair<std::string_view, std::string_view> names[] = {
        {"ESTAB", "ESTABLISHED"}, {"SYN-SENT", "SYN_SENT"},     {"SYN-RECV", "SYN_RECV"},
        {"FIN-WAIT-1", "FIN_WAIT1"}, {"FIN-WAIT-2", "FIN_WAIT2"}, {"TIME-WAIT", "TIME_WAIT"},
        {"UNCONN", "CLOSE"},      {"CLOSE-WAIT", "CLOSE_WAIT"}, {"LAST-ACK", "LAST_ACK"},
        {"LISTEN", "LISTEN"},     {"CLOSING", "CLOSING"},
    };
    for (auto [ss, ours] : names)
        if (ss == state) return ours;
    return state;
}

TEST(Live, AgreesWithSsOnOwnSockets) {
    if (!find_tool("ss")) GTEST_SKIP() << "ss (iproute2) is not installed";
    std::vector<UniqueFd> held;
    held.reserve(128);  // hold() hands out references into it
    auto hold = [&held](UniqueFd fd) -> const UniqueFd& { return held.emplace_back(std::move(fd)); };

    for (std::string_view ip : {"127.0.0.1", "127.0.0.1", "127.0.0.1", "::1", "::1", "::1", "::ffff:127.0.0.1"}) {
        const UniqueFd& listener = hold(bound_socket(ip, SOCK_STREAM));
        if (!listener || ::listen(listener.get(), 16) != 0) GTEST_SKIP() << "cannot listen on " << ip;
        for (int i = 0; i < 3; ++i) {
            const UniqueFd& client = hold(open_socket(ip.find(':') == ip.npos ? AF_INET : AF_INET6, SOCK_STREAM));
            ASSERT_TRUE(connect_to(client, listener)) << ip;
            hold(UniqueFd(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC)));
            ASSERT_TRUE(held.back());
        }
    }
    for (std::string_view ip : {"127.0.0.1", "::1"}) {
        for (int i = 0; i < 4; ++i) hold(bound_socket(ip, SOCK_DGRAM));
        const UniqueFd& peer = hold(bound_socket(ip, SOCK_DGRAM));
        for (int i = 0; i < 2; ++i) ASSERT_TRUE(connect_to(hold(bound_socket(ip, SOCK_DGRAM)), peer));
    }
    ASSERT_LE(held.size(), 128u);
    ASSERT_TRUE(std::all_of(held.begin(), held.end(), [](const UniqueFd& fd) { return bool(fd); }));

    // The kernel's text tables are not read as one snapshot: while other
    // processes open and close sockets, a row can be skipped or repeated
    // between two reads. Compare again when the first look disagrees.
    std::multiset<SocketKey> ours, theirs;
    for (int attempt = 0; attempt < 3; ++attempt) {
        ours.clear();
        theirs.clear();
        for (const Conn& c : own_rows()) {
            auto port = [](std::optional<uint16_t> p) { return p ? std::to_string(*p) : "*"; };
            ours.insert(key(c.proto, c.local_ip.value_or("*"), port(c.local_port), c.remote_ip.value_or("*"),
                            port(c.remote_port), c.proto == "tcp" ? c.state : "-"));
        }

        auto ss = run_tool("ss", {"-tunap"}, std::chrono::seconds(30));
        ASSERT_TRUE(ss && ss->exit_code == 0);
        std::string own_pid = "pid=" + std::to_string(::getpid()) + ",";
        for (auto line : split_lines(ss->output)) {
            if (line.find(own_pid) == std::string_view::npos) continue;
            auto fields = split_white_space(line);
            ASSERT_GE(fields.size(), 7u) << line;
            auto [local_ip, local_port] = ss_endpoint(fields[4]);
            auto [remote_ip, remote_port] = ss_endpoint(fields[5]);
            theirs.insert(key(fields[0], local_ip, local_port, remote_ip, remote_port,
                              fields[0] == "tcp" ? ss_state(fields[1]) : "-"));
        }
        if (ours == theirs && ours.size() == held.size()) break;
    }
    EXPECT_EQ(ours.size(), held.size());
    EXPECT_EQ(ours, theirs);
}


// ---- the daemon's file ----

TEST(Daemon, WritesConnsJsonInItsFirstPass) {
    if (::geteuid() != 0) GTEST_SKIP() << "the daemon runs only as root";
    UniqueFd tcp = bound_socket("127.0.0.1", SOCK_STREAM);
    if (!tcp || ::listen(tcp.get(), 4) != 0) GTEST_SKIP() << "no loopback sockets here";
    const uint16_t port = bound_port(tcp);

    harness::TempDir dir("tarvi-conns");
    const double started = now_secs();
    harness::Daemon daemon(dir.path);
    ASSERT_TRUE(daemon.started());
    const std::optional<std::string> text = daemon.wait_for_file("conns.json");
    const int status = daemon.stop();
    const bool removed = !std::filesystem::exists(dir.path / "conns.json");

    ASSERT_TRUE(text) << "no conns.json within 15 s";
    EXPECT_TRUE(removed);
    EXPECT_EQ(status, 0);
    const json::object file = json::parse(*text).as_object();
    ASSERT_EQ(file.size(), 2u);
    EXPECT_EQ(file.begin()->key(), "ts");
    EXPECT_GE(file.at("ts").as_double(), started);
    const std::string own_row = "[" + std::to_string(::getpid()) + R"(,"tcp","127.0.0.1",)" +
                                std::to_string(port) + R"(,null,null,"LISTEN"])";
    int own = 0;
    for (const json::value& row : file.at("conns").as_array()) {
        EXPECT_EQ(row.as_array().size(), 7u);
        own += json_text(row) == own_row;
    }
    EXPECT_EQ(own, 1) << *text;
}

}  // namespace
}  // namespace tarvi
