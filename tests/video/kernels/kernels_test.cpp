// Both kernel sets against scalar models of their definitions: the block
// measures must be exact in both sets (sad16 by its early-stop contract), the
// accelerated transforms must match a scalar model of their 16-bit
// arithmetic bit for bit, and every output write must stay inside its block.

#include "video/kernels/kernel_models.h"
#include "video/kernels/cpu_features.h"
#include "video/kernels/kernel_table.h"
#include "video/video_encoder.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

namespace kestrel {
namespace {

using namespace models;

std::uint32_t TestSeed()
{
    if (const char* s = std::getenv("KESTREL_TEST_SEED"))
        return std::uint32_t(std::strtoul(s, nullptr, 10));
    return 20261215u;
}

// ---- Fixture ------------------------------------------------------------------

class KernelSets : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!AcceleratedKernelsBuilt())
            GTEST_SKIP() << "this build has no accelerated kernel set";
        plain = SelectKernels(false);
        simd = SelectKernels(true);
        seed = TestSeed();
        rng.seed(seed);
        RecordProperty("seed", std::to_string(seed));
    }

    // A plane of `height` rows of stride lx, filled by the pattern.
    enum class Fill { Random, Zero, Full, Alternating, RandomExtremes };
    void FillPlane(std::vector<std::uint8_t>& plane, Fill fill)
    {
        for (std::size_t i = 0; i < plane.size(); ++i) {
            switch (fill) {
            case Fill::Random:
                plane[i] = std::uint8_t(rng());
                break;
            case Fill::Zero:
                plane[i] = 0;
                break;
            case Fill::Full:
                plane[i] = 255;
                break;
            case Fill::Alternating:
                plane[i] = (i & 1) ? 255 : 0;
                break;
            case Fill::RandomExtremes:
                plane[i] = (rng() & 1) ? 255 : 0;
                break;
            }
        }
    }

    KernelTable plain, simd;
    std::uint32_t seed = 0;
    std::mt19937 rng;
};

TEST(KernelChoice, FeatureBit23DecidesTheSet)
{
    EXPECT_EQ(MmxFromFeatureFlags(0u), 0);
    EXPECT_EQ(MmxFromFeatureFlags(~(1u << 23)), 0);
    EXPECT_EQ(MmxFromFeatureFlags(1u << 23), 1);

    const KernelTable plain = PlainKernels();
    const KernelTable chosenWithoutMmx = SelectKernels(MmxFromFeatureFlags(0u) == 1);
    EXPECT_EQ(chosenWithoutMmx.sad16, plain.sad16);
    EXPECT_EQ(chosenWithoutMmx.fdct8x8, plain.fdct8x8);
    EXPECT_EQ(chosenWithoutMmx.idct8x8, plain.idct8x8);

    VideoEncoder encoder;
    const bool accelerated = DetectMmx() == 1 && AcceleratedKernelsBuilt();
    EXPECT_EQ(encoder.mmxPresent, accelerated ? 1 : 0);
    const KernelTable expected = SelectKernels(accelerated);
    EXPECT_EQ(encoder.kernels.sse16, expected.sse16);
    EXPECT_EQ(encoder.kernels.bidirSse16, expected.bidirSse16);
    EXPECT_EQ(encoder.kernels.variance16, expected.variance16);
    EXPECT_EQ(encoder.kernels.subPred8, expected.subPred8);
    EXPECT_EQ(encoder.kernels.sad16, expected.sad16);
    EXPECT_EQ(encoder.kernels.fdct8x8, expected.fdct8x8);
    EXPECT_EQ(encoder.kernels.idct8x8, expected.idct8x8);

    VideoEncoder forcedPlain(VideoEncoder::KernelChoice::Plain);
    EXPECT_EQ(forcedPlain.mmxPresent, 0);
    EXPECT_EQ(forcedPlain.kernels.sad16, plain.sad16);
}

TEST(KernelChoice, ClipTableCoversReconstructionRange)
{
    VideoEncoder encoder(VideoEncoder::KernelChoice::Plain);
    EXPECT_EQ(encoder.clipTable[0], 0);       // -384
    EXPECT_EQ(encoder.clipTable[384 - 1], 0); // -1
    EXPECT_EQ(encoder.clipTable[384 + 0], 0); // 0
    EXPECT_EQ(encoder.clipTable[384 + 200], 200);
    EXPECT_EQ(encoder.clipTable[384 + 255], 255);
    EXPECT_EQ(encoder.clipTable[1023], 255); // 639
}

