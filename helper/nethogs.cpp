#include "helper/nethogs.hpp"
#include "probes/util/unicode_tables.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <deque>
#include <limits>
#include <utility>
#include <vector>

namespace tarvi {

namespace {

// ---- trace lines ----

constexpr std::string_view REFRESH_MARK = "Refreshing:";
constexpr std::string_view STATE_LOCK = "NethogsState";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

size_t count_digits(std::string_view text, size_t at) {
    size_t n = 0;
    while (at + n < text.size() && is_digit(text[at + n])) ++n;
    return n;
}

// A figure of a trace line: an optional sign, then inf, infinity or nan in
// any case, or decimal digits with at most one point and an optional
// exponent. Magnitudes beyond the float range become an infinity or zero.
std::optional<double> parse_figure(std::string_view field) {
    std::string_view text = trim_white_space(field);
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    const double sign = negative ? -1.0 : 1.0;
    if (equals_ignoring_ascii_case(text, "inf") || equals_ignoring_ascii_case(text, "infinity"))
        return sign * std::numeric_limits<double>::infinity();
    if (equals_ignoring_ascii_case(text, "nan")) return std::copysign(std::numeric_limits<double>::quiet_NaN(), sign);

    const size_t int_digits = count_digits(text, 0);
    size_t at = int_digits;
    size_t frac_digits = 0;
    if (at < text.size() && text[at] == '.') {
        frac_digits = count_digits(text, at + 1);
        at += 1 + frac_digits;
    }
    if (int_digits + frac_digits == 0) return std::nullopt;
    const size_t mantissa_end = at;
    int64_t exponent = 0;
    if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
        ++at;
        bool exp_negative = false;
        if (at < text.size() && (text[at] == '+' || text[at] == '-')) exp_negative = text[at++] == '-';
        const size_t exp_digits = count_digits(text, at);
        if (exp_digits == 0) return std::nullopt;
        for (size_t i = at; i < at + exp_digits; ++i)  // saturates far beyond any float exponent
            exponent = std::min<int64_t>(exponent * 10 + (text[i] - '0'), 1'000'000'000);
        if (exp_negative) exponent = -exponent;
        at += exp_digits;
    }
    if (at != text.size()) return std::nullopt;

    double value = 0.0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec == std::errc::result_out_of_range) {
        // Place the first significant digit to tell overflow from underflow.
        const std::string_view mantissa = text.substr(0, mantissa_end);
        const size_t first = mantissa.find_first_of("123456789");
        const size_t point = std::min(mantissa.find('.'), mantissa.size());
        const int64_t lead = first < point ? static_cast<int64_t>(point - first - 1)
                                           : -static_cast<int64_t>(first - point);
        value = lead + exponent > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    } else if (ec != std::errc{} || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return sign * value;
}

// ---- the interface message ----

// Controls, separators other than the blank, format characters, private
// use, surrogates, unassigned code points and combining marks.
bool is_escaped(char32_t c) { return in_unicode_ranges(ESCAPED_CHARS, c); }

void append_quoted(std::string& out, std::string_view name) {
    out += '"';
    for (size_t at = 0; at < name.size();) {
        const size_t start = at;
        const Utf8Char decoded = decode_utf8(name, at);  // `name` is valid UTF-8
        const char32_t c = decoded.c;
        at += decoded.length;
        switch (c) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\t': out += "\\t"; continue;
            case '\r': out += "\\r"; continue;
            case '\n': out += "\\n"; continue;
            case 0: out += "\\0"; continue;
            default: break;
        }
        if (is_escaped(c)) {
            char hex[8];
            const auto end = std::to_chars(hex, hex + sizeof hex, static_cast<uint32_t>(c), 16).ptr;
            out += "\\u{";
            out.append(hex, end);
            out += '}';
        } else {
            out.append(name.substr(start, at - start));
        }
    }
    out += '"';
}

// ---- the reader's table ----

std::vector<std::string> nethogs_args(uint64_t delay_sec, const IfaceSet& ifaces) {
    std::vector<std::string> args{"-t", "-v", "2", "-d", std::to_string(delay_sec)};
    args.insert(args.end(), ifaces.begin(), ifaces.end());
    return args;
}

// Adds the figure at `index` of a previous row; a null (a figure that was not
// finite) or missing one adds nothing, so a line's -0.0 stays -0.0.
void add_row_figure(double& sum, const json::array& row, size_t index) {
    if (index < row.size() && row[index].is_number()) sum += row[index].to_number<double>();
}

// Adds one trace line to the block being read: figures of one process are
// summed, its program is the latest line's, and a new process goes last.
void fold_line(json::object& pending, const TraceLine& line) {
    const std::string key = std::to_string(line.pid);
    double sent = line.sent;
    double received = line.received;
    if (const json::value* previous = pending.if_contains(key); previous && previous->is_array()) {
        add_row_figure(sent, previous->get_array(), 0);
        add_row_figure(received, previous->get_array(), 1);
    }
    pending[key] = json::array{json_float(sent), json_float(received), json::string(line.program)};
}

// ---- telling process names from the tool's own lines ----

// `nethogs` prints a process's first argument raw, so a name may hold line
// feeds, tabs, whole forged trace lines and "Refreshing:" lines. A row is
// kept only when the kernel vouches for it: its process is alive and the
// record's program text, over as many lines as that process's first
// argument has, is that argument. Lines that such a record shows to be part
// of a name lose any effect they had: the rows they added are taken back,
// and a refresh line among them is undone, its block read on as one.

// The programs `nethogs` names its own rows of traffic it cannot place.
constexpr std::string_view UNKNOWN_PROGRAMS[] = {"unknown TCP", "unknown UDP", "unknown IP"};

// A process's first argument as it reaches the line reader: /proc/PID/cmdline
// up to its first NUL, each CR before a LF dropped, read lossily. None when
// the process is gone or its first argument is empty.
std::optional<std::string> first_argument(int64_t pid, const std::filesystem::path& proc_root) {
    if (pid <= 0 || pid > std::numeric_limits<int32_t>::max()) return std::nullopt;
    const auto cmdline = read_file(proc_root / std::to_string(pid) / "cmdline");
    if (!cmdline) return std::nullopt;
    std::string_view arg(*cmdline);
    arg = arg.substr(0, arg.find('\0'));
    if (arg.empty()) return std::nullopt;
    std::string plain;
    for (size_t i = 0; i < arg.size(); ++i)
        if (!(arg[i] == '\r' && i + 1 < arg.size() && arg[i + 1] == '\n')) plain += arg[i];
    return lossy_utf8(plain);
}

// A row of the block being read and the first line of its record.
struct BlockRow {
    uint64_t first_line;
    TraceLine line;
};

// A verified record: the line it starts at and its row (none when its name
// holds a tab, so that it is no trace line).
struct Record {
    uint64_t first_line;
    std::optional<TraceLine> row;
};

// A commit that a later record may still undo.
struct Commit {
    uint64_t line;  // the refresh line
    std::vector<BlockRow> block;
    bool fresh_before;
};

json::object fold_block(const std::vector<BlockRow>& block) {
    json::object table;
    for (const BlockRow& row : block) fold_line(table, row.line);
    return table;
}

// Takes the lines of one run apart into verified records and refresh lines,
// and keeps the table the main loop should see.
class TraceAssembler {
public:
    explicit TraceAssembler(std::filesystem::path proc_root) : proc_root_(std::move(proc_root)) {}

