// Feeds arbitrary text to the socket-table parser as a "tcp" table (first
// byte even) or a "udp" one. Every row must keep the row contract: an
// address and its port come together, ports are never 0, addresses are
// canonical IPv4 or IPv6 texts, and the state fits the protocol.
#include "fuzz/fuzz_check.hpp"
#include "probes/conns.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdint>

namespace {

using namespace tarvi;

constexpr std::string_view TCP_NAMES[] = {"ESTABLISHED", "SYN_SENT",   "SYN_RECV", "FIN_WAIT1",
                                          "FIN_WAIT2",   "TIME_WAIT",  "CLOSE",    "CLOSE_WAIT",
                                          "LAST_ACK",    "LISTEN",     "CLOSING",  "NONE"};

// The text reads back as an address whose canonical text is itself.
void check_address(const std::string& ip) {
    std::array<uint8_t, 16> bytes{};
    if (ip.find(':') == std::string::npos) {
        std::array<uint8_t, 4> v4{};
        FUZZ_CHECK(inet_pton(AF_INET, ip.c_str(), v4.data()) == 1);
        FUZZ_CHECK(ipv4_text(v4) == ip);
    } else {
        FUZZ_CHECK(inet_pton(AF_INET6, ip.c_str(), bytes.data()) == 1);
        FUZZ_CHECK(ipv6_text(bytes) == ip);
    }
}

void check_endpoint(const std::optional<std::string>& ip, const std::optional<uint16_t>& port) {
    FUZZ_CHECK(ip.has_value() == port.has_value());
    if (!port) return;
    FUZZ_CHECK(*port != 0);
    check_address(*ip);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string_view proto = data[0] % 2 == 0 ? "tcp" : "udp";
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);

    const auto rows = parse_proc_net(text, proto);
    const size_t lines = split_lines(text).size();
    FUZZ_CHECK(rows.size() + 1 <= std::max<size_t>(lines, 1));
    if (!rows.empty()) FUZZ_CHECK(is_valid_utf8(text));
    for (const auto& [inode, conn] : rows) {
        FUZZ_CHECK(!conn.pid);
        FUZZ_CHECK(conn.proto == proto);
        check_endpoint(conn.local_ip, conn.local_port);
        check_endpoint(conn.remote_ip, conn.remote_port);
        if (proto == "udp") {
            FUZZ_CHECK(conn.state == "NONE");
        } else {
            FUZZ_CHECK(std::find(std::begin(TCP_NAMES), std::end(TCP_NAMES), conn.state) != std::end(TCP_NAMES));
        }
        const json::value row = conn_to_json(conn);
        FUZZ_CHECK(row.is_array() && row.get_array().size() == 7);
        fuzz::check_written(row);
    }
    return 0;
}
