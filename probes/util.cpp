#include "probes/util.hpp"
#include "probes/unicode_tables.hpp"

#include <boost/json/basic_parser_impl.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <ctime>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

namespace tarvi {

namespace {

// ---- UTF-8 ----

constexpr char32_t REPLACEMENT = 0xFFFD;

struct Decoded {
    char32_t c;     // REPLACEMENT for an ill-formed sequence
    size_t length;  // bytes taken: the whole sequence, or its maximal subpart
    bool valid;
};

// One character at `at`; an ill-formed sequence takes its maximal subpart
// (at least one byte), as Unicode's well-formed byte sequence table says.
inline Decoded decode_utf8(std::string_view s, size_t at) {
    const auto b = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
    const uint8_t lead = b(at);
    if (lead < 0x80) return {lead, 1, true};
    size_t need;
    uint8_t lo = 0x80, hi = 0xBF;  // range of the second byte
    char32_t c;
    if (lead >= 0xC2 && lead <= 0xDF) { need = 1; c = lead & 0x1F; }
    else if (lead == 0xE0) { need = 2; lo = 0xA0; c = lead & 0x0F; }
    else if (lead >= 0xE1 && lead <= 0xEC) { need = 2; c = lead & 0x0F; }
    else if (lead == 0xED) { need = 2; hi = 0x9F; c = lead & 0x0F; }
    else if (lead >= 0xEE && lead <= 0xEF) { need = 2; c = lead & 0x0F; }
    else if (lead == 0xF0) { need = 3; lo = 0x90; c = lead & 0x07; }
    else if (lead >= 0xF1 && lead <= 0xF3) { need = 3; c = lead & 0x07; }
    else if (lead == 0xF4) { need = 3; hi = 0x8F; c = lead & 0x07; }
    else return {REPLACEMENT, 1, false};
    for (size_t k = 1; k <= need; ++k) {
        if (at + k >= s.size()) return {REPLACEMENT, k, false};
        const uint8_t x = b(at + k);
        const uint8_t l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        if (x < l || x > h) return {REPLACEMENT, k, false};
        c = (c << 6) | (x & 0x3F);
    }
    return {c, need + 1, true};
}

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// ---- JSON text ----

void append_number(std::string& out, double x) {
    if (!std::isfinite(x)) {
        out += "null";
        return;
    }
    if (x == 0) {
        out += std::signbit(x) ? "-0.0" : "0.0";
        return;
    }
    // The shortest digits that read back to x, as d.ddde±XX.
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<size_t>(end - buf));
    const size_t e_at = sci.find('e');
    std::string_view mantissa = sci.substr(0, e_at);
    int exponent = 0;
    std::string_view exp_text = sci.substr(e_at + 1);
    if (exp_text.front() == '+') exp_text.remove_prefix(1);
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
    if (mantissa.front() == '-') {
        out += '-';
        mantissa.remove_prefix(1);
    }
    std::string digits;
    for (char ch : mantissa)
        if (ch != '.') digits += ch;