    void take(std::string_view line) {
        const uint64_t index = next_line_++;
        if (auto record = verified_record(line, index)) {
            undo_from(record->first_line);
            std::erase_if(pending_, [&](const BlockRow& row) { return row.first_line >= record->first_line; });
            if (record->row) pending_.push_back({record->first_line, std::move(*record->row)});
        } else if (line.starts_with(REFRESH_MARK)) {
            commits_.push_back({index, std::move(pending_), fresh_});
            pending_.clear();
            table_ = fold_block(commits_.back().block);
            fresh_ = true;
            changed_ = true;
        }
        remember(line);
    }

    // The table to publish, once, after it has changed.
    std::optional<json::object> take_change() {
        if (!changed_ || !fresh_) return std::nullopt;
        changed_ = false;
        return table_;
    }

private:
    // The record that ends with this line, when the kernel vouches for it.
    std::optional<Record> verified_record(std::string_view line, uint64_t index) const {
        const size_t tab2 = line.rfind('\t');
        if (tab2 == std::string_view::npos || tab2 == 0) return std::nullopt;
        const size_t tab1 = line.rfind('\t', tab2 - 1);
        if (tab1 == std::string_view::npos) return std::nullopt;
        const auto process = parse_process_field(line.substr(0, tab1));
        if (!process) return std::nullopt;
        const auto pid = process->pid;
        const size_t pid_slash = process->program.size();

        if (pid == 0) {  // the tool's own rows, one line each
            auto row = parse_trace_line(line);
            for (std::string_view name : UNKNOWN_PROGRAMS)
                if (row && row->program == name) return Record{index, std::move(row)};
            return std::nullopt;
        }
        const auto arg = first_argument(pid, proc_root_);
        if (!arg) return std::nullopt;
        // The name's last line opens this line; its earlier lines are the
        // lines just before it.
        const std::string_view name = *arg;
        const size_t last_lf = name.rfind('\n');
        const size_t earlier = static_cast<size_t>(std::count(name.begin(), name.end(), '\n'));
        if (process->program != name.substr(last_lf == std::string_view::npos ? 0 : last_lf + 1))
            return std::nullopt;
        if (earlier > history_.size()) return std::nullopt;
        std::string joined;
        for (size_t i = history_.size() - earlier; i < history_.size(); ++i) (joined += history_[i]) += '\n';
        if (!name.starts_with(joined)) return std::nullopt;
        return Record{index - earlier, parse_trace_line(std::string(name) + std::string(line.substr(pid_slash)))};
    }

