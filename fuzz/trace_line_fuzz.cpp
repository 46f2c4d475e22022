// Feeds arbitrary bytes to the nethogs trace-line parser as one line. An
// accepted line must be three tab-separated fields of valid UTF-8, the
// program the first field's text before "/pid/uid", and each figure the
// value that the C library reads from the trimmed field.
#include "fuzz/fuzz_check.hpp"
#include "helper/nethogs/trace_line.hpp"
#include "probes/util/text.hpp"

#include <clocale>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

using namespace tarvi;

// strtod over the whole field, which must be taken whole; the field passed
// the parser's stricter syntax, so both read the same number.
void check_figure(std::string_view field, double parsed) {
    const std::string text(trim_white_space(field));
    char* end = nullptr;
    const double expected = std::strtod(text.c_str(), &end);
    FUZZ_CHECK(end == text.c_str() + text.size());
    if (std::isnan(expected)) {
        FUZZ_CHECK(std::isnan(parsed));
    } else {
        FUZZ_CHECK(parsed == expected);
    }
    FUZZ_CHECK(std::signbit(parsed) == std::signbit(expected));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::setlocale(LC_ALL, "C");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    const auto parsed = parse_trace_line(line);
    if (!parsed) return 0;

    FUZZ_CHECK(is_valid_utf8(line));
    const size_t tab1 = line.find('\t');
    const size_t tab2 = line.find('\t', tab1 + 1);
    FUZZ_CHECK(tab1 != std::string_view::npos && tab2 != std::string_view::npos);
    FUZZ_CHECK(line.find('\t', tab2 + 1) == std::string_view::npos);

    // The first field is the program, "/", the pid as written, "/", the uid.
    const std::string_view first = line.substr(0, tab1);
    FUZZ_CHECK(first.starts_with(parsed->program + "/"));
    const std::string_view rest = first.substr(parsed->program.size() + 1);
    const size_t slash = rest.find('/');
    FUZZ_CHECK(slash != std::string_view::npos);
    FUZZ_CHECK(rest.find('/', slash + 1) == std::string_view::npos);
    const std::string pid_text(rest.substr(0, slash));
    char* end = nullptr;
    errno = 0;
    const long long pid = std::strtoll(pid_text.c_str(), &end, 10);
    FUZZ_CHECK(errno == 0 && end == pid_text.c_str() + pid_text.size());
    FUZZ_CHECK(pid == parsed->pid);

    check_figure(line.substr(tab1 + 1, tab2 - tab1 - 1), parsed->sent);
    check_figure(line.substr(tab2 + 1), parsed->received);
    return 0;
}
