// SPDX-License-Identifier: GPL-2.0-or-later
// Every kernel level against the plain set and scalar models of their
// definitions, one run per level with the CPU mask forcing it (skipped where
// the processor lacks the level): the block measures must be exact in every
// set (sad16 by its early-stop contract), the SIMD transforms must match a
// scalar model of their 16-bit arithmetic bit for bit, and every output
// write must stay inside its block. The kernel choice itself: each level
// fills on top of the one below and stops at the first level missing.

#include "pipeline/cpu_flags.h"
#include "video/kernels/kernel_models.h"
#include "video/kernels/kernel_table.h"
#include "video/video_encoder.h"
#include "video/video_tables.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <ostream>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace kestrel {
namespace {

using namespace models;

std::uint32_t testSeed()
{
    if (const char* s = std::getenv("KESTREL_TEST_SEED"))
        return std::uint32_t(std::strtoul(s, nullptr, 10));
    return 20261215u;
}

// ---- Fixture ------------------------------------------------------------------

// A SIMD level under test: the CPU mask that forces it.
struct Level {
    const char* name;
    unsigned flags;
};
const Level kLevels[] = {{"sse2", kCpuFlagSse2}, {"avx2", kCpuFlagSse2 | kCpuFlagAvx2}};
void PrintTo(const Level& level, std::ostream* out)
{
    *out << level.name;
}

class KernelSets : public ::testing::TestWithParam<Level> {
protected:
    void SetUp() override
    {
        const Level level = GetParam();
        m_savedMask = setCpuFlagsMask(level.flags);
        if (cpuFlags() != level.flags)
            GTEST_SKIP() << "this processor lacks " << level.name;
        if ((builtKernelFlags() & level.flags) != level.flags)
            GTEST_SKIP() << "this build has no " << level.name << " kernels";
        plain = selectKernels(kCpuFlagsPlain);
        simd = selectKernels(cpuFlags());
        seed = testSeed();
        rng.seed(seed);
        RecordProperty("seed", std::to_string(seed));
        std::printf("%s kernels, seed %u (replay with KESTREL_TEST_SEED=%u)\n", level.name, seed,
                    seed);
    }
    void TearDown() override { setCpuFlagsMask(m_savedMask); }

    // A plane of `height` rows of stride lx, filled by the pattern.
    enum class Fill { Random, Zero, Full, Alternating, RandomExtremes };
    void fillPlane(std::vector<std::uint8_t>& plane, Fill fill)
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