// Block measures on many random positions, strides, flag pairs and fills.
TEST_F(KernelSets, BlockMeasuresMatchTheirDefinitionInBothSets)
{
    const int strides[] = {17, 32, 352, 368, 720};
    const Fill fills[] = {Fill::Random, Fill::Zero, Fill::Full, Fill::Alternating,
                          Fill::RandomExtremes};
    for (int lx : strides) {
        const int rows = 40;
        std::vector<std::uint8_t> a(std::size_t(lx) * rows), b(a.size()), c(a.size());
        for (Fill fa : fills) {
            for (Fill fc : fills) {
                FillPlane(a, fa);
                FillPlane(b, fc == Fill::Zero ? Fill::Random : fa);
                FillPlane(c, fc);
                for (int trial = 0; trial < 20; ++trial) {
                    // Keep one spare row and column for the half-sample reads.
                    const int maxX = lx - 17;
                    const int ox = int(rng() % unsigned(maxX + 1));
                    const int oy = int(rng() % unsigned(rows - 17));
                    const int cx = int(rng() % unsigned(maxX + 1));
                    const int cy = int(rng() % unsigned(rows - 17));
                    const std::uint8_t* ref = &a[std::size_t(oy) * lx + ox];
                    const std::uint8_t* refB = &b[std::size_t(cy) * lx + cx];
                    const std::uint8_t* cur = &c[std::size_t(cy) * lx + cx];
                    const int h = trial % 4 == 0 ? int(1 + rng() % 16) : 16;
                    for (int flags = 0; flags < 4; ++flags) {
                        const int hx = flags & 1, hy = flags >> 1;
                        SCOPED_TRACE(::testing::Message()
                                     << "seed " << seed << " lx " << lx << " at (" << ox << ","
                                     << oy << ") h " << h << " hx " << hx << " hy " << hy);
                        const int sse = ModelSse(ref, cur, lx, hx, hy, h);
                        EXPECT_EQ(plain.sse16(ref, cur, lx, hx, hy, h), sse);
                        EXPECT_EQ(simd.sse16(ref, cur, lx, hx, hy, h), sse);
                        const int hxB = int(rng() & 1), hyB = int(rng() & 1);
                        const int bidir = ModelBidir(ref, refB, cur, lx, hx, hy, hxB, hyB, h);
                        EXPECT_EQ(plain.bidirSse16(ref, refB, cur, lx, hx, hy, hxB, hyB, h), bidir);
                        EXPECT_EQ(simd.bidirSse16(ref, refB, cur, lx, hx, hy, hxB, hyB, h), bidir);
                        // sad16: exact whenever the sum stays below distlim
                        // (always at half-sample positions); otherwise both at
                        // least distlim.
                        const int sad = ModelSad(ref, cur, lx, hx, hy, h);
                        const int distlims[] = {65536, sad + 1, sad, sad / 2, 1};
                        for (int distlim : distlims) {
                            const int p = plain.sad16(ref, cur, lx, hx, hy, h, distlim);
                            const int s = simd.sad16(ref, cur, lx, hx, hy, h, distlim);
                            EXPECT_EQ(s, sad) << "distlim " << distlim;
                            if (sad < distlim || hx != 0 || hy != 0)
                                EXPECT_EQ(p, sad) << "distlim " << distlim;
                            else
                                EXPECT_GE(p, distlim);
                        }
                    }
                    EXPECT_EQ(plain.variance16(cur, lx), ModelVariance(cur, lx));
                    EXPECT_EQ(simd.variance16(cur, lx), ModelVariance(cur, lx));

                    std::int16_t outPlain[64 + 16], outSimd[64 + 16];
                    std::fill(std::begin(outPlain), std::end(outPlain), std::int16_t(0x5A5A));
                    std::fill(std::begin(outSimd), std::end(outSimd), std::int16_t(0x5A5A));
                    plain.subPred8(ref, cur, lx, outPlain + 8);
                    simd.subPred8(ref, cur, lx, outSimd + 8);
                    for (int j = 0; j < 8; ++j)
                        for (int i = 0; i < 8; ++i)
                            ASSERT_EQ(outPlain[8 + 8 * j + i], cur[j * lx + i] - ref[j * lx + i]);
                    for (int g = 0; g < 8; ++g) {
                        ASSERT_EQ(outSimd[g], 0x5A5A);
                        ASSERT_EQ(outSimd[72 + g], 0x5A5A);
                    }
                    ASSERT_TRUE(std::equal(outPlain + 8, outPlain + 72, outSimd + 8));
                }
            }
        }
    }
}

// The listed values of the block measures.
TEST_F(KernelSets, ListedBlockMeasureValues)
{
    const int lx = 32;
    std::vector<std::uint8_t> zero(lx * 17, 0), full(lx * 17, 255), half(lx * 17, 0);
    for (int j = 8; j < 16; ++j)
        std::fill_n(&half[std::size_t(j) * lx], 16, std::uint8_t(255));
    for (const KernelTable* set : {&plain, &simd}) {
        EXPECT_EQ(set->sad16(zero.data(), zero.data(), lx, 0, 0, 16, 65536), 0);
        EXPECT_EQ(set->sad16(zero.data(), full.data(), lx, 0, 0, 16, 65536), 65280);
        EXPECT_EQ(set->variance16(full.data(), lx), 0);
        EXPECT_EQ(set->variance16(half.data(), lx), 4161600);
        std::int16_t blk[64];
        set->subPred8(full.data(), zero.data(), lx, blk);
        EXPECT_TRUE(std::all_of(blk, blk + 64, [](std::int16_t v) { return v == -255; }));
    }
    // distlim below the first row's sum (16 * 255): the plain set stops after
    // that row, the accelerated one sums the whole block.
    EXPECT_EQ(plain.sad16(zero.data(), full.data(), lx, 0, 0, 16, 100), 16 * 255);
    EXPECT_EQ(simd.sad16(zero.data(), full.data(), lx, 0, 0, 16, 100), 65280);
}

