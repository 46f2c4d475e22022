#include "helper/nethogs/process_names.hpp"
#include "probes/util/files.hpp"

#include <limits>
#include <string>

namespace tarvi {

std::optional<FirstArgument> first_argument(int64_t pid, const std::filesystem::path& proc_root) {
    if (pid <= 0 || pid > std::numeric_limits<int32_t>::max()) return std::nullopt;
    auto read = read_until(proc_root / std::to_string(pid) / "cmdline", '\0', NETHOGS_MAX_LINE);
    if (!read || read->bytes.empty()) return std::nullopt;
    FirstArgument arg{std::move(read->bytes), read->cut};
    // The trace's line reader drops a CR before each line feed.
    std::string& text = arg.text;
    size_t kept = 0;
    for (size_t i = 0; i < text.size(); ++i)
        if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) text[kept++] = text[i];
    text.resize(kept);
    return arg;
}

std::vector<FirstArgument> multiline_first_arguments(const std::filesystem::path& proc_root) {
    std::vector<FirstArgument> names;
    for (const int32_t pid : list_pids(proc_root)) {
        auto arg = first_argument(pid, proc_root);
        if (arg && (arg->cut || arg->text.find('\n') != std::string::npos)) names.push_back(std::move(*arg));
    }
    return names;
}

}  // namespace tarvi
