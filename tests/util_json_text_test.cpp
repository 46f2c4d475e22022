// The compact JSON writer and the tool-JSON reader.
#include "probes/util/json_text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

using namespace tarvi;

TEST(JsonText, FloatsTakeTheShortestRoundTripForm) {
    const std::pair<double, const char*> cases[] = {
        {0.1, "0.1"},        {1e16, "1e16"},          {1.5e-7, "1.5e-7"},     {100.0, "100.0"},
        {5.0, "5.0"},        {0.0, "0.0"},            {1234.0, "1234.0"},     {12.25, "12.25"},
        {1e-5, "0.00001"},   {9.5e-6, "9.5e-6"},      {-2.5, "-2.5"},         {9999999999999998.0, "9999999999999998.0"},
        {1.25e20, "1.25e20"}, {1.7976931348623157e308, "1.7976931348623157e308"},
        {5e-324, "5e-324"},  {1700000000.123456, "1700000000.123456"},
    };
    for (auto [x, text] : cases) EXPECT_EQ(json_text(json::value(x)), text) << text;
}

TEST(JsonText, NonFiniteFloatsBecomeNull) {
    EXPECT_EQ(json_text(json_float(std::nan(""))), "null");
    EXPECT_EQ(json_text(json_float(std::numeric_limits<double>::infinity())), "null");
    EXPECT_EQ(json_text(json_float(2.0)), "2.0");
}

TEST(JsonText, CompactObjectsKeepInsertionOrder) {
    json::object o;
    o["z"] = 1234.0;
    o["a"] = json::array{1, -2, nullptr};
    o["m"] = json::object{};
    o["z"] = 7.5;  // keeps its place
    EXPECT_EQ(json_text(o), R"({"z":7.5,"a":[1,-2,null],"m":{}})");
    EXPECT_EQ(json_text(json::value(std::numeric_limits<uint64_t>::max())), "18446744073709551615");
    EXPECT_EQ(json_text(json::value(std::numeric_limits<int64_t>::min())), "-9223372036854775808");
}

TEST(JsonText, StringEscapes) {
    EXPECT_EQ(json_text(json::string("a\tb\x01")), R"("a\tb\u0001")");
    EXPECT_EQ(json_text(json::string("\"\\/\b\f\n\r\x1f\x7f")), "\"\\\"\\\\/\\b\\f\\n\\r\\u001f\x7f\"");
    EXPECT_EQ(json_text(json::string("é漢")), "\"é漢\"");
}

TEST(JsonText, EscapedSizeIsWhatTheWriterWritesForEveryByte) {
    for (int b = 0; b < 256; ++b) {
        const char byte = static_cast<char>(b);
        EXPECT_EQ(json_text(json::string(std::string(1, byte))).size(), 2 + json_escaped_size(byte)) << b;
    }
}

// Some 400 KB of text: an array of 5000 objects of a 60-byte text and a number.
json::value many_pieces_value() {
    json::array items;
    for (int i = 0; i < 5000; ++i) items.push_back(json::object{{"text", std::string(60, 'a' + i % 26)}, {"n", i}});
    return json::object{{"items", std::move(items)}, {"ts", 1.5}};
}

TEST(JsonPieces, PiecesJoinToTheWholeTextEachAboutAPiece) {
    const json::value value = many_pieces_value();
    std::vector<std::string> pieces;
    ASSERT_TRUE(write_json_pieces(value, [&](std::string_view piece) {
        pieces.emplace_back(piece);
        return true;
    }));
    std::string joined;
    for (const std::string& piece : pieces) joined += piece;
    EXPECT_EQ(joined, json_text(value));
    ASSERT_GE(pieces.size(), 6u);
    for (size_t i = 0; i + 1 < pieces.size(); ++i) {
        EXPECT_GE(pieces[i].size(), JSON_PIECE_BYTES) << i;
        EXPECT_LT(pieces[i].size(), JSON_PIECE_BYTES + 100) << i;  // a piece and at most one item
    }
    pieces.clear();
    ASSERT_TRUE(write_json_pieces(json::object{{"a", 1}}, [&](std::string_view piece) {
        pieces.emplace_back(piece);
        return true;
    }));
    EXPECT_EQ(pieces, std::vector<std::string>{R"({"a":1})"});
}

TEST(JsonPieces, ARefusedPieceEndsTheWriting) {
    for (const size_t refused : {1u, 2u}) {
        size_t calls = 0;
        EXPECT_FALSE(write_json_pieces(many_pieces_value(), [&](std::string_view) { return ++calls < refused; }));
        EXPECT_EQ(calls, refused);
    }
}

TEST(ToolJson, FloatsReadBackExactlyAndIntegersKeepTheirKind) {
    // Numbers Boost's own conversion reads one step off in the last bit.
    const std::string text =
        R"([21024.228416727026,458124.55122160236,1.3927926388013963e-143,-5,18446744073709551615,0.1])";
    auto v = parse_tool_json(" " + text + "\n");
    ASSERT_TRUE(v);
    EXPECT_EQ(json_text(*v), text);
    EXPECT_TRUE(v->as_array()[3].is_int64());
    EXPECT_TRUE(v->as_array()[4].is_uint64());
    EXPECT_EQ(json_text(*parse_tool_json(R"({"a":{"b":"c"},"tiny":1e-400})")), R"({"a":{"b":"c"},"tiny":0.0})");
    EXPECT_FALSE(parse_tool_json(R"({"percentage_used":1e400})"));
    EXPECT_FALSE(parse_tool_json("[-1e999]"));
}

TEST(ToolJson, RejectsWhatIsNotOneDocument) {
    for (const char* bad : {"", "{", "{} {}", "[1,]", "nul", "{\"a\":1}x"}) EXPECT_FALSE(parse_tool_json(bad)) << bad;
    EXPECT_FALSE(parse_tool_json("[[[1]]]", 2));
    EXPECT_TRUE(parse_tool_json("[[[1]]]", 3));
}
