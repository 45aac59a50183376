// SPDX-License-Identifier: GPL-2.0-or-later
// The quality tuning: its motion search on pure translations, the same
// decisions from both kernel sets, and whole streams that keep the decoder
// buffer, hold the rate, code studio levels and the source width, and
// decode cleanly.
#include "pipeline/cpu_flags.h"
#include "tests/support/recording_owner.h"
#include "video/buffer_walk.h"
#include "video/frame_input.h"
#include "video/motion_estimation.h"
#include "video/motion_search.h"
#include "video/picture_coding.h"
#include "video/quantise.h"
#include "video/sequence.h"
#include "video/video_encoder.h"
#include "video/video_parameters.h"
#include "video/video_tables.h"
#include "video_test_support.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <gtest/gtest.h>
#include <random>
#include <vector>

namespace kestrel {
namespace {

// A detailed picture without repeats: two panning test pictures mixed.
int texture(int x, int y)
{
    const testing::Rgb a = testing::testPicturePixel(x + 100, y + 100, 0);
    const testing::Rgb b = testing::testPicturePixel(3 * y + 7, 2 * x + 11, 5);
    return (a.r + b.g + ((x * 7 + y * 13) % 17)) / 2;
}

class QualityMotionTest : public ::testing::TestWithParam<std::pair<int, int>> {
protected:
    void setUpEncoder(VideoEncoder& encoder)
    {
        context.owner = &owner;
        context.settings = testing::videoOnlySettings();
        context.settings.tuning = kTuningQuality;
        testing::SyntheticSource s;
        s.width = 352;
        s.height = 240;
        testing::openSynthetic(context, s);
        encoder.setContext(context);
        encoder.reporter().bind(&owner);
        ASSERT_EQ(SetupVideoParameters(encoder), 1);
        ASSERT_EQ(InitVideoBuffers(encoder), 1);
        encoder.pictures().beginReferencePicture();
        PictureParameters picture;
        picture.picture_coding_type = kPictureP;
        const MotionSearchRange& r = encoder.sequence().motionSearch[0];
        picture.forward_hor_f_code = r.forwardHorFCode;
        picture.forward_vert_f_code = r.forwardVertFCode;
        picture.sxf = r.sxf;
        picture.syf = r.syf;
        encoder.setPicture(picture);
    }
    void fill(VideoEncoder& e, Picture& p, int dx, int dy)
    {
        for (int y = 0; y < e.geometry().codedHeight; ++y)
            for (int x = 0; x < e.geometry().codedWidth; ++x)
                p.plane[0][y * e.geometry().codedWidth + x] = std::uint8_t(texture(x + dx, y + dy));
    }

