// The fold of a frame from a neighbour already in the LAN table allocates
// nothing. A program of its own: it replaces the global operator new to
// count every heap allocation made while counting is on.
#include "helper/listener.hpp"
#include "tests/lan_json.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<bool> counting{false};
std::atomic<size_t> allocations{0};

void* counted_alloc(size_t size, size_t align) {
    if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
    if (size == 0) size = 1;
    void* p = align > alignof(std::max_align_t) ? std::aligned_alloc(align, (size + align - 1) / align * align)
                                                : std::malloc(size);
    return p;
}

}  // namespace

void* operator new(size_t size) {
    if (void* p = counted_alloc(size, 0)) return p;
    throw std::bad_alloc();
}
void* operator new[](size_t size) { return operator new(size); }
void* operator new(size_t size, std::align_val_t align) {
    if (void* p = counted_alloc(size, size_t(align))) return p;
    throw std::bad_alloc();
}
void* operator new[](size_t size, std::align_val_t align) { return operator new(size, align); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return counted_alloc(size, 0); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return counted_alloc(size, 0); }
// The replacements below pair with counted_alloc, which takes memory from
// malloc; GCC sees free() given the result of a `new` and warns wrongly.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { std::free(p); }

using namespace tarvi;

namespace {

const MacAddress SENDER = {0x02, 0, 0, 0, 0, 0x0a};

Observation observation(std::string_view proto, std::string_view detail) {
    Observation obs{SENDER, std::nullopt, json::parse(detail).as_object()};
    for (std::string_view name : PROTOCOL_NAMES)
        if (name == proto) obs.proto = name;
    return obs;
}

// Heap allocations made by one lan_update; the observation (the decoder's
// detail) is made before counting starts.
size_t allocations_of_update(LanState& state, Observation obs) {
    allocations = 0;
    counting = true;
    lan_update(state, "eth0", std::move(obs));
    counting = false;
    return allocations;
}

struct RefreshCase {
    const char* name;
    const char* proto;
    const char* first;     // the detail that puts the neighbour in the table
    const char* again;     // the detail of its next frame
    const char* table;     // the member of the interface's object it changes
    const char* expected;  // that member's text after `again`, times settled
};

class KnownNeighbour : public testing::TestWithParam<RefreshCase> {};

TEST_P(KnownNeighbour, IsFoldedWithoutAllocating) {
    const RefreshCase& c = GetParam();
    LanState state;
    const double since = now_secs();
    lan_update(state, "eth0", observation(c.proto, c.first));
    EXPECT_EQ(allocations_of_update(state, observation(c.proto, c.again)), 0u);

    json::value snap = lan_snapshot(state);
    json::value& iface = snap.at_pointer("/ifaces/eth0");
    lan_json::settle_times(iface, since);
    EXPECT_EQ(json_text(iface.at_pointer(std::string("/protocols/") + c.proto)),
              R"({"count":2,"last":0,"senders":1})");
    EXPECT_EQ(json_text(iface.at(c.table)), c.expected);
}

// The sender of every case is 02:00:00:00:00:0a.
const RefreshCase REFRESH_CASES[] = {
    {"Lldp", "LLDP", R"({"chassis":"c1","port":"p1","name":"sw1"})",
     R"({"chassis":"c1","port":"p2","name":"a system name longer than a short text"})", "lldp",
     R"({"02:00:00:00:00:0a":{"chassis":"c1","port":"p2","name":"a system name longer than a short text",)"
     R"("mac":"02:00:00:00:00:0a","last":0}})"},
    {"Cdp", "CDP", R"({"name":"sw1","port":"Gi0/1"})", R"({"name":"sw1","port":"Gi0/2"})", "cdp",
     R"({"02:00:00:00:00:0a":{"name":"sw1","port":"Gi0/2","mac":"02:00:00:00:00:0a","last":0}})"},
    {"Stp", "STP", R"({"version":2,"root":"8000.001122334455"})", R"({"version":3,"root":"8000.001122334466"})",
     "stp", R"({"version":3,"root":"8000.001122334466","last":0})"},
    {"RouterAdvert", "IPv6 RA",
     R"({"router":"fe80::1","mac":"02:00:00:00:00:0a","prefixes":["2001:db8:1::/64"],"lifetime":1800})",
     R"({"router":"fe80::1","mac":"02:00:00:00:00:0a","prefixes":["2001:db8:2::/64"],"lifetime":900})", "ra",
     R"({"fe80::1":{"router":"fe80::1","mac":"02:00:00:00:00:0a","prefixes":["2001:db8:2::/64"],)"
     R"("lifetime":900,"last":0}})"},
    {"Arp", "ARP", R"({"mac":"02:00:00:00:00:99","ip":"10.0.0.7","op":1})",
     R"({"mac":"02:00:00:00:00:98","ip":"10.0.0.7","op":2})", "arp",
     R"({"10.0.0.7":{"mac":"02:00:00:00:00:98","last":0}})"},
    {"DhcpServer", "DHCP",
     R"({"type":"ack","server":"10.0.0.1","router":"10.0.0.254","dns":["10.0.0.53"],"lease":3600})",
     R"({"type":"offer","server":"10.0.0.1","router":"10.0.0.253","dns":["10.0.0.54"],"domain":"lan","lease":60})",
     "dhcp",
     R"({"10.0.0.1":{"router":"10.0.0.253","dns":["10.0.0.54"],"domain":"lan","lease":60,)"
     R"("mac":"02:00:00:00:00:0a","last":0}})"},
    {"DhcpClient", "DHCP", R"({"type":"request","client_mac":"02:00:00:00:00:77","hostname":"laptop"})",
     R"({"type":"request","client_mac":"02:00:00:00:00:77","hostname":"laptop","vendor_class":"MSFT 5.0"})",
     "dhcp_names", R"({"02:00:00:00:00:77":{"name":"laptop","vendor_class":"MSFT 5.0","last":0}})"},
    {"Mdns", "mDNS", R"({"ip":"10.0.0.5","names":["tv.local"],"services":["_airplay._tcp.local"],"model":"TV"})",
     R"({"ip":"10.0.0.5","names":["tv.local"],"services":["_airplay._tcp.local"],"model":"TV"})", "mdns",
     R"({"10.0.0.5":{"names":["tv.local"],"services":["_airplay._tcp.local"],"mac":"02:00:00:00:00:0a",)"
     R"("model":"TV","last":0}})"},
    // Names already held, or past a full list, change nothing; the model stays.
    {"MdnsNothingNew", "mDNS",
     R"({"ip":"10.0.0.5","names":["a","b","c","d","tv"],"services":["_ipp._tcp"],"model":"TV"})",
     R"({"ip":"10.0.0.5","names":["tv","zz"],"services":[],"model":null})", "mdns",
     R"({"10.0.0.5":{"names":["a","b","c","d","tv"],"services":["_ipp._tcp"],"mac":"02:00:00:00:00:0a",)"
     R"("model":"TV","last":0}})"},
    {"Ssdp", "SSDP", R"({"server":"Linux UPnP/1.0","location":"http://10.0.0.5/a.xml","ip":"10.0.0.5"})",
     R"({"server":"Linux UPnP/1.1","location":"http://10.0.0.5/b.xml","ip":"10.0.0.5"})", "ssdp",
     R"({"10.0.0.5":{"server":"Linux UPnP/1.1","location":"http://10.0.0.5/b.xml","mac":"02:00:00:00:00:0a",)"
     R"("last":0}})"},
    {"Netbios", "NetBIOS", R"({"ip":"10.0.0.5","name":"FILESRV"})", R"({"ip":"10.0.0.5","name":"FILESRV"})",
     "netbios", R"({"10.0.0.5":{"name":"FILESRV","mac":"02:00:00:00:00:0a","last":0}})"},
    {"Llmnr", "LLMNR", R"({"ip":"10.0.0.5","questions":["pc"]})", R"({"ip":"10.0.0.5","questions":["pc"]})",
     "arp", "{}"},
    {"RouterSolicit", "IPv6 RS", R"({"ip":"fe80::2"})", R"({"ip":"fe80::2"})", "ra", "{}"},
};

INSTANTIATE_TEST_SUITE_P(LanTable, KnownNeighbour, testing::ValuesIn(REFRESH_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// The counter sees what the fold allocates: the first frame of a neighbour
// stores a new entry.
TEST(LanTableAllocations, NewNeighbourIsSeenAllocating) {
    LanState state;
    lan_update(state, "eth0", observation("ARP", R"({"mac":"02:00:00:00:00:99","ip":"10.0.0.7"})"));
    EXPECT_GT(allocations_of_update(state, observation("ARP", R"({"mac":"02:00:00:00:00:99","ip":"10.0.0.8"})")), 0u);
}

}  // namespace
