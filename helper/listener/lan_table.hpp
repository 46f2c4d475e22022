// The LAN table: what the neighbours on each interface announce, folded in
// by the listener thread and copied out for "lan.json". Reads no clock but
// the wall clock of each fold and snapshot; does no input or output. A fold
// that refreshes a neighbour already in the table allocates nothing.
#pragma once

#include "probes/lanproto.hpp"
#include "probes/util.hpp"

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace tarvi {

// Most sender MACs remembered per interface and protocol.
inline constexpr size_t MAX_SENDERS = 2000;
// A keyed table holding more entries than this is trimmed ...
inline constexpr size_t MAX_TABLE_ENTRIES = 1500;
// ... by this many of its oldest entries at once.
inline constexpr size_t EVICT_BATCH = 300;

// Everything known about one interface. Entries of the keyed tables are
// objects with a "last" time; a table keeps insertion order except where a
// trimming moved its tail entries into freed places.
struct IfaceEntry {
    json::object protocols;   // protocol name -> {"count", "last", "senders"}
    json::object lldp;        // sender MAC -> LLDP detail, "mac", "last"
    json::object cdp;         // sender MAC -> CDP detail, "mac", "last"
    json::object dhcp;        // server address -> {"router", "dns", "domain", "lease", "mac", "last"}
    json::object ra;          // router address -> RA detail, "last"
    json::object mdns;        // source address -> {"names", "services", "mac", "model"?, "last"}
    json::object ssdp;        // source address -> {"server", "location", "mac", "last"}
    json::object netbios;     // source address -> {"name", "mac", "last"}
    json::object dhcp_names;  // client MAC -> {"name", "vendor_class", "last"}
    json::object arp;         // IPv4 address -> {"mac", "last"}
    json::value stp;          // the latest STP detail with "last"; null until one
    // By the protocol's position in PROTOCOL_NAMES: the sender MACs heard
    // for it (at most MAX_SENDERS, each as mac_key); only the sizes are
    // written out.
    std::array<std::unordered_set<uint64_t>, PROTOCOL_NAMES.size()> senders;
    // By the protocol's position in PROTOCOL_NAMES: the position of its
    // record in `protocols` (records are never removed, so it stays), or
    // NO_RECORD.
    std::array<uint8_t, PROTOCOL_NAMES.size()> record_at = no_records();

    static constexpr uint8_t NO_RECORD = 0xff;
    static constexpr std::array<uint8_t, PROTOCOL_NAMES.size()> no_records() {
        std::array<uint8_t, PROTOCOL_NAMES.size()> none{};
        none.fill(NO_RECORD);
        return none;
    }
};

// The MAC address as one number: its bytes in wire order, big-endian.
uint64_t mac_key(const MacAddress& mac);

// The nine keyed tables, in the order in which they are trimmed.
inline constexpr std::array<json::object IfaceEntry::*, 9> LAN_TABLES = {
    &IfaceEntry::lldp, &IfaceEntry::cdp,     &IfaceEntry::dhcp,       &IfaceEntry::ra,  &IfaceEntry::mdns,
    &IfaceEntry::ssdp, &IfaceEntry::netbios, &IfaceEntry::dhcp_names, &IfaceEntry::arp,
};

// The table shared by the listener thread (writer) and the main loop
// (reader), through a std::shared_ptr; `mutex` guards both fields. A thread
// that fails while holding it poisons it (a half-done update): the next
// holder is an internal failure, "LanState lock poisoned".
struct LanState {
    PoisonableMutex mutex;
    std::optional<std::string> error;           // the listener's set-up failure, set once
    std::map<std::string, IfaceEntry, std::less<>> ifaces;  // by the bytes of the name; never shrinks
};

// The fold's seams; the listener uses the defaults.
struct LanUpdateOptions {
    // Test only: called with the protocol while the lock is held, before the
    // detail is folded, so that a test can make an update fail half-way.
    void (*fault_for_test)(std::string_view proto) = nullptr;
};

// Folds one recognised frame heard on `iface` into the table: the protocol's
// count, time and senders always; the detail, when it has members, into the
// table of its protocol; then trims every keyed table. Takes the lock once,
// after reading the clock and formatting the sender. An entry that is
// refreshed by a detail of the same members is updated in place: values are
// swapped in, and the ones they replace are freed with the observation,
// after the lock is released. An observation whose protocol is not one of
// PROTOCOL_NAMES changes nothing.
void lan_update(LanState& state, std::string_view iface, Observation observation,
                const LanUpdateOptions& options = {});

// Stores the listener's set-up failure (its message) under the lock.
void lan_set_error(LanState& state, std::string error);

// The "lan.json" value: {"ts", "error", "ifaces"}. Takes the lock twice (the
// error, then a copy of every interface), never while serialising. The value
// lives in one block store of its own, released whole when the last copy of
// it goes.
json::value lan_snapshot(LanState& state);

// Merges an mDNS detail into the interface's mdns table under its "ip" (or
// ""): the lowest 5 names and 12 services in byte order of old and new,
// "model" when the detail has one, "last" = `now`. A detail with neither
// names nor services stores nothing.
void merge_mdns(const json::object& detail, json::object& mdns, std::string_view sender, double now);

// {"names": [], "services": [], "mac": sender}.
json::object new_mdns_entry(std::string_view sender);

// Above MAX_TABLE_ENTRIES entries, removes the EVICT_BATCH with the
// smallest "last" (ties in table order); each removal moves the table's last
// entry into the freed place.
void evict_oldest(json::object& table);

}  // namespace tarvi