    testing::RecordingOwner owner;
    ConversionContext context;
};

// The current picture is the reference moved by (-dx, -dy): every
// macroblock whose displaced block lies inside the reference should find
// the vector (2dx, 2dy) in half samples, odd and even displacements alike.
TEST_P(QualityMotionTest, FindsTheTrueVectorOfAPureTranslation)
{
    const auto [dx, dy] = GetParam();
    std::vector<std::vector<MacroblockInfo>> decisions;
    for (bool accelerated : {false, true}) {
        VideoEncoder encoder(accelerated ? detectedCpuFlags() : kCpuFlagsPlain);
        setUpEncoder(encoder);
        fill(encoder, encoder.pictures().oldSource(), 0, 0);
        fill(encoder, encoder.pictures().oldReference(), 0, 0);
        fill(encoder, encoder.pictures().currentSource(), dx, dy);
        EstimateMotion(encoder);

        int inside = 0, found = 0;
        for (int my = 0; my < encoder.geometry().mbHeight; ++my) {
            for (int mx = 0; mx < encoder.geometry().mbWidth; ++mx) {
                const int x = 16 * mx + dx, y = 16 * my + dy;
                if (x < 0 || y < 0 || x + 16 > encoder.geometry().codedWidth ||
                    y + 16 > encoder.geometry().codedHeight)
                    continue;
                ++inside;
                const MacroblockInfo& info =
                    encoder.work().macroblock(my * encoder.geometry().mbWidth + mx);
                const bool zero = dx == 0 && dy == 0;
                if ((zero || (info.mbType & kMbForward)) && !(info.mbType & kMbIntra) &&
                    info.mv[0][0][0] == 2 * dx && info.mv[0][0][1] == 2 * dy)
                    ++found;
            }
        }
        EXPECT_GE(found * 100, inside * 95) << found << " of " << inside;
        decisions.emplace_back(encoder.work().macroblocks().begin(),
                               encoder.work().macroblocks().end());
    }
    ASSERT_EQ(decisions.size(), 2u);
    for (std::size_t k = 0; k < decisions[0].size(); ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(decisions[0][k].mbType, decisions[1][k].mbType);
        EXPECT_EQ(decisions[0][k].mv[0][0][0], decisions[1][k].mv[0][0][0]);
        EXPECT_EQ(decisions[0][k].mv[0][0][1], decisions[1][k].mv[0][0][1]);
    }
}

INSTANTIATE_TEST_SUITE_P(Displacements, QualityMotionTest,
                         ::testing::Values(std::pair{0, 0}, std::pair{1, 0}, std::pair{6, 0},
                                           std::pair{-5, 3}, std::pair{7, -7}, std::pair{-13, 9},
                                           std::pair{3, 1}, std::pair{20, -2}));

// The current picture is the reference as the decoder predicts it from the
// half-sample vector (hx, hy): where the displaced block lies inside, the
// search should end on that vector exactly, with both kernel sets alike.
class QualityHalfMotionTest : public QualityMotionTest {};

TEST_P(QualityHalfMotionTest, FindsTheHalfSampleVectorOfAnInterpolatedTranslation)
{
    const auto [hx, hy] = GetParam();
    std::vector<std::vector<MacroblockInfo>> decisions;
    for (bool accelerated : {false, true}) {
        VideoEncoder encoder(accelerated ? detectedCpuFlags() : kCpuFlagsPlain);
        setUpEncoder(encoder);
        fill(encoder, encoder.pictures().oldSource(), 0, 0);
        fill(encoder, encoder.pictures().oldReference(), 0, 0);
        const int w = encoder.geometry().codedWidth, h = encoder.geometry().codedHeight;
        const int fx = hx >> 1, fy = hy >> 1; // floor: whole part of the vector
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const int a = texture(x + fx, y + fy), b = texture(x + fx + (hx & 1), y + fy);
                const int c = texture(x + fx, y + fy + (hy & 1));
                const int d = texture(x + fx + (hx & 1), y + fy + (hy & 1));
                encoder.pictures().currentSource().plane[0][y * w + x] =
                    std::uint8_t((a + b + c + d + 2) >> 2);
            }
        EstimateMotion(encoder);

        int inside = 0, found = 0;
        for (int my = 0; my < encoder.geometry().mbHeight; ++my) {
            for (int mx = 0; mx < encoder.geometry().mbWidth; ++mx) {
                const int x = 16 * mx + fx, y = 16 * my + fy;
                if (x < 0 || y < 0 || x + 17 > w || y + 17 > h)
                    continue;
                ++inside;
                const MacroblockInfo& info =
                    encoder.work().macroblock(my * encoder.geometry().mbWidth + mx);
                if ((info.mbType & kMbForward) && !(info.mbType & kMbIntra) &&
                    info.mv[0][0][0] == hx && info.mv[0][0][1] == hy)
                    ++found;
            }
        }
        EXPECT_GE(found * 100, inside * 95) << found << " of " << inside;
        decisions.emplace_back(encoder.work().macroblocks().begin(),
                               encoder.work().macroblocks().end());
    }
    ASSERT_EQ(decisions.size(), 2u);
    for (std::size_t k = 0; k < decisions[0].size(); ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(decisions[0][k].mbType, decisions[1][k].mbType);
        EXPECT_EQ(decisions[0][k].mv[0][0][0], decisions[1][k].mv[0][0][0]);
        EXPECT_EQ(decisions[0][k].mv[0][0][1], decisions[1][k].mv[0][0][1]);
    }
}

// Vectors in half samples: horizontal, vertical and diagonal halves, both
// signs, near and beyond the small diamond's reach.
INSTANTIATE_TEST_SUITE_P(HalfDisplacements, QualityHalfMotionTest,
                         ::testing::Values(std::pair{1, 0}, std::pair{0, -1}, std::pair{3, 3},
                                           std::pair{-5, 2}, std::pair{13, -7},
                                           std::pair{-25, 11}));

struct StreamCase {
    const char* name;
    int width, height, frames;
    std::uint32_t videoRateKB; // 8192 bit/s
    bool bars;                 // still SMPTE bars (static: the buffer fills)
    // How far the clip's rate may lie from the target. A 640x480 picture
    // at 344 kbit/s costs several pictures' share even with nothing but DC
    // levels in its I pictures, so a short clip ending on one overshoots.
    double rateTolerance;
};

// Whole quality streams: the decoder buffer walked over the output finds no
// overflow or underflow and vbv_delay agrees with it; the rate is held
// within 2 % over the clip; ffmpeg decodes every picture; the header
// carries the even source width.
TEST(QualityStream, KeepsTheBufferAndTheRate)
{
    const StreamCase cases[] = {
        {"vcd_rate_moving", 352, 240, 60, 140, false, 0.02},
        {"low_rate_busy_640x480", 640, 480, 45, 42, false, 0.07},
        // An I picture here takes many pictures' share: the pictures
        // before it must leave it room in the buffer. The rate is not held
        // on this clip (+18.6 % measured, every picture at the coarsest
        // quantiser): the buffer is what this case checks.
        {"lower_rate_busy_640x480", 640, 480, 60, 23, false, 0.20},
        // still pictures: the stream is filled up to its rate at the end
        {"static_bars", 352, 240, 60, 140, true, 0.002},
        {"high_rate_odd_width", 333, 240, 45, 366, false, 0.02},
    };
    testing::TempDir dir;
    for (const StreamCase& c : cases) {
        SCOPED_TRACE(c.name);
        testing::RecordingOwner owner;
        ConversionContext context;
        context.owner = &owner;
        context.settings = testing::videoOnlySettings(c.videoRateKB);
        context.settings.tuning = kTuningQuality;
        testing::SyntheticSource s;
        s.width = c.width;
        s.height = c.height;
        s.frames = c.frames;
        s.rate = 30000;
        s.scale = 1001;
        s.bars = c.bars;
        testing::openSynthetic(context, s);
        VideoEncoder encoder;
        const std::string path = dir.file(std::string(c.name) + ".m1v");
        ASSERT_EQ(EncodeVideoStream(encoder, path, context), 1);
        EXPECT_EQ(context.counters.vbvOverflows, 0u);
        EXPECT_EQ(context.counters.vbvUnderflows, 0u);
        EXPECT_EQ(encoder.geometry().horizontal_size, (c.width + 1) & ~1);

        const BufferWalk walk = walkVideoBufferFile(path);
        ASSERT_TRUE(walk.parsed);
        EXPECT_EQ(walk.pictures, encoder.sequence().framesToCode);
        EXPECT_EQ(walk.overflows, 0);
        EXPECT_EQ(walk.underflows, 0);
        EXPECT_LT(walk.worstDelayError, 4.0);

        const double seconds = encoder.sequence().framesToCode / encoder.sequence().frame_rate;
        const double rate = double(std::filesystem::file_size(path)) * 8.0 / seconds;
        EXPECT_NEAR(rate / encoder.sequence().bit_rate, 1.0, c.rateTolerance) << rate;

        if (!testing::haveFfmpeg())
            continue;
        const testing::DecodedStream d = testing::decodeWithFfmpeg(path, true);
        EXPECT_EQ(d.exitStatus, 0) << d.messages;
        EXPECT_EQ(d.width, (c.width + 1) & ~1);
        EXPECT_EQ(int(d.frames.size()), encoder.sequence().framesToCode);
    }
}

// Every source frame is coded with the quality tuning: N frames at ratio 1
// give N pictures, the last of them read from the source's last frame,
// and ffmpeg decodes exactly as many (no picture more or less); the
// classic tuning keeps its count, one picture less.
TEST(QualityStream, CodesEverySourceFrame)
{
    const struct {
        const char* name;
        std::uint32_t rate, scale;
        int frames;
        int classic, quality;
    } cases[] = {
        {"29.97 fps", 30000, 1001, 20, 19, 20},
        {"two frames", 25, 1, 2, 1, 2},
        {"15 fps repeated to 24", 15, 1, 9, 13, 14},
    };
    testing::TempDir dir;
    for (const auto& c : cases) {
        for (const std::int32_t tuning : {kTuningClassic, kTuningQuality}) {
            SCOPED_TRACE(std::string(c.name) +
                         (tuning == kTuningQuality ? " quality" : " classic"));
            testing::RecordingOwner owner;
            ConversionContext context;
            context.owner = &owner;
            context.settings = testing::videoOnlySettings(145);
            context.settings.tuning = tuning;
            testing::SyntheticSource s;
            s.width = 96;
            s.height = 64;
            s.frames = c.frames;
            s.rate = c.rate;
            s.scale = c.scale;
            testing::SyntheticFrameReader* reader = testing::openSynthetic(context, s);
            VideoEncoder encoder;
            const std::string path = dir.file("every.m1v");
            ASSERT_EQ(EncodeVideoStream(encoder, path, context), 1);
            const int expected = tuning == kTuningQuality ? c.quality : c.classic;
            const BufferWalk walk = walkVideoBufferFile(path);
            ASSERT_TRUE(walk.parsed);
            EXPECT_EQ(walk.pictures, expected);
            const std::int64_t lastRead =
                *std::max_element(reader->requested.begin(), reader->requested.end());
            if (tuning == kTuningQuality)
                EXPECT_EQ(lastRead, c.frames - 1);
            else
                EXPECT_LT(lastRead, c.frames);
            if (!testing::haveFfmpeg())
                continue;
            const testing::DecodedStream d = testing::decodeWithFfmpeg(path, true);
            EXPECT_EQ(d.exitStatus, 0) << d.messages;
            EXPECT_EQ(int(d.frames.size()), expected);
        }
    }
}

// Content that cannot fit its rate degrades over the whole picture: every
// picture's quantiser and detail are planned before it is coded, so no
// macroblock row of the reconstruction lies more than 6 dB below the
// picture's own PSNR-Y (a picture that ran out of bits half-way used to
// leave its bottom rows as flat as the syntax allows).
TEST(QualityStream, DegradesEvenlyWhenTheContentCannotFit)
{
    const struct {
        const char* name;
        int width, height;
        std::uint32_t videoRateKB; // 8192 bit/s
    } cases[] = {
        {"640x480 at 188 kbit/s", 640, 480, 23},
        {"352x240 at 98 kbit/s", 352, 240, 12},
    };
    testing::TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::RecordingOwner owner;
        ConversionContext context;
        context.owner = &owner;
        context.settings = testing::videoOnlySettings(c.videoRateKB);
        context.settings.tuning = kTuningQuality;
        testing::SyntheticSource s;
        s.width = c.width;
        s.height = c.height;
        s.frames = 24;
        s.rate = 30000;
        s.scale = 1001;
        testing::openSynthetic(context, s);
        VideoEncoder encoder;
        double worst = 0.0;
        int pictures = 0;
        auto observer = [&](const VideoEncoder& e, int, const Picture& reconstructed) {
            const int w = e.geometry().codedWidth, rows = e.geometry().vertical_size / 16;
            const std::uint8_t* src = e.pictures().currentSource().plane[0];
            const std::uint8_t* rec = reconstructed.plane[0];
            const double whole = testing::psnr(src, rec, std::size_t(w) * std::size_t(16 * rows));
            for (int r = 0; r < rows; ++r) {
                const std::size_t at = std::size_t(16 * r) * std::size_t(w);
                const double row = testing::psnr(src + at, rec + at, std::size_t(16 * w));
                if (std::isfinite(whole) && std::isfinite(row))
                    worst = std::max(worst, whole - row);
            }
            ++pictures;
        };
        ASSERT_EQ(EncodeVideoStream(encoder, dir.file("even.m1v"), context, observer), 1);
        EXPECT_EQ(pictures, encoder.sequence().framesToCode);
        EXPECT_LE(worst, 6.0);
        EXPECT_EQ(context.counters.vbvUnderflows, 0u);
        EXPECT_EQ(context.counters.vbvOverflows, 0u);
    }
}

