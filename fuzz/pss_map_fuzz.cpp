// Writes arbitrary bytes as the smaps_rollup file of one process in a
// fixture tree on tmpfs and reads its PSS with pss_map. A member is a
// multiple of 1024 (or the saturated maximum) and comes only from valid UTF-8 with a "Pss:" line; the
// first valid "Pss:" line wins, so one put first decides the result and one
// put last changes no result.
#include "fuzz/fuzz_check.hpp"

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

using namespace tarvi;
namespace fs = std::filesystem;

constexpr int32_t PID = 1;

// The process tree: one process directory.
const fs::path& fixture_root() {
    static const fs::path& root = [] {
        const fs::path& dir = fuzz::fixture_dir("tarvi-pss-fuzz");
        fs::create_directories(dir / std::to_string(PID));
        return std::cref(dir);
    }();
    return root;
}

// The PSS member of the process whose smaps_rollup holds `text`.
std::optional<uint64_t> pss_of(std::string_view text) {
    const fs::path& root = fixture_root();
    const std::string file = (root / std::to_string(PID) / "smaps_rollup").native();
    FILE* f = std::fopen(file.c_str(), "we");
    FUZZ_CHECK(f != nullptr);
    FUZZ_CHECK(std::fwrite(text.data(), 1, text.size(), f) == text.size());
    FUZZ_CHECK(std::fclose(f) == 0);
    const json::object table = pss_map({PID}, root);
    FUZZ_CHECK(table.size() <= 1);
    if (table.empty()) return std::nullopt;
    const json::value& value = table.at(std::to_string(PID));
    FUZZ_CHECK(value.is_uint64());
    return value.get_uint64();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto pss = pss_of(text);
    if (!is_valid_utf8(text)) {
        FUZZ_CHECK(!pss);
        return 0;
    }
    if (pss) {
        FUZZ_CHECK(*pss % 1024 == 0 || *pss == UINT64_MAX);  // a product past 64 bits saturates
        FUZZ_CHECK(text.starts_with("Pss:") || text.find("\nPss:") != std::string::npos);
        const std::string ended = text.ends_with('\n') ? text : text + "\n";
        FUZZ_CHECK(pss_of(ended + "Pss: 5 kB\n") == pss);
    }
    FUZZ_CHECK(pss_of("Pss:\t3 kB\n" + text) == 3072);
    return 0;
}