    // Undoes every commit at or after `first_line`: its block is read on.
    void undo_from(uint64_t first_line) {
        while (!commits_.empty() && commits_.back().line >= first_line) {
            Commit undone = std::move(commits_.back());
            commits_.pop_back();
            undone.block.insert(undone.block.end(), pending_.begin(), pending_.end());
            pending_ = std::move(undone.block);
            fresh_ = undone.fresh_before;
            table_ = commits_.empty() ? base_table_ : fold_block(commits_.back().block);
            changed_ = true;
        }
    }

    // Keeps the latest lines, as many as one record can span.
    void remember(std::string_view line) {
        history_.emplace_back(line);
        history_bytes_ += line.size() + 1;
        while (history_bytes_ > NETHOGS_MAX_LINE && !history_.empty()) {
            history_bytes_ -= history_.front().size() + 1;
            history_.pop_front();
        }
        // No record can reach back past the oldest line kept.
        const uint64_t oldest = next_line_ - history_.size();
        while (!commits_.empty() && commits_.front().line < oldest) {
            base_table_ = fold_block(commits_.front().block);
            commits_.pop_front();
        }
    }

    std::filesystem::path proc_root_;
    uint64_t next_line_ = 0;
    std::deque<std::string> history_;
    size_t history_bytes_ = 0;
    std::vector<BlockRow> pending_;
    std::deque<Commit> commits_;
    json::object base_table_;  // committed before the oldest commit kept
    json::object table_;       // the latest committed table
    bool fresh_ = false;
    bool changed_ = false;
};

bool more_to_read(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
}

// Reads the child's output until it ends, fails, holds a line longer than
// NETHOGS_MAX_LINE, or the stop flag is seen. A commit is published once the
// pipe is drained, so that a refresh line that the rest of a name shows to
// be forged is undone before the main loop can see it. What follows the last
// refresh line is dropped.
void read_trace(int fd, NethogsShared& shared, const std::atomic<bool>& stop, const NethogsOptions& options) {
    TraceAssembler assembler(options.machine.proc_root);
    // False once the stop flag is seen.
    const auto take_line = [&](std::string_view bytes) {
        if (stop.load()) return false;
        // A process may name itself with any bytes: such a line is read
        // lossily rather than ending the run for everyone.
        std::string lossy;
        if (!is_valid_utf8(bytes)) bytes = lossy = lossy_utf8(bytes);
        assembler.take(bytes);
        return true;
    };
    const auto publish = [&] {
        auto table = assembler.take_change();
        if (!table) return;
        {
            PoisonGuard guard(shared.mutex, STATE_LOCK);
            std::swap(shared.state.apps, *table);
            shared.state.fresh = true;
            if (options.on_commit_for_tests) options.on_commit_for_tests();
        }
        // The previous table is freed outside the lock.
    };

    char buffer[NETHOGS_READ_BUFFER];
    std::string partial;
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return;
        if (n == 0) {
            publish();
            break;
        }
        std::string_view chunk(buffer, static_cast<size_t>(n));
        for (size_t lf; (lf = chunk.find('\n')) != std::string_view::npos; chunk.remove_prefix(lf + 1)) {
            std::string_view line = chunk.substr(0, lf);
            if (!partial.empty()) {
                if (partial.size() + line.size() > NETHOGS_MAX_LINE) return;
                partial.append(line);
                line = partial;
            }
            if (line.ends_with('\r')) line.remove_suffix(1);
            if (!take_line(line)) return;
            partial.clear();
        }
        if (partial.size() + chunk.size() > NETHOGS_MAX_LINE) return;
        partial.append(chunk);
        if (!more_to_read(fd)) publish();
    }
    if (!partial.empty()) take_line(partial);
}