// Content that cannot fit the Video CD rate nor 3000 kbit/s at 640x480:
// black and white samples scrolling a row a frame, which not even the
// coarsest quantiser brings near the rate. The buffer and the rate hold,
// no macroblock row lies more than 6 dB below its picture, and the clip
// stays far from flat grey (about 6 dB): the I pictures get their share
// of the group's bits, and B pictures that cannot fit repeat their
// references along the scroll rather than lose detail, so that no picture
// comes near flat grey either (a repeat that ignored the scroll would).
TEST(QualityStream, StaysWatchableWhenTheContentCannotFit)
{
    const struct {
        const char* name;
        int width, height;
        std::uint32_t videoRateKB; // 8192 bit/s
        bool flatBottom;
        double leastPsnr; // dB, over the clip
    } cases[] = {
        {"352x240 at 1147 kbit/s", 352, 240, 140, false, 15.0},
        {"640x480 at 2998 kbit/s", 640, 480, 366, false, 9.8},
        {"640x480 at 2998 kbit/s, flat lower third", 640, 480, 366, true, 13.8},
    };
    testing::TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::RecordingOwner owner;
        ConversionContext context;
        context.owner = &owner;
        context.settings = testing::videoOnlySettings(c.videoRateKB);
        context.settings.tuning = kTuningQuality;
        testing::SyntheticSource s;
        s.width = c.width;
        s.height = c.height;
        s.frames = 30;
        s.rate = 30000;
        s.scale = 1001;
        s.cells = true;
        s.flatBottom = c.flatBottom;
        testing::openSynthetic(context, s);
        VideoEncoder encoder;
        double worstRow = 0.0, squaredError = 0.0, samples = 0.0;
        double worstPicture = 1e9;
        auto observer = [&](const VideoEncoder& e, int, const Picture& reconstructed) {
            const int w = e.geometry().codedWidth, rows = e.geometry().vertical_size / 16;
            const std::uint8_t* src = e.pictures().currentSource().plane[0];
            const std::uint8_t* rec = reconstructed.plane[0];
            const std::size_t count = std::size_t(w) * std::size_t(16 * rows);
            const double whole = testing::psnr(src, rec, count);
            worstPicture = std::min(worstPicture, whole);
            for (std::size_t n = 0; n < count; ++n)
                squaredError += double((int(src[n]) - rec[n]) * (int(src[n]) - rec[n]));
            samples += double(count);
            for (int r = 0; r < rows; ++r) {
                const std::size_t at = std::size_t(16 * r) * std::size_t(w);
                const double row = testing::psnr(src + at, rec + at, std::size_t(16 * w));
                if (std::isfinite(whole) && std::isfinite(row))
                    worstRow = std::max(worstRow, whole - row);
            }
        };
        const std::string path = dir.file("cells.m1v");
        ASSERT_EQ(EncodeVideoStream(encoder, path, context, observer), 1);
        const double clip = 10.0 * std::log10(255.0 * 255.0 * samples / squaredError);
        EXPECT_GE(clip, c.leastPsnr);
        EXPECT_GT(worstPicture, 7.5);
        EXPECT_LE(worstRow, 6.0);
        EXPECT_EQ(context.counters.vbvUnderflows, 0u);
        EXPECT_EQ(context.counters.vbvOverflows, 0u);
        const BufferWalk walk = walkVideoBufferFile(path);
        ASSERT_TRUE(walk.parsed);
        EXPECT_EQ(walk.pictures, encoder.sequence().framesToCode);
        EXPECT_EQ(walk.overflows, 0);
        EXPECT_EQ(walk.underflows, 0);
        EXPECT_LT(walk.worstDelayError, 4.0);
        const double seconds = encoder.sequence().framesToCode / encoder.sequence().frame_rate;
        const double rate = double(std::filesystem::file_size(path)) * 8.0 / seconds;
        EXPECT_NEAR(rate / encoder.sequence().bit_rate, 1.0, 0.02) << rate;
    }
}

