// SPDX-License-Identifier: GPL-2.0-or-later
#include "audio/audio_tables.h"
#include "audio/filterbank.h"
#include "audio_test_support.h"
#include "support/recording_owner.h"

#include <array>
#include <cmath>
#include <gtest/gtest.h>
#include <memory>
#include <numbers>
#include <random>
#include <vector>

namespace kestrel {
namespace {

// Runs the filterbank over a whole signal, 32 samples per step; returns the
// subband samples step by step.
std::vector<std::array<double, kSubbands>> analyse(AnalysisFilterbank& bank,
                                                   const std::vector<std::int16_t>& pcm)
{
    std::vector<std::array<double, kSubbands>> out;
    double windowed[512];
    const std::int16_t* cursor = pcm.data();
    for (std::size_t step = 0; step + 32 <= pcm.size(); step += 32) {
        bank.windowSubband(cursor, windowed, 0);
        std::array<double, kSubbands> sb{};
        bank.filterSubband(windowed, sb.data());
        out.push_back(sb);
    }
    return out;
}

TEST(FilterbankTest, ATonePutsItsEnergyIntoItsOwnSubband)
{
    WorkBlocks blocks;
    AnalysisFilterbank bank;
    ASSERT_TRUE(bank.beginJob(blocks));
    for (int k : {0, 1, 5, 17, 31}) {
        SCOPED_TRACE(k);
        ASSERT_TRUE(bank.beginJob(blocks));
        // The centre of subband k.
        const double frequency = (k + 0.5) * 44100.0 / 64.0;
        std::vector<std::int16_t> pcm(32 * 200);
        for (std::size_t n = 0; n < pcm.size(); ++n)
            pcm[n] = std::int16_t(
                std::lround(16000.0 * std::sin(2 * std::numbers::pi * frequency * n / 44100.0)));
        const auto steps = analyse(bank, pcm);
        double inBand = 0.0;
        double total = 0.0;
        for (std::size_t s = 20; s < steps.size(); ++s) { // after the 512-sample fill
            for (int i = 0; i < kSubbands; ++i) {
                const double e = steps[s][i] * steps[s][i];
                total += e;
                inBand += i == k ? e : 0.0;
            }
        }
        EXPECT_GT(inBand / total, 0.999);
        // The filterbank keeps the level: a sine of amplitude a gives subband
        // samples of rms a / sqrt(2) (a in the 1/32768 scale).
        const double rms = std::sqrt(inBand / double(steps.size() - 20));
        EXPECT_NEAR(rms, 16000.0 / 32768.0 / std::sqrt(2.0), 0.01);
    }
}

TEST(FilterbankTest, EachJobStartsFromSilence)
{
    WorkBlocks blocks;
    AnalysisFilterbank bank;
    std::vector<std::int16_t> loud(32 * 20, 30000);
    std::vector<std::int16_t> quiet(32 * 20, 0);
    ASSERT_TRUE(bank.beginJob(blocks));
    analyse(bank, loud);
    ASSERT_TRUE(bank.beginJob(blocks));
    for (const auto& step : analyse(bank, quiet)) {
        for (double v : step)
            ASSERT_EQ(v, 0.0);
    }
}

TEST(FilterbankTest, TheOneStepAnalysisGivesTheTwoStepSamplesExactly)
{
    // Both channels in turn, across many wraps of the history, with full-scale
    // and quiet stretches: every subband sample equal to the bit, at every
    // vector set.
    std::vector<std::int16_t> pcm(2 * 32 * 300);
    std::uint32_t seed = 12345;
    for (std::size_t n = 0; n < pcm.size(); ++n) {
        seed = seed * 1664525u + 1013904223u;
        const int range = (n / 2000) % 3 == 0 ? 65536 : 64;
        pcm[n] = std::int16_t(int((seed >> 8) % unsigned(range)) - range / 2);
    }
    for (const audio_testing::AudioLevel& level : audio_testing::simdLevelsHere()) {
        SCOPED_TRACE(level.name);
        WorkBlocks blocks;
        AnalysisFilterbank model;
        AnalysisFilterbank fast(level.kernels);
        ASSERT_TRUE(model.beginJob(blocks));
        ASSERT_TRUE(fast.beginJob(blocks));
        const std::int16_t* modelCursor[2] = {pcm.data(), pcm.data() + pcm.size() / 2};
        const std::int16_t* fastCursor[2] = {modelCursor[0], modelCursor[1]};
        double windowed[512];
        for (int step = 0; step < 300; ++step) {
            for (int ch = 0; ch < 2; ++ch) {
                double expected[kSubbands];
                double got[kSubbands];
                model.windowSubband(modelCursor[ch], windowed, ch);
                model.filterSubband(windowed, expected);
                fast.analyseStep(fastCursor[ch], got, ch);
                ASSERT_EQ(fastCursor[ch], modelCursor[ch]);
                for (int i = 0; i < kSubbands; ++i)
                    ASSERT_EQ(got[i], expected[i]) << "step " << step << ", channel " << ch;
            }
        }
    }
}

TEST(FilterbankTest, ScaleFactorsOfAFrameAreThoseOfEachSubbandAlone)
{
    // Random magnitudes over the whole range of the factors, peaks exactly at
    // factors and negative peaks; subbands from sbLimit on get 63.
    auto samples = std::make_unique<SubbandSamples>();
    auto joint = std::make_unique<JointSamples>();
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    std::uniform_int_distribution<int> factor(0, 63);
    for (int ch = 0; ch < 2; ++ch) {
        for (int part = 0; part < kParts; ++part) {
            for (int sb = 0; sb < kSubbands; ++sb) {
                const double scale = audio_tables::kScaleFactors[factor(rng)] * 1.2;
                for (int j = 0; j < kBlocks; ++j)
                    samples->v[ch][part][j][sb] = unit(rng) * scale;
                if (sb % 5 == 0)
                    samples->v[ch][part][sb % kBlocks][sb] =
                        (sb % 2 ? -1 : 1) * audio_tables::kScaleFactors[factor(rng)];
                joint->v[part][(sb + 1) % kBlocks][sb] = samples->v[ch][part][sb % kBlocks][sb];
            }
        }
    }
    for (const audio_testing::AudioLevel& level : audio_testing::simdLevelsHere())
        for (int sbLimit : {8, 27, 30, 32}) {
            SCOPED_TRACE(::testing::Message() << level.name << " sbLimit " << sbLimit);
            ScaleFactorIndex index{};
            JointScaleFactorIndex jointIndex{};
            scaleFactorsLayer2(*samples, index, 2, sbLimit, level.kernels);
            scaleFactorsLayer2(*joint, jointIndex, sbLimit, level.kernels);
            for (int part = 0; part < kParts; ++part) {
                for (int sb = 0; sb < kSubbands; ++sb) {
                    for (int ch = 0; ch < 2; ++ch) {
                        const std::uint32_t expected =
                            sb < sbLimit
                                ? scaleFactorIndexOf(&samples->v[ch][part][0][sb], kSubbands)
                                : 63u;
                        ASSERT_EQ(index.v[ch][part][sb], expected)
                            << part << " " << sb << " " << ch;
                    }
                    const std::uint32_t expected =
                        sb < sbLimit ? scaleFactorIndexOf(&joint->v[part][0][sb], kSubbands) : 63u;
                    ASSERT_EQ(jointIndex.v[part][sb], expected) << part << " " << sb;
                }
            }
        }
}

// Factor i is 2^(1 - i/3), so a smaller index means a larger factor. Peaks above the largest
// factor get index 0, and silence gets 62, not 63.
TEST(FilterbankTest, ScaleFactorIndexIsTheSmallestFactorNotBelowThePeak)
{
    double samples[kBlocks] = {};
    EXPECT_EQ(scaleFactorIndexOf(samples, 1), 62u); // silence
    samples[3] = -2.5;
    EXPECT_EQ(scaleFactorIndexOf(samples, 1), 0u); // above 2.0
    samples[3] = -1.0;
    EXPECT_EQ(scaleFactorIndexOf(samples, 1), 3u); // 2^(1 - 3/3) = 1.0 exactly
    // Just above factor 3, which is 1.0, so the next larger one is needed: factor 2, about 1.26.
    samples[3] = 1.0000001;
    EXPECT_EQ(scaleFactorIndexOf(samples, 1), 2u);
    samples[3] = 0.5;
    // A smaller value in a later block must not replace the peak of 0.5, which is factor 6
    // exactly: 2^(1 - 6/3).
    samples[7] = 0.3;
    EXPECT_EQ(scaleFactorIndexOf(samples, 1), 6u);
    EXPECT_EQ(audio_tables::kScaleFactors[63], 1e-20);
}

TEST(FilterbankTest, LayerTwoScaleFactorsAboveTheLimitAre63)
{
    auto samples = std::make_unique<SubbandSamples>();
    ScaleFactorIndex index{};
    for (int sb = 0; sb < kSubbands; ++sb)
        samples->v[1][2][5][sb] = 0.25;
    scaleFactorsLayer2(*samples, index, 2, 27, plainAudioKernels());
    for (int sb = 0; sb < kSubbands; ++sb) {
        EXPECT_EQ(index.v[0][0][sb], sb < 27 ? 62u : 63u);
        EXPECT_EQ(index.v[1][2][sb], sb < 27 ? 9u : 63u);
        EXPECT_EQ(index.v[1][1][sb], sb < 27 ? 62u : 63u);
    }
}

// Each case gives three indices, the selection value and the indices as selectionInfo rewrites
// them. Value 0 keeps three separate factors, 1 shares one between the first two parts, 2 shares
// one among all three and 3 shares one between the last two. In these cases no index rises, so a
// shared factor still covers the peak of every part.
TEST(FilterbankTest, SelectionInfoFollowsTheTransmissionPatterns)
{
    struct Case {
        std::uint32_t in[3];
        std::uint32_t scfsi;
        std::uint32_t out[3];
    };
    const Case cases[] = {
        {{10, 12, 12}, 2, {10, 10, 10}}, // classes (1, 2): 0x111
        {{12, 12, 10}, 2, {10, 10, 10}}, // (2, 3): 0x333
        {{12, 12, 9}, 1, {12, 12, 9}},   // (2, 4): 0x113
        {{10, 20, 30}, 0, {10, 20, 30}}, // (0, 0): 0x123
        {{20, 10, 11}, 3, {20, 10, 10}}, // (4, 1): 0x122
        {{20, 12, 10}, 3, {20, 10, 10}}, // (4, 3): 0x133
        {{11, 10, 10}, 2, {10, 10, 10}}, // (3, 2): 0x222
        {{10, 12, 11}, 2, {10, 10, 10}}, // (1, 3): 0x444, min(s0, s2)
        {{12, 13, 11}, 2, {11, 11, 11}}, // (1, 3): 0x444 with s2 smaller
    };
    FrameHeader header;
    FrameParams params;
    params.header = &header;
    params.channels = 1;
    params.sbLimit = 1;
    for (const Case& c : cases) {
        // Built anew for each case because selectionInfo changes the indices in place.
        ScaleFactorIndex index{};
        SelectionInfo scfsi{};
        for (int part = 0; part < 3; ++part)
            index.v[0][part][0] = c.in[part];
        selectionInfo(index, scfsi, params);
        EXPECT_EQ(scfsi.v[0][0], c.scfsi) << c.in[0] << " " << c.in[1] << " " << c.in[2];
        for (int part = 0; part < 3; ++part)
            EXPECT_EQ(index.v[0][part][0], c.out[part])
                << c.in[0] << " " << c.in[1] << " " << c.in[2];
    }
}

// (0.5 - 0.25) / 2 = 0.125. Subband 20 lies past the limit of 8, so its 1.0 must not reach the
// joint signal, which starts out zeroed.
TEST(FilterbankTest, MidSignalIsTheMeanOfTheChannels)
{
    auto samples = std::make_unique<SubbandSamples>();
    auto joint = std::make_unique<JointSamples>();
    samples->v[0][1][2][3] = 0.5;
    samples->v[1][1][2][3] = -0.25;
    samples->v[0][0][0][20] = 1.0;
    combineChannels(*samples, *joint, 8, 3);
    EXPECT_DOUBLE_EQ(joint->v[1][2][3], 0.125);
    EXPECT_EQ(joint->v[0][0][20], 0.0); // beyond the subbands asked for
}

} // namespace
} // namespace kestrel
