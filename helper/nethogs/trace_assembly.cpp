#include "helper/nethogs/trace_assembly.hpp"
#include "probes/util/text.hpp"

#include <algorithm>
#include <limits>
#include <utility>

namespace tarvi {

namespace {

constexpr std::string_view REFRESH_MARK = "Refreshing:";

// Adds the figure at `index` of a previous row; a null (a figure that was not
// finite) or missing one adds nothing, so a line's -0.0 stays -0.0.
void add_row_figure(double& sum, const json::array& row, size_t index) {
    if (index < row.size() && row[index].is_number()) sum += row[index].to_number<double>();
}

// Adds one row to a table: figures of one process are summed, its program is
// the latest row's, and a new process goes last.
void fold_row(json::object& table, const TraceLine& line) {
    const std::string key = std::to_string(line.pid);
    double sent = line.sent;
    double received = line.received;
    if (const json::value* previous = table.if_contains(key); previous && previous->is_array()) {
        add_row_figure(sent, previous->get_array(), 0);
        add_row_figure(received, previous->get_array(), 1);
    }
    table[key] = json::array{json_float(sent), json_float(received), json::string(line.program)};
}

std::optional<TraceLine> parse_lossy(std::string_view line) {
    if (is_valid_utf8(line)) return parse_trace_line(line);
    return parse_trace_line(lossy_utf8(line));
}

// The longest proper border of each prefix of `pattern` (the failure function
// of a Knuth-Morris-Pratt search).
std::vector<size_t> borders(std::string_view pattern) {
    std::vector<size_t> border(pattern.size(), 0);
    for (size_t i = 1, k = 0; i < pattern.size(); ++i) {
        while (k > 0 && pattern[i] != pattern[k]) k = border[k - 1];
        if (pattern[i] == pattern[k]) ++k;
        border[i] = k;
    }
    return border;
}

}  // namespace

TraceAssembly::TraceAssembly(FirstArgumentLookup lookup) : lookup_(std::move(lookup)) {}

void TraceAssembly::take(std::string_view line) {
    const uint64_t index = next_line_++;
    Record record{index, std::nullopt};
    const Kind kind = classify(line, index, record);
    if (kind == Kind::record) {
        undo_from(record.first_line);
        std::erase_if(pending_.recent, [&](const Row& row) { return row.first_line >= record.first_line; });
        if (record.row) pending_.recent.push_back({record.first_line, std::move(*record.row)});
    } else {
        if (kind == Kind::carrier_too_long) drop_held();
        if (line.starts_with(REFRESH_MARK)) {
            commits_.push_back({index, std::move(pending_)});
            pending_ = {};
            names_.clear();
        } else if (auto row = parse_lossy(line)) {
            pending_.recent.push_back({index, std::move(*row)});
        }
    }
    remember(line);
}

bool TraceAssembly::holds_commit() const { return !commits_.empty() || settled_commit_.has_value(); }

// Whether this line ends the record of a live process, and where it begins.
TraceAssembly::Kind TraceAssembly::classify(std::string_view line, uint64_t index, Record& record) {
    const size_t tab2 = line.rfind('\t');
    if (tab2 == std::string_view::npos || tab2 == 0) return Kind::plain;
    const size_t tab1 = line.rfind('\t', tab2 - 1);
    if (tab1 == std::string_view::npos) return Kind::plain;
    const auto process = parse_process_field(line.substr(0, tab1));
    if (!process || process->pid <= 0 || process->pid > std::numeric_limits<int32_t>::max()) return Kind::plain;
    const auto& arg = name_of(process->pid);
    if (!arg) return Kind::plain;
    const std::string_view name = arg->text;
    if (arg->cut) return Kind::carrier_too_long;

    // The name's last line opens this line; its earlier lines are the lines
    // just before it.
    const size_t last_lf = name.rfind('\n');
    const std::string_view last = last_lf == std::string_view::npos ? name : name.substr(last_lf + 1);
    if (process->program != last) return Kind::plain;
    const size_t earlier = static_cast<size_t>(std::count(name.begin(), name.end(), '\n'));
    if (earlier > history_.size()) return Kind::plain;
    size_t at = 0;
    for (size_t i = history_.size() - earlier; i < history_.size(); ++i) {
        const size_t lf = name.find('\n', at);  // one for each earlier line
        if (name.substr(at, lf - at) != history_[i]) return Kind::plain;
        at = lf + 1;
    }
    record.first_line = index - earlier;
    if (earlier == 0) {
        record.row = parse_lossy(line);
    } else {
        std::string whole(name);
        whole.append(line.substr(process->program.size()));
        record.row = parse_lossy(whole);
    }
    return Kind::record;
}

const std::optional<FirstArgument>& TraceAssembly::name_of(int64_t pid) {
    auto found = names_.find(pid);
    if (found == names_.end()) found = names_.emplace(pid, lookup_(pid)).first;
    return found->second;
}

// Undoes every commit at or after `first_line`: its block is read on, before
// the rows read since.
void TraceAssembly::undo_from(uint64_t first_line) {
    while (!commits_.empty() && commits_.back().line >= first_line) {
        Block block = std::move(commits_.back().block);
        commits_.pop_back();
        // The rows read since lie after the undone refresh line, inside the
        // history, so none of them is settled.
        block.recent.insert(block.recent.end(), std::make_move_iterator(pending_.recent.begin()),
                            std::make_move_iterator(pending_.recent.end()));
        pending_ = std::move(block);
    }
}

void TraceAssembly::drop_held() {
    commits_.clear();
    settled_commit_.reset();
    pending_ = {};
}

// Keeps the latest lines, as many as the earlier lines of a name that can be
// matched span: at least NETHOGS_MAX_LINE bytes with their line feeds. What
// falls out of them can no longer be taken back: rows settle into their
// block's table, and a commit becomes the settled one.
void TraceAssembly::remember(std::string_view line) {
    history_.emplace_back(line);
    history_bytes_ += line.size() + 1;
    while (history_bytes_ - (history_.front().size() + 1) >= NETHOGS_MAX_LINE) {
        history_bytes_ -= history_.front().size() + 1;
        history_.pop_front();
    }
    const uint64_t oldest = next_line_ - history_.size();
    while (!commits_.empty() && commits_.front().line < oldest) {
        settled_commit_ = std::move(commits_.front());
        commits_.pop_front();
    }
    // Only the oldest block still held can reach back past the history.
    Block& block = commits_.empty() ? pending_ : commits_.front().block;
    size_t settled = 0;
    while (settled < block.recent.size() && block.recent[settled].first_line < oldest)
        fold_row(block.settled, block.recent[settled++].line);
    block.recent.erase(block.recent.begin(), block.recent.begin() + static_cast<ptrdiff_t>(settled));
}

// The first line of the latest ones at which `name` may have begun while
// still unfinished: its lines match the lines from there on, and the
// unfinished line, which starts at `partial_start` in `text`, is the start of
// its next line, or its last line followed by the rest of its record. `text`
// holds the latest lines, each ended by a line feed, then the unfinished line.
std::optional<uint64_t> TraceAssembly::in_flight_from(std::string_view name, std::string_view text,
                                                      size_t partial_start) const {
    const std::vector<size_t> border = borders(name);
    const auto at_line_start = [&](size_t at) { return at == 0 || text[at - 1] == '\n'; };
    std::optional<size_t> begin;
    size_t matched = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        while (matched > 0 && text[i] != name[matched]) matched = border[matched - 1];
        if (text[i] == name[matched]) ++matched;
        if (matched == name.size()) {
            // The whole name, ending in the unfinished line: its record is
            // being read.
            const size_t start = i + 1 - name.size();
            if (i + 1 >= partial_start && start < partial_start && at_line_start(start) && !begin) begin = start;
            matched = border[matched - 1];
        }
    }
    // A start of the name that runs to the end of what was read.
    for (size_t length = matched; length > 0 && !begin; length = border[length - 1]) {
        const size_t start = text.size() - length;
        if (start < partial_start && at_line_start(start)) begin = start;
    }
    if (!begin) return std::nullopt;
    const uint64_t lines_after = static_cast<uint64_t>(std::count(text.begin() + static_cast<ptrdiff_t>(*begin),
                                                                  text.begin() + static_cast<ptrdiff_t>(partial_start),
                                                                  '\n'));
    return next_line_ - lines_after;
}