// Diagonal half-sample rounding (+2) on every column: a pattern whose
// four-sample sums end in ...2 (mod 4) distinguishes +2 from +1 or
// averaging twice.
TEST_F(KernelSets, DiagonalInterpolationRoundsWithPlusTwoOnEveryColumn)
{
    const int lx = 32;
    std::vector<std::uint8_t> ref(lx * 18), cur(lx * 18, 0);
    for (int j = 0; j < 18; ++j)
        for (int i = 0; i < lx; ++i)
            ref[std::size_t(j) * lx + i] = ((i + j) & 1) ? 1 : 0; // sums of 2 -> (2+2)>>2 = 1
    for (const KernelTable* set : {&plain, &simd}) {
        EXPECT_EQ(set->sad16(ref.data(), cur.data(), lx, 1, 1, 16, 65536), 256);
        EXPECT_EQ(set->sse16(ref.data(), cur.data(), lx, 1, 1, 16), 256);
        EXPECT_EQ(set->bidirSse16(ref.data(), ref.data(), cur.data(), lx, 1, 1, 1, 1, 16), 256);
    }
    // Unshifted pairs: the rounded average of the two references.
    std::vector<std::uint8_t> f(lx * 17, 10), b(lx * 17, 13);
    std::vector<std::uint8_t> c(lx * 17, 10);
    for (const KernelTable* set : {&plain, &simd})
        EXPECT_EQ(set->bidirSse16(f.data(), b.data(), c.data(), lx, 0, 0, 0, 0, 16),
                  16 * 16 * 4); // (10 + 13 + 1) >> 1 = 12, error 2
}

// ---- Transforms -------------------------------------------------------------------

TEST_F(KernelSets, AcceleratedForwardTransformMatchesItsModel)
{
    std::vector<std::array<std::int16_t, 64>> inputs;
    for (int trial = 0; trial < 20000; ++trial) {
        std::array<std::int16_t, 64> blk;
        const int kind = trial % 4;
        for (auto& v : blk) {
            if (kind == 0)
                v = std::int16_t(int(rng() % 511) - 255);
            else if (kind == 1)
                v = (rng() & 1) ? 255 : -255;
            else if (kind == 2)
                v = std::int16_t(int(rng() % 4097) - 2048); // wrap-around territory
            else
                v = std::int16_t(rng());
        }
        inputs.push_back(blk);
    }
    for (int flat : {0, 1, -1, 128, 255, -255, 2048, -2048, 32767, -32768}) {
        std::array<std::int16_t, 64> blk;
        blk.fill(std::int16_t(flat));
        inputs.push_back(blk);
    }
    for (const auto& input : inputs) {
        std::int16_t buffer[64 + 16];
        std::fill(std::begin(buffer), std::end(buffer), std::int16_t(0x5A5A));
        std::copy(input.begin(), input.end(), buffer + 8);
        std::array<std::int16_t, 64> expected = input;
        ModelFdct(expected.data());
        simd.fdct8x8(buffer + 8);
        ASSERT_TRUE(std::equal(expected.begin(), expected.end(), buffer + 8))
            << "seed " << seed << " first input " << input[0];
        for (int g = 0; g < 8; ++g)
            ASSERT_TRUE(buffer[g] == 0x5A5A && buffer[72 + g] == 0x5A5A);
    }
}

TEST_F(KernelSets, AcceleratedInverseTransformMatchesItsModel)
{
    for (int trial = 0; trial < 20000; ++trial) {
        std::array<std::int16_t, 64> input;
        const int kind = trial % 5;
        for (auto& v : input) {
            if (kind == 0)
                v = std::int16_t(int(rng() % 4096) - 2048);
            else if (kind == 1)
                v = (rng() % 8 == 0) ? std::int16_t(int(rng() % 4096) - 2048) : 0; // sparse
            else if (kind == 2)
                v = (rng() & 1) ? 2047 : -2048;
            else if (kind == 3)
                v = std::int16_t(rng()); // saturation and wrap cases
            else
                v = (rng() & 1) ? 32767 : -32768;
        }
        std::int16_t buffer[64 + 16];
        std::fill(std::begin(buffer), std::end(buffer), std::int16_t(0x5A5A));
        std::copy(input.begin(), input.end(), buffer + 8);
        std::array<std::int16_t, 64> expected = input;
        ModelIdct(expected.data());
        simd.idct8x8(buffer + 8);
        ASSERT_TRUE(std::equal(expected.begin(), expected.end(), buffer + 8))
            << "seed " << seed << " trial " << trial;
        for (int g = 0; g < 8; ++g)
            ASSERT_TRUE(buffer[g] == 0x5A5A && buffer[72 + g] == 0x5A5A);
    }
}

} // namespace
} // namespace kestrel
