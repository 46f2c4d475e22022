// The machine's TCP and UDP sockets, IPv4 and IPv6, from the kernel's socket
// tables under /proc/net, each with the process that holds it, and the value
// of "conns.json" made of them.
#pragma once

#include "probes/util.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tarvi {

// One socket row, fields in the order conn_to_json writes them.
struct Conn {
    std::optional<int32_t> pid;            // the holding process; none when not found
    std::string_view proto;                // "tcp" or "udp" (a constant text)
    std::optional<std::string> local_ip;   // none when the local port is 0
    std::optional<uint16_t> local_port;    // none when 0
    std::optional<std::string> remote_ip;  // none when the remote port is 0
    std::optional<uint16_t> remote_port;   // none when 0
    std::string_view state;                // TCP state name; "NONE" for udp (a constant text)
};

// The socket tables read, in order, and the protocol label of their rows.
struct ProcNetFile {
    std::string_view name;
    std::string_view proto;
};
inline constexpr ProcNetFile PROC_NET_FILES[] = {
    {"tcp", "tcp"},
    {"tcp6", "tcp"},
    {"udp", "udp"},
    {"udp6", "udp"},
};

// One endpoint field of a socket table: the address text and the port.
struct Endpoint {
    std::string ip;
    uint16_t port = 0;
};

// A row as read from a socket table, with the socket's inode beside it.
struct InodeConn {
    uint64_t inode = 0;
    Conn conn;
};

// socket inode -> the pid of the first process, in /proc listing order,
// that holds a descriptor for it.
using OwnerMap = std::unordered_map<uint64_t, int32_t>;

// Every socket row of the four tables under <proc_root>/net, in table order
// and then file order, with pid filled in from socket_owners. Never fails:
// an unreadable table or process contributes nothing.
std::vector<Conn> collect_conns(const std::filesystem::path& proc_root = "/proc");

// The value of "conns.json": {"ts": now, read after the rows of
// `machine.proc_root` have been collected and converted, "conns": the rows
// of collect_conns through conn_to_json, in order}.
json::object conns_snapshot(const MachinePaths& machine = {});

// The row as a JSON array of 7 values: pid (signed) or null, proto,
// local ip or null, local port (unsigned) or null, remote ip or null,
// remote port or null, state.
json::value conn_to_json(const Conn& conn);

// The owner of each socket held by a descriptor under <proc_root>/PID/fd.
// Empty when <proc_root> cannot be listed; unreadable processes and links
// add nothing.
OwnerMap socket_owners(const std::filesystem::path& proc_root = "/proc");

// The rows of one socket table's text (its first line dropped), with
// their inodes (0 when unparsable) and pid none, in line order. Lines with
// fewer than 10 fields or a bad endpoint give no row. `proto` "tcp" or
// "udp"; any other label must outlive the rows.
std::vector<InodeConn> parse_proc_net(std::string_view text, std::string_view proto);

// "0100007F:0277" -> 127.0.0.1 port 631; a 32-digit address is IPv6.
// None without ':', with a bad port, or with a bad address.
std::optional<Endpoint> parse_hex_endpoint(std::string_view field);

// The name of a two-byte state field ("0A" -> "LISTEN"); "NONE" for any
// other text.
std::string_view tcp_state_name(std::string_view field);

}  // namespace tarvi
