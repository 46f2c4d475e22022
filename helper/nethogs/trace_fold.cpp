#include "helper/nethogs/trace_fold.hpp"
#include "helper/nethogs/trace_line.hpp"
#include "probes/util/text.hpp"

#include <string>
#include <utility>

namespace tarvi {

namespace {

constexpr std::string_view REFRESH_MARK = "Refreshing:";

// Adds the figure at `index` of a previous row; a null or missing one adds
// nothing, so a line's -0.0 stays -0.0.
void add_row_figure(double& sum, const json::array& row, size_t index) {
    if (index < row.size() && row[index].is_number()) sum += row[index].to_number<double>();
}

}  // namespace

std::optional<json::object> fold_trace_line(json::object& pending_apps, std::string_view line) {
    if (line.starts_with(REFRESH_MARK)) return std::exchange(pending_apps, json::object());
    auto row = parse_trace_line(line);
    // A process may name itself with any bytes: its line is read lossily.
    if (!row && !is_valid_utf8(line)) row = parse_trace_line(lossy_utf8(line));
    if (!row) return std::nullopt;
    const std::string key = std::to_string(row->pid);
    double sent = row->sent;
    double received = row->received;
    if (const json::value* previous = pending_apps.if_contains(key); previous && previous->is_array()) {
        add_row_figure(sent, previous->get_array(), 0);
        add_row_figure(received, previous->get_array(), 1);
    }
    pending_apps[key] = json::array{json_float(sent), json_float(received), json::string(row->program)};
    return std::nullopt;
}

}  // namespace tarvi
