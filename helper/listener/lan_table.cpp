#include "helper/listener/lan_table.hpp"

#include <boost/container/small_vector.hpp>

#include <algorithm>
#include <cerrno>
#include <span>
#include <utility>

namespace tarvi {

namespace {

// The name in the diagnostic of a poisoned LanState lock.
constexpr std::string_view LAN_LOCK_NAME = "LanState";

// ---- reading a detail ----

// The key of an entry whose detail names none. Never a null view: the JSON
// library copies a key's bytes with memcpy, which must not be given null.
constexpr std::string_view NO_KEY = "";

// The value of member `key`, found at `at` when it is there (the usual
// place), else by name; null when missing.
const json::value* member_at(const json::object& o, size_t at, std::string_view key) {
    if (at < o.size() && same_short_text(o.begin()[at].key(), key)) return &o.begin()[at].value();
    return o.if_contains(key);
}
json::value* member_at(json::object& o, size_t at, std::string_view key) {
    return const_cast<json::value*>(member_at(std::as_const(o), at, key));
}

// Where a member is not looked for first: it is looked for by name only.
constexpr size_t ANY_POSITION = SIZE_MAX;

// The text of member `key` (looked for at `at` first); null when the member
// is missing or not a text.
const json::string* find_text(const json::object& d, std::string_view key, size_t at = ANY_POSITION) {
    const json::value* v = member_at(d, at, key);
    return v ? v->if_string() : nullptr;
}

const json::string* non_empty_text(const json::object& d, std::string_view key, size_t at = ANY_POSITION) {
    const json::string* s = find_text(d, key, at);
    return s && !s->empty() ? s : nullptr;
}

// The texts among the items of `v` when it is an array.
using TextViews = boost::container::small_vector<std::string_view, 32>;

void append_texts(const json::value* v, TextViews& texts) {
    const json::array* items = v ? v->if_array() : nullptr;
    if (!items) return;
    for (const json::value& item : *items)
        if (const json::string* s = item.if_string()) texts.emplace_back(*s);
}

// Sorts `texts`, drops duplicates and keeps the first `limit`.
void keep_lowest(TextViews& texts, size_t limit) {
    std::sort(texts.begin(), texts.end());
    texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
    if (texts.size() > limit) texts.resize(limit);
}

// Whether `v` is an array of exactly `texts`, in this order.
bool holds_texts(const json::value& v, const TextViews& texts) {
    const json::array* items = v.if_array();
    if (!items || items->size() != texts.size()) return false;
    for (size_t i = 0; i < texts.size(); ++i) {
        const json::string* s = (*items)[i].if_string();
        if (!s || std::string_view(*s) != texts[i]) return false;
    }
    return true;
}

// Whether `slot` is an array as merge_texts leaves it (texts, ascending,
// without repeats, at most `limit`) to which `fresh` adds nothing: each fresh
// text is in it already, or it is full and the text sorts after its last.
bool adds_nothing(const json::value& slot, const TextViews& fresh, size_t limit) {
    const json::array* items = slot.if_array();
    if (!items || items->size() > limit) return false;
    TextViews texts;
    append_texts(&slot, texts);
    if (texts.size() != items->size()) return false;
    for (size_t i = 1; i < texts.size(); ++i)
        if (!(texts[i - 1] < texts[i])) return false;
    for (std::string_view text : fresh) {
        const bool beyond = texts.size() == limit && texts.back() < text;
        if (!beyond && !std::binary_search(texts.begin(), texts.end(), text)) return false;
    }
    return true;
}

// Sets `slot` to the lowest `limit` texts of its own and `fresh`; leaves it
// untouched (no allocation) when that changes nothing.
void merge_texts(json::value& slot, const TextViews& fresh, size_t limit) {
    if (adds_nothing(slot, fresh, limit)) return;
    TextViews texts;
    append_texts(&slot, texts);
    texts.insert(texts.end(), fresh.begin(), fresh.end());
    keep_lowest(texts, limit);
    if (holds_texts(slot, texts)) return;
    json::array out;
    out.reserve(texts.size());
    for (std::string_view text : texts) out.emplace_back(text);
    slot = std::move(out);
}

// The count before this frame: an integer within the signed 64-bit range,
// else 0.
int64_t previous_count(const json::value* v) {
    if (!v) return 0;
    if (const int64_t* i = v->if_int64()) return *i;
    if (const uint64_t* u = v->if_uint64(); u && *u <= uint64_t(INT64_MAX)) return int64_t(*u);
    return 0;
}

void set_count(json::value& slot, int64_t previous) {
    if (previous >= 0)
        slot = uint64_t(previous) + 1;
    else
        slot = previous + 1;
}

// ---- storing an entry ----

// One member of an entry as a fold sets it: a value of the detail (moved in;
// null when the detail lacks it), a text or a number.
struct Member {
    enum class Kind { value, text, number };
    std::string_view key;
    Kind kind;
    json::value* value = nullptr;
    std::string_view text = {};
    double number = 0;
};

// The member `key` of an entry, taking d[from] (d[key] unless given).
Member value_member(std::string_view key, json::object& d, std::string_view from = {}) {
    return {key, Member::Kind::value, d.if_contains(from.empty() ? key : from)};
}
Member make_text_member(std::string_view key, std::string_view text) {
    return {key, Member::Kind::text, nullptr, text};
}
Member number_member(std::string_view key, double number) {
    return {key, Member::Kind::number, nullptr, {}, number};
}

// Sets `slot` as `m` says without allocating where it can: a detail's value
// is swapped in (the old one goes out with the detail), an equal text is
// kept.
void set_member(json::value& slot, const Member& m) {
    switch (m.kind) {
    case Member::Kind::value:
        if (m.value)
            slot.swap(*m.value);
        else
            slot = nullptr;
        return;
    case Member::Kind::text:
        if (const json::string* s = slot.if_string(); s && std::string_view(*s) == m.text) return;
        slot = m.text;
        return;
    case Member::Kind::number:
        slot = m.number;
        return;
    }
}

// Whether the members of `entry` are, in order, `first` (when given) and
// then the keys of `rest`.
bool has_keys(const json::object& entry, const json::object* first, std::span<const Member> rest) {
    if (entry.size() != (first ? first->size() : 0) + rest.size()) return false;
    auto it = entry.begin();
    if (first)
        for (const auto& m : *first)
            if ((it++)->key() != m.key()) return false;
    for (const Member& m : rest)
        if ((it++)->key() != m.key) return false;
    return true;
}

// Stores the object of `members`, in this order, in `table` under `key`;
// an entry already there with the same members is updated in place.
void store(json::object& table, std::string_view key, std::span<const Member> members) {
    auto it = table.find(key);
    if (it != table.end()) {
        if (json::object* entry = it->value().if_object(); entry && has_keys(*entry, nullptr, members)) {
            for (size_t i = 0; i < members.size(); ++i) set_member(entry->begin()[i].value(), members[i]);
            return;
        }
    }
    json::object entry;
    entry.reserve(members.size());
    for (const Member& m : members) set_member(entry[m.key], m);
    if (it != table.end())
        it->value() = std::move(entry);
    else
        table.emplace(key, std::move(entry));
}

// `slot` becomes the detail with `tail` set in it (members the detail lacks
// go at its end). When `slot` holds an object of exactly those members in
// that order, the detail's values are swapped into it instead.
void store_detail(json::value& slot, json::object& d, std::span<const Member> tail) {
    bool tail_in_detail = false;
    for (const Member& m : tail) tail_in_detail = tail_in_detail || d.contains(m.key);
    if (json::object* entry = slot.if_object(); entry && !tail_in_detail && has_keys(*entry, &d, tail)) {
        auto it = entry->begin();
        for (auto& m : d) (it++)->value().swap(m.value());
        for (const Member& m : tail) set_member((it++)->value(), m);
        return;
    }
    for (const Member& m : tail) set_member(d[m.key], m);
    slot = std::move(d);
}

// The slot of `key` in `table`, appended (null) when absent. The key is
// copied here, so it may be a view into the detail that moves into the slot.
json::value& slot_of(json::object& table, std::string_view key) {
    if (auto it = table.find(key); it != table.end()) return it->value();
    return table.emplace(key, nullptr).first->value();
}

// ---- trimming ----

// The entry's "last" as a float, or 0.0 when it has no number there. Folds
// set "last" after the other members (an mDNS entry's "model" may come
// later), so it is looked for at the end first.
double last_seen(const json::value& v) {
    const json::object* entry = v.if_object();
    if (!entry || entry->empty()) return 0.0;
    const json::value* last = member_at(*entry, entry->size() - 1, "last");
    return last && last->is_number() ? last->to_number<double>() : 0.0;
}

// ---- folding one detail into the tables ----

// The frame's sender as the fold uses it, formatted before the lock.
struct Sender {
    uint64_t key;
    MacText text;
};

using FoldFn = void (*)(IfaceEntry&, json::object& d, const Sender& sender, double now);

void fold_lldp(IfaceEntry& e, json::object& d, const Sender& sender, double now) {
    const Member tail[] = {make_text_member("mac", sender.text.view()), number_member("last", now)};
    store_detail(slot_of(e.lldp, sender.text.view()), d, tail);
}

void fold_cdp(IfaceEntry& e, json::object& d, const Sender& sender, double now) {
    const Member tail[] = {make_text_member("mac", sender.text.view()), number_member("last", now)};
    store_detail(slot_of(e.cdp, sender.text.view()), d, tail);
}

void fold_stp(IfaceEntry& e, json::object& d, const Sender&, double now) {
    const Member tail[] = {number_member("last", now)};
    store_detail(e.stp, d, tail);
}

void fold_ra(IfaceEntry& e, json::object& d, const Sender&, double now) {
    const json::string* router = find_text(d, "router");
    const Member tail[] = {number_member("last", now)};
    store_detail(slot_of(e.ra, router ? std::string_view(*router) : NO_KEY), d, tail);
}

void fold_arp(IfaceEntry& e, json::object& d, const Sender&, double now) {
    const json::string* ip = find_text(d, "ip");
    if (!ip || *ip == "0.0.0.0") return;  // a probe announces no address
    const Member members[] = {value_member("mac", d), number_member("last", now)};
    store(e.arp, *ip, members);
}

void fold_dhcp(IfaceEntry& e, json::object& d, const Sender& sender, double now) {
    const json::string* server = find_text(d, "server");
    const json::string* type = find_text(d, "type");
    if (server && type && (*type == "ack" || *type == "offer")) {
        const Member members[] = {
            value_member("router", d), value_member("dns", d),
            value_member("domain", d), value_member("lease", d),
            make_text_member("mac", sender.text.view()), number_member("last", now),
        };
        store(e.dhcp, *server, members);
    }
    const json::string* hostname = non_empty_text(d, "hostname");
    const json::string* client = find_text(d, "client_mac");
    if (hostname && client) {
        const Member members[] = {
            value_member("name", d, "hostname"), value_member("vendor_class", d), number_member("last", now)};
        store(e.dhcp_names, *client, members);
    }
}

void fold_mdns(IfaceEntry& e, json::object& d, const Sender& sender, double now) {
    merge_mdns(d, e.mdns, sender.text.view(), now);
}

void fold_ssdp(IfaceEntry& e, json::object& d, const Sender& sender, double now) {
    if (!non_empty_text(d, "server")) return;
    const json::string* ip = find_text(d, "ip");
    const Member members[] = {
        value_member("server", d), value_member("location", d),
        make_text_member("mac", sender.text.view()), number_member("last", now),
    };
    store(e.ssdp, ip ? std::string_view(*ip) : NO_KEY, members);
}

void fold_netbios(IfaceEntry& e, json::object& d, const Sender& sender, double now) {
    if (!non_empty_text(d, "name")) return;
    const json::string* ip = find_text(d, "ip");
    const Member members[] = {
        value_member("name", d), make_text_member("mac", sender.text.view()), number_member("last", now)};
    store(e.netbios, ip ? std::string_view(*ip) : NO_KEY, members);
}

// What each protocol's detail adds to the tables, by position in
// PROTOCOL_NAMES; LLMNR and IPv6 RS add nothing.
constexpr std::array<FoldFn, PROTOCOL_NAMES.size()> folds() {
    std::array<FoldFn, PROTOCOL_NAMES.size()> by_index{};
    struct Fold {
        std::string_view proto;
        FoldFn apply;
    };
    constexpr Fold FOLDS[] = {
        {"LLDP", fold_lldp}, {"CDP", fold_cdp},   {"STP", fold_stp},   {"IPv6 RA", fold_ra},      {"ARP", fold_arp},
        {"DHCP", fold_dhcp}, {"mDNS", fold_mdns}, {"SSDP", fold_ssdp}, {"NetBIOS", fold_netbios},
    };
    for (const Fold& fold : FOLDS)
        for (size_t i = 0; i < PROTOCOL_NAMES.size(); ++i)
            if (PROTOCOL_NAMES[i] == fold.proto) by_index[i] = fold.apply;
    return by_index;
}
constexpr std::array<FoldFn, PROTOCOL_NAMES.size()> FOLDS = folds();

}  // namespace

// ---- the table ----

// Members of an mDNS entry: "names", "services", "mac", "model" and "last".
constexpr size_t MDNS_ENTRY_MEMBERS = 5;

json::object new_mdns_entry(std::string_view sender) {
    json::object entry;
    entry.reserve(MDNS_ENTRY_MEMBERS);  // room for "model" and "last" too
    entry.emplace("names", json::array());
    entry.emplace("services", json::array());
    entry.emplace("mac", sender);
    return entry;
}

// Where a detail of decode_udp has the members of an mDNS message: summarize_mdns
// writes "names", "services" and "model" in this order, then "ip" follows.
constexpr size_t MDNS_DETAIL_NAMES_AT = 0;
constexpr size_t MDNS_DETAIL_SERVICES_AT = 1;
constexpr size_t MDNS_DETAIL_MODEL_AT = 2;
constexpr size_t MDNS_DETAIL_IP_AT = 3;

void merge_mdns(const json::object& detail, json::object& mdns, std::string_view sender, double now) {
    TextViews names, services;
    append_texts(member_at(detail, MDNS_DETAIL_NAMES_AT, "names"), names);
    append_texts(member_at(detail, MDNS_DETAIL_SERVICES_AT, "services"), services);
    if (names.empty() && services.empty()) return;
    const json::string* ip = find_text(detail, "ip", MDNS_DETAIL_IP_AT);
    const std::string_view key = ip ? std::string_view(*ip) : NO_KEY;
    json::value& slot = slot_of(mdns, key);
    if (!slot.is_object()) slot = new_mdns_entry(sender);
    json::object& entry = slot.get_object();
    // Members are looked for where a new entry has them first.
    auto member = [&entry](size_t at, std::string_view name) -> json::value& {
        json::value* v = member_at(entry, at, name);
        return v ? *v : entry[name];
    };
    merge_texts(member(0, "names"), names, MDNS_MAX_NAMES);
    merge_texts(member(1, "services"), services, MDNS_MAX_SERVICES);
    if (const json::string* model = non_empty_text(detail, "model", MDNS_DETAIL_MODEL_AT))
        set_member(member(3, "model"), make_text_member("model", *model));
    member(entry.size() - 1, "last") = now;
}

void evict_oldest(json::object& table) {
    if (table.size() <= MAX_TABLE_ENTRIES) return;
    const uint32_t size = uint32_t(table.size());
    struct Aged {
        double last;
        uint32_t place;  // in the table before any removal
    };
    std::vector<Aged> aged(size);
    for (uint32_t i = 0; i < size; ++i) aged[i] = {last_seen(table.begin()[i].value()), i};
    // The EVICT_BATCH first of a stable sort by time: ordering by (time,
    // table position) picks and orders the same entries without sorting
    // the rest.
    auto older = [](const Aged& a, const Aged& b) {
        return a.last < b.last || (!(b.last < a.last) && a.place < b.place);
    };
    const size_t batch = std::min<size_t>(EVICT_BATCH, size);
    std::nth_element(aged.begin(), aged.begin() + batch, aged.end(), older);
    std::sort(aged.begin(), aged.begin() + batch, older);
    // Each removal moves the table's last entry into the freed place. Entries
    // are followed by where each now stands (at[first place]) and which
    // stands at each place (first[place]), so none is looked up by key.
    std::vector<uint32_t> at(size), first(size);
    for (uint32_t i = 0; i < size; ++i) at[i] = first[i] = i;
    for (size_t i = 0; i < batch; ++i) {
        const uint32_t place = at[aged[i].place];
        const uint32_t tail = uint32_t(table.size() - 1);
        table.erase(table.begin() + place);
        if (place != tail) {
            first[place] = first[tail];
            at[first[place]] = place;
        }
    }
}

uint64_t mac_key(const MacAddress& mac) {
    uint64_t key = 0;
    for (uint8_t byte : mac) key = key << 8 | byte;
    return key;
}

void lan_update(LanState& state, std::string_view iface, Observation observation, const LanUpdateOptions& options) {
    if (!observation.proto) return;
    const std::string_view proto = *observation.proto;
    const auto index = protocol_index(proto);
    if (!index) return;
    const double now = now_secs();
    const Sender sender{mac_key(observation.sender), mac_text(observation.sender)};
    json::object* detail = observation.detail && !observation.detail->empty() ? &*observation.detail : nullptr;

    // What the fold replaces goes into the detail, freed with the
    // observation after the lock is released.
    PoisonGuard lock(state.mutex, LAN_LOCK_NAME);

    auto found = state.ifaces.find(iface);
    if (found == state.ifaces.end()) found = state.ifaces.try_emplace(std::string(iface)).first;
    IfaceEntry& entry = found->second;

    auto& senders = entry.senders[*index];
    if (senders.size() < MAX_SENDERS) senders.insert(sender.key);

    uint8_t& at = entry.record_at[*index];
    if (at == IfaceEntry::NO_RECORD || at >= entry.protocols.size() || entry.protocols.begin()[at].key() != proto) {
        auto it = entry.protocols.find(proto);
        if (it == entry.protocols.end())
            it = entry.protocols.emplace(proto, json::object{{"count", 0}, {"last", 0}, {"senders", 0}}).first;
        at = uint8_t(it - entry.protocols.begin());
    }
    json::value& slot = entry.protocols.begin()[at].value();
    if (!slot.is_object()) slot = json::object{{"count", 0}, {"last", 0}, {"senders", 0}};
    json::object& record = slot.get_object();
    json::value* count = member_at(record, 0, "count");
    const int64_t previous = previous_count(count);
    set_count(count ? *count : record["count"], previous);
    json::value* last = member_at(record, 1, "last");
    (last ? *last : record["last"]) = now;
    json::value* size = member_at(record, 2, "senders");
    (size ? *size : record["senders"]) = uint64_t(senders.size());

    if (options.fault_for_test) options.fault_for_test(proto);
    if (!detail) return;
    if (const FoldFn fold = FOLDS[*index]) fold(entry, *detail, sender, now);
    for (json::object IfaceEntry::*table : LAN_TABLES)
        if ((entry.*table).size() > MAX_TABLE_ENTRIES) evict_oldest(entry.*table);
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
