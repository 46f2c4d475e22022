// Feeds an arbitrary key and text to the counter scan of /proc/PID/io. A
// non-zero result is written in the text; the first line that gives a
// number wins, so a valid line put first decides the result and one put
// last changes no non-zero result. io_counters gives the two scans of valid
// UTF-8 and nothing for other bytes.
#include "fuzz/fuzz_check.hpp"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>

namespace {

using namespace tarvi;

void check_key(const std::string& text, const std::string& key) {
    const uint64_t result = scan_counter(text, key);
    if (result != 0) FUZZ_CHECK(text.find(std::to_string(result)) != std::string::npos);
    if (key.find('\n') != std::string::npos) return;

    FUZZ_CHECK(scan_counter(key + " 7\n" + text, key) == 7);
    const std::string ended = text.empty() || text.ends_with('\n') ? text : text + "\n";
    const uint64_t appended = scan_counter(ended + key + "\t+7 ", key);
    if (result != 0) {
        FUZZ_CHECK(appended == result);
    } else {
        FUZZ_CHECK(appended == 0 || appended == 7);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider provider(data, size);
    const std::string key = provider.ConsumeRandomLengthString(24);
    const std::string text = provider.ConsumeRemainingBytesAsString();
    check_key(text, key);
    check_key(text, "read_bytes:");
    check_key(text, "write_bytes:");
    const auto counters = io_counters(text);
    FUZZ_CHECK(counters.has_value() == is_valid_utf8(text));
    if (counters) {
        FUZZ_CHECK(counters->read_bytes == scan_counter(text, "read_bytes:"));
        FUZZ_CHECK(counters->write_bytes == scan_counter(text, "write_bytes:"));
    }
    return 0;
}