    const double magnitude = std::fabs(x);
    if (magnitude >= 1e-5 && magnitude < 1e16) {
        if (exponent >= 0) {
            const size_t int_len = static_cast<size_t>(exponent) + 1;
            if (digits.size() <= int_len) {
                out += digits;
                out.append(int_len - digits.size(), '0');
                out += ".0";
            } else {
                out.append(digits, 0, int_len);
                out += '.';
                out.append(digits, int_len);
            }
        } else {
            out += "0.";
            out.append(static_cast<size_t>(-exponent - 1), '0');
            out += digits;
        }
        return;
    }
    out += digits[0];
    if (digits.size() > 1) {
        out += '.';
        out.append(digits, 1);
    }
    out += 'e';
    out += std::to_string(exponent);
}

void append_string(std::string& out, std::string_view s) {
    static constexpr char HEX[] = "0123456789abcdef";
    out += '"';
    for (char ch : s) {
        const auto u = static_cast<unsigned char>(ch);
        switch (ch) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (u < 0x20) {
                    out += "\\u00";
                    out += HEX[u >> 4];
                    out += HEX[u & 0xF];
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
}

template <typename T>
void append_integer(std::string& out, T v) {
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, end);
}

// Builds the value tree of one document like Boost's own parser, but reads
// each float from its whole text with from_chars: Boost 1.81's own
// conversion can be one step off in the last bit.
struct ExactNumbersHandler {
    static constexpr std::size_t max_array_size = -1;
    static constexpr std::size_t max_object_size = -1;
    static constexpr std::size_t max_string_size = -1;
    static constexpr std::size_t max_key_size = -1;

    json::value_stack st;
    std::string number;  // the text of the number being read

    bool on_document_begin(boost::system::error_code&) { return true; }
    bool on_document_end(boost::system::error_code&) { return true; }
    bool on_array_begin(boost::system::error_code&) { return true; }
    bool on_array_end(std::size_t n, boost::system::error_code&) { st.push_array(n); return true; }
    bool on_object_begin(boost::system::error_code&) { return true; }
    bool on_object_end(std::size_t n, boost::system::error_code&) { st.push_object(n); return true; }
    bool on_string_part(json::string_view s, std::size_t, boost::system::error_code&) { st.push_chars(s); return true; }
    bool on_string(json::string_view s, std::size_t, boost::system::error_code&) { st.push_string(s); return true; }
    bool on_key_part(json::string_view s, std::size_t, boost::system::error_code&) { st.push_chars(s); return true; }
    bool on_key(json::string_view s, std::size_t, boost::system::error_code&) { st.push_key(s); return true; }
    bool on_number_part(json::string_view s, boost::system::error_code&) { number.append(s.data(), s.size()); return true; }
    bool on_int64(int64_t i, json::string_view, boost::system::error_code&) { number.clear(); st.push_int64(i); return true; }
    bool on_uint64(uint64_t u, json::string_view, boost::system::error_code&) { number.clear(); st.push_uint64(u); return true; }
    bool on_double(double d, json::string_view s, boost::system::error_code& error) {
        // A number beyond the largest float cannot be told truly: the
        // document is not read at all rather than carry an infinity.
        if (std::isinf(d)) {
            error = json::error::exponent_overflow;
            return false;
        }
        number.append(s.data(), s.size());
        double exact = 0;
        const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), exact);
        // Below the smallest float keeps Boost's reading, 0.
        st.push_double(ec == std::errc{} && end == number.data() + number.size() ? exact : d);
        number.clear();
        return true;
    }
    bool on_bool(bool b, boost::system::error_code&) { st.push_bool(b); return true; }
    bool on_null(boost::system::error_code&) { st.push_null(); return true; }
    bool on_comment_part(json::string_view, boost::system::error_code&) { return true; }
    bool on_comment(json::string_view, boost::system::error_code&) { return true; }
};

// ---- files ----

// One lock per snapshot name: two writes of one name share the temporary file.
struct SnapshotWriters {
    std::mutex registry_lock;
    std::map<std::string, std::mutex, std::less<>> locks;  // under registry_lock
    std::atomic<bool> closed{false};  // set once by close_snapshot_writes
};

SnapshotWriters& snapshot_writers() {
    static SnapshotWriters writers;
    return writers;
}

std::mutex& write_lock(std::string_view name) {
    SnapshotWriters& writers = snapshot_writers();
    std::lock_guard guard(writers.registry_lock);
    auto it = writers.locks.find(name);
    if (it == writers.locks.end()) it = writers.locks.try_emplace(std::string(name)).first;
    return it->second;
}

bool write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        text.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// `dir` as a path to open: "." when empty, without trailing slashes (with
// them, "link/" names what the link points to).
std::string dir_path_text(const std::filesystem::path& dir) {
    std::string path = dir.empty() ? std::string(".") : dir.native();
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// Writes `text` whole into `name` in the directory open on `dir_fd`, made
// with mode 0666 less the umask when missing, then sets mode 0644. Opening
// does not follow a link and does not block (a FIFO without reader fails at
// once); what is opened must be a regular file of one link, so neither a
// FIFO nor a hard link to another file is ever written. False when the text
// is not whole in the file.
bool write_temporary(int dir_fd, const char* name, std::string_view text) {
    UniqueFd fd(::openat(dir_fd, name, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666));
    if (!fd) return false;
    struct stat st;
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) return false;
    if (::ftruncate(fd.get(), 0) != 0 || !write_all(fd.get(), text)) return false;
    ::fchmod(fd.get(), 0644);  // on failure the file keeps the mode it was made with
    // A failed close can mean lost data (a full disk on some file systems).
    return ::close(fd.release()) == 0;
}

