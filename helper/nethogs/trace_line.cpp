#include "helper/nethogs/trace_line.hpp"
#include "probes/util/text.hpp"

namespace tarvi {

std::optional<TraceLine> parse_trace_line(std::string_view line) {
    if (!is_valid_utf8(line)) return std::nullopt;
    const size_t tab1 = line.find('\t');
    if (tab1 == std::string_view::npos) return std::nullopt;
    const size_t tab2 = line.find('\t', tab1 + 1);
    if (tab2 == std::string_view::npos || line.find('\t', tab2 + 1) != std::string_view::npos)
        return std::nullopt;

    // program/pid/uid, the program possibly holding slashes itself.
    const std::string_view process = line.substr(0, tab1);
    const size_t uid_slash = process.rfind('/');
    if (uid_slash == std::string_view::npos || uid_slash == 0) return std::nullopt;
    const size_t pid_slash = process.rfind('/', uid_slash - 1);
    if (pid_slash == std::string_view::npos) return std::nullopt;
    const auto pid = parse_signed<int64_t>(process.substr(pid_slash + 1, uid_slash - pid_slash - 1));
    const auto sent = parse_float(trim_white_space(line.substr(tab1 + 1, tab2 - tab1 - 1)));
    const auto received = parse_float(trim_white_space(line.substr(tab2 + 1)));
    if (!pid || !sent || !received) return std::nullopt;
    return TraceLine{*pid, *sent, *received, std::string(process.substr(0, pid_slash))};
}

}  // namespace tarvi
