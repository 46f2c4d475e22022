// The set of up interfaces as the "interfaces changed" message shows it.
#include "helper/nethogs/iface_set_text.hpp"
#include "probes/util/text.hpp"
#include "tests/unicode_data.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

namespace tarvi {
namespace {

TEST(IfaceSetText, QuotesAndEscapesNames) {
    EXPECT_EQ(iface_set_text({}), "{}");
    EXPECT_EQ(iface_set_text({"wlan0", "eth0"}), R"({"eth0", "wlan0"})");
    EXPECT_EQ(iface_set_text({std::string("a\"b\\c\td\re\nf\0g", 13)}), R"({"a\"b\\c\td\re\nf\0g"})");
    EXPECT_EQ(iface_set_text({"x\x01y\x7f"}), R"({"x\u{1}y\u{7f}"})");
    // Combining marks and invisible characters are shown by code point;
    // other non-ASCII letters and the replacement character stay as they are.
    EXPECT_EQ(iface_set_text({"e\u0301\u200b\u00a0"}), R"({"e\u{301}\u{200b}\u{a0}"})");
    EXPECT_EQ(iface_set_text({"br-\u00e9t\u00e9\ufffd"}), "{\"br-\u00e9t\u00e9\ufffd\"}");
}

TEST(IfaceSetText, EscapesEveryCombiningMark) {
    EXPECT_EQ(iface_set_text({"a\u093c"}), R"({"a\u{93c}"})");
    EXPECT_EQ(iface_set_text({"\u0e31\u1037\U0001d165"}), R"({"\u{e31}\u{1037}\u{1d165}"})");
    EXPECT_EQ(iface_set_text({"\u0378\U000e0001\ue000"}), R"({"\u{378}\u{e0001}\u{e000}"})");
}

// Every 7th code point (surrogates aside, which UTF-8 cannot hold) is shown
// by code point exactly when the database calls it a combining mark or a
// non-printable character.
TEST(IfaceSetText, EscapesWhatTheUnicodeDatabaseSays) {
    const auto category = testing_ucd::general_categories();
    const auto extend = testing_ucd::property_points("DerivedCoreProperties.txt", "Grapheme_Extend");
    if (!category || !extend) GTEST_SKIP() << "the unicode-data package is not installed";
    const std::set<std::string> non_printable{"Cc", "Cf", "Cs", "Co", "Cn", "Zl", "Zp", "Zs"};
    const std::set<char32_t> own_escapes{'"', '\\', '\t', '\r', '\n', 0};
    for (char32_t c = 0; c <= testing_ucd::MAX_CODE_POINT; c += 7) {
        if ((c >= 0xD800 && c <= 0xDFFF) || own_escapes.contains(c)) continue;
        std::string name;
        append_utf8(name, c);
        const bool escaped = (*extend)[c] || (non_printable.contains((*category)[c]) && c != 0x20);
        char hex[16];
        std::snprintf(hex, sizeof hex, "\\u{%x}", static_cast<unsigned>(c));
        const std::string expected = "{\"" + (escaped ? std::string(hex) : name) + "\"}";
        ASSERT_EQ(iface_set_text({name}), expected) << "U+" << std::hex << static_cast<unsigned>(c);
    }
}

}  // namespace
}  // namespace tarvi
