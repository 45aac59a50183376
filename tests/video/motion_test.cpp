// SPDX-License-Identifier: GPL-2.0-or-later
// Motion estimation and prediction: the step search's visiting order and
// limits (through a recording block-matching kernel), the mode decisions,
// and the prediction and reconstruction arithmetic.
#include "tests/support/recording_owner.h"
#include "video/kernels/kernel_table.h"
#include "video/motion_estimation.h"
#include "video/prediction.h"
#include "video/sequence.h"
#include "video/video_encoder.h"
#include "video/video_parameters.h"
#include "video_test_support.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <utility>
#include <vector>

namespace kestrel {
namespace {

// A sad16 that records where it was asked to look and returns a distance
// made up from the position: in the step stage a position costs its
// distance from (50, 26) plus 1; in the half-sample stage every position
// costs 100 except (93, 52) in half samples.
struct SadCall {
    int x, y, hx, hy, distlim;
    bool operator==(const SadCall&) const = default;
};
std::vector<SadCall> g_calls;
const std::uint8_t* g_base = nullptr;
constexpr int kPlane = 128;

int recordingSad(const std::uint8_t* ref, const std::uint8_t*, int lx, int hx, int hy, int,
                 int distlim)
{
    const std::ptrdiff_t offset = ref - g_base;
    const int x = int(offset % lx), y = int(offset / lx);
    g_calls.push_back({x, y, hx, hy, distlim});
    // The step stage makes the first 22 calls of the search below.
    if (g_calls.size() <= 22)
        return std::abs(x - 50) + std::abs(y - 26) + 1;
    return (2 * x + hx == 93 && 2 * y + hy == 52) ? 50 : 100;
}

TEST(StepSearchTest, VisitsStepsInOrderWithExclusiveUpperLimits)
{
    std::vector<std::uint8_t> plane(kPlane * kPlane, 0);
    g_base = plane.data();
    g_calls.clear();
    KernelTable k = plainKernels();
    k.sad16 = recordingSad;
    const SearchPlanes planes{plane.data(), plane.data(), kPlane, kPlane};
    const SearchResult r = StepSearch(k, planes, plane.data(), 32, 32, 15, 15);

    // Steps 14, 6, 2 around the best so far; ihigh = jhigh = 47 is never
    // reached, so 46 is the largest position visited.
    const std::vector<std::pair<int, int>> full = {
        {32, 32}, {18, 18}, {32, 18}, {46, 18}, {18, 32}, {32, 32}, {46, 32}, {18, 46},
        {32, 46}, {46, 46}, {40, 26}, {46, 26}, {40, 32}, {46, 32}, {40, 38}, {46, 38},
        {44, 24}, {46, 24}, {44, 26}, {46, 26}, {44, 28}, {46, 28}};
    ASSERT_EQ(g_calls.size(), full.size() + 9);
    for (std::size_t i = 0; i < full.size(); ++i) {
        EXPECT_EQ(g_calls[i].x, full[i].first) << i;
        EXPECT_EQ(g_calls[i].y, full[i].second) << i;
        EXPECT_EQ(g_calls[i].hx + g_calls[i].hy, 0) << i;
    }
    EXPECT_EQ(g_calls[0].distlim, 65536);
    EXPECT_EQ(g_calls[1].distlim, std::abs(32 - 50) + std::abs(32 - 26) + 1);
    // Half-sample stage: rows 51..53, columns 91..93 around (92, 52).
    for (int n = 0; n < 9; ++n) {
        const SadCall& c = g_calls[full.size() + std::size_t(n)];
        EXPECT_EQ(2 * c.x + c.hx, 91 + n % 3) << n;
        EXPECT_EQ(2 * c.y + c.hy, 51 + n / 3) << n;
    }
    EXPECT_EQ(g_calls[full.size()].distlim, 65536);
    EXPECT_EQ(r.x, 93);
    EXPECT_EQ(r.y, 52);
    EXPECT_EQ(r.distance, 50);
}

TEST(StepSearchTest, FlatAreaEndsUpperLeftAndEdgesBoundTheHalfSampleStage)
{
    std::vector<std::uint8_t> plane(64 * 48, 90);
    const KernelTable k = plainKernels();
    const SearchPlanes planes{plane.data(), plane.data(), 64, 48};
    // Every candidate has SAD 0: the first visited of each stage wins.
    SearchResult r = StepSearch(k, planes, plane.data() + 16 * 64 + 16, 16, 16, 7, 7);
    EXPECT_EQ(r.x, 31);
    EXPECT_EQ(r.y, 31);
    EXPECT_EQ(r.distance, 0);
    // Top-left corner: no half-sample position left of or above it.
    r = StepSearch(k, planes, plane.data(), 0, 0, 7, 7);
    EXPECT_EQ(r.x, 0);
    EXPECT_EQ(r.y, 0);
}

// Encoder on a 64x48 picture with hand-made reference and source planes.
class ModeDecisionTest : public ::testing::Test {
protected:
    ModeDecisionTest()
    {
        context.owner = &owner;
        context.settings = testing::videoOnlySettings();
        testing::SyntheticSource s;
        s.width = 64;
        s.height = 48;
        testing::openSynthetic(context, s);
        encoder.setContext(context);
        encoder.reporter().bind(&owner);
        EXPECT_EQ(SetupVideoParameters(encoder), 1);
        EXPECT_EQ(InitVideoBuffers(encoder), 1);
        encoder.pictures().beginBPicture();
        PictureParameters picture;
        picture.sxf = picture.syf = picture.sxb = picture.syb = 7;
        encoder.setPicture(picture);
    }
    void fill(Picture& p, int (*value)(int x, int y))
    {
        for (int y = 0; y < encoder.geometry().codedHeight; ++y)
            for (int x = 0; x < encoder.geometry().codedWidth; ++x)
                p.plane[0][y * encoder.geometry().codedWidth + x] = std::uint8_t(value(x, y));
    }
    MacroblockInfo decide(int type)
    {
        testing::setPictureType(encoder, type);
        MacroblockInfo info;
        EstimateMacroblock(
            {encoder.kernels(), encoder.geometry(), encoder.pictures(), encoder.picture()}, 16, 16,
            info);
        return info;
    }