    KernelTable plain;
    KernelTable simd; // the table selectKernels() fills at the level under test
    std::uint32_t seed = 0;
    std::mt19937 rng;

private:
    unsigned m_savedMask = kCpuFlagsAll;
};

INSTANTIATE_TEST_SUITE_P(Levels, KernelSets, ::testing::ValuesIn(kLevels),
                         [](const ::testing::TestParamInfo<Level>& info) {
                             return std::string(info.param.name);
                         });

// Every slot of a table as an untyped pointer, with its name, so that
// tables can be compared slot by slot.
std::vector<std::pair<const char*, const void*>> slots(const KernelTable& t)
{
#define KESTREL_SLOT(name)                                                                         \
    {                                                                                              \
#name, reinterpret_cast < const void*>(t.name)                                             \
    }
    return {KESTREL_SLOT(sse16),
            KESTREL_SLOT(bidirSse16),
            KESTREL_SLOT(variance16),
            KESTREL_SLOT(subPred8),
            KESTREL_SLOT(sad16),
            KESTREL_SLOT(fdct8x8),
            KESTREL_SLOT(idct8x8),
            KESTREL_SLOT(quantIntra),
            KESTREL_SLOT(quantNonIntra),
            KESTREL_SLOT(intraAcPeak),
            KESTREL_SLOT(dequantIntra),
            KESTREL_SLOT(dequantNonIntra),
            KESTREL_SLOT(predictBlock),
            KESTREL_SLOT(addPrediction8),
            KESTREL_SLOT(convertRow24),
            KESTREL_SLOT(convertRow32),
            KESTREL_SLOT(subsample420),
            KESTREL_SLOT(quarterSums16),
            KESTREL_SLOT(studioRange),
            KESTREL_SLOT(runLevelScan),
            KESTREL_SLOT(quantNonIntraExact),
            KESTREL_SLOT(quantIntraExact)};
#undef KESTREL_SLOT
}

TEST(KernelChoice, EachLevelFillsOnTopOfTheOneBelowAndStopsAtTheFirstMissing)
{
    static_assert(sizeof(KernelTable) == 22 * sizeof(void*), "a slot is missing from slots()");
    const auto plain = slots(plainKernels());
    for (const auto& [name, fn] : plain)
        EXPECT_NE(fn, nullptr) << name << " has no plain kernel";
    EXPECT_EQ(slots(selectKernels(kCpuFlagsPlain)), plain);
    // AVX2 without SSE2 is not a level: the choice stops before SSE2.
    EXPECT_EQ(slots(selectKernels(kCpuFlagAvx2)), plain);
    if (builtKernelFlags() == 0) {
        EXPECT_EQ(slots(selectKernels(kCpuFlagsAll)), plain) << "no SIMD set in this build";
        return;
    }
    const auto sse2 = slots(selectKernels(kCpuFlagSse2));
    const auto avx2 = slots(selectKernels(kCpuFlagsAll));
    for (std::size_t i = 0; i < plain.size(); ++i) {
        SCOPED_TRACE(plain[i].first);
        EXPECT_NE(sse2[i].second, plain[i].second) << "every slot has an SSE2 kernel";
        const std::string name = plain[i].first;
        const bool hasAvx2 = name.starts_with("convertRow") || name == "quantIntraExact" ||
                             name == "quantNonIntraExact";
        EXPECT_EQ(avx2[i].second != sse2[i].second, hasAvx2);
    }
}

TEST(KernelChoice, TheEncoderInstallsTheLevelsItIsGiven)
{
    VideoEncoder forcedPlain(kCpuFlagsPlain);
    EXPECT_EQ(forcedPlain.kernelFlags(), kCpuFlagsPlain);
    EXPECT_EQ(slots(forcedPlain.kernels()), slots(plainKernels()));

    // By default the encoder takes the detected levels through the mask.
    const unsigned saved = setCpuFlagsMask(kCpuFlagsPlain);
    VideoEncoder masked;
    setCpuFlagsMask(saved);
    EXPECT_EQ(masked.kernelFlags(), kCpuFlagsPlain);
    EXPECT_EQ(slots(masked.kernels()), slots(plainKernels()));

    VideoEncoder detected;
    const unsigned installed = cpuFlags() & builtKernelFlags();
    EXPECT_EQ(detected.kernelFlags(), installed);
    EXPECT_EQ(slots(detected.kernels()), slots(selectKernels(installed)));
}

TEST(KernelChoice, ClipTableCoversReconstructionRange)
{
    EXPECT_EQ(kClipTable[0], 0);       // -384
    EXPECT_EQ(kClipTable[384 - 1], 0); // -1
    EXPECT_EQ(kClipTable[384 + 0], 0); // 0
    EXPECT_EQ(kClipTable[384 + 200], 200);
    EXPECT_EQ(kClipTable[384 + 255], 255);
    EXPECT_EQ(kClipTable[1023], 255); // 639
}

// Block measures on many random positions, strides, flag pairs and fills.
TEST_P(KernelSets, BlockMeasuresMatchTheirDefinitionInBothSets)
{
    const int strides[] = {17, 32, 352, 368, 720};
    const Fill fills[] = {Fill::Random, Fill::Zero, Fill::Full, Fill::Alternating,
                          Fill::RandomExtremes};
    for (int lx : strides) {
        const int rows = 40;
        std::vector<std::uint8_t> a(std::size_t(lx) * rows), b(a.size()), c(a.size());
        for (Fill fa : fills) {
            for (Fill fc : fills) {
                fillPlane(a, fa);
                fillPlane(b, fc == Fill::Zero ? Fill::Random : fa);
                fillPlane(c, fc);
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
                        const int sse = modelSse(ref, cur, lx, hx, hy, h);
                        EXPECT_EQ(plain.sse16(ref, cur, lx, hx, hy, h), sse);
                        EXPECT_EQ(simd.sse16(ref, cur, lx, hx, hy, h), sse);
                        const int hxB = int(rng() & 1), hyB = int(rng() & 1);
                        const int bidir = modelBidir(ref, refB, cur, lx, hx, hy, hxB, hyB, h);
                        EXPECT_EQ(plain.bidirSse16(ref, refB, cur, lx, hx, hy, hxB, hyB, h), bidir);
                        EXPECT_EQ(simd.bidirSse16(ref, refB, cur, lx, hx, hy, hxB, hyB, h), bidir);
                        // sad16: exact whenever the sum stays below distlim
                        // (always at half-sample positions); otherwise both at
                        // least distlim.
                        const int sad = modelSad(ref, cur, lx, hx, hy, h);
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
                    EXPECT_EQ(plain.variance16(cur, lx), modelVariance(cur, lx));
                    EXPECT_EQ(simd.variance16(cur, lx), modelVariance(cur, lx));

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
TEST_P(KernelSets, ListedBlockMeasureValues)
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
    // that row, the SIMD one sums the whole block.
    EXPECT_EQ(plain.sad16(zero.data(), full.data(), lx, 0, 0, 16, 100), 16 * 255);
    EXPECT_EQ(simd.sad16(zero.data(), full.data(), lx, 0, 0, 16, 100), 65280);
}

// Diagonal half-sample rounding (+2) on every column: a pattern whose
// four-sample sums end in ...2 (mod 4) distinguishes +2 from +1 or
// averaging twice.
TEST_P(KernelSets, DiagonalInterpolationRoundsWithPlusTwoOnEveryColumn)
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

TEST_P(KernelSets, SimdForwardTransformMatchesItsModel)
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
        modelFdct(expected.data());
        simd.fdct8x8(buffer + 8);
        ASSERT_TRUE(std::equal(expected.begin(), expected.end(), buffer + 8))
            << "seed " << seed << " first input " << input[0];
        for (int g = 0; g < 8; ++g)
            ASSERT_TRUE(buffer[g] == 0x5A5A && buffer[72 + g] == 0x5A5A);
    }
}

TEST_P(KernelSets, SimdInverseTransformMatchesItsModel)
{
    for (int trial = 0; trial < 20000; ++trial) {
        std::array<std::int16_t, 64> input;
        const int kind = trial % 6;
        for (auto& v : input) {
            if (trial < 6)
                v = 0; // the all-zero block takes a shortcut
            else if (kind == 5)
                v = (rng() % 64 == 0) ? std::int16_t(int(rng() % 5) - 2) : 0; // one or two tiny
            else if (kind == 0)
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
        modelIdct(expected.data());
        simd.idct8x8(buffer + 8);
        ASSERT_TRUE(std::equal(expected.begin(), expected.end(), buffer + 8))
            << "seed " << seed << " trial " << trial;
        for (int g = 0; g < 8; ++g)
            ASSERT_TRUE(buffer[g] == 0x5A5A && buffer[72 + g] == 0x5A5A);
    }
}

// ---- Quantisers -------------------------------------------------------------------

// Every quantiser and dequantiser of the SIMD set against its plain
// twin: each mquant 1..62 (and out-of-range ones), each DC precision,
// several matrices, magnitudes up to the int16 extremes and around the
// points where a level reaches 255 or a value the 12-bit limit, on
// unaligned blocks, in place and into a separate block with guards.
// The exact non-intra quantiser of the quality tuning: every 16-bit value
// at every quantiser (odd ones too: the kernels accept them), in blocks
// that mix it with a value far up (the plain way for the whole block) or
// with small ones, and blocks whose only value is just below or just at the
// smallest step that survives (the early exit).
TEST_P(KernelSets, SimdExactNonIntraQuantiserMatchesPlainOnEveryInput)
{
    std::int16_t src[64], plainOut[64], simdOut[64];
    for (int mquant = 1; mquant <= 62; ++mquant) {
        for (int base = -32768; base < 32768; base += 64) {
            for (int i = 0; i < 64; ++i)
                src[i] = std::int16_t(base + i);
            const int p = plain.quantNonIntraExact(src, plainOut, mquant);
            const int q = simd.quantNonIntraExact(src, simdOut, mquant);
            ASSERT_EQ(p, q) << "mquant " << mquant << " from " << base;
            ASSERT_TRUE(std::equal(plainOut, plainOut + 64, simdOut))
                << "mquant " << mquant << " from " << base;
            // The same values one by one among small ones, which the SIMD
            // way takes whole when the block's peak allows it.
            for (int i = 0; i < 64; ++i)
                src[i] = std::int16_t((i * 37) % 9 - 4);
            for (int i = 0; i < 64; i += 9) {
                src[i] = std::int16_t(base + i);
                plain.quantNonIntraExact(src, plainOut, mquant);
                simd.quantNonIntraExact(src, simdOut, mquant);
                ASSERT_TRUE(std::equal(plainOut, plainOut + 64, simdOut))
                    << "mquant " << mquant << " value " << base + i << " at " << i;
            }
        }
        for (const int a : {mquant - 1, mquant}) {
            std::fill(src, src + 64, std::int16_t(0));
            src[63] = std::int16_t(-a);
            EXPECT_EQ(plain.quantNonIntraExact(src, plainOut, mquant),
                      simd.quantNonIntraExact(src, simdOut, mquant));
            EXPECT_TRUE(std::equal(plainOut, plainOut + 64, simdOut)) << mquant << " " << a;
        }
    }
}

// The exact intra quantiser of the quality tuning with its intra matrix:
// every 16-bit value at every position of the block (so under every weight
// of the matrix, the DC term included), at every quantiser, odd ones too,
// and at each DC precision in turn; the quotients nearest a step of the
// level, where a rounded division could land on the wrong side, are among
// them.
TEST_P(KernelSets, SimdExactIntraQuantiserMatchesPlainOnEveryInput)
{
    const std::uint8_t* matrix = kDefaultIntraQuantMatrix.data();
    std::int16_t src[64], plainOut[64], simdOut[64];
    for (int mquant = 1; mquant <= 62; ++mquant) {
        const int dcPrecision = mquant % 4;
        for (int base = -32768; base < 32768; base += 64) {
            for (int turn = 0; turn < 64; ++turn) {
                for (int i = 0; i < 64; ++i)
                    src[i] = std::int16_t(base + (i + turn) % 64);
                const int p = plain.quantIntraExact(src, plainOut, dcPrecision, matrix, mquant);
                const int q = simd.quantIntraExact(src, simdOut, dcPrecision, matrix, mquant);
                ASSERT_EQ(p, q);
                ASSERT_TRUE(std::equal(plainOut, plainOut + 64, simdOut))
                    << "mquant " << mquant << " from " << base << " turned " << turn;
            }
        }
    }
}

TEST_P(KernelSets, SimdQuantisersMatchPlainTwins)
{
    std::array<std::uint8_t, 64> flat, random, sparse;
    flat.fill(16);
    for (int i = 0; i < 64; ++i) {
        random[std::size_t(i)] = std::uint8_t(1 + rng() % 255);
        sparse[std::size_t(i)] = (i % 5 == 0) ? 0 : std::uint8_t(1 + rng() % 255);
    }
    struct Matrix {
        const char* name;
        const std::uint8_t* m;
    };
    const Matrix matrices[] = {{"default intra", kDefaultIntraQuantMatrix.data()},
                               {"flat", flat.data()},
                               {"random", random.data()},
                               {"with zeros", sparse.data()}};
    const int special[] = {0,     1,     -1,    255,    -255,   2047,   -2048, 2048,   -2049,
                           16383, 16384, 16385, -16383, -16384, -16385, 32767, -32767, -32768};
    int trialOf = 0;
    auto makeBlock = [&](int kind, std::int16_t* b) {
        for (int i = 0; i < 64; ++i) {
            switch (kind) {
            case 0: // transform output range
                b[i] = std::int16_t(int(rng() % 4096) - 2048);
                break;
            case 1: // anything
                b[i] = std::int16_t(rng());
                break;
            case 2: // levels
                b[i] = std::int16_t(int(rng() % 511) - 255);
                break;
            case 3: // sparse small levels, every fourth block empty
                b[i] = (rng() % 6 == 0 && trialOf % 4 != 3) ? std::int16_t(int(rng() % 7) - 3) : 0;
                break;
            default: // thresholds and extremes
                b[i] = std::int16_t(special[rng() % std::size(special)]);
                break;
            }
        }
    };
    const int mquants[] = {-5, 0, 63, 100};
    std::vector<int> allMquants(mquants, mquants + 4);
    for (int m = 1; m <= 62; ++m)
        allMquants.push_back(m);

    for (const Matrix& matrix : matrices) {
        for (int mquant : allMquants) {
            for (int trial = 0; trial < 25; ++trial) {
                const int kind = trial % 5;
                const int dcPrecision = trial % 4;
                trialOf = trial / 5;
                // +1: blocks two bytes off a 16-byte boundary.
                alignas(16) std::int16_t src[64 + 16], outPlain[64 + 16], outSimd[64 + 16];
                std::int16_t* in = src + 1;
                makeBlock(kind, in);
                SCOPED_TRACE(::testing::Message()
                             << "seed " << seed << " matrix " << matrix.name << " mquant " << mquant
                             << " kind " << kind << " dc precision " << dcPrecision);
                auto fresh = [&] {
                    std::fill(std::begin(outPlain), std::end(outPlain), std::int16_t(0x5A5A));
                    std::fill(std::begin(outSimd), std::end(outSimd), std::int16_t(0x5A5A));
                };
                auto same = [&](const char* what) {
                    ASSERT_TRUE(
                        std::equal(std::begin(outPlain), std::end(outPlain), std::begin(outSimd)))
                        << what;
                };
                fresh();
                EXPECT_EQ(plain.quantIntra(in, outPlain + 1, dcPrecision, matrix.m, mquant),
                          simd.quantIntra(in, outSimd + 1, dcPrecision, matrix.m, mquant));
                same("quantIntra");
                fresh();
                EXPECT_EQ(plain.quantIntraExact(in, outPlain + 1, dcPrecision, matrix.m, mquant),
                          simd.quantIntraExact(in, outSimd + 1, dcPrecision, matrix.m, mquant));
                same("quantIntraExact");
                fresh();
                EXPECT_EQ(plain.quantNonIntraExact(in, outPlain + 1, mquant),
                          simd.quantNonIntraExact(in, outSimd + 1, mquant));
                same("quantNonIntraExact");
                fresh();
                EXPECT_EQ(plain.quantNonIntra(in, outPlain + 1, matrix.m, mquant),
                          simd.quantNonIntra(in, outSimd + 1, matrix.m, mquant));
                same("quantNonIntra");
                EXPECT_EQ(plain.intraAcPeak(in, matrix.m), simd.intraAcPeak(in, matrix.m));
                fresh();
                plain.dequantIntra(in, outPlain + 1, dcPrecision, matrix.m, mquant);
                simd.dequantIntra(in, outSimd + 1, dcPrecision, matrix.m, mquant);
                same("dequantIntra");
                fresh();
                plain.dequantNonIntra(in, outPlain + 1, matrix.m, mquant);
                simd.dequantNonIntra(in, outSimd + 1, matrix.m, mquant);
                same("dequantNonIntra");
                // In place, as the encoder calls them.
                std::copy(in, in + 64, outPlain + 1);
                std::copy(in, in + 64, outSimd + 1);
                plain.quantIntra(outPlain + 1, outPlain + 1, dcPrecision, matrix.m, mquant);
                simd.quantIntra(outSimd + 1, outSimd + 1, dcPrecision, matrix.m, mquant);
                plain.dequantNonIntra(outPlain + 1, outPlain + 1, matrix.m, mquant);
                simd.dequantNonIntra(outSimd + 1, outSimd + 1, matrix.m, mquant);
                same("in place");
                std::copy(in, in + 64, outPlain + 1);
                std::copy(in, in + 64, outSimd + 1);
                plain.quantIntraExact(outPlain + 1, outPlain + 1, dcPrecision, matrix.m, mquant);
                simd.quantIntraExact(outSimd + 1, outSimd + 1, dcPrecision, matrix.m, mquant);
                plain.quantNonIntraExact(outPlain + 1, outPlain + 1, mquant);
                simd.quantNonIntraExact(outSimd + 1, outSimd + 1, mquant);
                same("exact quantisers in place");
            }
        }
    }
    // An all-zero inter block codes nothing in both sets; one level codes.
    std::int16_t zero[64] = {}, out[64];
    EXPECT_EQ(simd.quantNonIntra(zero, out, flat.data(), 2), 0);
    zero[63] = 16;
    EXPECT_EQ(simd.quantNonIntra(zero, out, flat.data(), 2), 1);
}

// ---- Prediction -------------------------------------------------------------------

// The interpolated prediction (set and averaged) and the reconstruction sum
// against their plain twins over whole planes, so a write outside the block
// shows as a difference too.
TEST_P(KernelSets, SimdPredictionMatchesPlain)
{
    const int strides[] = {17, 33, 176, 353};
    const Fill fills[] = {Fill::Random, Fill::Full, Fill::Alternating, Fill::RandomExtremes};
    const int widths[] = {16, 8, 5};
    for (int stride : strides) {
        const int rows = 40;
        std::vector<std::uint8_t> ref(std::size_t(stride) * rows), start(ref.size());
        std::vector<std::uint8_t> outPlain(ref.size()), outSimd(ref.size());
        for (Fill fill : fills) {
            fillPlane(ref, fill);
            fillPlane(start, Fill::Random);
            for (int w : widths) {
                if (w + 1 > stride)
                    continue;
                for (int trial = 0; trial < 12; ++trial) {
                    const int h = trial % 3 == 0 ? int(1 + rng() % 16) : (w == 16 ? 16 : 8);
                    const int x = int(rng() % unsigned(stride - w));
                    const int y = int(rng() % unsigned(rows - h - 1));
                    const int dx = int(rng() % unsigned(stride - w)); // destination place
                    const int dy = int(rng() % unsigned(rows - h));
                    for (int flags = 0; flags < 8; ++flags) {
                        const int hx = flags & 1, hy = (flags >> 1) & 1, add = flags >> 2;
                        SCOPED_TRACE(::testing::Message() << "seed " << seed << " stride " << stride
                                                          << " w " << w << " h " << h << " hx "
                                                          << hx << " hy " << hy << " add " << add);
                        outPlain = start;
                        outSimd = start;
                        const std::uint8_t* s = &ref[std::size_t(y) * stride + x];
                        const std::size_t d = std::size_t(dy) * stride + dx;
                        plain.predictBlock(s, &outPlain[d], stride, w, h, hx, hy, add);
                        simd.predictBlock(s, &outSimd[d], stride, w, h, hx, hy, add);
                        ASSERT_EQ(outPlain, outSimd);
                    }
                }
            }
            // Reconstruction: prediction plus any 16-bit block value.
            for (int trial = 0; trial < 40; ++trial) {
                std::int16_t blk[64 + 1];
                for (int i = 0; i < 64; ++i) {
                    const int kind = trial % 3;
                    blk[i + 1] = kind == 0   ? std::int16_t(int(rng() % 1024) - 512)
                                 : kind == 1 ? std::int16_t(rng())
                                             : std::int16_t((rng() & 1) ? 32767 : -32768);
                }
                const int x = int(rng() % unsigned(stride - 7));
                const int y = int(rng() % unsigned(rows - 8));
                const std::size_t at = std::size_t(y) * stride + x;
                outPlain = start;
                outSimd = start;
                plain.addPrediction8(&ref[at], &outPlain[at], stride, blk + 1);
                simd.addPrediction8(&ref[at], &outSimd[at], stride, blk + 1);
                ASSERT_EQ(outPlain, outSimd) << "seed " << seed << " stride " << stride;
            }
        }
    }
}

// The four quarter sums against the plain twin and the listed values of a
// full block.
TEST_P(KernelSets, SimdQuarterSumsMatchPlain)
{
    for (int lx : {16, 17, 33, 720}) {
        std::vector<std::uint8_t> plane(std::size_t(lx) * 40);
        for (Fill fill :
             {Fill::Random, Fill::Zero, Fill::Full, Fill::Alternating, Fill::RandomExtremes}) {
            fillPlane(plane, fill);
            for (int trial = 0; trial < 20; ++trial) {
                const int x = int(rng() % unsigned(lx - 15)), y = int(rng() % 24u);
                const std::uint8_t* p = &plane[std::size_t(y) * lx + x];
                int sp[4], qp[4], ss[4], qs[4];
                plain.quarterSums16(p, lx, sp, qp);
                simd.quarterSums16(p, lx, ss, qs);
                ASSERT_TRUE(std::equal(sp, sp + 4, ss) && std::equal(qp, qp + 4, qs))
                    << "seed " << seed << " lx " << lx;
            }
        }
    }
    std::vector<std::uint8_t> full(16 * 16, 255);
    for (const KernelTable* set : {&plain, &simd}) {
        int sum[4], squares[4];
        set->quarterSums16(full.data(), 16, sum, squares);
        for (int q = 0; q < 4; ++q) {
            EXPECT_EQ(sum[q], 64 * 255);
            EXPECT_EQ(squares[q], 64 * 255 * 255);
        }
    }
}

// The run-level scan of both sets against a direct walk of the zig-zag
// order, from position 0 and from 1, on empty, full, single-level and
// random blocks.
TEST_P(KernelSets, RunLevelScanMatchesTheZigZagWalk)
{
    for (int trial = 0; trial < 3000; ++trial) {
        std::int16_t blk[64 + 1];
        std::int16_t* b = blk + 1; // unaligned
        const int kind = trial % 5;
        for (int i = 0; i < 64; ++i) {
            if (kind == 0)
                b[i] = 0;
            else if (kind == 1)
                b[i] = std::int16_t(rng() | 1u); // no zero
            else if (kind == 2)
                b[i] = i == int(rng() % 64u) ? std::int16_t(-32768) : 0;
            else
                b[i] = (rng() % 4 == 0) ? std::int16_t(int(rng() % 511) - 255) : 0;
        }
        if (kind == 2)
            b[trial % 64] = 1;
        for (int first : {0, 1}) {
            std::vector<std::pair<int, int>> expected;
            int run = 0;
            for (int n = first; n < 64; ++n) {
                const int level = b[kZigZag[std::size_t(n)]];
                if (level == 0) {
                    ++run;
                    continue;
                }
                expected.emplace_back(run, level);
                run = 0;
            }
            for (const KernelTable* set : {&plain, &simd}) {
                std::uint8_t runs[64];
                std::int16_t levels[64];
                const int count = set->runLevelScan(b, first, runs, levels);
                std::vector<std::pair<int, int>> got;
                for (int k = 0; k < count; ++k)
                    got.emplace_back(runs[k], levels[k]);
                ASSERT_EQ(got, expected) << "seed " << seed << " trial " << trial << " first "
                                         << first << (set == &plain ? " plain" : " simd");
            }
        }
    }
}

// ---- Colour conversion ------------------------------------------------------------

// Every (R, G) pair with varied B, every B, and every row length up to
// twenty (the tails), for both depths at each level; rows are allocated to
// their exact size so that a read beyond a row is caught by the sanitizers.
TEST_P(KernelSets, SimdColourConversionMatchesPlain)
{
    struct Depth {
        int bytes;
        ConvertRowFn KernelTable::*slot;
    };
    for (const Depth depth :
         {Depth{3, &KernelTable::convertRow24}, Depth{4, &KernelTable::convertRow32}}) {
        auto check = [&](const std::vector<std::uint8_t>& src, int count) {
            std::vector<std::uint8_t> plainOut(3 * std::size_t(count));
            std::uint8_t* p = plainOut.data();
            (plain.*depth.slot)(src.data(), count, p, p + count, p + 2 * count);
            std::vector<std::uint8_t> out(plainOut.size());
            std::uint8_t* s = out.data();
            (simd.*depth.slot)(src.data(), count, s, s + count, s + 2 * count);
            return out == plainOut;
        };
        // 256 rows of 257 pixels: row r holds (r, g, b) for every g, b
        // running through every value at several offsets.
        for (int r = 0; r < 256; ++r) {
            const int count = 257;
            std::vector<std::uint8_t> src(std::size_t(count) * std::size_t(depth.bytes));
            for (int pass = 0; pass < 3; ++pass) {
                for (int i = 0; i < count; ++i) {
                    std::uint8_t* px = &src[std::size_t(i) * std::size_t(depth.bytes)];
                    px[0] = std::uint8_t(pass == 0 ? i : (pass == 1 ? 255 - i : rng()));
                    px[1] = std::uint8_t(i);
                    px[2] = std::uint8_t(r);
                    if (depth.bytes == 4)
                        px[3] = std::uint8_t(rng());
                }
                ASSERT_TRUE(check(src, count)) << "bytes " << depth.bytes << " r " << r;
            }
        }
        for (int count = 1; count <= 20; ++count) {
            std::vector<std::uint8_t> src(std::size_t(count) * std::size_t(depth.bytes));
            for (int trial = 0; trial < 10; ++trial) {
                for (auto& v : src)
                    v = trial == 0 ? 255 : std::uint8_t(rng());
                ASSERT_TRUE(check(src, count)) << "bytes " << depth.bytes << " count " << count;
            }
        }
    }
}

// Studio levels: every sample value for both kinds, at every length up to
// forty (the tail) and at odd offsets.
TEST_P(KernelSets, SimdStudioRangeMatchesPlain)
{
    for (bool chroma : {false, true}) {
        std::vector<std::uint8_t> all(256 + 3);
        for (std::size_t v = 0; v < all.size(); ++v)
            all[v] = std::uint8_t(v * 7 + 3); // every value, out of order
        std::vector<std::uint8_t> p = all, s = all;
        plain.studioRange(p.data(), p.size(), chroma);
        simd.studioRange(s.data(), s.size(), chroma);
        ASSERT_EQ(p, s) << "chroma " << chroma;
        for (std::size_t count = 0; count <= 40; ++count) {
            std::vector<std::uint8_t> src(count + 1);
            for (auto& v : src)
                v = std::uint8_t(rng());
            p = src;
            s = src;
            plain.studioRange(p.data() + 1, count, chroma);
            simd.studioRange(s.data() + 1, count, chroma);
            ASSERT_EQ(p, s) << "seed " << seed << " chroma " << chroma << " count " << count;
        }
    }
}

TEST_P(KernelSets, SimdSubsamplingMatchesPlain)
{
    const int sizes[][2] = {{2, 2}, {16, 16}, {34, 6}, {64, 2}, {352, 240}, {720, 18}, {98, 10}};
    for (const auto& size : sizes) {
        const int w = size[0], h = size[1];
        for (Fill fill : {Fill::Random, Fill::Full, Fill::Alternating, Fill::RandomExtremes}) {
            std::vector<std::uint8_t> work(std::size_t(w) * std::size_t(h));
            fillPlane(work, fill);
            std::vector<std::uint8_t> outPlain(std::size_t(w / 2) * std::size_t(h / 2), 7);
            std::vector<std::uint8_t> outSimd(outPlain.size(), 7);
            plain.subsample420(work.data(), outPlain.data(), w, h);
            simd.subsample420(work.data(), outSimd.data(), w, h);
            ASSERT_EQ(outPlain, outSimd) << "seed " << seed << " size " << w << "x" << h;
        }
    }
}

} // namespace
} // namespace kestrel