bool has_key_prefix(std::string_view line, std::string_view key) {
    return line.substr(0, key.size()) == key;
}

// Takes the next line off the front of `rest`, with the rules of split_lines.
std::optional<std::string_view> next_line(std::string_view& rest) {
    if (rest.empty()) return std::nullopt;
    const size_t nl = rest.find('\n');
    if (nl == std::string_view::npos) {
        const std::string_view last = rest;
        rest = {};
        return last;
    }
    std::string_view line = rest.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    rest.remove_prefix(nl + 1);
    return line;
}

// The whole file at `path`: read_file without building a path object, for
// the per-process files read on every pass.
std::optional<std::string> read_whole(const char* path) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    UniqueFd owner(fd);
    std::string out;
    char buf[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

// "<root>/<pid>/<name>", built without path normalisation: called for every
// process on every pass.
std::string proc_file(const std::filesystem::path& proc_root, const std::string& pid, std::string_view name) {
    std::string path = proc_root.native();
    path += '/';
    path += pid;
    path += '/';
    path += name;
    return path;
}

}  // namespace

// ---- clock, run directory, snapshot files ----

double now_secs() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    if (ts.tv_sec < 0) return 0.0;
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::filesystem::path run_dir() {
    const char* dir = std::getenv("TARVI_RUN_DIR");
    return dir ? std::filesystem::path(dir) : std::filesystem::path(DEFAULT_RUN_DIR);
}

void write_json(std::string_view name, const json::value& value) {
    const std::string tmp = "." + std::string(name) + ".tmp";
    const std::string final_name(name);
    const std::string text = json_text(value);

    std::lock_guard guard(write_lock(name));
    if (snapshot_writers().closed.load()) return;
    // Opened for this write alone: a directory removed and made again is
    // written into, and a link put in its place is not followed.
    const UniqueFd dir = open_dir_nofollow(run_dir());
    if (!dir) return;
    if (!write_temporary(dir.get(), tmp.c_str(), text) ||
        ::renameat(dir.get(), tmp.c_str(), dir.get(), final_name.c_str()) != 0)
        ::unlinkat(dir.get(), tmp.c_str(), 0);
}

void close_snapshot_writes() {
    SnapshotWriters& writers = snapshot_writers();
    writers.closed.store(true);
    // A writer never takes the registry lock while it holds its name's lock.
    std::lock_guard guard(writers.registry_lock);
    for (auto& [name, lock] : writers.locks) std::lock_guard wait_for_writer(lock);
}

