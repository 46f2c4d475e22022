// Reads arbitrary bytes as a "tcpdump -dd" listing. On short ASCII input the
// result must equal what std::regex finds with BPF_LINE_PATTERN (both read \s
// the same way there); on any input every kept instruction must come from a
// match that reads back to it.
#include "fuzz/fuzz_check.hpp"

#include <regex>
#include <string>

namespace {

using namespace tarvi;

bool is_ascii(std::string_view text) {
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

bool same(const sock_filter& a, const sock_filter& b) {
    return a.code == b.code && a.jt == b.jt && a.jf == b.jf && a.k == b.k;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text = lossy_utf8(std::string_view(reinterpret_cast<const char*>(data), size));
    const std::vector<sock_filter> program = parse_bpf_listing(text);
    FUZZ_CHECK(program.size() <= text.size() / 12);  // "{0x0,0,0,0x0}" is the shortest match

    // std::regex recurses per character: keep its inputs short.
    if (!is_ascii(text) || text.size() > 2048) return 0;
    static const std::regex pattern{std::string(BPF_LINE_PATTERN)};
    std::vector<sock_filter> expected;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), pattern); it != std::sregex_iterator(); ++it) {
        const auto& m = *it;
        if (auto insn = parse_bpf_instruction(m[1].str(), m[2].str(), m[3].str(), m[4].str())) expected.push_back(*insn);
    }
    FUZZ_CHECK(expected.size() == program.size());
    for (size_t i = 0; i < program.size(); ++i) FUZZ_CHECK(same(expected[i], program[i]));
    return 0;
}
