#include "probes/lanproto/bytes.hpp"

#include <gtest/gtest.h>

#include <vector>

using namespace tarvi;

namespace {

const std::vector<uint8_t> DATA = {0x12, 0x34, 0x56, 0x78, 0x9a};

TEST(ByteReader, ReadsInNetworkOrderAndMovesOn) {
    ByteReader r(DATA);
    EXPECT_EQ(r.u8(), 0x12);
    EXPECT_EQ(r.be16(), 0x3456);
    EXPECT_EQ(r.offset(), 3u);
    EXPECT_EQ(r.remaining(), 2u);
    EXPECT_EQ(r.be16(), 0x789a);
    EXPECT_EQ(r.remaining(), 0u);
    EXPECT_FALSE(r.short_read());
    ByteReader whole(DATA);
    EXPECT_EQ(whole.be32(), 0x12345678u);
}

// A read that does not fit takes nothing, and every read after it gives none,
// even one that would fit.
TEST(ByteReader, AShortReadTakesNothingAndEndsTheReading) {
    ByteReader r(DATA);
    ASSERT_TRUE(r.skip(3));
    EXPECT_EQ(r.be32(), std::nullopt);
    EXPECT_TRUE(r.short_read());
    EXPECT_EQ(r.offset(), 3u);
    EXPECT_EQ(r.u8(), std::nullopt);
    EXPECT_EQ(r.take(1), std::nullopt);
    EXPECT_TRUE(r.take_at_most(2).empty());
    EXPECT_FALSE(r.seek(0));
}

TEST(ByteReader, TakeAtMostCutsWithoutAShortRead) {
    ByteReader r(DATA);
    r.skip(3);
    const Bytes cut = r.take_at_most(10);
    EXPECT_EQ(std::vector<uint8_t>(cut.begin(), cut.end()), (std::vector<uint8_t>{0x78, 0x9a}));
    EXPECT_FALSE(r.short_read());
    EXPECT_EQ(r.remaining(), 0u);
}

TEST(ByteReader, SeekStaysWithinTheBytes) {
    ByteReader r(DATA);
    EXPECT_TRUE(r.seek(5));  // the end itself
    EXPECT_EQ(r.u8(), std::nullopt);
    ByteReader s(DATA);
    EXPECT_TRUE(s.seek(4));
    EXPECT_EQ(s.u8(), 0x9a);
    EXPECT_FALSE(s.seek(6));
    EXPECT_TRUE(s.short_read());
    EXPECT_EQ(s.offset(), 5u);
}

}  // namespace