std::optional<json::object> TraceAssembly::take_publishable(std::string_view partial,
                                                            std::span<const FirstArgument> live_names) {
    if (!holds_commit()) return std::nullopt;
    // A CR at the end may be the one dropped before a line feed.
    if (partial.ends_with('\r')) partial.remove_suffix(1);

    // Held commits at or after `reach` may still be undone.
    uint64_t reach = std::numeric_limits<uint64_t>::max();
    std::string text;
    size_t partial_start = 0;
    for (const FirstArgument& name : live_names) {
        if (name.cut) {
            reach = 0;
            break;
        }
        if (name.text.find('\n') == std::string::npos) continue;
        if (history_.empty()) continue;
        if (text.empty()) {
            for (const std::string& kept : history_) (text += kept) += '\n';
            partial_start = text.size();
            text += partial;
        }
        if (const auto from = in_flight_from(name.text, text, partial_start)) reach = std::min(reach, *from);
    }

    std::optional<Commit> chosen;
    while (!commits_.empty() && commits_.front().line < reach) {
        chosen = std::move(commits_.front());
        commits_.pop_front();
    }
    if (chosen) {
        settled_commit_.reset();
    } else if (settled_commit_ && settled_commit_->line < reach) {
        chosen = std::move(settled_commit_);
        settled_commit_.reset();
    }
    if (!chosen) return std::nullopt;
    json::object table = std::move(chosen->block.settled);
    for (const Row& row : chosen->block.recent) fold_row(table, row.line);
    return table;
}

}  // namespace tarvi
