// SPDX-License-Identifier: GPL-2.0-or-later
// Quantiser and dequantiser cases with the default intra matrix and the flat
// non-intra matrix, and the properties every block must keep.

#include "video/quantise.h"
#include "video/video_tables.h"

#include <array>
#include <gtest/gtest.h>
#include <random>

namespace kestrel {
namespace {

using Block = std::array<std::int16_t, 64>;

const std::uint8_t* intra()
{
    return kDefaultIntraQuantMatrix.data();
}
const std::uint8_t* flat()
{
    static const std::array<std::uint8_t, 64> flat = [] {
        std::array<std::uint8_t, 64> m;
        m.fill(16);
        return m;
    }();
    return flat.data();
}

struct Case {
    int mquant;
    int position;
    int in;
    int out;
};

TEST(Quantise, NonIntraLevels)
{
    const Case cases[] = {
        {6, 0, 96, 15},
        {6, 1, 100, 16},
        {6, 2, -96, -15}, // exact division gives 16 for
                          // 96
        {8, 0, 96, 12},
        {8, 1, 100, 12},
        {8, 2, -96, -12},
        {2, 0, 96, 48},
        {2, 1, 100, 50},
        {2, 2, -96, -48},
        {62, 0, 96, 1},
        {62, 1, 100, 1},
        {62, 2, -96, -1},
        {2, 5, -3, -1},
        {6, 5, -3, 0},
        {2, 7, 20000, 255},
        {30, 7, 20000, 255},
        {62, 7, 20000, 255},
        {62, 63, -32768, -255},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "mquant " << c.mquant << " value " << c.in);
        Block b{};
        b[std::size_t(c.position)] = std::int16_t(c.in);
        const int coded = QuantNonIntra(b.data(), b.data(), flat(), c.mquant);
        EXPECT_EQ(b[std::size_t(c.position)], c.out);
        EXPECT_EQ(coded, c.out != 0 ? 1 : 0);
    }
    Block zero{};
    EXPECT_EQ(QuantNonIntra(zero.data(), zero.data(), flat(), 2), 0);
}

TEST(Quantise, IntraLevels)
{
    const Case cases[] = {
        {8, 0, 1020, 128},   {8, 0, 12, 2},       {8, 0, 11, 1},   {8, 0, -13, -2},
        {8, 0, -12, -2},     {8, 0, -11, -1},     {8, 1, 100, 12}, {8, 2, -100, -10},
        {8, 3, 5000, 255},   {8, 8, -5000, -255}, {8, 9, 7, 1},    {62, 3, 5000, 56},
        {62, 8, -5000, -78}, {2, 63, 0, 0},       {62, 63, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "mquant " << c.mquant << " position " << c.position << " value " << c.in);
        Block src{}, dst{};
        src[std::size_t(c.position)] = std::int16_t(c.in);
        EXPECT_EQ(QuantIntra(src.data(), dst.data(), 0, intra(), c.mquant), 1);
        EXPECT_EQ(dst[std::size_t(c.position)], c.out);
    }
}

TEST(Quantise, IntraDcFollowsThePrecision)
{
    // Divisor 8 >> precision, halves away from zero.
    const int cases[][3] = {{1, 6, 2}, {1, -6, -2}, {2, 5, 3}, {2, -5, -3}, {3, -5, -5}};
    for (const auto& c : cases) {
        Block b{};
        b[0] = std::int16_t(c[1]);
        QuantIntra(b.data(), b.data(), c[0], intra(), 8);
        EXPECT_EQ(b[0], c[2]) << "precision " << c[0] << " value " << c[1];
    }
}

TEST(Quantise, DequantisedValues)
{
    const Case intraCases[] = {{8, 0, 127, 1016}, {8, 1, 12, 95},      {8, 2, -12, -113},
                               {8, 3, 255, 2047}, {8, 8, -255, -2039}, {8, 9, 1, 7}};
    for (const Case& c : intraCases) {
        SCOPED_TRACE(::testing::Message() << "intra position " << c.position << " level " << c.in);
        Block b{};
        b[std::size_t(c.position)] = std::int16_t(c.in);
        DequantIntra(b.data(), b.data(), 0, intra(), c.mquant);
        EXPECT_EQ(b[std::size_t(c.position)], c.out);
    }
    const Case nonIntraCases[] = {{8, 0, 12, 99},   {8, 1, -12, -99},     {8, 2, 255, 2043},
                                  {8, 3, 1, 11},    {8, 4, -1, -11},      {8, 5, 2, 19},
                                  {62, 0, 12, 775}, {62, 1, 255, 2047},   {62, 2, 1, 93},
                                  {62, 3, 2, 155},  {62, 4, -255, -2048}, {8, 6, 0, 0}};
    for (const Case& c : nonIntraCases) {
        SCOPED_TRACE(::testing::Message() << "non-intra mquant " << c.mquant << " level " << c.in);
        Block b{};
        b[std::size_t(c.position)] = std::int16_t(c.in);
        DequantNonIntra(b.data(), b.data(), flat(), c.mquant);
        EXPECT_EQ(b[std::size_t(c.position)], c.out);
    }
}

// Over random coefficients: levels stay within +-255 with the sign of the
// input, quantising never rounds up beyond the exact quotient, and every
// dequantised AC value is odd (mismatch control) and within 12 bits.
TEST(Quantise, PropertiesOnRandomBlocks)
{
    std::mt19937 rng(7);
    for (int trial = 0; trial < 3000; ++trial) {
        Block src;
        for (auto& v : src)
            v = std::int16_t(int(rng() % 4096) - 2048);
        const int mquant = 2 + 2 * int(rng() % 31);
        Block levels;
        QuantNonIntra(src.data(), levels.data(), flat(), mquant);
        for (int i = 0; i < 64; ++i) {
            const int x = src[std::size_t(i)], y = levels[std::size_t(i)];
            ASSERT_LE(std::abs(y), 255);
            ASSERT_TRUE(y == 0 || (y > 0) == (x > 0));
            // Exact rule: (32|x| + 8) / (32 mquant); the truncated
            // reciprocal never gives more, and at most 2 less for |x| < 2048.
            const int exact = std::min((32 * std::abs(x) + 8) / (32 * mquant), 255);
            ASSERT_LE(std::abs(y), exact) << "x " << x << " mquant " << mquant;
            ASSERT_GE(std::abs(y), exact - 2) << "x " << x << " mquant " << mquant;
        }
        Block back;
        DequantNonIntra(levels.data(), back.data(), flat(), mquant);
        for (int i = 0; i < 64; ++i) {
            const int v = back[std::size_t(i)];
            ASSERT_TRUE(v >= -2048 && v <= 2047);
            ASSERT_TRUE(v == 0 || (v & 1) != 0 || v == -2048) << v;
        }
        QuantIntra(src.data(), levels.data(), 0, intra(), mquant);
        DequantIntra(levels.data(), back.data(), 0, intra(), mquant);
        for (int i = 1; i < 64; ++i) {
            const int v = back[std::size_t(i)];
            ASSERT_TRUE(v >= -2048 && v <= 2047);
            ASSERT_TRUE(v == 0 || (v & 1) != 0 || v == -2048) << v;
        }
    }
}

// The quantiser an intra macroblock is raised to is the least one at which
// no AC level reaches the clip: one step below it clips, and it never goes
// below the quantiser asked for.
TEST(Quantise, UnclippedIntraQuantiserIsTheLeastWithoutClipping)
{
    std::mt19937 rng(11);
    auto clips = [](const Block& src, int mquant) {
        Block levels;
        QuantIntra(src.data(), levels.data(), 0, intra(), mquant);
        for (int i = 1; i < 64; ++i) {
            // A level of 255 can be the clip or an exact 255: look at the
            // value the unclipped rule gives.
            const int a = std::abs(int(src[std::size_t(i)]));
            const int w = intra()[i];
            const int y = ((((32 * a + (w >> 1)) * (1024 / w)) >> 10) + ((3 * mquant + 2) >> 2)) *
                              (1024 / mquant) >>
                          11;
            if (y > 255)
                return true;
        }
        return false;
    };
    for (int trial = 0; trial < 2000; ++trial) {
        Block src{};
        const int range = trial % 2 ? 2048 : 600;
        for (auto& v : src)
            v = std::int16_t(int(rng() % unsigned(2 * range)) - range);
        const int asked = 2 + 2 * int(rng() % 8);
        const int m = unclippedIntraMquant(intraAcPeak(src.data(), intra()), asked);
        ASSERT_GE(m, asked);
        ASSERT_EQ(m % 2, 0);
        ASSERT_FALSE(clips(src, m)) << "mquant " << m;
        if (m > asked) {
            ASSERT_TRUE(clips(src, m - 2)) << "mquant " << m;
        }
    }
    // A flat block keeps the quantiser. The largest coefficient at position
    // 1 (matrix entry 16) gives level 256 at mquant 8 and 204 at 10.
    Block flat{};
    EXPECT_EQ(unclippedIntraMquant(intraAcPeak(flat.data(), intra()), 2), 2);
    Block edge{};
    edge[1] = 2047;
    const int m = unclippedIntraMquant(intraAcPeak(edge.data(), intra()), 2);
    EXPECT_EQ(m, 10);
    EXPECT_EQ(unclippedIntraMquant(1 << 20, 2), 62); // never beyond the largest
}

// The reciprocals follow the matrix passed in: a second matrix after the
// default one is not quantised with stale reciprocals.
TEST(Quantise, IntraReciprocalsFollowTheMatrix)
{
    std::array<std::uint8_t, 64> coarse;
    coarse.fill(64);
    Block src{};
    src[1] = 1000;
    Block a, b;
    QuantIntra(src.data(), a.data(), 0, intra(), 8);
    QuantIntra(src.data(), b.data(), 0, coarse.data(), 8);
    // ((32000 + 32) * 16 >> 10) = 500, + 6, * 128 >> 11 = 31; default: 125
    EXPECT_EQ(b[1], 31);
    EXPECT_EQ(a[1], 125);
    QuantIntra(src.data(), a.data(), 0, intra(), 8);
    EXPECT_EQ(a[1], 125);
}

// The quality tuning's quantisers give the exact quotients for every
// magnitude, quantiser and matrix weight: a level a coefficient sits just at
// (or just below) is neither lost nor gained, and a block of nothing but
// sub-threshold values is reported uncoded.
TEST(Quantise, ExactQuantisersMatchTheDivision)
{
    Block src{}, levels{};
    for (int mquant = 2; mquant <= 62; mquant += 2) {
        SCOPED_TRACE(mquant);
        for (int a = 0; a < 2048; ++a) {
            for (int sign : {1, -1}) {
                src.fill(0);
                src[9] = std::int16_t(sign * a);
                const int coded = quantNonIntraExact(src.data(), levels.data(), mquant);
                const int level = std::min((4 * a + 1) / (4 * mquant), 255);
                ASSERT_EQ(levels[9], sign * level) << a;
                ASSERT_EQ(coded, level != 0 ? 1 : 0) << a;

                // Every intra weight at once: position i carries a.
                src.fill(std::int16_t(sign * a));
                quantIntraExact(src.data(), levels.data(), 0, intra(), mquant);
                for (int i = 1; i < 64; ++i) {
                    const int step = 8 * intra()[i] * mquant;
                    const int intraLevel = std::min((128 * a + 3 * step / 8) / step, 255);
                    ASSERT_EQ(levels[std::size_t(i)], sign * intraLevel) << a << " at " << i;
                }
            }
        }
    }
}

} // namespace
} // namespace kestrel
