// SPDX-License-Identifier: GPL-2.0-or-later
// Rate control start values, picture targets, macroblock quantisers and the
// VBV model's vbv_delay and overflow/underflow counts.

#include "video/rate_control.h"
#include "video/video_encoder.h"
#include "video/video_parameters.h"
#include "video_test_support.h"

#include <gtest/gtest.h>
#include <vector>

namespace kestrel {
namespace {

class RateControlTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        context.counters = {};
        e.setContext(context);
        e.bitWriter().init(nullptr);
        seq.bit_rate = 1150000;
        seq.frame_rate = 30000.0 / 1001;
        seq.vbv_buffer_size = 20;
        e.setSequence(seq);
    }
    // A picture of w x h macroblocks whose luminance is `fill`.
    void makePicture(int mbW, int mbH, std::uint8_t fill)
    {
        seq.geometry.horizontal_size = 16 * mbW;
        seq.geometry.vertical_size = 16 * mbH;
        computePlaneSizes(seq.geometry);
        e.setSequence(seq);
        luma.assign(std::size_t(e.geometry().codedWidth) * e.geometry().codedHeight, fill);
        picture.plane[0] = luma.data();
        ASSERT_TRUE(e.work().allocate(e.macroblockCount(), false));
    }

    // Tm5RateControl started from given values (its state between calls).
    using State = Tm5RateControl::State;

    ConversionContext context;
    VideoSequence seq;
    Tm5RateControl rc;
    VideoEncoder e{kCpuFlagsPlain};
    std::vector<std::uint8_t> luma;
    Picture picture;
};

TEST_F(RateControlTest, SequenceStartAtVideoCdRate)
{
    rc.RcInitSequence(e);
    const State& s = rc.state();
    EXPECT_EQ(s.reaction, 76743);
    EXPECT_EQ(s.complexityI, 1600000);
    EXPECT_EQ(s.complexityP, 600000);
    EXPECT_EQ(s.complexityB, 420000);
    EXPECT_EQ(s.fullnessI, 24756);
    EXPECT_EQ(s.fullnessP, 24756);
    EXPECT_EQ(s.fullnessB, 34658);
    EXPECT_EQ(s.avgActivity, 400.0);
    EXPECT_EQ(s.gop.remainingBits, 0);

    // Start values already set are kept.
    VideoEncoder tuned(kCpuFlagsPlain);
    VideoSequence tunedSequence;
    tunedSequence.bit_rate = 1150000;
    tunedSequence.frame_rate = 25;
    tuned.setSequence(tunedSequence);
    State start;
    start.reaction = 1000;
    start.complexityP = 7;
    Tm5RateControl tunedRc(start);
    tunedRc.RcInitSequence(tuned);
    EXPECT_EQ(tunedRc.state().reaction, 1000);
    EXPECT_EQ(tunedRc.state().complexityP, 7);
    EXPECT_EQ(tunedRc.state().fullnessB, 452); // round(14000 / 31)
}

TEST_F(RateControlTest, GopBudgetAndPictureTargets)
{
    rc.RcInitSequence(e);
    rc.RcInitGop(3, 6);
    EXPECT_EQ(rc.state().gop.remainingBits, 383717);
    EXPECT_EQ(rc.state().gop.remainingP, 3);
    EXPECT_EQ(rc.state().gop.remainingB, 6);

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
        testing::setPictureType(e, c.type);
        rc.RcInitPicture(e, picture);
        EXPECT_EQ(rc.state().targetBits, c.target) << "type " << c.type;
        EXPECT_EQ(rc.state().fullness, c.fullness) << "type " << c.type;
    }

    // The remainder carries into the next GOP.
    GopBudget gop;
    gop.remainingBits = -1000;
    gop.start(1150000, 30000.0 / 1001, 0, 0);
    EXPECT_EQ(gop.remainingBits, -1000 + 38372);
}