// One cycle: prepare, start, record, read, end the child, and decide the
// pause before the next start.
std::chrono::milliseconds run_cycle(const NethogsReaderContext& context) {
    NethogsShared& shared = *context.state;
    const double started = now_secs();  // stamps "started" only
    const double started_mono = monotonic_secs();  // times the run
    const IfaceSet ifaces = list_up_ifaces(context.options.machine.sys_class_net);
    {
        PoisonGuard guard(shared.mutex, STATE_LOCK);
        shared.state.started_at = started;
        shared.state.ifaces = ifaces;
    }

    // Standard input stays the daemon's own.
    if (auto child = spawn_child(context.tool, nethogs_args(context.delay_sec, ifaces), ChildStdin::inherited)) {
        {
            PoisonGuard guard(shared.mutex, STATE_LOCK);
            shared.state.pid = static_cast<uint32_t>(child->pid);
        }
        read_trace(child->out.get(), shared, *context.stop, context.options);
        child->out = UniqueFd{};
        // No signal may reach the id once it is reaped and free for reuse.
        {
            PoisonGuard guard(shared.mutex, STATE_LOCK);
            shared.state.pid.reset();
        }
        kill_and_reap(child->pid);
    }

    PoisonGuard guard(shared.mutex, STATE_LOCK);
    NethogsState& state = shared.state;
    state.fresh = false;
    const bool quick = state.restart || monotonic_secs() - started_mono > context.options.min_run;
    state.restart = false;
    return quick ? context.options.quick_delay : context.options.backoff_delay;
}

}  // namespace

// ---- trace lines and up interfaces ----

std::optional<TraceLine> parse_trace_line(std::string_view line) {
    if (!is_valid_utf8(line)) return std::nullopt;
    const size_t tab1 = line.find('\t');
    if (tab1 == std::string_view::npos) return std::nullopt;
    const size_t tab2 = line.find('\t', tab1 + 1);
    if (tab2 == std::string_view::npos || line.find('\t', tab2 + 1) != std::string_view::npos)
        return std::nullopt;

    const auto process = parse_process_field(line.substr(0, tab1));
    if (!process) return std::nullopt;
    const auto sent = parse_figure(line.substr(tab1 + 1, tab2 - tab1 - 1));
    const auto received = parse_figure(line.substr(tab2 + 1));
    if (!sent || !received) return std::nullopt;
    return TraceLine{process->pid, *sent, *received, std::string(process->program)};
}

std::optional<ProcessField> parse_process_field(std::string_view field) {
    // program/pid/uid, the program possibly holding slashes itself.
    const size_t uid_slash = field.rfind('/');
    if (uid_slash == std::string_view::npos || uid_slash == 0) return std::nullopt;
    const size_t pid_slash = field.rfind('/', uid_slash - 1);
    if (pid_slash == std::string_view::npos) return std::nullopt;
    const auto pid = parse_signed<int64_t>(field.substr(pid_slash + 1, uid_slash - pid_slash - 1));
    if (!pid) return std::nullopt;
    return ProcessField{field.substr(0, pid_slash), *pid};
}

