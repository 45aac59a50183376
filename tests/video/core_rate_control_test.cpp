// SPDX-License-Identifier: GPL-2.0-or-later
// Rate control start values, picture targets, macroblock quantisers and the
// VBV model's vbv_delay and overflow/underflow counts.

#include "video/rate_control.h"
#include "video/video_encoder.h"
#include "video/video_parameters.h"

#include <gtest/gtest.h>
#include <vector>

namespace kestrel {
namespace {

class RateControlTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        context.counters = {};
        e.context = &context;
        e.bitWriter.init(nullptr);
        e.bit_rate = 1150000;
        e.frame_rate = 30000.0 / 1001;
        e.vbv_buffer_size = 20;
    }
    // A picture of w x h macroblocks whose luminance is `fill`.
    void makePicture(int mbW, int mbH, std::uint8_t fill)
    {
        e.horizontal_size = 16 * mbW;
        e.vertical_size = 16 * mbH;
        computeVideoSizes(e);
        luma.assign(std::size_t(e.codedWidth) * e.codedHeight, fill);
        picture.plane[0] = luma.data();
        e.macroblocks.assign(std::size_t(e.macroblockCount()), MacroblockInfo{});
    }

    ConversionContext context;
    VideoEncoder e{kCpuFlagsPlain};
    std::vector<std::uint8_t> luma;
    Picture picture;
};

TEST_F(RateControlTest, SequenceStartAtVideoCdRate)
{
    RcInitSequence(e);
    EXPECT_EQ(e.reaction, 76743);
    EXPECT_EQ(e.complexityI, 1600000);
    EXPECT_EQ(e.complexityP, 600000);
    EXPECT_EQ(e.complexityB, 420000);
    EXPECT_EQ(e.fullnessI, 24756);
    EXPECT_EQ(e.fullnessP, 24756);
    EXPECT_EQ(e.fullnessB, 34658);
    EXPECT_EQ(e.avgActivity, 400.0);
    EXPECT_EQ(e.remainingBits, 0);

    // Values already set are kept.
    VideoEncoder tuned(kCpuFlagsPlain);
    tuned.bit_rate = 1150000;
    tuned.frame_rate = 25;
    tuned.reaction = 1000;
    tuned.complexityP = 7;
    RcInitSequence(tuned);
    EXPECT_EQ(tuned.reaction, 1000);
    EXPECT_EQ(tuned.complexityP, 7);
    EXPECT_EQ(tuned.fullnessB, 452); // round(14000 / 31)
}

TEST_F(RateControlTest, GopBudgetAndPictureTargets)
{
    RcInitSequence(e);
    RcInitGop(e, 3, 6);
    EXPECT_EQ(e.remainingBits, 383717);
    EXPECT_EQ(e.remainingP, 3);
    EXPECT_EQ(e.remainingB, 6);

    makePicture(2, 2, 128);
    struct Case {
        std::int32_t type;
        std::int32_t target;
        std::int32_t fullness;
    };
    // I: 383717 / (1 + 3*600000/1600000 + 6*420000/(1.4*1600000)) = /3.25
    // P: 383717 / (3 + 6*420000/(1.4*600000)) = /6
    // B: 383717 / (6 + 1.4*3*600000/420000) = /12
    const Case cases[] = {
        {kPictureI, 118067, 24756}, {kPictureP, 63953, 24756}, {kPictureB, 31976, 34658}};
    for (const Case& c : cases) {
        e.picture_coding_type = c.type;
        RcInitPicture(e, picture);
        EXPECT_EQ(e.targetBits, c.target) << "type " << c.type;
        EXPECT_EQ(e.fullness, c.fullness) << "type " << c.type;
    }

    // The remainder carries into the next GOP.
    e.remainingBits = -1000;
    RcInitGop(e, 0, 0);
    EXPECT_EQ(e.remainingBits, -1000 + 38372);
}

TEST_F(RateControlTest, TargetNeverBelowAnEighthOfAPictureBudget)
{
    e.frame_rate = 25;
    RcInitSequence(e);
    makePicture(1, 1, 0);
    e.remainingBits = 0;
    e.remainingP = 0;
    e.remainingB = 1;
    for (std::int32_t type : {kPictureI, kPictureP, kPictureB}) {
        e.picture_coding_type = type;
        RcInitPicture(e, picture);
        EXPECT_EQ(e.targetBits, 5750);
    }
}

