// Cost of parsing one DNS message: a typical mDNS printer announcement, and a
// bare 12-byte header that claims 65535 questions (cheap to send at line rate).
#include "probes/lanproto.hpp"

#include <benchmark/benchmark.h>

#include <string_view>
#include <vector>

namespace {

using tarvi::Bytes;

struct Message {
    std::vector<uint8_t> b;
    void bytes(std::initializer_list<uint8_t> v) { b.insert(b.end(), v); }
    void label(std::string_view l) {
        b.push_back(uint8_t(l.size()));
        b.insert(b.end(), l.begin(), l.end());
    }
    // type, class IN (cache flush), TTL 120, RDLENGTH
    void fixed(uint16_t type, size_t rdlength) {
        bytes({uint8_t(type >> 8), uint8_t(type), 0x80, 1, 0, 0, 0, 120, uint8_t(rdlength >> 8), uint8_t(rdlength)});
    }
};

// A response as printers send it: PTR, SRV, TXT, A and AAAA with
// compressed names.
std::vector<uint8_t> printer_response() {
    Message m;
    m.bytes({0, 0, 0x84, 0, 0, 0, 0, 1, 0, 0, 0, 4});
    // 12: _ipp._tcp.local PTR "Office Printer"._ipp._tcp.local
    m.label("_ipp");
    m.label("_tcp");
    m.label("local");
    m.bytes({0});
    m.fixed(12, 17);
    size_t instance = m.b.size();
    m.label("Office Printer");
    m.bytes({0xC0, 12});
    // SRV of the instance: priority, weight, port 631, target printer.local
    m.bytes({0xC0, uint8_t(instance)});
    m.fixed(33, 6 + 8 + 2);
    m.bytes({0, 0, 0, 0, 0x02, 0x77});
    size_t host = m.b.size();
    m.label("printer");
    m.bytes({0xC0, 22});  // "local" of the first name
    // TXT of the instance
    std::vector<std::string_view> txt = {"txtvers=1", "qtotal=1", "rp=ipp/print", "ty=Brother HL-L2350DW",
                                         "product=(Brother HL-L2350DW series)", "pdl=application/pdf,image/urf",
                                         "adminurl=http://printer.local./", "priority=50", "Color=F", "Duplex=T",
                                         "UUID=e3248000-80ce-11db-8000-30055c000001"};
    size_t txt_len = 0;
    for (auto s : txt) txt_len += 1 + s.size();
    m.bytes({0xC0, uint8_t(instance)});
    m.fixed(16, txt_len);
    for (auto s : txt) m.label(s);
    // A and AAAA of the host
    m.bytes({0xC0, uint8_t(host)});
    m.fixed(1, 4);
    m.bytes({192, 168, 1, 7});
    m.bytes({0xC0, uint8_t(host)});
    m.fixed(28, 16);
    m.bytes({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x32, 0x05, 0x5c, 0xff, 0xfe, 0, 0, 1});
    return m.b;
}

void BM_ParseTypicalMdnsResponse(benchmark::State& state) {
    std::vector<uint8_t> msg = printer_response();
    for (auto _ : state) benchmark::DoNotOptimize(tarvi::parse_dns_message(msg));
    state.SetLabel(std::to_string(msg.size()) + " bytes");
}
BENCHMARK(BM_ParseTypicalMdnsResponse);

void BM_ParseHeaderClaiming65535Questions(benchmark::State& state) {
    std::vector<uint8_t> msg = {0, 0, 0, 0, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0};
    for (auto _ : state) benchmark::DoNotOptimize(tarvi::parse_dns_message(msg));
}
BENCHMARK(BM_ParseHeaderClaiming65535Questions);

// The dearest message of a given size: questions of 6 bytes each pointing to
// a label chain in the second half that points back to its own start, so
// each question's name holds the chain 20 times.
void BM_ParsePointerLoopQuestions(benchmark::State& state) {
    const size_t size = size_t(state.range(0));
    const size_t questions = (size - 12) / 2 / 6;
    const size_t chain = 12 + 6 * questions;
    Message m;
    m.bytes({0, 0, 0, 0, uint8_t(questions >> 8), uint8_t(questions), 0, 0, 0, 0, 0, 0});
    for (size_t i = 0; i < questions; ++i) m.bytes({uint8_t(0xC0 | chain >> 8), uint8_t(chain), 0, 1, 0, 1});
    while (m.b.size() + 64 + 2 <= size) m.label(std::string(63, 'x'));
    m.bytes({uint8_t(0xC0 | chain >> 8), uint8_t(chain)});
    size_t name_bytes = tarvi::read_dns_name(m.b, 12).name.size();
    for (auto _ : state) benchmark::DoNotOptimize(tarvi::parse_dns_message(m.b));
    state.SetLabel(std::to_string(questions) + " questions of " + std::to_string(name_bytes) + " bytes");
}
BENCHMARK(BM_ParsePointerLoopQuestions)->Arg(1500)->Arg(9000)->Unit(benchmark::kMillisecond);

}  // namespace