UniqueFd open_dir_nofollow(const std::filesystem::path& dir) {
    return UniqueFd(::open(dir_path_text(dir).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

std::optional<std::string_view> unopenable_dir_reason(const std::filesystem::path& dir) {
    struct stat st;
    if (::lstat(dir_path_text(dir).c_str(), &st) != 0) return std::nullopt;
    if (S_ISLNK(st.st_mode)) return DIR_IS_SYMLINK;
    if (!S_ISDIR(st.st_mode)) return DIR_IS_NOT_DIRECTORY;
    return std::nullopt;
}

std::optional<std::string_view> foreign_dir_reason(const struct stat& st) {
    if (st.st_uid != ::geteuid()) return DIR_OWNED_BY_OTHER;
    if (st.st_mode & (S_IWGRP | S_IWOTH)) return DIR_WRITABLE_BY_OTHERS;
    return std::nullopt;
}

void append_json(std::string& out, const json::value& value) {
    switch (value.kind()) {
        case json::kind::null: out += "null"; break;
        case json::kind::bool_: out += value.get_bool() ? "true" : "false"; break;
        case json::kind::int64: append_integer(out, value.get_int64()); break;
        case json::kind::uint64: append_integer(out, value.get_uint64()); break;
        case json::kind::double_: append_number(out, value.get_double()); break;
        case json::kind::string: append_string(out, value.get_string()); break;
        case json::kind::array: {
            out += '[';
            bool first = true;
            for (const auto& v : value.get_array()) {
                if (!first) out += ',';
                first = false;
                append_json(out, v);
            }
            out += ']';
            break;
        }
        case json::kind::object: {
            out += '{';
            bool first = true;
            for (const auto& kv : value.get_object()) {
                if (!first) out += ',';
                first = false;
                append_string(out, kv.key());
                out += ':';
                append_json(out, kv.value());
            }
            out += '}';
            break;
        }
    }
}

std::string json_text(const json::value& value) {
    std::string out;
    append_json(out, value);
    return out;
}

json::value json_float(double x) {
    return std::isfinite(x) ? json::value(x) : json::value(nullptr);
}

std::optional<json::value> parse_tool_json(std::string_view text, unsigned max_depth) {
    json::parse_options options;
    options.max_depth = max_depth;
    json::basic_parser<ExactNumbersHandler> parser(options);
    parser.handler().st.reset();
    boost::system::error_code ec;
    const size_t used = parser.write_some(false, text.data(), text.size(), ec);
    if (ec || used < text.size()) return std::nullopt;
    return parser.handler().st.release();
}

// ---- files ----

std::optional<std::string> read_file(const std::filesystem::path& path) { return read_whole(path.c_str()); }

std::optional<std::string> read_trimmed(const std::filesystem::path& path) {
    auto text = read_file(path);
    if (!text || !is_valid_utf8(*text)) return std::nullopt;
    return std::string(trim_white_space(*text));
}

std::vector<int32_t> list_pids(const std::filesystem::path& proc_root) {
    std::vector<int32_t> pids;
    DIR* dir = ::opendir(proc_root.c_str());
    if (!dir) return pids;
    while (const dirent* entry = ::readdir(dir)) {
        if (auto pid = parse_pid(entry->d_name)) pids.push_back(*pid);
    }
    ::closedir(dir);
    return pids;
}

std::optional<int32_t> parse_pid(std::string_view name) {
    bool negative = false;
    if (!name.empty() && (name.front() == '+' || name.front() == '-')) {
        negative = name.front() == '-';
        name.remove_prefix(1);
    }
    if (name.empty() || name.front() == '+' || name.front() == '-') return std::nullopt;
    const auto magnitude = parse_unsigned<uint64_t>(name);
    if (!magnitude) return std::nullopt;
    const int64_t value = negative ? -static_cast<int64_t>(std::min<uint64_t>(*magnitude, 1ULL << 32))
                                   : static_cast<int64_t>(std::min<uint64_t>(*magnitude, 1ULL << 32));
    if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
    return static_cast<int32_t>(value);
}

// ---- text ----

bool is_valid_utf8(std::string_view bytes) {
    for (size_t i = 0; i < bytes.size();) {
        if (static_cast<uint8_t>(bytes[i]) < 0x80) {  // kernel text is nearly all ASCII
            ++i;
            continue;
        }
        const Decoded d = decode_utf8(bytes, i);
        if (!d.valid) return false;
        i += d.length;
    }
    return true;
}

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (size_t i = 0; i < bytes.size();) {
        const Decoded d = decode_utf8(bytes, i);
        if (d.valid)
            out.append(bytes.substr(i, d.length));
        else
            append_utf8(out, REPLACEMENT);
        i += d.length;
    }
    return out;
}

std::string truncate_chars(std::string_view text, size_t n) {
    size_t at = 0;
    for (size_t count = 0; count < n && at < text.size(); ++count) at += decode_utf8(text, at).length;
    return std::string(text.substr(0, at));
}

bool is_white_space(char32_t c) { return in_unicode_ranges(WHITE_SPACE_CHARS, c); }

std::string_view trim_white_space(std::string_view text) {
    size_t start = 0;
    while (start < text.size()) {
        const Decoded d = decode_utf8(text, start);
        if (!d.valid || !is_white_space(d.c)) break;
        start += d.length;
    }
    // From the back, one character at a time: the cost is the white space
    // removed, never the whole text.
    size_t end = text.size();
    while (end > start) {
        size_t lead = end - 1;
        while (lead > start && end - lead < 4 && (static_cast<uint8_t>(text[lead]) & 0xC0) == 0x80) --lead;
        const Decoded d = decode_utf8(text, lead);
        if (!d.valid || lead + d.length != end || !is_white_space(d.c)) break;
        end = lead;
    }
    return text.substr(start, end - start);
}

std::vector<std::string_view> split_white_space(std::string_view text) {
    std::vector<std::string_view> fields;
    size_t field_start = 0;
    bool in_field = false;
    for (size_t i = 0; i < text.size();) {
        const Decoded d = decode_utf8(text, i);
        const bool space = d.valid && is_white_space(d.c);
        if (space && in_field) fields.push_back(text.substr(field_start, i - field_start));
        if (!space && !in_field) field_start = i;
        in_field = !space;
        i += d.length;
    }
    if (in_field) fields.push_back(text.substr(field_start));
    return fields;
}

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (auto line = next_line(text)) lines.push_back(*line);
    return lines;
}

// ---- tools ----

std::vector<std::filesystem::path> path_entries(std::string_view path_value) {
    std::vector<std::filesystem::path> entries;
    for (;;) {
        const size_t colon = path_value.find(':');
        entries.emplace_back(std::string(path_value.substr(0, colon)));
        if (colon == std::string_view::npos) break;
        path_value.remove_prefix(colon + 1);
    }
    return entries;
}

std::optional<std::filesystem::path> first_regular_file(std::vector<std::filesystem::path> dirs,
                                                        std::string_view name) {
    for (const auto& dir : dirs) {
        std::string candidate = dir.native();
        if (!candidate.empty() && candidate.back() != '/') candidate += '/';
        candidate += name;
        struct stat st {};
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return std::filesystem::path(candidate);
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> find_tool(std::string_view name) {
    std::vector<std::filesystem::path> dirs;
    if (const char* path = std::getenv("PATH")) dirs = path_entries(path);
    for (const char* dir : FALLBACK_TOOL_DIRS) dirs.emplace_back(dir);
    return first_regular_file(std::move(dirs), name);
}

// ---- descriptors and errors ----

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = o.release();
    }
    return *this;
}

UniqueFd::~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
}

