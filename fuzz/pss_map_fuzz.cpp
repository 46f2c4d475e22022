// Feeds arbitrary bytes as a smaps_rollup text to pss_bytes, the parser that
// pss_map applies to each process's file. A result is a multiple of 1024 (or
// the saturated maximum) and comes only from valid UTF-8 with a "Pss:" line;
// the first valid "Pss:" line wins, so one put first decides the result and
// one put last changes no result.
#include "fuzz/fuzz_check.hpp"

#include <cstdint>
#include <string>

using namespace tarvi;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto pss = pss_bytes(text);
    if (!is_valid_utf8(text)) {
        FUZZ_CHECK(!pss);
        return 0;
    }
    if (pss) {
        FUZZ_CHECK(*pss % 1024 == 0 || *pss == UINT64_MAX);  // a product past 64 bits saturates
        FUZZ_CHECK(text.starts_with("Pss:") || text.find("\nPss:") != std::string::npos);
        const std::string ended = text.ends_with('\n') ? text : text + "\n";
        FUZZ_CHECK(pss_bytes(ended + "Pss: 5 kB\n") == pss);
    }
    FUZZ_CHECK(pss_bytes("Pss:\t3 kB\n" + text) == 3072);
    return 0;
}