TEST_F(RateControlTest, ActivityIsOnePlusTheSmallestBlockVariance)
{
    makePicture(2, 1, 0);
    // Macroblock 1: top-left block alternates 0/16 (variance 64), the others
    // are flat except one block of 0/255 columns.
    for (int j = 0; j < 8; ++j)
        for (int i = 0; i < 8; ++i)
            luma[std::size_t(j) * 32 + 16 + i] = (i & 1) ? 16 : 0;
    for (int j = 0; j < 16; ++j)
        for (int i = 8; i < 16; ++i)
            luma[std::size_t(j) * 32 + 16 + i] = std::uint8_t((i & 1) ? 255 : 0);
    for (int j = 8; j < 16; ++j)
        for (int i = 0; i < 8; ++i)
            luma[std::size_t(j) * 32 + 16 + i] = std::uint8_t((j & 1) ? 32 : 0);
    e.picture_coding_type = kPictureI;
    e.reaction = 1;
    e.complexityI = e.complexityP = e.complexityB = 1;
    RcInitPicture(e, picture);
    EXPECT_EQ(e.macroblocks[0].activity, 1.0);  // flat
    EXPECT_EQ(e.macroblocks[1].activity, 65.0); // min(64, 256, 16256.25)
    EXPECT_EQ(e.activitySum, 0.0);
}

TEST_F(RateControlTest, MacroblockQuantiserAndItsHysteresis)
{
    makePicture(4, 1, 0);
    e.picture_coding_type = kPictureP;
    e.reaction = 31; // Qk = dk
    e.avgActivity = 1.0;
    for (auto& mb : e.macroblocks)
        mb.activity = 1.0; // normalised activity 1
    e.targetBits = 0;
    e.pictureStartBits = 0;

    struct Case {
        std::int32_t fullness;
        std::int32_t previous;
        std::int32_t expected;
    };
    const Case cases[] = {
        {0, 30, 2},    // d = 0
        {5, 12, 12},   // 10 is within 4 of 12: kept
        {3, 9, 6},     // below 8 no hysteresis
        {4, 12, 12},   // 8 is still subject to it
        {7, 8, 14},    // a change of 6 is coded
        {1000, 2, 62}, // limited to 62
    };
    for (const Case& c : cases) {
        e.fullness = c.fullness;
        e.prevMquant = c.previous;
        e.quantSum = 0;
        const std::int32_t m = RcMacroblockQuant(e, 0);
        EXPECT_EQ(m, c.expected) << "fullness " << c.fullness << " after " << c.previous;
        EXPECT_EQ(e.prevMquant, m);
        EXPECT_EQ(e.quantSum, m);
    }

    // Bits spent since the picture start raise dk; the target share of the
    // k earlier macroblocks (T / mbCount, truncated) lowers it.
    e.fullness = 60;
    e.targetBits = 250; // 62 per macroblock, not 62.5
    e.bitWriter.PutBits(0, 32);
    e.bitWriter.PutBits(0, 32);
    e.bitWriter.PutBits(0, 8); // 72 bits
    e.prevMquant = 30;
    EXPECT_EQ(RcMacroblockQuant(e, 2), 16); // dk = 60 + 72 - 124 = 8
}

TEST_F(RateControlTest, StartQuantiserFromFullness)
{
    e.reaction = 76743;
    const std::pair<std::int32_t, std::int32_t> cases[] = {
        {0, 2}, {24756, 20}, {34658, 28}, {10000000, 62}};
    for (const auto& [d, m] : cases) {
        e.fullness = d;
        EXPECT_EQ(RcStartMacroblock(e), m) << d;
        EXPECT_EQ(e.prevMquant, m);
    }
}

