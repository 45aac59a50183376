// SPDX-License-Identifier: GPL-2.0-or-later
// From a job's settings and its source facts to the video parameter set:
// sizes, frame rate and ratio, picture count, bit rate floor, GOP, search
// presets, warnings and the constrained-parameters test.

#include "pipeline/frame_rate_match.h"
#include "support/recording_owner.h"
#include "video/frame_input.h"
#include "video/tuning.h"
#include "video/video_encoder.h"
#include "video/video_parameters.h"
#include "video/video_tables.h"

#include <algorithm>
#include <cmath>
#include <gtest/gtest.h>

namespace kestrel {
namespace {

class VideoParametersTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        e.setContext(context);
        e.reporter().bind(&owner);
        context.owner = &owner;
        EncoderSettings& s = context.settings;
        s.fixedFrameRate = 0;
        s.videoOnly = 1;
        s.videoRateKB = 150;
        s.vbvBufferSize = 20;
    }
    void source(std::uint32_t width, std::uint32_t height, std::uint32_t rate, std::uint32_t scale,
                std::uint32_t length)
    {
        AviFileInfo& info = context.source.fileInfo;
        info.width = width;
        info.height = height;
        info.rate = rate;
        info.scale = scale;
        info.length = length;
    }
    bool cpbWarning() const { return owner.logged("*** WARNING: VIDEO EXCEEDS CPB STANDARD!"); }

    testing::RecordingOwner owner;
    ConversionContext context;
    VideoEncoder e{kCpuFlagsPlain};
};

