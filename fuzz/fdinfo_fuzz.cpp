// Writes arbitrary bytes as the fdinfo of one DRM descriptor in a fixture
// process tree on tmpfs and samples it twice, one second apart, with the
// same text. The pairs of parse_fdinfo lie inside the text with trimmed
// values and keys free of ':'; the sampler reports the process with a
// utilisation of exactly 0.0 (no counter moved) and a memory figure.
#include "fuzz/fuzz_check.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

using namespace tarvi;
namespace fs = std::filesystem;

constexpr int32_t PID = 1;

// The process tree: one process whose descriptor 4 is a DRM device.
const fs::path& fixture_root() {
    static const fs::path& root = [] {
        const fs::path& dir = fuzz::fixture_dir("tarvi-fdinfo-fuzz");
        const fs::path proc = dir / std::to_string(PID);
        fs::create_directories(proc / "fd");
        fs::create_directories(proc / "fdinfo");
        fs::create_symlink("/dev/dri/renderD128", proc / "fd" / "4");
        return std::cref(dir);
    }();
    return root;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    for (const auto& [key, value] : parse_fdinfo(text)) {
        FUZZ_CHECK(key.data() >= text.data() && key.data() + key.size() <= text.data() + text.size());
        FUZZ_CHECK(key.find(':') == std::string_view::npos);
        FUZZ_CHECK(key.find('\n') == std::string_view::npos && value.find('\n') == std::string_view::npos);
    }

    const fs::path& root = fixture_root();
    const std::string file = (root / std::to_string(PID) / "fdinfo" / "4").native();
    FILE* f = std::fopen(file.c_str(), "we");
    FUZZ_CHECK(f != nullptr);
    FUZZ_CHECK(std::fwrite(text.data(), 1, text.size(), f) == text.size());
    FUZZ_CHECK(std::fclose(f) == 0);

    GpuSampler sampler(root);
    const int32_t pids[] = {PID};
    gpu_sample(sampler, pids, 1000.0);
    const GpuResult second = gpu_sample(sampler, pids, 1001.0);
    for (const auto& [pid, figures] : second) {
        FUZZ_CHECK(pid == PID);
        FUZZ_CHECK(figures.size() == 2 && figures.at("pct").is_double() && figures.at("mem").is_uint64());
        FUZZ_CHECK(figures.at("pct").get_double() == 0.0);
        fuzz::check_written(figures);
    }
    return 0;
}
