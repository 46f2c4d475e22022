// decode_frame on a mix of the frames a LAN carries most: ARP, router
// advertisements, LLDP and frames of no announced protocol; and the reading
// of a "tcpdump -dd" listing.
#include "probes/lanproto.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using Frame = std::vector<uint8_t>;

Frame ether(uint16_t type, Frame payload) {
    Frame f = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e, uint8_t(type >> 8),
               uint8_t(type)};
    f.resize(std::max<size_t>(60, f.size() + payload.size()), 0);
    std::copy(payload.begin(), payload.end(), f.begin() + 14);
    return f;
}

std::vector<Frame> frame_mix() {
    Frame arp = {0, 1, 8, 0, 6, 4, 0, 1, 0x02, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e, 192, 168, 1, 7, 0, 0, 0, 0, 0, 0,
                 192, 168, 1, 1};
    Frame ra = {0x60, 0, 0, 0, 0, 56, 58, 255, 0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1,
                0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1,
                134, 0, 0, 0, 64, 0, 0x07, 0x08, 0, 0, 0, 0, 0, 0, 0, 0,
                1, 1, 0x02, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e,
                3, 4, 64, 0xc0, 0, 0, 0x0e, 0x10, 0, 0, 0x0e, 0x10, 0, 0, 0, 0,
                0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    Frame lldp = {0x02, 7, 4, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x04, 4, 5, 'g', 'e', '0', 0x06, 2, 0, 120,
                  0x0a, 3, 's', 'w', '1', 0x0e, 4, 0, 0x14, 0, 0x10, 0, 0};
    return {ether(0x0806, arp), ether(0x86DD, ra), ether(0x88CC, lldp), ether(0x9000, {}), ether(0x0806, arp),
            ether(0x0800, Frame(20, 0x45))};
}

void BM_DecodeFrameMix(benchmark::State& state) {
    auto frames = frame_mix();
    size_t i = 0;
    for (auto _ : state) {
        auto obs = tarvi::decode_frame(frames[i]);
        benchmark::DoNotOptimize(obs);
        i = i + 1 == frames.size() ? 0 : i + 1;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeFrameMix);

// One kind of frame at a time, in the order of frame_mix.
void BM_DecodeFrameKind(benchmark::State& state) {
    Frame frame = frame_mix()[size_t(state.range(0))];
    for (auto _ : state) {
        auto obs = tarvi::decode_frame(frame);
        benchmark::DoNotOptimize(obs);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeFrameKind)->DenseRange(0, 3);

// Reading a "tcpdump -dd" listing of n instructions: the cost must grow with
// the text, not with its square.
void BM_ParseBpfListing(benchmark::State& state) {
    std::string text;
    for (int64_t i = 0; i < state.range(0); ++i) text += "{ 0x15, 0, 1, 0x000088cc },\n";
    for (auto _ : state) {
        auto program = tarvi::parse_bpf_listing(text);
        benchmark::DoNotOptimize(program);
    }
    state.SetComplexityN(state.range(0));
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ParseBpfListing)->RangeMultiplier(8)->Range(64, 32768)->Complexity(benchmark::oN);

}  // namespace
