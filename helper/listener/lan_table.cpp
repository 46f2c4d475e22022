#include "helper/listener/lan_table.hpp"

#include <algorithm>
#include <cerrno>

namespace tarvi {

namespace {

// The name in the diagnostic of a poisoned LanState lock.
constexpr std::string_view LAN_LOCK_NAME = "LanState";

// ---- reading a detail ----

const json::string* text_member(const json::object& d, std::string_view key) {
    const json::value* v = d.if_contains(key);
    return v ? v->if_string() : nullptr;
}

const json::string* non_empty_text(const json::object& d, std::string_view key) {
    const json::string* s = text_member(d, key);
    return s && !s->empty() ? s : nullptr;
}

// The member's value, moved out of the detail (which is discarded after its
// fold); null when it is missing.
json::value take_member(json::object& d, std::string_view key) {
    json::value* v = d.if_contains(key);
    return v ? std::move(*v) : json::value();
}

// The member's text as a table key, "" when it is not a text.
std::string key_of(const json::object& d, std::string_view key) {
    const json::string* s = text_member(d, key);
    return s ? std::string(*s) : std::string();
}

// The texts among the items of d[key] when that is an array.
std::vector<std::string_view> texts_of(const json::object& d, std::string_view key) {
    std::vector<std::string_view> texts;
    const json::value* v = d.if_contains(key);
    const json::array* items = v ? v->if_array() : nullptr;
    if (!items) return texts;
    for (const json::value& item : *items)
        if (const json::string* s = item.if_string()) texts.emplace_back(*s);
    return texts;
}

// The first `limit` texts, in byte order, of `old_texts` and `new_texts`
// together, each once.
json::array lowest_texts(std::vector<std::string_view> old_texts, const std::vector<std::string_view>& new_texts,
                         size_t limit) {
    old_texts.insert(old_texts.end(), new_texts.begin(), new_texts.end());
    std::sort(old_texts.begin(), old_texts.end());
    old_texts.erase(std::unique(old_texts.begin(), old_texts.end()), old_texts.end());
    json::array out;
    for (size_t i = 0; i < old_texts.size() && i < limit; ++i) out.emplace_back(old_texts[i]);
    return out;
}

// The count before this frame: an integer within the signed 64-bit range,
// else 0.
int64_t previous_count(const json::object& record) {
    const json::value* v = record.if_contains("count");
    if (!v) return 0;
    if (const int64_t* i = v->if_int64()) return *i;
    if (const uint64_t* u = v->if_uint64(); u && *u <= uint64_t(INT64_MAX)) return int64_t(*u);
    return 0;
}

json::value next_count(int64_t previous) {
    if (previous >= 0) return json::value(uint64_t(previous) + 1);
    return json::value(previous + 1);
}

// ---- folding one detail into the tables ----

using FoldFn = void (*)(IfaceEntry&, json::object&&, const std::string& sender, double now);

void fold_lldp(IfaceEntry& e, json::object&& d, const std::string& sender, double now) {
    d["mac"] = sender;
    d["last"] = now;
    e.lldp.insert_or_assign(sender, std::move(d));
}

void fold_cdp(IfaceEntry& e, json::object&& d, const std::string& sender, double now) {
    d["mac"] = sender;
    d["last"] = now;
    e.cdp.insert_or_assign(sender, std::move(d));
}

void fold_stp(IfaceEntry& e, json::object&& d, const std::string&, double now) {
    d["last"] = now;
    e.stp = std::move(d);
}

void fold_ra(IfaceEntry& e, json::object&& d, const std::string&, double now) {
    d["last"] = now;
    const std::string router = key_of(d, "router");
    e.ra.insert_or_assign(router, std::move(d));
}

void fold_arp(IfaceEntry& e, json::object&& d, const std::string&, double now) {
    const json::string* ip = text_member(d, "ip");
    if (!ip || *ip == "0.0.0.0") return;  // a probe announces no address
    e.arp.insert_or_assign(*ip, json::object{{"mac", take_member(d, "mac")}, {"last", now}});
}

void fold_dhcp(IfaceEntry& e, json::object&& d, const std::string& sender, double now) {
    const json::string* server = text_member(d, "server");
    const json::string* type = text_member(d, "type");
    if (server && type && (*type == "ack" || *type == "offer")) {
        e.dhcp.insert_or_assign(*server, json::object{
                                             {"router", take_member(d, "router")},
                                             {"dns", take_member(d, "dns")},
                                             {"domain", take_member(d, "domain")},
                                             {"lease", take_member(d, "lease")},
                                             {"mac", sender},
                                             {"last", now},
                                         });
    }
    const json::string* hostname = non_empty_text(d, "hostname");
    const json::string* client = text_member(d, "client_mac");
    if (hostname && client) {
        e.dhcp_names.insert_or_assign(
            *client, json::object{{"name", *hostname}, {"vendor_class", take_member(d, "vendor_class")}, {"last", now}});
    }
}

void fold_mdns(IfaceEntry& e, json::object&& d, const std::string& sender, double now) {
    merge_mdns(d, e.mdns, sender, now);
}

void fold_ssdp(IfaceEntry& e, json::object&& d, const std::string& sender, double now) {
    if (!non_empty_text(d, "server")) return;
    e.ssdp.insert_or_assign(key_of(d, "ip"), json::object{
                                                 {"server", take_member(d, "server")},
                                                 {"location", take_member(d, "location")},
                                                 {"mac", sender},
                                                 {"last", now},
                                             });
}

void fold_netbios(IfaceEntry& e, json::object&& d, const std::string& sender, double now) {
    const json::string* name = non_empty_text(d, "name");
    if (!name) return;
    e.netbios.insert_or_assign(key_of(d, "ip"), json::object{{"name", *name}, {"mac", sender}, {"last", now}});
}

struct Fold {
    std::string_view proto;
    FoldFn apply;
};

// What each protocol's detail adds to the tables; LLMNR and IPv6 RS add
// nothing.
constexpr Fold FOLDS[] = {
    {"LLDP", fold_lldp}, {"CDP", fold_cdp},   {"STP", fold_stp},   {"IPv6 RA", fold_ra},      {"ARP", fold_arp},
    {"DHCP", fold_dhcp}, {"mDNS", fold_mdns}, {"SSDP", fold_ssdp}, {"NetBIOS", fold_netbios},
};

}  // namespace

// ---- the table ----

json::object new_mdns_entry(std::string_view sender) {
    return json::object{{"names", json::array()}, {"services", json::array()}, {"mac", sender}};
}

void merge_mdns(const json::object& detail, json::object& mdns, std::string_view sender, double now) {
    const auto names = texts_of(detail, "names");
    const auto services = texts_of(detail, "services");
    if (names.empty() && services.empty()) return;
    const std::string key = key_of(detail, "ip");
    auto it = mdns.find(key);
    if (it == mdns.end()) it = mdns.emplace(key, new_mdns_entry(sender)).first;
    if (!it->value().is_object()) it->value() = new_mdns_entry(sender);
    json::object& entry = it->value().get_object();
    entry["names"] = lowest_texts(texts_of(entry, "names"), names, MDNS_MAX_NAMES);
    entry["services"] = lowest_texts(texts_of(entry, "services"), services, MDNS_MAX_SERVICES);
    if (const json::string* model = non_empty_text(detail, "model")) entry["model"] = *model;
    entry["last"] = now;
}

std::vector<std::pair<double, std::string_view>> collect_last_seen(const json::object& table) {
    std::vector<std::pair<double, std::string_view>> seen;
    seen.reserve(table.size());
    for (const auto& member : table) {
        double t = 0.0;
        if (const json::object* entry = member.value().if_object()) {
            if (const json::value* last = entry->if_contains("last"); last && last->is_number())
                t = last->to_number<double>();
        }
        seen.emplace_back(t, member.key());
    }
    return seen;
}

void evict_oldest(json::object& table) {
    if (table.size() <= MAX_TABLE_ENTRIES) return;
    const auto seen = collect_last_seen(table);
    // The EVICT_BATCH first of a stable sort by time: ordering by (time,
    // table position) picks and orders the same entries without sorting
    // the rest.
    std::vector<uint32_t> order(seen.size());
    for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    auto older = [&](uint32_t a, uint32_t b) {
        return seen[a].first < seen[b].first || (!(seen[b].first < seen[a].first) && a < b);
    };
    const size_t batch = std::min(EVICT_BATCH, order.size());
    std::nth_element(order.begin(), order.begin() + batch, order.end(), older);
    std::sort(order.begin(), order.begin() + batch, older);
    // Keys first: each removal moves the table's last entry into the freed
    // place, which the views in `seen` do not survive.
    std::vector<std::string> doomed;
    doomed.reserve(batch);
    for (size_t i = 0; i < batch; ++i) doomed.emplace_back(seen[order[i]].second);
    for (const std::string& key : doomed) table.erase(key);
}

void (*lan_update_fault_for_test)(std::string_view proto) = nullptr;

void lan_update(LanState& state, std::string_view iface, Observation observation) {
    if (!observation.proto) return;
    const std::string_view proto = *observation.proto;
    const double now = now_secs();
    PoisonGuard lock(state.mutex, LAN_LOCK_NAME);

    auto found = state.ifaces.find(iface);
    if (found == state.ifaces.end()) found = state.ifaces.try_emplace(std::string(iface)).first;
    IfaceEntry& entry = found->second;

    auto& senders = entry.senders[std::string(proto)];
    if (senders.size() < MAX_SENDERS && !senders.contains(observation.sender)) senders.insert(observation.sender);

    json::value& slot = entry.protocols[proto];
    if (!slot.is_object()) slot = json::object{{"count", 0}, {"last", 0}, {"senders", 0}};
    json::object& record = slot.get_object();
    record["count"] = next_count(previous_count(record));
    record["last"] = now;
    record["senders"] = uint64_t(senders.size());

    if (lan_update_fault_for_test) lan_update_fault_for_test(proto);
    if (!observation.detail || observation.detail->empty()) return;
    for (const Fold& fold : FOLDS) {
        if (fold.proto == proto) {
            fold.apply(entry, std::move(*observation.detail), observation.sender, now);
            break;
        }
    }
    for (json::object IfaceEntry::*table : LAN_TABLES) evict_oldest(entry.*table);
}

json::value lan_snapshot(LanState& state) {
    // The copy lives in one block store, released whole with the value: no
    // allocation per text, and nothing of it left scattered in the heap.
    const json::storage_ptr store = json::make_shared_resource<json::monotonic_resource>();
    json::object out(store);
    out["ts"] = json_float(now_secs());
    {
        PoisonGuard lock(state.mutex, LAN_LOCK_NAME);
        out["error"] = state.error ? json::value(*state.error) : json::value();
    }
    json::object ifaces(store);
    {
        PoisonGuard lock(state.mutex, LAN_LOCK_NAME);
        for (const auto& [name, e] : state.ifaces) {
            ifaces[name] = json::object(
                {
                    {"protocols", e.protocols}, {"lldp", e.lldp},       {"cdp", e.cdp},
                    {"stp", e.stp},             {"dhcp", e.dhcp},       {"ra", e.ra},
                    {"mdns", e.mdns},           {"ssdp", e.ssdp},       {"netbios", e.netbios},
                    {"dhcp_names", e.dhcp_names}, {"arp", e.arp},
                },
                store);
        }
    }
    out["ifaces"] = std::move(ifaces);
    return out;
}

void lan_set_error(LanState& state, std::string error) {
    PoisonGuard lock(state.mutex, LAN_LOCK_NAME);
    state.error = std::move(error);
}

}  // namespace tarvi
