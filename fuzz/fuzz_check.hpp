// Checks shared by the fuzz targets: a broken invariant prints what failed
// and aborts, which libFuzzer reports as a finding with its input.
#pragma once

#include "probes/gpu.hpp"
#include "probes/lanproto.hpp"
#include "probes/util.hpp"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <unistd.h>
#include <string>

#define FUZZ_CHECK(condition)                                                                  \
    do {                                                                                       \
        if (!(condition)) {                                                                    \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                      \
        }                                                                                      \
    } while (0)

namespace tarvi::fuzz {

// Deeper than any value a target builds, so a written text always reads back.
inline constexpr unsigned REPARSE_MAX_DEPTH = 10000;

inline json::value parse_or_abort(std::string_view text) {
    std::optional<json::value> value = parse_tool_json(text, REPARSE_MAX_DEPTH);
    FUZZ_CHECK(value.has_value());
    return std::move(*value);
}

// An integer of either kind, as a signed 128-bit number.
inline __int128 integer_of(const json::value& v) {
    return v.is_int64() ? __int128(v.get_int64()) : __int128(v.get_uint64());
}

// `read` is what the parser gives for the text written from `written`:
// integers keep their value, a non-finite float reads back as null, and a
// finite one as the same float, to the last bit.
inline bool same_after_write(const json::value& written, const json::value& read) {
    switch (written.kind()) {
    case json::kind::null: return read.is_null();
    case json::kind::bool_: return read.is_bool() && read.get_bool() == written.get_bool();
    case json::kind::int64:
    case json::kind::uint64:
        return (read.is_int64() || read.is_uint64()) && integer_of(read) == integer_of(written);
    case json::kind::double_: {
        const double x = written.get_double();
        if (!std::isfinite(x)) return read.is_null();
        if (!read.is_double()) return false;
        return read.get_double() == x;
    }
    case json::kind::string: return read.is_string() && read.get_string() == written.get_string();
    case json::kind::array: {
        if (!read.is_array() || read.get_array().size() != written.get_array().size()) return false;
        for (size_t i = 0; i < written.get_array().size(); ++i)
            if (!same_after_write(written.get_array()[i], read.get_array()[i])) return false;
        return true;
    }
    case json::kind::object: {
        const json::object& a = written.get_object();
        if (!read.is_object() || read.get_object().size() != a.size()) return false;
        auto b = read.get_object().begin();
        for (auto it = a.begin(); it != a.end(); ++it, ++b)
            if (it->key() != b->key() || !same_after_write(it->value(), b->value())) return false;
        return true;
    }
    }
    return false;
}

// The written text is valid UTF-8 and reads back as the same value.
inline void check_written(const json::value& value) {
    const std::string text = json_text(value);
    FUZZ_CHECK(is_valid_utf8(text));
    FUZZ_CHECK(same_after_write(value, parse_or_abort(text)));
}

// A fixture directory "<tag>-<pid>" on tmpfs (else the temporary directory),
// made at the first call and removed at exit.
inline const std::filesystem::path& fixture_dir(const char* tag) {
    namespace fs = std::filesystem;
    static fs::path* dir = nullptr;
    if (!dir) {
        std::error_code ec;
        const fs::path base = fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
        dir = new fs::path(base / (std::string(tag) + "-" + std::to_string(::getpid())));  // never freed: read at exit
        fs::create_directories(*dir);
        std::atexit([] {
            std::error_code ignored;
            fs::remove_all(*dir, ignored);
        });
    }
    return *dir;
}

// The characters of valid UTF-8 text: the bytes that are no continuation.
inline size_t char_count(std::string_view text) {
    size_t n = 0;
    for (char c : text) n += (static_cast<uint8_t>(c) & 0xC0) != 0x80;
    return n;
}

// A value that must be a string holding valid UTF-8.
inline void check_text(const json::value& value) {
    FUZZ_CHECK(value.is_string());
    FUZZ_CHECK(is_valid_utf8(value.get_string()));
}

}  // namespace tarvi::fuzz
