// UTF-8, White_Space, lines and strict numbers.
#include "probes/util/text.hpp"
#include "tests/unicode_data.hpp"

#include <gtest/gtest.h>

#include <limits>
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