TEST_F(VideoParametersTest, SourcesOfTheListedCases)
{
    struct Case {
        const char* name;
        std::uint32_t width, height, rate, scale, length;
        int code;
        float ratio;
        int framesToCode, hSize, vSize, gop, constrained;
    };
    const Case cases[] = {
        {"320x240 at 15", 320, 240, 15, 1, 300, 2, 1.6f, 479, 320, 240, 12, 1},
        {"352x288 at 25", 352, 288, 25, 1, 250, 3, 1.0f, 249, 352, 288, 12, 1},
        {"352x240 at 29.97", 352, 240, 30000, 1001, 100, 4, 1.0f, 99, 352, 240, 15, 1},
        {"640x480 at 25", 640, 480, 25, 1, 10, 3, 1.0f, 9, 640, 480, 12, 0},
        {"60 fps coded at 30", 320, 240, 60, 1, 100, 5, 0.5f, 49, 320, 240, 15, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        owner.logLines.clear();
        context.settings.fixedFrameRate = 0;
        source(c.width, c.height, c.rate, c.scale, c.length);
        const EncoderSettings before = context.settings;
        ASSERT_EQ(SetupVideoParameters(e), 1);
        EXPECT_EQ(e.sequence().frame_rate_code, c.code);
        EXPECT_FLOAT_EQ(e.sequence().frameRateRatio, c.ratio);
        // The choice is the stage's: the job's settings stay as they were.
        EXPECT_EQ(context.settings.frameRateCode, before.frameRateCode);
        EXPECT_EQ(context.settings.frameRateRatio, before.frameRateRatio);
        EXPECT_EQ(e.sequence().framesToCode, c.framesToCode);
        EXPECT_EQ(e.geometry().horizontal_size, c.hSize);
        EXPECT_EQ(e.geometry().vertical_size, c.vSize);
        EXPECT_EQ(e.sequence().gopSize, c.gop);
        EXPECT_EQ(e.sequence().ipDistance, 3);
        EXPECT_EQ(e.sequence().constrained_parameters_flag, c.constrained);
        EXPECT_EQ(cpbWarning(), c.constrained == 0);
        EXPECT_EQ(e.sequence().pel_aspect_ratio, 1);
        EXPECT_EQ(e.sequence().bit_rate, 150 * 8192.0);
        EXPECT_EQ(e.sequence().userDataText, "encoded by KestrelE ver 0.5");
        EXPECT_EQ(e.sequence().frame_rate, frameRateValue(c.code));
        EXPECT_TRUE(owner.boxes.empty());
    }
}

// The picture count: the classic tuning leaves out the last source frame
// (frames x ratio - 1, truncated); the quality tuning codes every frame
// (frames x ratio, rounded), its last picture on the source's last frame.
TEST_F(VideoParametersTest, PictureCountByTuning)
{
    const struct {
        const char* name;
        std::uint32_t rate, scale, length;
        int fixedCode; // 0: matched to the source
        int classic, quality;
        int lastFrame; // the source frame of the quality tuning's last picture
    } cases[] = {
        {"25 fps", 25, 1, 250, 0, 249, 250, 249},
        {"29.97 fps", 30000, 1001, 100, 0, 99, 100, 99},
        {"two frames", 25, 1, 2, 0, 1, 2, 1},
        {"one frame", 25, 1, 1, 0, 1, 1, 0},
        {"15 fps repeated to 24", 15, 1, 300, 0, 479, 480, 299},
        {"15 fps, 12 frames", 15, 1, 12, 0, 18, 19, 11},
        {"60 fps dropped to 30", 60, 1, 100, 0, 49, 50, 98},
        {"60 fps, odd length", 60, 1, 101, 0, 49, 51, 100},
        {"25 fps forced to 29.97", 25, 1, 250, 4, 298, 300, 249},
        {"29.97 fps forced to 25", 30000, 1001, 300, 3, 249, 250, 298},
    };
    for (const auto& c : cases) {
        for (const std::int32_t tuning : {kTuningClassic, kTuningQuality}) {
            SCOPED_TRACE(std::string(c.name) +
                         (tuning == kTuningQuality ? " quality" : " classic"));
            source(320, 240, c.rate, c.scale, c.length);
            context.settings.tuning = tuning;
            context.settings.fixedFrameRate = c.fixedCode != 0;
            context.settings.frameRateCode = c.fixedCode;
            ASSERT_EQ(SetupVideoParameters(e), 1);
            const int count = e.sequence().framesToCode;
            EXPECT_EQ(count, tuning == kTuningQuality ? c.quality : c.classic);
            if (tuning == kTuningQuality) {
                EXPECT_EQ(sourceFrameFor(count - 1, e.sequence().frameRateRatio), c.lastFrame);
            }
        }
    }
}

TEST_F(VideoParametersTest, OddSourceIsPaddedAndTheWarningLogged)
{
    source(321, 241, 25, 1, 10);
    ASSERT_EQ(SetupVideoParameters(e), 1);
    EXPECT_EQ(e.geometry().horizontal_size, 336);
    EXPECT_EQ(e.geometry().vertical_size, 242);
    EXPECT_EQ(e.sequence().displayWidth, 321);
    EXPECT_EQ(e.sequence().displayHeight, 241);
    ASSERT_FALSE(owner.logLines.empty());
    EXPECT_EQ(owner.logLines.front(), "*** WARNING: cropping video to 336 x 242");
    EXPECT_EQ(e.geometry().mbWidth, 21);
    EXPECT_EQ(e.geometry().mbHeight, 16);
    EXPECT_EQ(e.geometry().codedWidth, 336);
    EXPECT_EQ(e.geometry().codedHeight, 256);
    EXPECT_EQ(e.geometry().chromaWidth, 168);
    EXPECT_EQ(e.geometry().chromaHeight, 128);
}

// The tuning is chosen once, from the job's value: only kTuningQuality
// selects the quality tuning, any other value (a damaged record) the
// classic one, which codes the width up to the macroblock edge.
TEST_F(VideoParametersTest, TuningIsChosenFromTheJobOnce)
{
    const struct {
        std::int32_t tuning;
        int horizontalSize, centreWidth;
        bool studio;
    } cases[] = {{kTuningClassic, 336, 0, false},
                 {kTuningQuality, 322, 322, true},
                 {7, 336, 0, false},
                 {-1, 336, 0, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tuning);
        context.settings.tuning = c.tuning;
        source(321, 241, 25, 1, 10);
        ASSERT_EQ(SetupVideoParameters(e), 1);
        EXPECT_EQ(e.geometry().horizontal_size, c.horizontalSize);
        EXPECT_EQ(e.geometry().centreWidth, c.centreWidth);
        EXPECT_EQ(e.tuning().studioLevels(), c.studio);
        EXPECT_EQ(context.settings.tuning, c.tuning);
    }
}

// Sizes up to 4095 must stay expressible in the 12-bit header fields.
TEST_F(VideoParametersTest, LargestSourcesStayBelow4096)
{
    const std::uint32_t cases[][4] = {{4080, 32, 4080, 32},
                                      {4081, 32, 4094, 32},
                                      {4095, 4095, 4094, 4094},
                                      {4094, 4093, 4094, 4094}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c[0] << " x " << c[1]);
        owner.logLines.clear();
        source(c[0], c[1], 25, 1, 3);
        ASSERT_EQ(SetupVideoParameters(e), 1);
        EXPECT_EQ(e.geometry().horizontal_size, int(c[2]));
        EXPECT_EQ(e.geometry().vertical_size, int(c[3]));
        EXPECT_FALSE(owner.logged("must be less than 4096"));
        EXPECT_FALSE(owner.logged("multiple of 4096"));
        EXPECT_EQ(e.geometry().codedWidth, (int(c[0]) + 15) / 16 * 16);
    }
}

