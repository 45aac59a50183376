// SPDX-License-Identifier: GPL-2.0-or-later
// The bit reader: field reads across refills, the end of the data and the
// range check.

#include "bits/bit_reader.h"
#include "bits_test_support.h"

#include <gtest/gtest.h>
#include <random>
#include <vector>

namespace kestrel::bits {
namespace {

using testing::MemorySource;

TEST(BitReader, ReadsFieldsMostSignificantBitFirstAcrossRefills)
{
    MemorySource source({0xFF, 0xFD, 0xBA, 0x01});
    BitReader r;
    ASSERT_TRUE(r.allocate(1)); // a refill for every byte
    r.reset(&source);
    EXPECT_EQ(r.get(12), 0xFFFu);
    EXPECT_EQ(r.get(1), 1u);
    EXPECT_EQ(r.get(2), 2u);
    EXPECT_EQ(r.get(1), 1u);
    EXPECT_EQ(r.get(16), 0xBA01u);
    EXPECT_EQ(r.bitPosition(), 32);
    EXPECT_FALSE(r.atEnd());
}

TEST(BitReader, TheEndFlagIsSetOnlyByAReadPastTheData)
{
    MemorySource source({0x12, 0x34});
    BitReader r;
    ASSERT_TRUE(r.allocate(2)); // the first refill fills the buffer exactly
    r.reset(&source);
    EXPECT_EQ(r.get(16), 0x1234u);
    EXPECT_FALSE(r.atEnd());
    // Bits past the end read as 0 and still advance the position.
    EXPECT_EQ(r.get(12), 0u);
    EXPECT_TRUE(r.atEnd());
    EXPECT_EQ(r.bitPosition(), 28);

    MemorySource half({0xC0});
    r.reset(&half);
    EXPECT_EQ(r.get(4), 0xCu);
    EXPECT_EQ(r.get(8), 0x00u);
    EXPECT_TRUE(r.atEnd());
    // A partial field keeps its bits from the data in the high positions.
    MemorySource tail({0xAB});
    r.reset(&tail);
    EXPECT_EQ(r.get(12), 0xAB0u);
    EXPECT_TRUE(r.atEnd());

    r.reset(nullptr);
    EXPECT_EQ(r.get(1), 0u);
    EXPECT_TRUE(r.atEnd());
}

TEST(BitReader, OutOfRangeCountsAreRefused)
{
    for (int n : {0, -3, 33}) {
        SCOPED_TRACE(n);
        MemorySource source({0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
        BitReader r;
        ASSERT_TRUE(r.allocate(4));
        r.reset(&source);
        EXPECT_DEBUG_DEATH(r.get(n), "out of range");
#ifdef NDEBUG
        EXPECT_TRUE(r.rangeError());
        EXPECT_EQ(r.bitPosition(), 0);
        EXPECT_EQ(r.get(32), 0xFFFFFFFFu);
#endif
    }
}

// Random bytes read back in random field widths against a bit-by-bit model,
// through random buffer sizes, up to and beyond the end.
TEST(BitReader, RandomFieldWidthsMatchTheBitsOfTheData)
{
    const std::uint32_t seed = testing::announceSeed();
    std::mt19937 rng(seed);
    for (int round = 0; round < 50; ++round) {
        SCOPED_TRACE(::testing::Message() << "seed " << seed << " round " << round);
        std::vector<std::uint8_t> data(rng() % 600);
        for (std::uint8_t& b : data)
            b = std::uint8_t(rng());
        MemorySource source(data);
        BitReader r;
        ASSERT_TRUE(r.allocate(1 + rng() % 100));
        r.reset(&source);
        const std::int64_t totalBits = std::int64_t(data.size()) * 8;
        std::int64_t at = 0;
        while (at < totalBits + 40) {
            const int n = 1 + int(rng() % 32);
            std::uint32_t expected = 0;
            for (int b = 0; b < n; ++b) {
                const std::int64_t bit = at + b;
                const bool one =
                    bit < totalBits && ((data[std::size_t(bit / 8)] >> (7 - bit % 8)) & 1) != 0;
                expected = expected << 1 | (one ? 1u : 0u);
            }
            ASSERT_EQ(r.get(n), expected) << "bit " << at << " width " << n;
            at += n;
            ASSERT_EQ(r.bitPosition(), at);
            ASSERT_EQ(r.atEnd(), at > totalBits);
        }
    }
}

} // namespace
} // namespace kestrel::bits