std::string os_error_text(int err) {
    return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

[[noreturn]] void internal_failure(std::string_view what) {
    std::string line(what);
    line += '\n';
    (void)!::write(2, line.data(), line.size());
    if (::syscall(SYS_gettid) == ::getpid()) std::_Exit(101);
    pthread_exit(nullptr);
}

void spawn_detached(std::function<void()> body) {
    // An exception that escapes the body (memory exhausted) ends this thread
    // alone, never the process.
    auto guarded = [body = std::move(body)] {
        try {
            body();
        } catch (const std::exception& e) {
            internal_failure(std::string("thread failed: ") + e.what());
        }
    };
    try {
        std::thread(std::move(guarded)).detach();
    } catch (const std::system_error& e) {
        internal_failure("failed to spawn thread: " + os_error_text(e.code().value()));
    }
}

PoisonGuard::PoisonGuard(PoisonableMutex& mutex, std::string_view name)
    : mutex_(mutex), exceptions_at_lock_(std::uncaught_exceptions()) {
    mutex_.mutex_.lock();
    if (mutex_.poisoned_) {
        mutex_.mutex_.unlock();
        internal_failure(std::string(name) + " lock poisoned");
    }
}

PoisonGuard::~PoisonGuard() {
    if (std::uncaught_exceptions() > exceptions_at_lock_) mutex_.poisoned_ = true;
    mutex_.mutex_.unlock();
}

// ---- process metrics ----

uint64_t scan_counter(std::string_view text, std::string_view key) {
    while (auto line_or_none = next_line(text)) {
        const std::string_view line = *line_or_none;
        if (!has_key_prefix(line, key)) continue;
        if (auto v = parse_unsigned<uint64_t>(trim_white_space(line.substr(key.size())))) return *v;
    }
    return 0;
}

json::object io_counters_map(const std::vector<int32_t>& pids, const std::filesystem::path& proc_root) {
    json::object table;
    table.reserve(pids.size());
    for (int32_t pid : pids) {
        const std::string key = std::to_string(pid);
        auto text = read_whole(proc_file(proc_root, key, "io").c_str());
        if (!text || !is_valid_utf8(*text)) continue;
        table[key] = json::array{scan_counter(*text, "read_bytes:"), scan_counter(*text, "write_bytes:")};
    }
    return table;
}

json::object pss_map(const std::vector<int32_t>& pids, const std::filesystem::path& proc_root) {
    json::object table;
    for (int32_t pid : pids) {
        const std::string key = std::to_string(pid);
        auto text = read_whole(proc_file(proc_root, key, "smaps_rollup").c_str());
        if (!text || !is_valid_utf8(*text)) continue;
        std::string_view rest = *text;
        while (auto line_or_none = next_line(rest)) {
            const std::string_view line = *line_or_none;
            if (!has_key_prefix(line, "Pss:")) continue;
            const auto words = split_white_space(line.substr(4));
            if (words.empty()) continue;
            if (auto kb = parse_unsigned<uint64_t>(words.front())) {
                // Saturates rather than wrapping on a count no kernel prints.
                uint64_t bytes;
                if (__builtin_mul_overflow(*kb, uint64_t{1024}, &bytes)) bytes = UINT64_MAX;
                table[key] = bytes;
                break;
            }
        }
    }
    return table;
}

json::object gpu_map(const std::unordered_map<int32_t, json::object>& sample) {
    std::vector<int32_t> pids;
    pids.reserve(sample.size());
    for (const auto& [pid, _] : sample) pids.push_back(pid);
    std::sort(pids.begin(), pids.end());
    json::object table;
    for (int32_t pid : pids) table[std::to_string(pid)] = sample.at(pid);
    return table;
}

}  // namespace tarvi