TEST_F(VideoParametersTest, VideoCdJob)
{
    source(320, 240, 30000, 1001, 30);
    context.settings.videoCdFormat = 1;
    context.settings.videoOnly = 0;
    context.settings.audioBitrateKbps = 224;
    ASSERT_EQ(SetupVideoParameters(e), 1);
    EXPECT_EQ(context.settings.cropEnabled, 0); // the Video CD size is the stage's own
    EXPECT_EQ(e.geometry().horizontal_size, 352);
    EXPECT_EQ(e.geometry().vertical_size, 240);
    EXPECT_EQ(e.sequence().bit_rate, 1150000.0);
    EXPECT_EQ(e.sequence().vbv_buffer_size, 20);
    EXPECT_EQ(e.sequence().pel_aspect_ratio, 12);
    EXPECT_EQ(e.sequence().constrained_parameters_flag, 1);
    EXPECT_TRUE(owner.logged("*** WARNING: cropping video to 352 x 240"));

    // The pixel shape follows the picture: 525-line at 23.976, 29.97 and
    // 30, 625-line (352 x 288) at 24 and 25.
    const struct {
        std::uint32_t rate, scale;
        int height, aspect;
    } rates[] = {{24000, 1001, 240, 12},
                 {24, 1, 288, 8},
                 {25, 1, 288, 8},
                 {30000, 1001, 240, 12},
                 {30, 1, 240, 12}};
    for (const auto& r : rates) {
        SCOPED_TRACE(::testing::Message() << r.rate << "/" << r.scale);
        source(352, 288, r.rate, r.scale, 30);
        context.settings.fixedFrameRate = 0;
        ASSERT_EQ(SetupVideoParameters(e), 1);
        EXPECT_EQ(e.geometry().vertical_size, r.height);
        EXPECT_EQ(e.sequence().pel_aspect_ratio, r.aspect);
    }
}

TEST_F(VideoParametersTest, TooLittleRateEndsTheStageWithAMessageBox)
{
    source(320, 240, 25, 1, 10);
    context.settings.videoOnly = 0;
    context.settings.videoRateKB = 20;
    context.settings.audioBitrateKbps = 128;
    EXPECT_EQ(SetupVideoParameters(e), 0);
    ASSERT_EQ(owner.boxes.size(), 1u);
    EXPECT_EQ(owner.boxes[0].text,
              "specified parameters would result in video bitrate of less than 15000!\r\n"
              " Try adjusting audio bit-rate (-a), or use video only stream (-n)\r\n");
    EXPECT_EQ(owner.boxes[0].icon, BoxIcon::Exclamation);

    // Just above the floor the stage runs: 8192 * 20 - 128 * 1024 - 32768 = 0;
    // 8192 * 22 - 131072 - 32768 = 16384.
    owner.boxes.clear();
    context.settings.videoRateKB = 22;
    EXPECT_EQ(SetupVideoParameters(e), 1);
    EXPECT_EQ(e.sequence().bit_rate, 16384.0);
    EXPECT_TRUE(owner.boxes.empty());
}

