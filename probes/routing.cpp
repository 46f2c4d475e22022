#include "probes/routing.hpp"

#include <string>
#include <vector>

namespace tarvi {

namespace {

// A copy of member `key` of `v`; null when `v` is not an object or lacks it.
json::value member_copy(const json::value& v, std::string_view key) {
    const json::object* obj = v.if_object();
    if (!obj) return nullptr;
    const json::value* member = obj->if_contains(key);
    return member ? *member : json::value(nullptr);
}

// A copy of `key` when present and not null, else of `fallback`.
json::value member_copy_or(const json::value& v, std::string_view key, std::string_view fallback) {
    json::value first = member_copy(v, key);
    return first.is_null() ? member_copy(v, fallback) : first;
}

// The captured output of a command, or empty when it gave no result.
std::string command_output(const char* tool, const ToolArgs& args, const MachinePaths& machine) {
    std::vector<std::string> argv(args.begin(), args.end());
    std::optional<ToolOutput> result = run_tool(tool, argv, ROUTING_TOOL_TIMEOUT, machine);
    return result ? std::move(result->output) : std::string();
}

void append_all(json::array& to, json::array&& from) {
    for (json::value& v : from) to.push_back(std::move(v));
}

}  // namespace

json::object running_daemons(const std::filesystem::path& proc_root) {
    json::object daemons;
    for (int32_t pid : list_pids(proc_root)) {
        std::optional<std::string> comm = read_trimmed(proc_root / std::to_string(pid) / "comm");
        if (!comm) continue;
        for (const RoutingDaemon& row : ROUTING_DAEMONS) {
            if (row.process != *comm) continue;
            daemons.emplace(row.process, row.label);  // a later process of one name keeps the first place
            break;
        }
    }
    return daemons;
}

json::array parse_bgp_summary(std::string_view output) {
    json::array records;
    std::optional<json::value> doc = parse_tool_json(output);
    if (!doc || !doc->is_object()) return records;
    for (const json::key_value_pair& family : doc->get_object()) {
        const json::object* fam = family.value().if_object();
        const json::value* peers = fam ? fam->if_contains("peers") : nullptr;
        if (!peers || !peers->is_object()) continue;
        for (const json::key_value_pair& peer : peers->get_object()) {
            const json::value& v = peer.value();
            records.push_back(json::object{
                {"proto", "BGP"},
                {"peer", peer.key()},
                {"family", family.key()},
                {"asn", member_copy(v, "remoteAs")},
                {"state", member_copy(v, "state")},
                {"up", member_copy(v, "peerUptime")},
                {"prefixes", member_copy(v, "pfxRcd")},
            });
        }
    }
    return records;
}

json::array parse_ospf_neighbors(std::string_view output) {
    json::array records;
    std::optional<json::value> doc = parse_tool_json(output);
    if (!doc || !doc->is_object()) return records;
    const json::value* neighbors = doc->get_object().if_contains("neighbors");
    if (!neighbors || !neighbors->is_object()) return records;
    auto add = [&records](std::string_view id, const json::value& entry) {
        records.push_back(json::object{
            {"proto", "OSPF"},
            {"peer", id},
            {"state", member_copy_or(entry, "nbrState", "state")},
            {"addr", member_copy_or(entry, "ifaceAddress", "address")},
            {"iface", member_copy(entry, "ifaceName")},
        });
    };
    for (const json::key_value_pair& neighbor : neighbors->get_object()) {
        if (const json::array* entries = neighbor.value().if_array()) {
            for (const json::value& entry : *entries) add(neighbor.key(), entry);
        } else {
            add(neighbor.key(), neighbor.value());
        }
    }
    return records;
}

std::optional<json::object> parse_bird_line(std::string_view line,
                                            std::span<const std::string_view> protocols) {
    std::string repaired;
    if (!is_valid_utf8(line)) {
        repaired = lossy_utf8(line);
        line = repaired;
    }
    std::vector<std::string_view> fields = split_white_space(line);
    if (fields.size() < 4) return std::nullopt;
    bool known = false;
    for (std::string_view name : protocols) known = known || name == fields[1];
    if (!known) return std::nullopt;
    std::string info;
    for (size_t i = 5; i < fields.size(); ++i) {
        if (i > 5) info += ' ';
        info += fields[i];
    }
    return json::object{
        {"proto", fields[1]},
        {"peer", fields[0]},
        {"state", fields[3]},
        {"info", truncate_chars(info, BIRD_INFO_MAX_CHARS)},
    };
}

json::object routing_probe(const MachinePaths& machine) {
    json::object daemons = running_daemons(machine.proc_root);
    json::array peers;

    bool bgp = daemons.contains("bgpd");
    bool ospf = daemons.contains("ospfd");
    // Only whether vtysh exists counts: each run looks the bare name up again.
    if ((bgp || ospf) && find_tool("vtysh", machine)) {
        if (bgp) append_all(peers, parse_bgp_summary(command_output("vtysh", VTYSH_BGP_ARGS, machine)));
        if (ospf) append_all(peers, parse_ospf_neighbors(command_output("vtysh", VTYSH_OSPF_ARGS, machine)));
    }
    if ((daemons.contains("bird") || daemons.contains("bird6")) && find_tool("birdc", machine)) {
        std::string listing = lossy_utf8(command_output("birdc", BIRDC_ARGS, machine));
        for (std::string_view line : split_lines(listing)) {
            if (std::optional<json::object> record = parse_bird_line(line, BIRD_PROTOCOLS)) {
                peers.push_back(std::move(*record));
            }
        }
    }

    json::object probe;
    probe["ts"] = json_float(now_secs());
    probe["daemons"] = std::move(daemons);
    probe["peers"] = std::move(peers);
    return probe;
}

}  // namespace tarvi
