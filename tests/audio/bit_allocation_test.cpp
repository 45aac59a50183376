// SPDX-License-Identifier: GPL-2.0-or-later
#include "audio/audio_header.h"
#include "audio/audio_tables.h"
#include "audio/bit_allocation.h"
#include "audio_test_support.h"
#include "support/recording_owner.h"

#include <gtest/gtest.h>
#include <memory>
#include <random>

namespace kestrel {
namespace {

// params keeps a raw pointer to the header in the same object, so a Frame must stay where it was
// built: a copy would still point at the old object's header. The tests keep it as a local
// variable for that reason.
struct Frame {
    Frame(int layer, int channels, int table, int mode = -1)
    {
        header.layer = layer;
        // A negative mode picks one from the channel count, single channel for 1 and plain stereo
        // otherwise. Joint stereo has to be requested explicitly.
        header.mode = mode >= 0 ? mode : (channels == 1 ? kModeSingleChannel : kModeStereo);
        params.header = &header;
        params.actualMode = header.mode;
        params.channels = channels;
        if (layer == 2) {
            params.allocation = std::make_unique<AllocationTable>();
            params.sbLimit = loadAllocationTable(table, *params.allocation);
        } else {
            params.sbLimit = kSubbands;
        }
        // With the bound at the limit no subband is joint. The allocator may lower it, as from 30
        // to 4 in the joint stereo test.
        params.jsBound = params.sbLimit;
    }
    FrameHeader header;
    FrameParams params;
};

// Bits the packer writes for an allocation: header, allocation fields,
// selection information, scale factors and samples.
int frameBitsLayer2(const FrameParams& p, const BitAllocation& a, const SelectionInfo& scfsi)
{
    const AllocationTable& t = *p.allocation;
    int bits = 32;
    for (int sb = 0; sb < p.sbLimit; ++sb) {
        const bool joint = p.channels == 2 && sb >= p.jsBound;
        bits += (joint ? 1 : p.channels) * t.entry[sb][0].bits;
        for (int ch = 0; ch < p.channels; ++ch) {
            if (a.v[ch][sb] == 0)
                continue;
            bits += 2 + 6 * scaleFactorsSent(scfsi.v[ch][sb]);
            if (ch == 0 || !joint)
                bits += 12 * t.entry[sb][a.v[ch][sb]].group * t.entry[sb][a.v[ch][sb]].bits;
        }
    }
    return bits;
}

int frameBitsLayer1(const FrameParams& p, const BitAllocation& a)
{
    int bits = 32;
    for (int sb = 0; sb < kSubbands; ++sb) {
        const bool joint = p.channels == 2 && sb >= p.jsBound;
        bits += (joint ? 1 : p.channels) * 4;
        for (int ch = 0; ch < p.channels; ++ch) {
            if (a.v[ch][sb] == 0)
                continue;
            bits += 6;
            if (ch == 0 || !joint)
                bits += 12 * (a.v[ch][sb] + 1);
        }
    }
    return bits;
}

TEST(BitAllocationTest, FramesSpendExactlyTheirBudget)
{
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> level(-30.0, 60.0);
    struct Setup {
        int layer, channels, table, mode, budget;
    };
    const Setup setups[] = {
        {2, 2, 1, kModeStereo, 731 * 8},         {2, 2, 1, kModeJointStereo, 365 * 8},
        {2, 1, 2, kModeSingleChannel, 156 * 8},  {2, 2, 0, kModeStereo, 365 * 8},
        {2, 1, 1, kModeSingleChannel, 1253 * 8}, {1, 2, 0, kModeStereo, 104 * 32},
        {1, 2, 0, kModeJointStereo, 52 * 32},    {1, 1, 0, kModeSingleChannel, 17 * 32},
    };
    for (const Setup& s : setups) {
        for (int trial = 0; trial < 50; ++trial) {
            SCOPED_TRACE(::testing::Message() << "layer " << s.layer << " ch " << s.channels
                                              << " mode " << s.mode << " trial " << trial);
            Frame f(s.layer, s.channels, s.table, s.mode);
            SignalToMask smr{};
            SelectionInfo scfsi{};
            for (int ch = 0; ch < 2; ++ch) {
                for (int sb = 0; sb < kSubbands; ++sb) {
                    smr.v[ch][sb] = level(rng);
                    scfsi.v[ch][sb] = rng() % 4;
                }
            }
            BitAllocation a{};
            int budget = s.budget;
            if (s.layer == 2) {
                allocateLayer2(smr, scfsi, a, budget, f.params, nullptr);
                ASSERT_GE(budget, 0);
                ASSERT_EQ(frameBitsLayer2(f.params, a, scfsi) + budget, s.budget);
            } else {
                allocateLayer1(smr, a, budget, f.params, nullptr);
                ASSERT_GE(budget, 0);
                ASSERT_EQ(frameBitsLayer1(f.params, a) + budget, s.budget);
            }
            for (int sb = f.params.jsBound; sb < f.params.sbLimit && s.channels == 2; ++sb)
                ASSERT_EQ(a.v[0][sb], a.v[1][sb]) << sb; // joint subbands share the code
            for (int sb = f.params.sbLimit; sb < kSubbands; ++sb)
                ASSERT_EQ(a.v[0][sb], 0);
        }
    }
}

// A ratio of 200 dB keeps asking for more bits and 1 << 20 bits cannot run out, so only the end of
// each subband's code range can stop the allocator.
TEST(BitAllocationTest, EnoughBitsTakeEverySubbandToItsHighestCode)
{
    for (int table : {0, 1, 2}) {
        Frame f(2, 2, table);
        SignalToMask smr{};
        SelectionInfo scfsi{};
        for (int ch = 0; ch < 2; ++ch) {
            for (int sb = 0; sb < kSubbands; ++sb)
                smr.v[ch][sb] = 200.0;
        }
        BitAllocation a{};
        int budget = 1 << 20;
        allocateLayer2(smr, scfsi, a, budget, f.params, nullptr);
        for (int sb = 0; sb < f.params.sbLimit; ++sb) {
            // 15 for a 4-bit field, 7 for 3 bits, 3 for 2 bits.
            EXPECT_EQ(a.v[0][sb], (1 << f.params.allocation->entry[sb][0].bits) - 1) << sb;
            EXPECT_EQ(a.v[1][sb], a.v[0][sb]);
        }
    }
    Frame f1(1, 1, 0);
    SignalToMask smr{};
    for (int sb = 0; sb < kSubbands; ++sb)
        smr.v[0][sb] = 200.0;
    BitAllocation a{};
    int budget = 1 << 20;
    allocateLayer1(smr, a, budget, f1.params, nullptr);
    for (int sb = 0; sb < kSubbands; ++sb)
        EXPECT_EQ(a.v[0][sb], 14);
}

// Equal ratios everywhere leave only the tie rule to decide, and the budget pays for a single
// step, so the one nonzero code shows who was served first.
TEST(BitAllocationTest, TiesGoToTheLowerSubbandThenToChannelZero)
{
    Frame f(2, 2, 1);
    SignalToMask smr{};
    SelectionInfo scfsi{};
    for (int ch = 0; ch < 2; ++ch) {
        for (int sb = 0; sb < kSubbands; ++sb)
            smr.v[ch][sb] = 10.0;
    }
    // Header, allocation fields and one step of subband 0 (scfsi 2: one
    // scale factor; the first code of subband 0 is 3 steps grouped in 5 bits).
    int fields = 0;
    // Table 1 codes 30 subbands, and each of the two channels has its own field because the mode
    // is plain stereo.
    for (int sb = 0; sb < 30; ++sb)
        fields += 2 * f.params.allocation->entry[sb][0].bits;
    for (int sb = 0; sb < kSubbands; ++sb)
        scfsi.v[0][sb] = scfsi.v[1][sb] = 2;
    // Samples, selection information and one scale factor: 60 + 2 + 6 = 68 bits. One bit less and
    // the step would not fit.
    const int oneStep = 12 * 1 * 5 + 2 + 6;
    BitAllocation a{};
    int budget = 32 + fields + oneStep;
    allocateLayer2(smr, scfsi, a, budget, f.params, nullptr);
    EXPECT_EQ(budget, 0);
    EXPECT_EQ(a.v[0][0], 1);
    EXPECT_EQ(a.v[1][0], 0);
    for (int sb = 1; sb < kSubbands; ++sb)
        EXPECT_EQ(a.v[0][sb] + a.v[1][sb], 0);
}

// Joint stereo is a request that the allocator settles per frame: it writes the mode actually used
// back into the header, with the matching bound and extension.
TEST(BitAllocationTest, JointStereoOnlyWhenTheFrameCannotHoldBothChannels)
{
    SelectionInfo scfsi{};
    {
        Frame f(2, 2, 1, kModeJointStereo);
        // Ratios of -20 dB mean the noise is already masked, so both channels fit and the
        // requested joint mode gives way to plain stereo.
        SignalToMask quiet{};
        for (int ch = 0; ch < 2; ++ch) {
            for (int sb = 0; sb < kSubbands; ++sb)
                quiet.v[ch][sb] = -20.0;
        }
        BitAllocation a{};
        int budget = 731 * 8;
        allocateLayer2(quiet, scfsi, a, budget, f.params, nullptr);
        EXPECT_EQ(f.header.mode, kModeStereo);
        EXPECT_EQ(f.header.modeExtension, 0);
        EXPECT_EQ(f.params.jsBound, 30);
    }
    {
        Frame f(2, 2, 1, kModeJointStereo);
        SignalToMask loud{};
        for (int ch = 0; ch < 2; ++ch) {
            for (int sb = 0; sb < kSubbands; ++sb)
                loud.v[ch][sb] = 60.0;
        }
        BitAllocation a{};
        // 313 * 8 = 2504 bits are far too few for 60 dB in 30 subbands of two channels. Extension
        // 0 goes with bound 4, the widest joint range.
        int budget = 313 * 8;
        allocateLayer2(loud, scfsi, a, budget, f.params, nullptr);
        EXPECT_EQ(f.header.mode, kModeJointStereo);
        EXPECT_EQ(f.header.modeExtension, 0); // even the widest joint range does not fit
        EXPECT_EQ(f.params.jsBound, 4);
        // And a stereo frame afterwards starts again from the full bound.
        budget = 731 * 8;
        // The same Frame is used again on purpose: the bound of 4 left by the loud frame must not
        // carry over, or later frames would stay joint without need.
        SignalToMask quiet{};
        allocateLayer2(quiet, scfsi, a, budget, f.params, nullptr);
        EXPECT_EQ(f.header.mode, kModeStereo);
        EXPECT_EQ(f.params.jsBound, 30);
    }
}

// The quality tuning's wide allocation: with bits to spare, subbands that
// carry signal below their threshold get bits, the frame still spends
// exactly its budget, every audible subband stays at least
// kBandwidthWorstDb - kBandwidthMarginDb under its mask, and silent
// subbands get nothing; a frame short of bits leaves the quiet ones out.
TEST(BitAllocationTest, WideAllocationReachesQuietSubbandsOnlyWhenTheBitsAllow)
{
    for (const int budgetBytes : {1253, 418}) { // 384 and 128 kbit/s stereo
        SCOPED_TRACE(budgetBytes);
        Frame greedy(2, 2, 1, kModeStereo);
        Frame wide(2, 2, 1, kModeStereo);
        SignalToMask smr{};
        SelectionInfo scfsi{};
        ScaleFactorIndex index{};
        for (int ch = 0; ch < 2; ++ch) {
            for (int sb = 0; sb < kSubbands; ++sb) {
                // Audible below 16 kHz (subband 23), under the threshold in
                // quiet above, silent in subband 29.
                smr.v[ch][sb] = sb < 23 ? 20.0 - sb / 2.0 : -40.0;
                for (int part = 0; part < kParts; ++part)
                    index.v[ch][part][sb] = sb == 29 ? 62 : 20;
            }
        }
        BitAllocation a{}, b{};
        int left = budgetBytes * 8, leftWide = budgetBytes * 8;
        allocateLayer2(smr, scfsi, a, left, greedy.params, nullptr);
        allocateLayer2Wide(smr, scfsi, index, IntensityLoss{}, b, leftWide, wide.params, nullptr);
        ASSERT_GE(leftWide, 0);
        EXPECT_EQ(frameBitsLayer2(wide.params, b, scfsi) + leftWide, budgetBytes * 8);
        int quietGreedy = 0, quietWide = 0;
        for (int ch = 0; ch < 2; ++ch) {
            for (int sb = 23; sb < 30; ++sb) {
                quietGreedy += a.v[ch][sb] != 0;
                quietWide += b.v[ch][sb] != 0;
            }
            EXPECT_EQ(b.v[ch][29], 0);
        }
        EXPECT_EQ(quietGreedy, 0);
        if (budgetBytes == 418) {
            EXPECT_EQ(quietWide, 0);
            continue;
        }
        EXPECT_GE(quietWide, 2 * 4);
        const AllocationTable& t = *wide.params.allocation;
        for (int ch = 0; ch < 2; ++ch) {
            for (int sb = 0; sb < 23; ++sb) {
                const double snr = kSnrTable[t.entry[sb][b.v[ch][sb]].quant + 1];
                EXPECT_GE(snr - smr.v[ch][sb], kBandwidthWorstDb - kBandwidthMarginDb) << sb;
            }
        }
    }
}

// The quality tuning's allocation puts a subband that holds nothing but the
// rounding of 16-bit input (scale factor index above 50) after those that
// carry signal: a lone tone (subband 1) at 32 kbit/s gets a finer quantiser
// when its neighbours hold only rounding than when the same neighbours, at
// the same signal-to-mask ratios, carry signal; with bits to spare the
// rounding-only subbands still get theirs.
TEST(BitAllocationTest, WideAllocationServesSignalBeforeRoundingOnlySubbands)
{
    SignalToMask smr{};
    SelectionInfo scfsi{};
    smr.v[0][0] = 10.0;
    smr.v[0][1] = 52.0;
    for (int sb = 2; sb < 8; ++sb)
        smr.v[0][sb] = -13.0 - sb;
    auto allocate = [&](std::uint32_t neighbourIndex, int budget, BitAllocation& a) {
        Frame f(2, 1, 2);
        ScaleFactorIndex index{};
        for (int sb = 0; sb < kSubbands; ++sb)
            for (int part = 0; part < kParts; ++part)
                index.v[0][part][sb] = sb == 1 ? 5 : sb == 0 ? 38 : neighbourIndex;
        int left = budget;
        allocateLayer2Wide(smr, scfsi, index, IntensityLoss{}, a, left, f.params, nullptr);
        EXPECT_GE(left, 0);
        EXPECT_EQ(frameBitsLayer2(f.params, a, scfsi) + left, budget);
    };
    BitAllocation rounding{}, signal{};
    allocate(56, 104 * 8, rounding);
    allocate(40, 104 * 8, signal);
    EXPECT_GT(rounding.v[0][1], signal.v[0][1]);
    BitAllocation ample{};
    allocate(56, 313 * 8, ample);
    int coded = 0;
    for (int sb = 2; sb < 8; ++sb)
        coded += ample.v[0][sb] != 0;
    EXPECT_GT(coded, 0);
}

// The quality tuning weighs a subband by the critical bands it spans: with
// every subband equally far above its mask and too few bits for all, the
// four lowest subbands (1.5 to 6 bark wide) end, on average, at least 3 dB
// further under their masks against subbands 16 to 19 (about a third of a
// bark each) than the classic allocation leaves them.
TEST(BitAllocationTest, WideAllocationFavoursSubbandsThatSpanMoreCriticalBands)
{
    SignalToMask smr{};
    SelectionInfo scfsi{};
    ScaleFactorIndex index{};
    for (int sb = 0; sb < kSubbands; ++sb) {
        smr.v[0][sb] = 40.0;
        for (int part = 0; part < kParts; ++part)
            index.v[0][part][sb] = 20;
    }
    for (const int budgetBytes : {209, 313}) { // 64 and 96 kbit/s mono
        SCOPED_TRACE(budgetBytes);
        const int table = budgetBytes == 209 ? 0 : 1;
        Frame classic(2, 1, table), wide(2, 1, table);
        BitAllocation a{}, b{};
        int left = budgetBytes * 8, leftWide = budgetBytes * 8;
        allocateLayer2(smr, scfsi, a, left, classic.params, nullptr);
        allocateLayer2Wide(smr, scfsi, index, IntensityLoss{}, b, leftWide, wide.params, nullptr);
        const AllocationTable& t = *wide.params.allocation;
        // Mean SNR of subbands first..first + 3.
        auto snr = [&](const BitAllocation& x, int first) {
            double sum = 0.0;
            for (int sb = first; sb < first + 4; ++sb)
                sum += kSnrTable[t.entry[sb][x.v[0][sb]].quant + (x.v[0][sb] > 0 ? 1 : 0)];
            return sum / 4;
        };
        EXPECT_GE(snr(b, 0) - snr(b, 16), snr(a, 0) - snr(a, 16) + 3.0);
    }
}

// The quality tuning's joint-stereo choice weighs what joint coding loses:
// a frame short of bits whose channels are alike (nothing lost) codes the
// subbands from the lowest bound jointly, one whose channels differ there
// (all lost) codes them apart; without stereo allowed it stays joint.
TEST(BitAllocationTest, WideJointStereoWeighsWhatJointCodingLoses)
{
    SignalToMask smr{};
    SelectionInfo scfsi{};
    ScaleFactorIndex index{};
    for (int ch = 0; ch < 2; ++ch)
        for (int sb = 0; sb < kSubbands; ++sb)
            smr.v[ch][sb] = 30.0;
    const struct {
        double loss;
        bool stereoAllowed;
        int mode;
        int jsBound;
    } cases[] = {
        {0.0, true, kModeJointStereo, 4},
        {1.0, true, kModeStereo, 27},
        {1.0, false, kModeJointStereo, 16},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.loss << " " << c.stereoAllowed);
        Frame f(2, 2, 0, kModeJointStereo);
        IntensityLoss loss{};
        for (int ch = 0; ch < 2; ++ch)
            for (int sb = 0; sb < kSubbands; ++sb)
                loss.v[ch][sb] = c.loss;
        BitAllocation a{};
        int budget = 313 * 8; // 112 kbit/s stereo
        allocateLayer2Wide(smr, scfsi, index, loss, a, budget, f.params, nullptr, c.stereoAllowed);
        EXPECT_EQ(f.header.mode, c.mode);
        EXPECT_EQ(f.params.jsBound, c.jsBound);
        ASSERT_GE(budget, 0);
        EXPECT_EQ(frameBitsLayer2(f.params, a, scfsi) + budget, 313 * 8);
    }
}

TEST(BitAllocationTest, QuantisationCentresZeroAndKeepsCodesInsideTheQuantiser)
{
    Frame f(2, 1, 0);
    auto samples = std::make_unique<SubbandSamples>();
    auto joint = std::make_unique<JointSamples>();
    auto quantised = std::make_unique<QuantisedSamples>();
    ScaleFactorIndex index{};
    JointScaleFactorIndex jointIndex{};
    BitAllocation a{};
    a.v[0][0] = 1;        // 3 steps, grouped
    a.v[0][4] = 4;        // subband 4, code 4: class 3, 9 steps, grouped
    index.v[0][0][0] = 3; // scale factor 1.0
    index.v[0][0][4] = 3;
    samples->v[0][0][0][0] = 0.0;
    samples->v[0][0][1][0] = 1.0; // exactly the scale factor
    samples->v[0][0][2][0] = -1.0;
    samples->v[0][0][0][4] = 0.0;
    samples->v[0][0][1][4] = 1.0;
    samples->v[0][0][2][4] = -1.0;
    quantiseLayer2(index, *samples, jointIndex, *joint, a, *quantised, f.params, nullptr,
                   selectAudioKernels(cpuFlags()));
    EXPECT_EQ(quantised->v[0][0][0][0], 1u);
    EXPECT_EQ(quantised->v[0][0][1][0], 2u);
    EXPECT_EQ(quantised->v[0][0][2][0], 0u);
    const std::uint32_t steps = std::uint32_t(f.params.allocation->entry[4][4].steps);
    EXPECT_EQ(quantised->v[0][0][0][4], (steps - 1) / 2);
    EXPECT_EQ(quantised->v[0][0][1][4], steps - 1);
    EXPECT_EQ(quantised->v[0][0][2][4], 0u);

    Frame f1(1, 1, 0);
    BitAllocation a1{};
    a1.v[0][0] = 3; // 4-bit samples, 15 steps
    quantiseLayer1(index, *samples, jointIndex, *joint, a1, *quantised, f1.params);
    EXPECT_EQ(quantised->v[0][0][0][0], 7u);
    EXPECT_EQ(quantised->v[0][0][1][0], 14u);
    EXPECT_EQ(quantised->v[0][0][2][0], 0u);
}

TEST(BitAllocationTest, SamplesAboveTheirScaleFactorAreReportedInFrameOrderAndCapped)
{
    // Stereo, subbands 2 and 5 coded in both channels; three samples exceed
    // the largest scale factor (2.0), given out of frame order.
    Frame f(2, 2, 0);
    auto samples = std::make_unique<SubbandSamples>();
    auto joint = std::make_unique<JointSamples>();
    auto quantised = std::make_unique<QuantisedSamples>();
    ScaleFactorIndex index{};
    JointScaleFactorIndex jointIndex{};
    BitAllocation a{};
    for (int ch = 0; ch < 2; ++ch) {
        a.v[ch][2] = 2;
        a.v[ch][5] = 2;
    }
    samples->v[1][2][7][5] = 2.5;
    samples->v[0][2][7][5] = -3.0;
    samples->v[1][0][4][2] = 2.25;
    samples->v[0][0][4][2] = 1.5; // below 2.0: no report
    testing::RecordingOwner owner;
    StageReporter reporter(&owner);
    quantiseLayer2(index, *samples, jointIndex, *joint, a, *quantised, f.params, &reporter,
                   selectAudioKernels(cpuFlags()));
    const std::vector<std::string> expected = {"Not scaled properly 1 0 4 2",
                                               "Not scaled properly 0 2 7 5",
                                               "Not scaled properly 1 2 7 5"};
    EXPECT_EQ(owner.logLines, expected);
    const std::uint32_t largest = std::uint32_t(f.params.allocation->entry[5][2].steps - 1);
    EXPECT_EQ(quantised->v[1][2][7][5], largest);
    EXPECT_EQ(quantised->v[0][2][7][5], 0u);
}

TEST(BitAllocationTest, SimdPartQuantiserGivesThePlainCodes)
{
    struct PartQuantiser {
        double factor;
        double a;
        double b;
        int n;
        std::uint32_t largest;
    };
    // Every quantiser class and several scale factors; the samples include
    // 0, -0, exactly +-factor, values just inside and outside, and random ones.
    std::mt19937 rng(9);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    for (int quant = 0; quant < 17; ++quant) {
        const audio_tables::QuantClass& c = audio_tables::kQuantClasses[quant];
        int m = 0;
        while (m < 16 && (1 << m) < c.steps)
            ++m;
        for (int index : {0, 3, 20, 62}) {
            SCOPED_TRACE(::testing::Message() << "class " << quant << ", factor " << index);
            const PartQuantiser q{audio_tables::kScaleFactors[index], c.a, c.b, m - 1,
                                  std::uint32_t(c.steps - 1)};
            for (int round = 0; round < 20; ++round) {
                double samples[kBlocks * 3];
                for (double& v : samples)
                    v = unit(rng) * q.factor;
                if (round == 0) {
                    const double edge[kBlocks] = {0.0,
                                                  -0.0,
                                                  q.factor,
                                                  -q.factor,
                                                  std::nextafter(q.factor, 0.0),
                                                  std::nextafter(-q.factor, 0.0),
                                                  std::nextafter(q.factor, 9.0),
                                                  std::nextafter(-q.factor, -9.0),
                                                  1.5 * q.factor,
                                                  -1.5 * q.factor,
                                                  1e-300,
                                                  -1e-300};
                    for (int b = 0; b < kBlocks; ++b)
                        samples[b * 3] = edge[b];
                }
                std::uint32_t plain[kBlocks * 3] = {};
                const bool plainOver =
                    quantisePartPlain(samples, plain, 3, q.factor, q.a, q.b, q.n, q.largest);
                for (const audio_testing::AudioLevel& level : audio_testing::simdLevelsHere()) {
                    std::uint32_t fast[kBlocks * 3] = {};
                    const bool fastOver = level.kernels.quantisePart(samples, fast, 3, q.factor,
                                                                     q.a, q.b, q.n, q.largest);
                    ASSERT_EQ(fastOver, plainOver) << round << " level " << level.name;
                    for (int b = 0; b < kBlocks * 3; ++b)
                        ASSERT_EQ(fast[b], plain[b])
                            << "round " << round << ", value " << b << " level " << level.name;
                }
            }
        }
    }
}

} // namespace
} // namespace kestrel