std::optional<std::string> is_up_iface(std::string_view entry_name, const std::filesystem::path& net_root) {
    std::string name = lossy_utf8(entry_name);
    if (name == "lo") return std::nullopt;
    const std::filesystem::path dir = net_root / name;
    const auto operstate = read_trimmed(dir / "operstate");
    if (!operstate) return std::nullopt;
    const auto flags_text = read_trimmed(dir / "flags");
    if (!flags_text) return std::nullopt;
    std::string_view flags = *flags_text;
    while (flags.starts_with("0x")) flags.remove_prefix(2);
    const auto value = parse_unsigned<uint32_t>(flags, 16);
    if (!value || (*value & IFF_UP) == 0) return std::nullopt;
    if (*operstate != "up" && *operstate != "unknown") return std::nullopt;
    return name;
}

IfaceSet list_up_ifaces(const std::filesystem::path& net_root) {
    IfaceSet set;
    const DirHandle dir = open_dir(net_root);
    if (!dir) return set;
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        if (auto up = is_up_iface(name, net_root)) set.insert(std::move(*up));
    }
    return set;
}

std::string iface_set_text(const IfaceSet& set) {
    std::string text = "{";
    for (const std::string& name : set) {
        if (text.size() > 1) text += ", ";
        append_quoted(text, name);
    }
    text += '}';
    return text;
}

// ---- supervision ----

NethogsHandle nethogs_start(uint64_t delay_sec, const NethogsOptions& options) {
    NethogsHandle handle{std::make_shared<NethogsShared>(), std::make_shared<std::atomic<bool>>(false),
                         options.machine.sys_class_net};
    const auto tool = find_tool("nethogs", options.machine);
    if (!tool) {
        write_line(stderr, "nethogs not installed: per-app network disabled");
        return handle;
    }
    // Detached: the reader runs for the daemon's lifetime and is never joined;
    // at shutdown the stop flag and the killed child end it.
    NethogsReaderContext context{*tool, handle.state, handle.stop, delay_sec, options};
    spawn_detached([context]() { nethogs_reader(context); });
    return handle;
}

void nethogs_reader(NethogsReaderContext context) {
    const std::atomic<bool>& stop = *context.stop;
    while (!stop.load()) {
        const auto delay = run_cycle(context);
        if (!stop.load()) sleep_monotonic(delay);
    }
}

void nethogs_check_ifaces(const NethogsHandle& handle) {
    const IfaceSet now_up = list_up_ifaces(handle.net_root);
    {
        PoisonGuard guard(handle.state->mutex, STATE_LOCK);
        NethogsState& state = handle.state->state;
        if (!state.pid || now_up == state.ifaces) return;
        state.restart = true;
        // Recorded means not reaped yet: the id still names the child and its
        // group, and the group goes too (a wrapper's own children included).
        ::kill(-static_cast<pid_t>(*state.pid), SIGKILL);
    }
    // Written with the lock released: a standard output that is not drained
    // must not hold up the reader thread.
    write_line(stdout, "interfaces changed (" + iface_set_text(now_up) + "): restarting nethogs");
}

std::optional<NethogsSnapshot> nethogs_snapshot(const NethogsHandle& handle) {
    PoisonGuard guard(handle.state->mutex, STATE_LOCK);
    const NethogsState& state = handle.state->state;
    if (!state.fresh) return std::nullopt;
    return NethogsSnapshot{state.apps, state.started_at};
}

json::object net_json(const NethogsSnapshot& snapshot, double ts) {
    json::object net;
    net["ts"] = json_float(ts);
    net["started"] = json_float(snapshot.started_at);
    net["procs"] = snapshot.apps;
    return net;
}

void nethogs_stop(const NethogsHandle& handle) {
    handle.stop->store(true);
    PoisonGuard guard(handle.state->mutex, STATE_LOCK);
    if (const auto pid = handle.state->state.pid) ::kill(-static_cast<pid_t>(*pid), SIGKILL);  // the whole group
}

}  // namespace tarvi