TEST_F(RateControlTest, TargetNeverBelowAnEighthOfAPictureBudget)
{
    seq.frame_rate = 25;
    e.setSequence(seq);
    State start;
    start.gop.remainingB = 1; // no bits left, one B picture to come
    Tm5RateControl starved(start);
    starved.RcInitSequence(e);
    makePicture(1, 1, 0);
    for (std::int32_t type : {kPictureI, kPictureP, kPictureB}) {
        testing::setPictureType(e, type);
        starved.RcInitPicture(e, picture);
        EXPECT_EQ(starved.state().targetBits, 5750);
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
    testing::setPictureType(e, kPictureI);
    State start;
    start.reaction = 1;
    start.complexityI = start.complexityP = start.complexityB = 1;
    start.activitySum = 7.0;
    Tm5RateControl r(start);
    r.RcInitPicture(e, picture);
    EXPECT_EQ(e.work().macroblock(0).activity, 1.0);  // flat
    EXPECT_EQ(e.work().macroblock(1).activity, 65.0); // min(64, 256, 16256.25)
    EXPECT_EQ(r.state().activitySum, 0.0);
}

TEST_F(RateControlTest, MacroblockQuantiserAndItsHysteresis)
{
    makePicture(4, 1, 0);
    testing::setPictureType(e, kPictureP);
    for (auto& mb : e.work().macroblocks())
        mb.activity = 1.0; // normalised activity 1
    State start;
    start.reaction = 31; // Qk = dk
    start.avgActivity = 1.0;
    start.targetBits = 0;
    start.pictureStartBits = 0;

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
        State s = start;
        s.fullness = c.fullness;
        s.prevMquant = c.previous;
        Tm5RateControl r(s);
        const std::int32_t m = r.RcMacroblockQuant(e, 0);
        EXPECT_EQ(m, c.expected) << "fullness " << c.fullness << " after " << c.previous;
        EXPECT_EQ(r.state().prevMquant, m);
        EXPECT_EQ(r.state().quantSum, m);
    }

    // Bits spent since the picture start raise dk; the target share of the
    // k earlier macroblocks (T / mbCount, truncated) lowers it.
    State s = start;
    s.fullness = 60;
    s.targetBits = 250; // 62 per macroblock, not 62.5
    s.prevMquant = 30;
    Tm5RateControl r(s);
    e.bitWriter().PutBits(0, 32);
    e.bitWriter().PutBits(0, 32);
    e.bitWriter().PutBits(0, 8);              // 72 bits
    EXPECT_EQ(r.RcMacroblockQuant(e, 2), 16); // dk = 60 + 72 - 124 = 8
}

TEST_F(RateControlTest, StartQuantiserFromFullness)
{
    const std::pair<std::int32_t, std::int32_t> cases[] = {
        {0, 2}, {24756, 20}, {34658, 28}, {10000000, 62}};
    for (const auto& [d, m] : cases) {
        State s;
        s.reaction = 76743;
        s.fullness = d;
        Tm5RateControl r(s);
        EXPECT_EQ(r.RcStartMacroblock(), m) << d;
        EXPECT_EQ(r.state().prevMquant, m);
    }
}

TEST_F(RateControlTest, PictureUpdateFeedsTheNextPictureOfItsType)
{
    makePicture(2, 1, 0);
    rc.RcInitSequence(e);
    rc.RcInitGop(1, 0);
    testing::setPictureType(e, kPictureP);
    rc.RcInitPicture(e, picture);
    State s = rc.state();
    const std::int32_t before = s.gop.remainingBits;
    EXPECT_EQ(s.gop.remainingP, 1);
    s.fullness = 100;
    s.targetBits = 5000;
    s.quantSum = 2 * 10; // average quantiser_scale 5
    s.activitySum = 30.0;
    Tm5RateControl r(s);
    e.bitWriter().PutBits(0, 32);
    e.bitWriter().PutBits(0, 8); // 40 bits
    r.RcUpdatePicture(e);
    EXPECT_EQ(r.state().pictureStartBits, 40);
    EXPECT_EQ(r.lastPicture().bits, 40);
    EXPECT_EQ(r.lastPicture().averageQuantiser, 5.0);
    EXPECT_EQ(r.state().gop.remainingBits, before - 40);
    EXPECT_EQ(r.state().complexityP, 200);
    EXPECT_EQ(r.state().fullnessP, 0); // 100 + 40 - 5000 < 0
    EXPECT_EQ(r.state().avgActivity, 15.0);
    EXPECT_EQ(r.state().gop.remainingP, 0);
    r.VbvEndOfPicture(e);
    EXPECT_EQ(r.vbv().endOfPictureBits(), 40);
    e.bitWriter().PutBits(1, 1);
    r.VbvEndOfPicture(e);
    EXPECT_EQ(r.vbv().endOfPictureBits(), 48);
}