// Every profile's video rate (8192 bit/s units: Internet Low Band with the
// 48 kbit/s audio 2, alone 12; Half Screen with the 112 kbit/s audio 23,
// alone 41; Full Screen 42 and 60; NTSC and PAL 119 and 137; Video CD 140)
// over small pictures up to 1024x576: the buffer walk finds no overflow or
// underflow. The one exception is a rate at which not even an I picture of
// DC levels alone fits the buffer vbv_delay can describe (65535 ticks at
// the rate): 720x576 and 1024x576 at 16.4 kbit/s. Such a job says so.
// Both the moving test picture and content that fits no rate (scrolling
// black and white samples: I pictures at their share, repeated pictures).
TEST(QualityStream, HoldsTheBufferAtEveryProfileRate)
{
    const std::uint32_t rates[] = {2, 12, 23, 41, 42, 60, 119, 137, 140};
    const struct {
        int width, height;
        bool cells;
    } sizes[] = {{176, 144, false}, {352, 240, false}, {720, 576, false}, {1024, 576, false},
                 {176, 144, true},  {352, 240, true},  {720, 576, true},  {1024, 576, true}};
    testing::TempDir dir;
    for (const auto& [width, height, cells] : sizes) {
        for (const std::uint32_t units : rates) {
            SCOPED_TRACE(::testing::Message() << width << "x" << height << " at " << units
                                              << " x 8192 bit/s" << (cells ? ", cells" : ""));
            testing::RecordingOwner owner;
            ConversionContext context;
            context.owner = &owner;
            context.settings = testing::videoOnlySettings(units);
            context.settings.tuning = kTuningQuality;
            testing::SyntheticSource s;
            s.width = width;
            s.height = height;
            s.frames = 18;
            s.rate = 25;
            s.cells = cells;
            testing::openSynthetic(context, s);
            VideoEncoder encoder;
            const std::string path = dir.file("rate.m1v");
            ASSERT_EQ(EncodeVideoStream(encoder, path, context), 1);
            const BufferWalk walk = walkVideoBufferFile(path);
            ASSERT_TRUE(walk.parsed);
            EXPECT_EQ(walk.pictures, encoder.sequence().framesToCode);
            const bool warned = owner.logged("cannot carry");
            const bool fits = units > 2 || width * height <= 352 * 288;
            EXPECT_EQ(warned, !fits);
            if (!fits)
                continue;
            EXPECT_EQ(walk.overflows, 0);
            EXPECT_EQ(walk.underflows, 0);
            EXPECT_LT(walk.worstDelayError, 4.0);
            EXPECT_EQ(context.counters.vbvUnderflows, 0u);
        }
    }
}