    testing::RecordingOwner owner;
    ConversionContext context;
    VideoEncoder encoder{kCpuFlagsPlain};
};

int texture(int x, int y)
{
    return testing::testPicturePixel(x + 100, y + 100, 0).r;
}
int flat0(int, int)
{
    return 0;
}
int flat100(int, int)
{
    return 100;
}

TEST_F(ModeDecisionTest, PPictureDecisions)
{
    // Identical pictures: no motion, zero vector.
    fill(encoder.pictures().oldSource(), texture);
    fill(encoder.pictures().oldReference(), texture);
    fill(encoder.pictures().currentSource(), texture);
    MacroblockInfo info = decide(kPictureP);
    EXPECT_EQ(info.mbType, 0);
    EXPECT_EQ(info.mv[0][0][0], 0);
    EXPECT_EQ(info.motionType, kMotionFrame);

    // A flat macroblock far from its reference: intra (var 0 < error).
    fill(encoder.pictures().oldSource(), flat0);
    fill(encoder.pictures().oldReference(), flat0);
    fill(encoder.pictures().currentSource(), flat100);
    EXPECT_EQ(decide(kPictureP).mbType, kMbIntra);

    // The picture moved 4 samples left: a forward vector of +8 half samples.
    fill(encoder.pictures().oldSource(), texture);
    fill(encoder.pictures().oldReference(), texture);
    fill(encoder.pictures().currentSource(), [](int x, int y) { return texture(x + 4, y); });
    info = decide(kPictureP);
    EXPECT_EQ(info.mbType, kMbForward);
    EXPECT_EQ(info.mv[0][0][0], 8);
    EXPECT_EQ(info.mv[0][0][1], 0);

    EXPECT_EQ(decide(kPictureI).mbType, kMbIntra);
}

TEST_F(ModeDecisionTest, BPictureTiesPreferForwardThenBackward)
{
    fill(encoder.pictures().oldSource(), texture);
    fill(encoder.pictures().oldReference(), texture);
    fill(encoder.pictures().newSource(), texture);
    fill(encoder.pictures().newReference(), texture);
    fill(encoder.pictures().currentSource(), texture);
    EXPECT_EQ(decide(kPictureB).mbType, kMbForward);

    fill(encoder.pictures().oldSource(), flat0);
    fill(encoder.pictures().oldReference(), flat0);
    MacroblockInfo info = decide(kPictureB);
    EXPECT_EQ(info.mbType, kMbBackward);
    EXPECT_EQ(info.mv[0][1][0], 0);
}

TEST(PredictionTest, HalfSampleBlockAndAveraging)
{
    constexpr int stride = 32;
    std::vector<std::uint8_t> ref(stride * 32), pred(stride * 32, 0);
    for (int i = 0; i < stride * 32; ++i)
        ref[std::size_t(i)] = std::uint8_t((i * 29) % 251);
    auto at = [&](int x, int y) { return int(ref[std::size_t(y * stride + x)]); };

    // (-3, 2): integer part (-2, 1), horizontal half sample.
    PredictBlock(ref.data(), pred.data(), stride, 8, 8, 8, 8, -3, 2, false);
    for (int r = 0; r < 8; ++r)
        for (int c = 0; c < 8; ++c)
            ASSERT_EQ(pred[std::size_t((8 + r) * stride + 8 + c)],
                      (at(8 + c - 2, 9 + r) + at(8 + c - 1, 9 + r) + 1) >> 1);

    // Both half flags: four-sample mean; then averaged with a second one.
    PredictBlock(ref.data(), pred.data(), stride, 8, 8, 8, 8, 1, 1, false);
    const int first = pred[std::size_t(8 * stride + 8)];
    EXPECT_EQ(first, (at(8, 8) + at(9, 8) + at(8, 9) + at(9, 9) + 2) >> 2);
    PredictBlock(ref.data(), pred.data(), stride, 8, 8, 8, 8, 0, 0, true);
    EXPECT_EQ(pred[std::size_t(8 * stride + 8)], (first + at(8, 8) + 1) >> 1);
}

TEST(PredictionTest, ReconstructionClampsEverySum)
{
    const std::uint8_t pred[8 * 8] = {200, 40, 100, 0, 255, 10};
    std::int16_t blk[64] = {300, -300, 5, -5, 2000, -2000};
    std::uint8_t out[64];
    AddPrediction(pred, out, 8, blk);
    EXPECT_EQ(out[0], 255);
    EXPECT_EQ(out[1], 0);
    EXPECT_EQ(out[2], 105);
    EXPECT_EQ(out[3], 0);
    EXPECT_EQ(out[4], 255); // far outside -384..639 as well
    EXPECT_EQ(out[5], 0);
}

} // namespace
} // namespace kestrel
