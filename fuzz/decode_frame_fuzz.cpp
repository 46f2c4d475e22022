// Feeds arbitrary bytes to the frame classifier as if they were a received
// frame. Besides the sanitizers' own findings it aborts when a result breaks
// the classifier's contract.
#include "probes/lanproto.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tarvi;
    auto obs = decode_frame(Bytes(data, size));
    if (size < 14) {
        if (obs) std::abort();
        return 0;
    }
    if (!obs || !std::equal(obs->sender.begin(), obs->sender.end(), data + 6)) std::abort();
    if (obs->proto) {
        if (std::find(PROTOCOL_NAMES.begin(), PROTOCOL_NAMES.end(), *obs->proto) == PROTOCOL_NAMES.end())
            std::abort();
    } else if (obs->detail) {
        std::abort();
    }
    // Every text taken from the wire is read lossily, so the file text stays
    // valid UTF-8.
    if (obs->detail && !is_valid_utf8(json_text(*obs->detail))) std::abort();
    return 0;
}