// ---- address texts ----

namespace tarvi {

std::string ipv4_text(const std::array<uint8_t, 4>& bytes) {
    std::string text;
    text.reserve(15);
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0) text += '.';
        char digits[3];
        auto end = std::to_chars(digits, digits + sizeof digits, bytes[i]).ptr;
        text.append(digits, end);
    }
    return text;
}

std::string ipv6_text(const std::array<uint8_t, 16>& bytes) {
    // 80 zero bits, 16 one bits, then the IPv4 address.
    bool mapped = bytes[10] == 0xff && bytes[11] == 0xff;
    for (size_t i = 0; i < 10 && mapped; ++i) mapped = bytes[i] == 0;
    if (mapped) return "::ffff:" + ipv4_text({bytes[12], bytes[13], bytes[14], bytes[15]});

    std::array<uint16_t, 8> groups;
    for (size_t i = 0; i < groups.size(); ++i)
        groups[i] = uint16_t(bytes[2 * i] << 8 | bytes[2 * i + 1]);

    // The longest run of zero groups; a run must beat the previous one
    // strictly, so the first of equal runs wins.
    size_t best_at = 0, best_len = 0;
    for (size_t i = 0; i < groups.size();) {
        if (groups[i] != 0) { ++i; continue; }
        size_t j = i;
        while (j < groups.size() && groups[j] == 0) ++j;
        if (j - i > best_len) { best_at = i; best_len = j - i; }
        i = j;
    }
    if (best_len < 2) best_len = 0;

    std::string text;
    text.reserve(39);
    auto append_groups = [&](size_t from, size_t to) {
        for (size_t i = from; i < to; ++i) {
            if (i > from) text += ':';
            char digits[4];
            auto end = std::to_chars(digits, digits + sizeof digits, groups[i], 16).ptr;
            text.append(digits, end);
        }
    };
    if (best_len == 0) {
        append_groups(0, groups.size());
    } else {
        append_groups(0, best_at);
        text += "::";
        append_groups(best_at + best_len, groups.size());
    }
    return text;
}

}  // namespace tarvi
