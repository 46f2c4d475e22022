#include "probes/conns.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <string>

namespace tarvi {

namespace {

// The kernel prints the state as two upper-case hexadecimal digits.
struct TcpStateName {
    std::string_view text;
    std::string_view name;
};
constexpr TcpStateName TCP_STATE_NAMES[] = {
    {"01", "ESTABLISHED"}, {"02", "SYN_SENT"},   {"03", "SYN_RECV"},   {"04", "FIN_WAIT1"},
    {"05", "FIN_WAIT2"},   {"06", "TIME_WAIT"},  {"07", "CLOSE"},      {"08", "CLOSE_WAIT"},
    {"09", "LAST_ACK"},    {"0A", "LISTEN"},     {"0B", "CLOSING"},    {"0C", "SYN_RECV"},
};
constexpr std::string_view NO_STATE = "NONE";

constexpr std::string_view TCP = "tcp";
constexpr std::string_view UDP = "udp";

// Lines with fewer fields are not socket rows; field 9 is the inode.
constexpr size_t MIN_FIELDS = 10;
constexpr size_t LOCAL_FIELD = 1;
constexpr size_t REMOTE_FIELD = 2;
constexpr size_t STATE_FIELD = 3;
constexpr size_t INODE_FIELD = 9;

// A descriptor's link target names a socket as "socket:[<inode>]".
constexpr std::string_view SOCKET_PREFIX = "socket:[";
constexpr size_t MIN_SOCKET_TARGET = 10;

std::optional<uint64_t> socket_inode(std::string_view target) {
    if (target.size() < MIN_SOCKET_TARGET || !target.starts_with(SOCKET_PREFIX) ||
        !target.ends_with(']'))
        return std::nullopt;
    target.remove_prefix(SOCKET_PREFIX.size());
    target.remove_suffix(1);
    return parse_unsigned<uint64_t>(target, 10);
}

// Adds the sockets held by the descriptors listed in `fd_dir`.
void add_process_sockets(const std::filesystem::path& fd_dir, int32_t pid, OwnerMap& owners) {
    const DirHandle dir = open_dir(fd_dir);
    if (!dir) return;
    // A link target the kernel has to cut is far longer than any socket's.
    std::array<char, PATH_MAX> target;
    while (const dirent* entry = ::readdir(dir.get())) {
        std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        ssize_t n = ::readlinkat(::dirfd(dir.get()), entry->d_name, target.data(), target.size());
        if (n <= 0 || size_t(n) >= target.size()) continue;
        if (auto inode = socket_inode({target.data(), size_t(n)})) owners.try_emplace(*inode, pid);
    }
}

std::optional<std::string> endpoint_ip(const Endpoint& endpoint) {
    if (endpoint.port == 0) return std::nullopt;
    return endpoint.ip;
}

std::optional<uint16_t> endpoint_port(const Endpoint& endpoint) {
    if (endpoint.port == 0) return std::nullopt;
    return endpoint.port;
}

json::value optional_text(const std::optional<std::string>& text) {
    return text ? json::value(*text) : json::value(nullptr);
}

json::value optional_port(std::optional<uint16_t> port) {
    return port ? json::value(uint64_t(*port)) : json::value(nullptr);
}

}  // namespace

std::string_view tcp_state_name(std::string_view field) {
    if (field.size() != 2) return NO_STATE;
    for (const auto& row : TCP_STATE_NAMES)
        if (row.text == field) return row.name;
    return NO_STATE;
}

std::optional<Endpoint> parse_hex_endpoint(std::string_view field) {
    size_t colon = field.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto port = parse_unsigned<uint16_t>(field.substr(colon + 1), 16);
    if (!port) return std::nullopt;
    std::string_view address = field.substr(0, colon);

    // Each group of 8 digits is one 32-bit word as the kernel prints it:
    // its least significant byte comes first in the address.
    auto read_words = [address](auto& bytes) {
        for (size_t word = 0; word < bytes.size() / 4; ++word) {
            auto value = parse_unsigned<uint32_t>(address.substr(8 * word, 8), 16);
            if (!value) return false;
            for (size_t i = 0; i < 4; ++i) bytes[4 * word + i] = uint8_t(*value >> (8 * i));
        }
        return true;
    };
    if (address.size() == 8) {
        std::array<uint8_t, 4> bytes;
        if (!read_words(bytes)) return std::nullopt;
        return Endpoint{ipv4_text(bytes), *port};
    }
    if (address.size() == 32) {
        std::array<uint8_t, 16> bytes;
        if (!read_words(bytes)) return std::nullopt;
        return Endpoint{ipv6_text(bytes), *port};
    }
    return std::nullopt;
}

std::vector<InodeConn> parse_proc_net(std::string_view text, std::string_view proto) {
    std::vector<InodeConn> rows;
    if (!is_valid_utf8(text)) return rows;
    if (proto == TCP) proto = TCP;
    else if (proto == UDP) proto = UDP;

    auto lines = split_lines(text);
    if (lines.size() > 1) rows.reserve(lines.size() - 1);
    for (size_t i = 1; i < lines.size(); ++i) {
        auto fields = split_white_space(lines[i]);
        if (fields.size() < MIN_FIELDS) continue;
        auto local = parse_hex_endpoint(fields[LOCAL_FIELD]);
        auto remote = parse_hex_endpoint(fields[REMOTE_FIELD]);
        if (!local || !remote) continue;
        rows.push_back({
            .inode = parse_unsigned<uint64_t>(fields[INODE_FIELD], 10).value_or(0),
            .conn = {
                .pid = std::nullopt,
                .proto = proto,
                .local_ip = endpoint_ip(*local),
                .local_port = endpoint_port(*local),
                .remote_ip = endpoint_ip(*remote),
                .remote_port = endpoint_port(*remote),
                .state = proto == TCP ? tcp_state_name(fields[STATE_FIELD]) : NO_STATE,
            },
        });
    }
    return rows;
}

OwnerMap socket_owners(const std::filesystem::path& proc_root) {
    OwnerMap owners;
    for (int32_t pid : list_pids(proc_root))
        add_process_sockets(proc_root / std::to_string(pid) / "fd", pid, owners);
    return owners;
}

std::vector<Conn> collect_conns(const std::filesystem::path& proc_root) {
    // Owners first: a socket opened after this scan has no pid.
    OwnerMap owners = socket_owners(proc_root);
    std::vector<Conn> conns;
    for (const auto& table : PROC_NET_FILES) {
        auto text = read_file(proc_root / "net" / table.name);
        if (!text) continue;
        for (auto& [inode, conn] : parse_proc_net(*text, table.proto)) {
            // Inode 0 stands for an unreadable inode field: it names no socket.
            if (inode != 0 && !owners.empty()) {
                if (auto owner = owners.find(inode); owner != owners.end()) conn.pid = owner->second;
            }
            conns.push_back(std::move(conn));
        }
    }
    return conns;
}

json::value conn_to_json(const Conn& conn) {
    json::array row;
    row.reserve(7);
    row.push_back(conn.pid ? json::value(int64_t(*conn.pid)) : json::value(nullptr));
    row.push_back(json::value(conn.proto));
    row.push_back(optional_text(conn.local_ip));
    row.push_back(optional_port(conn.local_port));
    row.push_back(optional_text(conn.remote_ip));
    row.push_back(optional_port(conn.remote_port));
    row.push_back(json::value(conn.state));
    return row;
}

json::object conns_snapshot(const MachinePaths& machine) {
    json::array rows;
    for (const Conn& conn : collect_conns(machine.proc_root)) rows.push_back(conn_to_json(conn));
    json::object snapshot;
    snapshot["ts"] = json_float(now_secs());  // after the collection
    snapshot["conns"] = std::move(rows);
    return snapshot;
}

}  // namespace tarvi