TEST_F(RateControlTest, PictureUpdateFeedsTheNextPictureOfItsType)
{
    makePicture(2, 1, 0);
    RcInitSequence(e);
    RcInitGop(e, 1, 0);
    e.picture_coding_type = kPictureP;
    e.remainingP = 1;
    RcInitPicture(e, picture);
    const std::int32_t before = e.remainingBits;
    e.fullness = 100;
    e.targetBits = 5000;
    e.bitWriter.PutBits(0, 32);
    e.bitWriter.PutBits(0, 8); // 40 bits
    e.quantSum = 2 * 10;       // average quantiser_scale 5
    e.activitySum = 30.0;
    RcUpdatePicture(e);
    EXPECT_EQ(e.pictureStartBits, 40);
    EXPECT_EQ(e.remainingBits, before - 40);
    EXPECT_EQ(e.complexityP, 200);
    EXPECT_EQ(e.fullnessP, 0); // 100 + 40 - 5000 < 0
    EXPECT_EQ(e.avgActivity, 15.0);
    EXPECT_EQ(e.remainingP, 0);
    VbvEndOfPicture(e);
    EXPECT_EQ(e.endOfPictureBits, 40);
    e.bitWriter.PutBits(1, 1);
    VbvEndOfPicture(e);
    EXPECT_EQ(e.endOfPictureBits, 48);
}

TEST_F(RateControlTest, FirstPictureDelayStartsTheBufferSevenEighthsFull)
{
    e.bitWriter.PutBits(0, 32);
    e.bitWriter.PutBits(0, 32); // 64 bits already written
    e.picture_coding_type = kPictureI;
    ComputeVbvDelay(e);
    // 286720 * 90000 / 1150000 = 22438.96; minus 64 bits = 5.01 ticks
    EXPECT_EQ(e.vbv_delay, 22433);
    EXPECT_NEAR(e.decodingTime, 22438.956, 0.001);
    EXPECT_NEAR(e.nextIpDelay, 3003.0, 1e-9);
    EXPECT_EQ(context.counters.vbvOverflows, 0u);
    EXPECT_EQ(context.counters.vbvUnderflows, 0u);
}

TEST_F(RateControlTest, DelayLimitsAreCounted)
{
    // Above 65535: a large buffer at a low rate.
    e.bit_rate = 100000;
    e.vbv_buffer_size = 1000;
    e.picture_coding_type = kPictureI;
    ComputeVbvDelay(e);
    EXPECT_EQ(e.vbv_delay, 65535);
    EXPECT_EQ(context.counters.vbvOverflows, 1u);

    // Below 0: the bits of a picture arrive after its decoding time; the
    // previous picture's end also counts as an underflow.
    VideoEncoder late(kCpuFlagsPlain);
    ConversionContext lateContext;
    late.context = &lateContext;
    late.bitWriter.init(nullptr);
    late.bit_rate = 1150000;
    late.frame_rate = 25;
    late.vbv_buffer_size = 20;
    late.decodingTime = 100.0;
    late.picture_coding_type = kPictureB;
    for (int i = 0; i < 100000; ++i)
        late.bitWriter.PutBits(0, 32); // 3.2 Mbit: far behind
    VbvEndOfPicture(late);
    ComputeVbvDelay(late);
    EXPECT_EQ(late.vbv_delay, 0);
    EXPECT_EQ(lateContext.counters.vbvUnderflows, 2u);
    EXPECT_EQ(lateContext.counters.vbvOverflows, 0u);
}

// Past 2^31 bits (31 minutes at Video CD rate) the delay stays right.
TEST_F(RateControlTest, VbvDelayStaysExactOnLongStreams)
{
    e.frame_rate = 25;
    const std::int64_t words = (std::int64_t(1) << 31) / 32 + 1000;
    for (std::int64_t i = 0; i < words; ++i)
        e.bitWriter.PutBits(0, 32);
    const double arrival = double(e.bitWriter.BitCount()) * 90000.0 / e.bit_rate;
    e.picture_coding_type = kPictureB;
    e.decodingTime = arrival + 1000.5 - 3600.0;           // B: one picture period later
    e.endOfPictureBits = e.bitWriter.BitCount() - 100000; // ended 7826 ticks before
    ComputeVbvDelay(e);
    EXPECT_EQ(e.vbv_delay, 1000);
    EXPECT_EQ(context.counters.vbvUnderflows, 0u);
    EXPECT_EQ(context.counters.vbvOverflows, 0u);
}

} // namespace
} // namespace kestrel
