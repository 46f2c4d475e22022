// What the listener does per received frame: classify it, then fold it into
// the LAN table.
// BM_DecodeAndUpdate: a third of the frames are ARP, a third router
// advertisements, a third of no known protocol. With 1500 neighbours per
// protocol the ARP and RA tables stay full and every frame refreshes a known
// entry; with 4096 nearly every frame is a new neighbour, so the tables are
// trimmed every 300 new entries.
// BM_KnownNeighbours/BM_NewNeighbours: every frame carries ARP, LLDP, an mDNS
// response (one address) or an mDNS announcement (a service, its model text
// and an address).
// Known: 1000 neighbours, each already in the table, take turns. New: every
// frame comes from a neighbour not in the table (a new sender and a new key),
// with the table and the sender sets kept full, so it is trimmed every 300
// frames.
#include "helper/listener.hpp"
#include "tests/frames.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>

using namespace tarvi;

namespace {

using tarvi::frames::Frame;

Frame arp_frame(int i) {
    const uint8_t hi = uint8_t(i >> 8), lo = uint8_t(i);
    Frame f = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02, 0, 0, 0, hi, lo, 0x08, 0x06,
               0x00, 0x01, 0x08, 0x00, 6,    4,    0,    1,    // htype, ptype, lengths, op
               0x02, 0,    0,    0,    hi,   lo,   10,   1,    hi, lo,  // sender MAC and IPv4
               0,    0,    0,    0,    0,    0,    10,   1,    0,  1};  // target
    f.resize(60, 0);
    return f;
}

Frame router_advert(int i) {
    const uint8_t hi = uint8_t(i >> 8), lo = uint8_t(i);
    Frame f = {0x33, 0x33, 0, 0, 0, 1, 0x02, 0, 0, 1, hi, lo, 0x86, 0xdd, 0x60, 0, 0, 0, 0, 48, 58, 255};
    const uint8_t src[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, hi, lo};
    const uint8_t dst[16] = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    f.insert(f.end(), src, src + 16);
    f.insert(f.end(), dst, dst + 16);
    const uint8_t icmp[48] = {134, 0, 0, 0, 64, 0, 0x07, 0x08, 0, 0, 0, 0, 0, 0, 0, 0,
                              3, 4, 64, 0xc0, 0, 0x27, 0x8d, 0, 0, 0x09, 0x3a, 0x80, 0, 0, 0, 0,
                              0x20, 0x01, 0x0d, 0xb8, hi, lo, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    f.insert(f.end(), icmp, icmp + 48);
    return f;
}

Frame unknown_frame(int i) {
    Frame f = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02, 0, 0, 2, uint8_t(i >> 8), uint8_t(i), 0x90, 0x00};
    f.resize(60, 0);
    return f;
}

// An LLDP frame from neighbour i: chassis and port IDs, TTL, system name.
Frame lldp_frame(int i) {
    const uint8_t a = uint8_t(i >> 16), hi = uint8_t(i >> 8), lo = uint8_t(i);
    Frame f = {0x01, 0x80, 0xc2, 0, 0, 0x0e, 0x02, 1, a, 0, hi, lo, 0x88, 0xcc};
    const Frame tlvs = {0x02, 7, 4, 0x02, 1, a, 0, hi, lo,          // chassis ID: MAC
                        0x04, 6, 5, 'p', 'o', 'r', 't', '1',         // port ID: interface name
                        0x06, 2, 0, 120,                             // TTL
                        0x0a, 9, 's', 'w', 'i', 't', 'c', 'h', '-', hi, lo,  // system name
                        0, 0};
    f.insert(f.end(), tlvs.begin(), tlvs.end());
    f.resize(std::max<size_t>(f.size(), 60), 0);
    return f;
}

// An mDNS message from neighbour i, sent from 10.a.hi.lo.
Frame mdns_frame(int i, const Frame& dns) {
    const uint8_t a = uint8_t(i >> 16), hi = uint8_t(i >> 8), lo = uint8_t(i);
    return frames::udp_frame({0x01, 0x00, 0x5e, 0, 0, 0xfb}, {0x02, 3, a, 0, hi, lo}, {10, a, hi, lo},
                             {224, 0, 0, 251}, 5353, 5353, dns);
}

// An mDNS response from neighbour i: one A record for its host name.
Frame mdns_response(int i) {
    const std::string host = "host" + std::to_string(i);
    frames::Dns m(0, 1);
    m.a(host + ".local", {10, uint8_t(i >> 16), uint8_t(i >> 8), uint8_t(i)});
    return mdns_frame(i, m.b);
}

