// SPDX-License-Identifier: GPL-2.0-or-later
// The embedded tables against the rules that define them, so that a damaged
// figure shows up here rather than as a faint artefact in the sound.
#include "audio/audio_tables.h"

#include <cmath>
#include <gtest/gtest.h>

namespace kestrel::audio_tables {
namespace {

// Compares the window with its own mirror image, so a wrong figure shows up against its partner at
// 512 - i.
TEST(AudioTablesTest, AnalysisWindowIsTheMirroredPrototypeFilter)
{
    EXPECT_EQ(kAnalysisWindow[0], 0.0);
    EXPECT_EQ(kAnalysisWindow[1], -0.000000477);
    EXPECT_EQ(kAnalysisWindow[256], 0.035780907);
    // Every second block of 64 has its sign turned. Entries 1 and 511 lie in blocks 0 and 7, one
    // even and one odd, so they are opposite; 64 and 448 lie in blocks 1 and 7, both odd, so they
    // are equal. The tolerance below is the printing error of 5e-10 times 2^21, about 0.00105.
    for (int i = 1; i < 512; ++i) {
        const double mirrored = i % 64 == 0 ? kAnalysisWindow[512 - i] : -kAnalysisWindow[512 - i];
        ASSERT_EQ(kAnalysisWindow[i], mirrored) << i;
        // Multiples of 2^-21, printed to nine decimals.
        ASSERT_NEAR(kAnalysisWindow[i] * 2097152.0, std::round(kAnalysisWindow[i] * 2097152.0),
                    0.0011)
            << i;
    }
    double sum = 0.0;
    // Turning the odd blocks back gives the plain low-pass filter, whose coefficients add up to 2.
    for (int i = 0; i < 512; ++i)
        sum += kAnalysisWindow[i] * ((i / 64) % 2 ? -1.0 : 1.0);
    EXPECT_NEAR(sum, 2.0, 7e-5);
}

TEST(AudioTablesTest, ScaleFactorsFallByTheCubeRootOfTwo)
{
    // Three steps halve the factor: index 0 gives 2, index 3 gives 1 and index 6 gives 0.5.
    for (int i = 0; i < 63; ++i)
        // Printed to fourteen decimals: within half a unit of the last one.
        EXPECT_NEAR(kScaleFactors[i], std::pow(2.0, 1.0 - i / 3.0), 5.01e-15) << i;
    // The rule would give 2^-20 here; the last entry stands outside it and is checked by itself.
    EXPECT_EQ(kScaleFactors[63], 1e-20);
}

TEST(AudioTablesTest, QuantiserClassesFollowTheirSteps)
{
    for (int c = 0; c < 17; ++c) {
        const QuantClass& q = kQuantClasses[c];
        int power = 1;
        // Finds the smallest power of two not below steps. For 3 steps it is 4, so a is 0.75 and b
        // is -0.25.
        while (power < q.steps)
            power *= 2;
        // Printed to nine decimals.
        EXPECT_NEAR(q.a, double(q.steps) / power, 5.01e-10) << c;
        EXPECT_NEAR(q.b, double(q.steps) / power - 1.0, 5.01e-10) << c;
        // Layer II packs three samples of 3, 5 or 9 steps into one codeword, so the bit count does
        // not give the steps there. In the other classes it does: 4 bits give 15 steps.
        if (q.group == 1) {
            EXPECT_TRUE(q.steps == 3 || q.steps == 5 || q.steps == 9) << c;
        } else {
            EXPECT_EQ(q.steps, (1 << q.bits) - 1) << c;
        }
    }
    EXPECT_EQ(kQuantClasses[16].steps, 65535);
}

TEST(AudioTablesTest, ThresholdInQuietHasItsTellingValues)
{
    const std::pair<int, double> telling[] = {
        {0, 488357088.0},        {1, 5898447.0},          {2, 1131716.5},
        {8, 90518.55},           {16, 43524.88},          {32, 24029.1},
        {76, 4849.95},           {128, 22789.65},         {256, 806747.31},
        {300, 14714232.0},       {371, 124950298624.0},   {463, 124950298624.0},
        {464, 60776765194240.0}, {512, 60776765194240.0},
    };
    // The tolerance is relative, because the values run from thousands to tens of millions of
    // millions.
    for (auto [line, value] : telling)
        EXPECT_NEAR(kThresholdInQuiet44100[line], value, value * 1e-9) << line;
    int minimum = 0;
    // Scans all 513 lines, so a damaged value below the true minimum is caught even where it is
    // not listed above.
    for (int j = 1; j < 513; ++j) {
        if (kThresholdInQuiet44100[j] < kThresholdInQuiet44100[minimum])
            minimum = j;
    }
    EXPECT_EQ(minimum, 76);
}

TEST(AudioTablesTest, AllocationRowsAreCompleteAndInOrder)
{
    struct Table {
        const AllocationRow* rows;
        int count;
        int sbLimit;
    };
    for (const Table& t : {Table{kAllocationB2a, 288, 27}, Table{kAllocationB2b, 300, 30},
                           Table{kAllocationB2c, 80, 8}}) {
        int row = 0;
        for (int sb = 0; sb < t.sbLimit; ++sb) {
            // In the row for code 0, bits holds the width of the allocation code itself, so
            // 2^width rows belong to the subband. Two subbands of 4 bits and six of 3 would make
            // 32 + 48 = 80 rows.
            const int width = t.rows[row].bits;
            for (int code = 0; code < (1 << width); ++code, ++row) {
                ASSERT_LT(row, t.count);
                const AllocationRow& r = t.rows[row];
                ASSERT_EQ(r.subband, sb);
                ASSERT_EQ(r.code, code);
                // Code 0 allocates nothing and its bits field has that other meaning, so it is not
                // compared with a quantiser class.
                if (code > 0) {
                    const QuantClass& q = kQuantClasses[r.quant];
                    ASSERT_EQ(r.steps, q.steps);
                    ASSERT_EQ(r.bits, q.bits);
                    ASSERT_EQ(r.group, q.group);
                }
            }
        }
        // Rows left over would mean that a width is too small or a subband is missing.
        EXPECT_EQ(row, t.count);
    }
}

} // namespace
} // namespace kestrel::audio_tables
