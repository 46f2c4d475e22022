#include "probes/lanproto/capture_filter.hpp"

#include "probes/util.hpp"

#include <optional>
#include <string>

namespace tarvi {

namespace {

constexpr uint32_t LINKTYPE_ETHERNET = 1;
constexpr uint32_t CAPTURE_SNAP_LEN = 65535;

void put_le(std::array<uint8_t, 24>& out, size_t at, uint32_t value, size_t size) {
    for (size_t i = 0; i < size; ++i) out[at + i] = uint8_t(value >> (8 * i));
}

// The message of a tcpdump run that gave no output.
std::string run_failure_message(const ToolRunResult& run) {
    switch (run.failure) {
    case ToolFailure::missing:
        return "tcpdump is not installed";
    case ToolFailure::not_started:
        return os_error_text(run.start_error);
    case ToolFailure::not_waitable:
        return "tcpdump: could not be waited for";
    case ToolFailure::past_time_out:  // it runs without one
        return "tcpdump: ran past its time-out";
    case ToolFailure::output_unended:
        return "tcpdump: its output stayed open after it exited";
    case ToolFailure::output_too_long:
        return "tcpdump: printed more than " + std::to_string(TOOL_OUTPUT_MAX) + " bytes";
    }
    return "tcpdump failed";
}

}  // namespace

std::array<uint8_t, 24> pcap_header(uint32_t link_type, uint32_t snap_len) {
    std::array<uint8_t, 24> h{};
    put_le(h, 0, 0xa1b2c3d4, 4);  // magic
    put_le(h, 4, 2, 2);           // major version
    put_le(h, 6, 4, 2);           // minor version
    // 8: time zone offset, 12: time stamp accuracy, both 0
    put_le(h, 16, snap_len, 4);
    put_le(h, 20, link_type, 4);
    return h;
}

CompiledFilter compile_filter(std::string_view expression, const MachinePaths& machine) {
    CompiledFilter result;
    const auto header = pcap_header(LINKTYPE_ETHERNET, CAPTURE_SNAP_LEN);
    // No time-out: while tcpdump works, the listener waits. The capture comes
    // on standard input, so nothing is left behind on any path.
    const ToolRunResult run =
        run_tool("tcpdump", {"-r", "-", "-dd", std::string(expression)},
                 ToolRun{.timeout = std::nullopt,
                         .capture_errors = true,
                         .input = std::string_view(reinterpret_cast<const char*>(header.data()), header.size())},
                 machine);
    if (!run.output) {
        result.error = run_failure_message(run);
        return result;
    }
    result.program = parse_bpf_listing(lossy_utf8(run.output->output));
    if (result.program.empty())
        result.error = truncate_chars(trim_white_space(lossy_utf8(run.output->errors)), FILTER_ERROR_MAX_CHARS);
    return result;
}

}  // namespace tarvi