TEST_F(VideoParametersTest, FixedFrameRateIsForcedAndLogged)
{
    const char* texts[] = {"Forcing frame rate of 23.976", "Forcing frame rate of 24",
                           "Forcing frame rate of 25", "Forcing frame rate of 29.970",
                           "Forcing frame rate of 30"};
    for (int code = 1; code <= 5; ++code) {
        SCOPED_TRACE(code);
        owner.logLines.clear();
        source(320, 240, 20, 1, 100);
        context.settings.fixedFrameRate = 1;
        context.settings.frameRateCode = code;
        ASSERT_EQ(SetupVideoParameters(e), 1);
        EXPECT_TRUE(owner.logged(texts[code - 1]));
        EXPECT_FLOAT_EQ(e.sequence().frameRateRatio, float(frameRateValue(code) / 20.0));
        EXPECT_EQ(e.sequence().framesToCode,
                  std::int32_t(100.0f * e.sequence().frameRateRatio - 1.0f));
    }
}

TEST_F(VideoParametersTest, SearchPresets)
{
    struct Range {
        int f, r;
    };
    struct Case {
        int magnitude;
        Range p, b1f, b1b, b2f, b2b;
    };
    const Case cases[] = {
        {0, {2, 11}, {1, 3}, {1, 7}, {1, 7}, {1, 3}},
        {1, {2, 15}, {1, 7}, {2, 15}, {2, 15}, {1, 7}},
        {2, {3, 31}, {2, 15}, {3, 31}, {3, 31}, {2, 15}},
        {3, {4, 63}, {3, 31}, {4, 63}, {4, 63}, {3, 31}},
        {4, {4, 63}, {4, 63}, {4, 63}, {4, 63}, {4, 63}},
    };
    source(352, 288, 25, 1, 10);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.magnitude);
        context.settings.searchMagnitude = c.magnitude;
        ASSERT_EQ(SetupVideoParameters(e), 1);
        auto expectForward = [](const MotionSearchRange& m, Range r) {
            EXPECT_EQ(m.forwardHorFCode, r.f);
            EXPECT_EQ(m.forwardVertFCode, r.f);
            EXPECT_EQ(m.sxf, r.r);
            EXPECT_EQ(m.syf, r.r);
            EXPECT_LE(r.r, (4 << r.f) - 1); // reachable by a vector of that f_code
        };
        auto expectBackward = [](const MotionSearchRange& m, Range r) {
            EXPECT_EQ(m.backwardHorFCode, r.f);
            EXPECT_EQ(m.backwardVertFCode, r.f);
            EXPECT_EQ(m.sxb, r.r);
            EXPECT_EQ(m.syb, r.r);
        };
        expectForward(e.sequence().motionSearch[0], c.p);
        expectForward(e.sequence().motionSearch[1], c.b1f);
        expectBackward(e.sequence().motionSearch[1], c.b1b);
        expectForward(e.sequence().motionSearch[2], c.b2f);
        expectBackward(e.sequence().motionSearch[2], c.b2b);
        EXPECT_EQ(e.sequence().constrained_parameters_flag, 1); // no preset exceeds f_code 4
    }
}

TEST_F(VideoParametersTest, QuantMatrices)
{
    VideoSequence sequence;
    SetupQuantMatrices(sequence);
    EXPECT_EQ(sequence.intraQuantMatrix, kDefaultIntraQuantMatrix);
    EXPECT_EQ(sequence.intraQuantMatrix[0], 8);
    EXPECT_EQ(sequence.intraQuantMatrix[63], 83);
    EXPECT_TRUE(std::all_of(sequence.nonIntraQuantMatrix.begin(),
                            sequence.nonIntraQuantMatrix.end(),
                            [](std::uint8_t v) { return v == 16; }));
    EXPECT_EQ(sequence.loadIntraQuantMatrix, 0);
    EXPECT_EQ(sequence.loadNonIntraQuantMatrix, 0);
}

