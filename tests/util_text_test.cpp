// UTF-8, White_Space, lines and strict numbers.
#include "probes/util/text.hpp"
#include "tests/unicode_data.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

using namespace tarvi;

TEST(Text, TruncateCountsCharacters) {
    const std::string text = "a\u00e9\u6f22\u5b57";
    EXPECT_EQ(truncate_chars(text, 3), "a\u00e9\u6f22");
    EXPECT_EQ(truncate_chars(text, 0), "");
    EXPECT_EQ(truncate_chars(text, 10), text);
}

TEST(Text, LossyUtf8ReplacesEachMaximalSubpart) {
    const std::pair<std::string, std::string> cases[] = {
        {"abc", "abc"},
        {"a\xff" "b", "a\uFFFDb"},
        {"\xe2\x82", "\uFFFD"},                     // cut three-byte sequence: one replacement
        {"\xe2\x82" "a", "\uFFFDa"},
        {"\xf0\x80\x80", "\uFFFD\uFFFD\uFFFD"},      // F0 80 is not a valid start of a subpart
        {"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},      // surrogates
        {"\xc0\xaf", "\uFFFD\uFFFD"},               // overlong
        {"\xf4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"\xf0\x9f\x98", "\uFFFD"},
        {"\xf0\x9f\x98\x80", "\U0001F600"},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(lossy_utf8(in), out);
        EXPECT_EQ(is_valid_utf8(in), in == out);
    }
}

TEST(Text, WhiteSpaceSplitAndLines) {
    EXPECT_EQ(split_white_space(" a\u2003b\t\tc \u0085"), (std::vector<std::string_view>{"a", "b", "c"}));
    EXPECT_TRUE(split_white_space(" \u3000 ").empty());
    EXPECT_EQ(split_lines("a\r\nb\n\nc\r"), (std::vector<std::string_view>{"a", "b", "", "c\r"}));
    EXPECT_EQ(split_lines("a\n"), (std::vector<std::string_view>{"a"}));
    EXPECT_TRUE(split_lines("").empty());
}

TEST(Text, StrictSignedNumbers) {
    const std::pair<const char*, std::optional<int64_t>> cases[] = {
        {"-0", 0},
        {"+9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", {}},
        {"-9223372036854775809", {}},
        {"--1", {}},
        {"-+1", {}},
        {"1.0", {}},
    };
    for (auto [text, value] : cases) EXPECT_EQ(parse_signed<int64_t>(text), value) << text;
    EXPECT_EQ(parse_signed<int8_t>("-128"), int8_t{-128});
    EXPECT_EQ(parse_signed<int8_t>("128"), std::nullopt);
}

TEST(Text, StrictFloatNumbers) {
    constexpr double INF = std::numeric_limits<double>::infinity();
    const std::pair<const char*, std::optional<double>> cases[] = {
        {"inf", INF},
        {"NaN", NAN},
        {"-Infinity", -INF},
        {"+nan", NAN},
        {"3.05574e+06", 3.05574e6},
        {"1E-2", 0.01},
        {"+1.", 1},
        {"-.5", -0.5},
        {"1e400", INF},
        {"1e-400", 0},
        {"-0.000e999999999999999999", -0.0},
        {".", {}},
        {"1e", {}},
        {"0x10", {}},
        {"nan(1)", {}},
        {"+-1", {}},
        {"", {}},
        {"1 2", {}},
        {" 1.5", {}},  // no trimming
    };
    for (auto [text, value] : cases) {
        SCOPED_TRACE(text);
        const auto got = parse_float(text);
        ASSERT_EQ(got.has_value(), value.has_value());
        if (!got) continue;
        if (std::isnan(*value)) {
            EXPECT_TRUE(std::isnan(*got));
        } else {
            EXPECT_EQ(*got, *value);
            EXPECT_EQ(std::signbit(*got), std::signbit(*value));
        }
    }
}

TEST(Text, AsciiCaseIsIgnoredForAsciiLettersOnly) {
    EXPECT_TRUE(equals_ignoring_ascii_case("NaN", "nan"));
    EXPECT_TRUE(equals_ignoring_ascii_case("InFiNiTy", "infinity"));
    EXPECT_FALSE(equals_ignoring_ascii_case("inf", "infinity"));
    EXPECT_FALSE(equals_ignoring_ascii_case("\u0130nf", "inf"));  // capital I with a dot
    EXPECT_FALSE(equals_ignoring_ascii_case("n@n", "n`n"));        // neighbours of the letters
}

TEST(Text, SaturatingMultiply) {
    EXPECT_EQ(saturating_mul(3, 1024), 3072u);
    EXPECT_EQ(saturating_mul(0, UINT64_MAX), 0u);
    EXPECT_EQ(saturating_mul(uint64_t{1} << 54, 1024), UINT64_MAX);
}

TEST(Text, SaturatingAdd) {
    struct Case {
        uint64_t a, b, sum;
    };
    const Case cases[] = {
        {3, 4, 7},
        {0, UINT64_MAX, UINT64_MAX},
        {UINT64_MAX - 1, 1, UINT64_MAX},  // the largest sum that fits
        {UINT64_MAX, 1, UINT64_MAX},
        {uint64_t{1} << 63, uint64_t{1} << 63, UINT64_MAX},
        {UINT64_MAX, UINT64_MAX, UINT64_MAX},
    };
    for (const Case& c : cases) EXPECT_EQ(saturating_add(c.a, c.b), c.sum) << c.a << " + " << c.b;
}

TEST(Text, DecodeTakesOneCharacterOrAMaximalSubpart) {
    struct Case {
        const char* text;
        Utf8Char want;
    };
    const Case cases[] = {
        {"a", {'a', 1, true}},
        {"\u00e9", {0xE9, 2, true}},
        {"\U0001F600", {0x1F600, 4, true}},
        {"\xE2\x82", {0xFFFD, 2, false}},  // cut short
        {"\xE0\x80\x80", {0xFFFD, 1, false}},  // overlong
        {"\xED\xA0\x80", {0xFFFD, 1, false}},  // surrogate
        {"\xFF", {0xFFFD, 1, false}},
    };
    for (const Case& c : cases) {
        const Utf8Char got = decode_utf8(c.text, 0);
        EXPECT_EQ(got.c, c.want.c) << c.text;
        EXPECT_EQ(got.length, c.want.length) << c.text;
        EXPECT_EQ(got.valid, c.want.valid) << c.text;
    }
    for (char32_t c : {U'\0', U'\x7F', U'\x80', U'\x7FF', U'\x800', U'\xFFFF', U'\x10000', U'\x10FFFF'}) {
        std::string text;
        append_utf8(text, c);
        const Utf8Char got = decode_utf8(text, 0);
        EXPECT_TRUE(got.valid && got.c == c && got.length == text.size()) << static_cast<uint32_t>(c);
    }
}

TEST(Text, StrictUnsignedNumbers) {
    EXPECT_EQ(parse_unsigned<uint64_t>("+12"), 12u);
    EXPECT_EQ(parse_unsigned<uint64_t>("18446744073709551615"), UINT64_MAX);
    EXPECT_EQ(parse_unsigned<uint64_t>("18446744073709551616"), std::nullopt);
    EXPECT_EQ(parse_unsigned<uint64_t>("-1"), std::nullopt);
    EXPECT_EQ(parse_unsigned<uint64_t>("+"), std::nullopt);
    EXPECT_EQ(parse_unsigned<uint64_t>("1 "), std::nullopt);
    EXPECT_EQ(parse_unsigned<uint32_t>("fF", 16), 255u);
    EXPECT_EQ(parse_unsigned<uint32_t>("0x1", 16), std::nullopt);
}

TEST(Text, WhiteSpaceIsWhatTheUnicodeDatabaseSays) {
    const auto white = testing_ucd::property_points("PropList.txt", "White_Space");
    if (!white) GTEST_SKIP() << "the unicode-data package is not installed";
    for (char32_t c = 0; c <= testing_ucd::MAX_CODE_POINT; ++c)
        ASSERT_EQ(is_white_space(c), (*white)[c]) << "U+" << std::hex << static_cast<unsigned>(c);
}
