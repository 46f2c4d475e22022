// What the listener does per received frame: classify it, then fold it into
// the LAN table. A third of the frames are ARP, a third router
// advertisements, a third of no known protocol. With 1500 neighbours per
// protocol the ARP and RA tables stay full and every frame refreshes a known
// entry; with 4096 nearly every frame is a new neighbour, so the tables are
// trimmed every 300 new entries.
#include "helper/listener.hpp"

#include <benchmark/benchmark.h>

using namespace tarvi;

namespace {

using Frame = std::vector<uint8_t>;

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