// An mDNS announcement from neighbour i: a web service instance, its model
// text and the host's address, as a host announces itself.
Frame mdns_announcement(int i) {
    const std::string host = "host" + std::to_string(i);
    const std::string instance = host + "._http._tcp.local";
    frames::Dns m(0, 3);
    m.ptr("_http._tcp.local", instance);
    m.txt(instance, {"model=Bench Box"});
    m.a(host + ".local", {10, uint8_t(i >> 16), uint8_t(i >> 8), uint8_t(i)});
    return mdns_frame(i, m.b);
}

// ARP from neighbour i (up to 2^24): its own MAC and IPv4 address.
Frame arp_frame_wide(int i) {
    Frame f = arp_frame(i);
    f[9] = f[25] = uint8_t(i >> 16);
    f[29] = uint8_t(i >> 16);
    return f;
}

using FrameMaker = Frame (*)(int);
constexpr FrameMaker MAKERS[] = {arp_frame_wide, lldp_frame, mdns_response, mdns_announcement};
constexpr const char* MAKER_NAMES[] = {"ARP", "LLDP", "mDNS response", "mDNS announcement"};

// Neighbours that take turns in BM_KnownNeighbours; frames from distinct
// neighbours in BM_NewNeighbours (a pass over them outlasts any entry).
constexpr int KNOWN_NEIGHBOURS = 1000;
constexpr int NEW_NEIGHBOURS = 1 << 18;
// Frames that fill the tables and sender sets before timing.
constexpr int FILL_FRAMES = 4000;

void feed(LanState& state, const Frame& f) {
    auto obs = decode_frame(f);
    if (obs && obs->proto) lan_update(state, "eth0", std::move(*obs));
}

void run_frames(benchmark::State& bench, const std::vector<Frame>& frames, int fill) {
    LanState state;
    for (int i = 0; i < fill; ++i) feed(state, frames[size_t(i) % frames.size()]);
    size_t next = size_t(fill) % frames.size();
    for (auto _ : bench) {
        feed(state, frames[next]);
        if (++next == frames.size()) next = 0;
    }
    bench.SetItemsProcessed(int64_t(bench.iterations()));
    bench.SetLabel(MAKER_NAMES[bench.range(0)]);
}

void BM_KnownNeighbours(benchmark::State& bench) {
    std::vector<Frame> frames;
    for (int i = 0; i < KNOWN_NEIGHBOURS; ++i) frames.push_back(MAKERS[bench.range(0)](i));
    run_frames(bench, frames, KNOWN_NEIGHBOURS);
}
BENCHMARK(BM_KnownNeighbours)->ArgName("proto")->DenseRange(0, 3);

void BM_NewNeighbours(benchmark::State& bench) {
    std::vector<Frame> frames;
    for (int i = 0; i < NEW_NEIGHBOURS; ++i) frames.push_back(MAKERS[bench.range(0)](i));
    run_frames(bench, frames, FILL_FRAMES);
}
BENCHMARK(BM_NewNeighbours)->ArgName("proto")->DenseRange(0, 3);

void BM_DecodeAndUpdate(benchmark::State& bench) {
    const int neighbours = int(bench.range(0));
    std::vector<Frame> frames;
    for (int i = 0; i < neighbours; ++i) {
        frames.push_back(arp_frame(i));
        frames.push_back(router_advert(i));
        frames.push_back(unknown_frame(i));
    }
    LanState state;
    auto feed = [&](const Frame& f) {
        auto obs = decode_frame(f);
        if (obs && obs->proto) lan_update(state, "eth0", std::move(*obs));
    };
    for (const Frame& f : frames) feed(f);  // fills both tables
    size_t next = 0;
    for (auto _ : bench) {
        feed(frames[next]);
        if (++next == frames.size()) next = 0;
    }
    bench.SetItemsProcessed(int64_t(bench.iterations()));
    const auto snap = lan_snapshot(state);
    bench.counters["arp_entries"] = double(snap.at_pointer("/ifaces/eth0/arp").as_object().size());
    bench.counters["ra_entries"] = double(snap.at_pointer("/ifaces/eth0/ra").as_object().size());
}
BENCHMARK(BM_DecodeAndUpdate)->ArgName("neighbours")->Arg(1500)->Arg(4096);

}  // namespace