TEST_F(VideoParametersTest, RangeWarningsInOrder)
{
    // A parameter set valid in every respect logs nothing.
    source(352, 288, 25, 1, 10);
    ASSERT_EQ(SetupVideoParameters(e), 1);
    owner.logLines.clear();
    CheckVideoParameters(e.sequence(), e.reporter());
    EXPECT_TRUE(owner.logLines.empty());

    struct Case {
        const char* name;
        void (*apply)(VideoSequence&, FixedProfile&);
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"zero width",
         [](VideoSequence& v, FixedProfile&) { v.geometry.horizontal_size = 0; },
         {"horizontal_size must be between 1 and 16383",
          "horizontal_size must not be a multiple of 4096"}},
        {"width 4096",
         [](VideoSequence& v, FixedProfile&) { v.geometry.horizontal_size = 4096; },
         {"horizontal_size must be less than 4096 (MPEG-1)",
          "horizontal_size must not be a multiple of 4096"}},
        {"odd sizes",
         [](VideoSequence& v, FixedProfile&) {
             v.geometry.horizontal_size = 351;
             v.geometry.vertical_size = 287;
         },
         {"horizontal_size must be a even (4:2:0 / 4:2:2)",
          "vertical_size must be a even (4:2:0)"}},
        {"odd field pictures",
         [](VideoSequence& v, FixedProfile& p) {
             p.fieldPictures = 1;
             v.geometry.vertical_size = 287;
         },
         {"vertical_size must be a even (4:2:0)", "vertical_size must be a even (field pictures)",
          "vertical_size must be a multiple of 4 (4:2:0 field pictures)"}},
        {"rates",
         [](VideoSequence& v, FixedProfile&) {
             v.frame_rate_code = 9;
             v.bit_rate = 2e8;
             v.pel_aspect_ratio = 0;
         },
         {"pel_aspect_ratio must be between 1 and 14 (MPEG-1)",
          "frame_rate code must be between 1 and 8",
          "bit_rate must be less than 104 Mbit/s (MPEG-1)"}},
        {"vbv",
         [](VideoSequence& v, FixedProfile&) { v.vbv_buffer_size = 1024; },
         {"vbv_buffer_size must be less than 1024 (MPEG-1)"}},
        {"colour",
         [](VideoSequence&, FixedProfile& p) {
             p.color_primaries = 3;
             p.matrix_coefficients = 8;
         },
         {"color_primaries must be in range 1...2 or 4...7",
          "matrix_coefficients must be in range 1...2 or 4...7"}},
        {"f_codes",
         [](VideoSequence& v, FixedProfile&) {
             v.motionSearch[0].forwardVertFCode = 8;
             v.motionSearch[2].backwardHorFCode = 0;
             v.motionSearch[2].syb = 0;
         },
         {"f_code must be le less than 8", "f_code must be between 1 and 9",
          "search window must be positive"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(SetupVideoParameters(e), 1);
        VideoSequence sequence = e.sequence();
        FixedProfile profile;
        c.apply(sequence, profile);
        owner.logLines.clear();
        CheckVideoParameters(sequence, e.reporter(), profile);
        EXPECT_EQ(owner.logLines, c.lines);
    }
}

TEST_F(VideoParametersTest, UnusableRateOrFrameRateEndsTheStage)
{
    // A fixed code outside the table, or no rate at all, would make rate
    // control divide by zero.
    source(320, 240, 25, 1, 10);
    context.settings.fixedFrameRate = 1;
    context.settings.frameRateCode = 0;
    EXPECT_EQ(SetupVideoParameters(e), 0);
    ASSERT_EQ(owner.boxes.size(), 1u);
    EXPECT_EQ(owner.boxes[0].text, "frame_rate code must be between 1 and 8");

    owner.boxes.clear();
    context.settings.fixedFrameRate = 0;
    context.settings.videoRateKB = 0;
    EXPECT_EQ(SetupVideoParameters(e), 0);
    ASSERT_EQ(owner.boxes.size(), 1u);
    EXPECT_EQ(owner.boxes[0].text, "bit_rate must be positive");

    // A header with scale 0 gives no rate, not a crash.
    owner.boxes.clear();
    context.settings.videoRateKB = 150;
    source(320, 240, 25, 0, 10);
    EXPECT_EQ(SetupVideoParameters(e), 1);
    EXPECT_EQ(e.sequence().frame_rate_code, 1); // MatchFrameRate(0)
}

} // namespace
} // namespace kestrel