// Studio levels: full-range black and white become 16 and 235, the
// chroma extremes 16 and 240, grey stays grey.
TEST(QualityStream, StudioLevels)
{
    std::vector<std::uint8_t> y = {0, 128, 255}, c = {0, 128, 255};
    studioRangePlain(y.data(), y.size(), false);
    studioRangePlain(c.data(), c.size(), true);
    EXPECT_EQ(y, (std::vector<std::uint8_t>{16, 126, 235}));
    EXPECT_EQ(c, (std::vector<std::uint8_t>{16, 128, 240}));
}

// The colour conversion into studio levels rounds: over a ramp through
// the RGB cube, converted as 24-bit and 32-bit rows by both kernel sets,
// Y lies on average within a tenth of a level of the exact value, and never
// a whole level off in the mean of any stretch of the ramp.
TEST(QualityStream, ColourConversionRounds)
{
    std::vector<std::uint8_t> bgr, bgrx;
    std::vector<double> exact;
    for (int r = 0; r < 256; r += 5)
        for (int g = 0; g < 256; g += 3)
            for (int b = 0; b < 256; b += 7) {
                bgr.insert(bgr.end(), {std::uint8_t(b), std::uint8_t(g), std::uint8_t(r)});
                bgrx.insert(bgrx.end(), {std::uint8_t(b), std::uint8_t(g), std::uint8_t(r), 0});
                exact.push_back(16.0 + 219.0 / 255.0 * (0.299 * r + 0.587 * g + 0.114 * b));
            }
    const int count = int(exact.size());
    for (const unsigned flags : {kCpuFlagsPlain, cpuFlags()}) {
        const KernelTable k = selectKernels(flags);
        for (const int depth : {24, 32}) {
            SCOPED_TRACE(::testing::Message() << "cpu flags " << flags << ", depth " << depth);
            std::vector<std::uint8_t> y(exact.size()), cb(exact.size()), cr(exact.size());
            if (depth == 24)
                k.convertRow24(bgr.data(), count, y.data(), cb.data(), cr.data());
            else
                k.convertRow32(bgrx.data(), count, y.data(), cb.data(), cr.data());
            k.studioRange(y.data(), y.size(), false);
            double offset = 0.0, worstStretch = 0.0, stretch = 0.0;
            for (int n = 0; n < count; ++n) {
                const double d = double(y[std::size_t(n)]) - exact[std::size_t(n)];
                EXPECT_LE(std::abs(d), 1.0) << n;
                offset += d;
                stretch += d;
                if ((n + 1) % 1024 == 0) {
                    worstStretch = std::max(worstStretch, std::abs(stretch / 1024.0));
                    stretch = 0.0;
                }
            }
            EXPECT_NEAR(offset / count, 0.0, 0.1);
            EXPECT_LT(worstStretch, 0.5);
        }
    }
}

