#include "probes/lanproto/capture_filter.hpp"

#include "probes/util.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <system_error>

namespace tarvi {

namespace {

constexpr uint32_t LINKTYPE_ETHERNET = 1;
constexpr uint32_t CAPTURE_SNAP_LEN = 65535;

void put_le(std::array<uint8_t, 24>& out, size_t at, uint32_t value, size_t size) {
    for (size_t i = 0; i < size; ++i) out[at + i] = uint8_t(value >> (8 * i));
}

// Where the empty capture goes: the machine's temporary directory, by
// default $TMPDIR (whatever it holds, read now) or /tmp.
std::filesystem::path bpf_temp_base(const MachinePaths& machine) {
    if (machine.tmp_dir) return *machine.tmp_dir;
    const char* base = std::getenv("TMPDIR");
    return std::filesystem::path(base ? base : "/tmp");
}

std::string unsafe_dir_error(const std::filesystem::path& dir, std::string_view why) {
    return "unsafe temporary directory " + lossy_utf8(dir.native()) + ": " + std::string(why);
}

// A fresh directory of our own for the empty capture.
struct PrivateDir {
    std::filesystem::path path;
    UniqueFd fd;
};

// Makes a new directory "tarvi-bpf-PID.XXXXXX" (random suffix, mode 0700)
// under `base`, whose missing parents get mode 0777, and opens it. The base
// is usually world-writable, so the name is one that nobody can take first,
// and what is opened must still be that directory: not a link, ours and
// writable by nobody else. On failure sets `error`.
std::optional<PrivateDir> make_private_dir(const std::filesystem::path& base, std::string& error) {
    std::error_code ec;
    if (!base.empty()) {
        std::filesystem::create_directories(base, ec);
        if (ec) {
            error = os_error_text(ec.value());
            return std::nullopt;
        }
    }
    std::string name = (base / ("tarvi-bpf-" + std::to_string(::getpid()) + ".XXXXXX")).native();
    if (::mkdtemp(name.data()) == nullptr) {
        error = os_error_text(errno);
        return std::nullopt;
    }
    PrivateDir dir{name, open_dir_nofollow(name)};
    if (!dir.fd) {
        const int err = errno;
        const auto why = unopenable_dir_reason(dir.path);
        error = why ? unsafe_dir_error(dir.path, *why) : os_error_text(err);
        return std::nullopt;
    }
    struct stat st;
    if (::fstat(dir.fd.get(), &st) != 0) {
        error = os_error_text(errno);
        return std::nullopt;
    }
    if (const auto why = foreign_dir_reason(st)) {
        error = unsafe_dir_error(dir.path, *why);
        return std::nullopt;
    }
    return dir;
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
    auto dir = make_private_dir(bpf_temp_base(machine), result.error);
    if (!dir) return result;

    const auto header = pcap_header(LINKTYPE_ETHERNET, CAPTURE_SNAP_LEN);
    UniqueFd file(
        ::openat(dir->fd.get(), "empty.pcap", O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!file) {
        result.error = os_error_text(errno);
        return result;
    }
    if (!write_all(file.get(), std::string_view(reinterpret_cast<const char*>(header.data()), header.size()))) {
        result.error = os_error_text(errno);
        return result;
    }
    file = UniqueFd();

    const auto tcpdump = find_tool("tcpdump", machine);
    if (!tcpdump) {
        result.error = "tcpdump is not installed";
        return result;
    }
    // No time-out: while tcpdump works, the listener waits.
    const ToolRunResult run =
        run_tool(tcpdump->native(), {"-r", (dir->path / "empty.pcap").native(), "-dd", std::string(expression)},
                 ToolRun{.timeout = std::nullopt, .capture_errors = true}, machine);
    if (!run.output) {
        if (run.failure == ToolFailure::not_started) result.error = os_error_text(run.start_error);
        return result;
    }
    // The file goes through the descriptor of the directory we made, and
    // rmdir removes only an empty directory: whatever a rename may have put
    // at the path meanwhile is never emptied.
    ::unlinkat(dir->fd.get(), "empty.pcap", 0);
    ::rmdir(dir->path.c_str());

    result.program = parse_bpf_listing(lossy_utf8(run.output->output));
    if (result.program.empty())
        result.error = truncate_chars(trim_white_space(lossy_utf8(run.output->errors)), FILTER_ERROR_MAX_CHARS);
    return result;
}

}  // namespace tarvi