TEST_F(RateControlTest, FirstPictureDelayStartsTheBufferSevenEighthsFull)
{
    e.bitWriter().PutBits(0, 32);
    e.bitWriter().PutBits(0, 32); // 64 bits already written
    testing::setPictureType(e, kPictureI);
    // 286720 * 90000 / 1150000 = 22438.96; minus 64 bits = 5.01 ticks
    EXPECT_EQ(rc.ComputeVbvDelay(e), 22433);
    EXPECT_NEAR(rc.vbv().decodingTime(), 22438.956, 0.001);
    EXPECT_NEAR(rc.vbv().nextIpDelay(), 3003.0, 1e-9);
    EXPECT_EQ(context.counters.vbvOverflows, 0u);
    EXPECT_EQ(context.counters.vbvUnderflows, 0u);
}

TEST_F(RateControlTest, DelayLimitsAreCounted)
{
    // Above 65535: a large buffer at a low rate.
    seq.bit_rate = 100000;
    seq.vbv_buffer_size = 1000;
    e.setSequence(seq);
    testing::setPictureType(e, kPictureI);
    EXPECT_EQ(rc.ComputeVbvDelay(e), 65535);
    EXPECT_EQ(context.counters.vbvOverflows, 1u);

    // Below 0: the bits of a picture arrive after its decoding time; the
    // previous picture's end also counts as an underflow.
    VideoEncoder late(kCpuFlagsPlain);
    ConversionContext lateContext;
    late.setContext(lateContext);
    VideoSequence lateSequence;
    late.bitWriter().init(nullptr);
    lateSequence.bit_rate = 1150000;
    lateSequence.frame_rate = 25;
    lateSequence.vbv_buffer_size = 20;
    late.setSequence(lateSequence);
    Tm5RateControl lateRc;
    lateRc.vbv().restart(100.0, 0);
    testing::setPictureType(late, kPictureB);
    for (int i = 0; i < 100000; ++i)
        late.bitWriter().PutBits(0, 32); // 3.2 Mbit: far behind
    lateRc.VbvEndOfPicture(late);
    EXPECT_EQ(lateRc.ComputeVbvDelay(late), 0);
    EXPECT_EQ(lateContext.counters.vbvUnderflows, 2u);
    EXPECT_EQ(lateContext.counters.vbvOverflows, 0u);
}

// Past 2^31 bits (31 minutes at Video CD rate) the delay stays right.
TEST_F(RateControlTest, VbvDelayStaysExactOnLongStreams)
{
    seq.frame_rate = 25;
    e.setSequence(seq);
    const std::int64_t words = (std::int64_t(1) << 31) / 32 + 1000;
    for (std::int64_t i = 0; i < words; ++i)
        e.bitWriter().PutBits(0, 32);
    const double arrival = double(e.bitWriter().BitCount()) * 90000.0 / seq.bit_rate;
    testing::setPictureType(e, kPictureB);
    // B: one picture period later; the previous picture ended 7826 ticks before.
    rc.vbv().restart(arrival + 1000.5 - 3600.0, e.bitWriter().BitCount() - 100000);
    EXPECT_EQ(rc.ComputeVbvDelay(e), 1000);
    EXPECT_EQ(context.counters.vbvUnderflows, 0u);
    EXPECT_EQ(context.counters.vbvOverflows, 0u);
}

} // namespace
} // namespace kestrel