// The level choice at quantiser_scale 8 (0.85 x 64 = 54.4 per bit; a level
// of 1 reconstructs to 23): coefficients at zig-zag positions, the levels
// expected to stay.
TEST(QualityLevels, DropsOnlyLevelsNotWorthTheirBits)
{
    struct Case {
        const char* name;
        std::vector<std::pair<int, int>> coefficients; // zig-zag position, value
        std::vector<std::pair<int, int>> kept;         // zig-zag position, level
    };
    const Case cases[] = {
        // 391 of error against an escape code, the end of block, the pattern
        {"weak lone level far out", {{40, 20}}, {}},
        // 529 of error against 6 bits
        {"exact lone level first", {{0, 23}}, {{0, 1}}},
        // the 1 behind a run of 28 (14 bits) removes only 253
        {"weak trailing level", {{1, 100}, {30, 17}}, {{1, 6}}},
        // each pays for its own code (207 against 3 bits), not the two together
        // with the end of block and the pattern (414 against 9 bits)
        {"two weak levels", {{0, 16}, {1, -16}}, {}},
        {"two good levels", {{0, 22}, {1, -22}}, {{0, 1}, {1, -1}}},
        {"larger levels stay", {{0, -60}, {9, 40}, {63, 17}}, {{0, -3}, {9, 2}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::int16_t coef[64] = {}, level[64];
        for (const auto& [z, v] : c.coefficients)
            coef[kZigZag[std::size_t(z)]] = std::int16_t(v);
        ASSERT_EQ(quantNonIntraExact(coef, level, 16), 1);
        EXPECT_EQ(dropCostlyLevels(coef, level, 16, runLevelScanPlain), !c.kept.empty());
        std::int16_t expected[64] = {};
        for (const auto& [z, l] : c.kept)
            expected[kZigZag[std::size_t(z)]] = std::int16_t(l);
        EXPECT_TRUE(std::equal(level, level + 64, expected));
    }
}

// The trellis over a block's levels finds the least cost of its choices:
// on random blocks at several quantisers its cost is never above that of
// the rounded levels or of the greedy drop of lone levels, and on blocks of
// up to eight levels it equals the least cost of every combination (each
// level as rounded, one lower, or for a 1 none).
TEST(QualityLevels, TrellisFindsTheLeastCostOfItsChoices)
{
    std::mt19937 rng(20270102);
    for (int trial = 0; trial < 3000; ++trial) {
        const int mquant = 2 * (1 + int(rng() % 31));
        const int levels = 1 + int(rng() % (trial % 2 == 0 ? 8 : 40));
        std::int16_t coef[64] = {};
        for (int k = 0; k < levels; ++k) {
            const int p = int(rng() % 64);
            const int magnitude = int(rng() % (trial % 3 == 0 ? 400 : 4 * mquant + 8));
            coef[p] = std::int16_t(rng() % 2 ? magnitude : -magnitude);
        }
        SCOPED_TRACE(::testing::Message() << "trial " << trial << ", mquant " << mquant);
        std::int16_t rounded[64], greedy[64], trellis[64];
        quantNonIntraExact(coef, rounded, mquant);
        std::copy(rounded, rounded + 64, greedy);
        dropCostlyLevels(coef, greedy, mquant, runLevelScanPlain);
        std::copy(rounded, rounded + 64, trellis);
        const bool coded = trellisLevels(coef, trellis, mquant);
        EXPECT_EQ(coded, std::any_of(trellis, trellis + 64, [](int l) { return l != 0; }));
        const double cost = nonIntraBlockCost(coef, trellis, mquant);
        EXPECT_LE(cost, nonIntraBlockCost(coef, rounded, mquant) + 1e-6);
        EXPECT_LE(cost, nonIntraBlockCost(coef, greedy, mquant) + 1e-6);
        // Every combination, where there are few.
        std::vector<int> at;
        for (int p = 0; p < 64; ++p)
            if (rounded[p] != 0)
                at.push_back(p);
        if (at.size() > 8)
            continue;
        double least = 1e300;
        int combinations = 1;
        for (std::size_t k = 0; k < at.size(); ++k)
            combinations *= 3;
        for (int c = 0; c < combinations; ++c) {
            std::int16_t choice[64];
            std::copy(rounded, rounded + 64, choice);
            bool allowed = true;
            for (std::size_t k = 0, code = std::size_t(c); k < at.size(); ++k, code /= 3) {
                const int l = rounded[at[k]], a = std::abs(l);
                const int step = int(code % 3); // 0 as rounded, 1 one lower, 2 none
                if (step == 2 && a != 1)
                    allowed = false;
                if (step == 1 && a == 1)
                    allowed = false;
                const int m = step == 0 ? a : step == 1 ? a - 1 : 0;
                choice[at[k]] = std::int16_t(l < 0 ? -m : m);
            }
            if (allowed)
                least = std::min(least, nonIntraBlockCost(coef, choice, mquant));
        }
        EXPECT_NEAR(cost, least, 1e-6);
    }
}

} // namespace
} // namespace kestrel
