// SPDX-License-Identifier: GPL-2.0-or-later
#include "tests/support/recording_owner.h"
#include "video/frame_input.h"
#include "video/sequence.h"
#include "video/video_encoder.h"
#include "video/video_parameters.h"
#include "video_test_support.h"

#include <algorithm>
#include <cstring>
#include <gtest/gtest.h>
#include <vector>

namespace kestrel {
namespace {

TEST(FrameInputTest, PixelConversionByDepth)
{
    struct Case {
        int r, g, b;
        Ycc rgb24, other; // 24-bit fixed point; 32-bit and palette formulas
    };
    const Case cases[] = {
        {255, 255, 255, {254, 128, 127}, {255, 128, 128}},
        {128, 128, 128, {127, 128, 127}, {128, 128, 128}},
        {0, 0, 0, {0, 128, 128}, {0, 128, 128}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.r << "," << c.g << "," << c.b);
        const Ycc a = convertRgb24(c.r, c.g, c.b);
        EXPECT_EQ(a.y, c.rgb24.y);
        EXPECT_EQ(a.cb, c.rgb24.cb);
        EXPECT_EQ(a.cr, c.rgb24.cr);
        const Ycc b = convertRgb32(c.r, c.g, c.b);
        EXPECT_EQ(b.y, c.other.y);
        EXPECT_EQ(b.cb, c.other.cb);
        EXPECT_EQ(b.cr, c.other.cr);
    }
    // 5-bit components c become c*8+7: a zero pixel is grey 7; bit 15 ignored.
    for (std::uint16_t p : {std::uint16_t(0), std::uint16_t(0x8000)}) {
        const Ycc z = convertRgb555(p);
        EXPECT_EQ(z.y, 7);
        EXPECT_EQ(z.cb, 128);
        EXPECT_EQ(z.cr, 128);
    }
    const Ycc white = convertRgb555(0x7FFF);
    EXPECT_EQ(white.y, 255);
}

TEST(FrameInputTest, SourceFrameMapping)
{
    const int ratio16[] = {0, 0, 1, 1, 2, 3, 3, 4};
    for (int n = 0; n < 8; ++n)
        EXPECT_EQ(sourceFrameFor(n, 1.6f), ratio16[n]) << n;
    for (int n = 0; n < 8; ++n)
        EXPECT_EQ(sourceFrameFor(n, 0.5f), 2 * n) << n;
    // No usable ratio: no frame, which the reader then treats as unreadable.
    EXPECT_EQ(sourceFrameFor(3, 0.0f), -1);
}

TEST(FrameInputTest, RowStrideRoundsToFourBytes)
{
    struct Case {
        int width, bits, stride;
    };
    for (const Case& c :
         {Case{15, 16, 32}, Case{15, 8, 16}, Case{15, 24, 48}, Case{15, 32, 60}, Case{1, 24, 4}}) {
        testing::SyntheticFrameReader reader(c.width, 4, c.bits, 1);
        DibFrame f;
        ASSERT_TRUE(describeDib(reader.getFrame(0), &f));
        EXPECT_EQ(f.stride, c.stride) << c.width << "x" << c.bits;
    }
}

TEST(FrameInputTest, RejectsUnusableHeaders)
{
    testing::SyntheticFrameReader reader(16, 16, 24, 1);
    std::vector<std::uint8_t> dib(reader.getFrame(0), reader.getFrame(0) + 40 + 16 * 16 * 3);
    auto* h = reinterpret_cast<BitmapInfoHeader*>(dib.data());
    DibFrame f;
    h->biBitCount = 15;
    EXPECT_FALSE(describeDib(dib.data(), &f));
    h->biBitCount = 24;
    h->biCompression = 1;
    EXPECT_FALSE(describeDib(dib.data(), &f));
    h->biCompression = 0;
    h->biWidth = 4096;
    EXPECT_FALSE(describeDib(dib.data(), &f));
    EXPECT_FALSE(describeDib(nullptr, &f));
}

// Converts a synthetic 24-bit frame into a coded picture and checks where
// every source pixel went and what the padding holds.
struct GeometryCase {
    int width, height;           // source
    int codedWidth, codedHeight; // target
    // Rows are centred within this height, while the planes are codedHeight rows tall. For 48x20
    // the top padding is (40 - 20) / 2 = 10, not (48 - 20) / 2 = 14.
    int verticalSize;
    int leftPad, topPad;       // expected placement
    int firstColumn, firstRow; // first source pixel used
};

class FrameGeometryTest : public ::testing::TestWithParam<GeometryCase> {};

TEST_P(FrameGeometryTest, CutsAndPadsAroundTheCentre)
{
    const GeometryCase& c = GetParam();
    testing::SyntheticFrameReader reader(c.width, c.height, 24, 1);
    DibFrame frame;
    ASSERT_TRUE(describeDib(reader.getFrame(0), &frame));
    const std::size_t luma = std::size_t(c.codedWidth) * c.codedHeight;
    std::vector<std::uint8_t> y(luma, 77), cb(luma / 4, 77), cr(luma / 4, 77), wcb(luma, 77),
        wcr(luma, 77);
    const PlaneTargets t{y.data(),   cb.data(),    cr.data(),     wcb.data(),
                         wcr.data(), c.codedWidth, c.codedHeight, c.verticalSize};
    convertFrame(selectKernels(cpuFlags()), frame, t);

    const int usedColumns = std::min(c.width, c.codedWidth);
    const int usedRows = std::min(c.height, c.codedHeight);
    int mismatches = 0;
    for (int row = 0; row < c.codedHeight; ++row) {
        for (int col = 0; col < c.codedWidth; ++col) {
            const int sx = col - c.leftPad + c.firstColumn, sy = row - c.topPad + c.firstRow;
            const bool inside = col >= c.leftPad && col < c.leftPad + usedColumns &&
                                row >= c.topPad && row < c.topPad + usedRows;
            const std::size_t at = std::size_t(row) * c.codedWidth + col;
            Ycc expected{0, 128, 128};
            if (inside) {
                const testing::Rgb p = testing::testPicturePixel(sx, sy, 0);
                expected = convertRgb24(p.r, p.g, p.b);
            }
            if (y[at] != expected.y || wcb[at] != expected.cb || wcr[at] != expected.cr)
                ++mismatches;
        }
    }
    EXPECT_EQ(mismatches, 0);

    // 4:2:0: the floor of the mean of each 2x2 block of the work planes.
    for (int row = 0; row < c.codedHeight / 2; ++row)
        for (int col = 0; col < c.codedWidth / 2; ++col) {
            const std::size_t w = std::size_t(2 * row) * c.codedWidth + 2 * col;
            const int sum = wcb[w] + wcb[w + 1] + wcb[w + c.codedWidth] + wcb[w + c.codedWidth + 1];
            ASSERT_EQ(cb[std::size_t(row) * (c.codedWidth / 2) + col], sum / 4);
        }
}

INSTANTIATE_TEST_SUITE_P(Cases, FrameGeometryTest,
                         ::testing::Values(
                             // 320x240 coded as Video CD 352x240: 16 black columns each side.
                             GeometryCase{320, 240, 352, 240, 240, 16, 0, 0, 0},
                             // 640x480 into 352x240: columns 144..495, rows 120..359.
                             GeometryCase{640, 480, 352, 240, 240, 0, 0, 144, 120},
                             // 321x241 coded 336x256 (vertical_size 242): left 7, right 8, top 0.
                             GeometryCase{321, 241, 336, 256, 242, 7, 0, 0, 0},
                             // Smaller height: centred against vertical_size, not codedHeight.
                             GeometryCase{48, 20, 48, 48, 40, 0, 10, 0, 0}));

TEST(FrameInputTest, PalettisedAnd16BitFramesUseTheirTables)
{
    for (int bits : {8, 16, 32}) {
        SCOPED_TRACE(bits);
        testing::SyntheticFrameReader reader(32, 16, bits, 1);
        const std::uint8_t* dib = reader.getFrame(0);
        DibFrame frame;
        ASSERT_TRUE(describeDib(dib, &frame));
        std::vector<std::uint8_t> y(512), cb(128), cr(128), wcb(512), wcr(512);
        convertFrame(selectKernels(cpuFlags()), frame,
                     {y.data(), cb.data(), cr.data(), wcb.data(), wcr.data(), 32, 16, 16});
        for (int row = 0; row < 16; ++row) {
            const std::uint8_t* src = frame.pixels + std::size_t(15 - row) * frame.stride;
            for (int col = 0; col < 32; ++col) {
                Ycc e{};
                if (bits == 8) {
                    const std::uint8_t* pe = frame.palette + 4 * src[col];
                    e = convertRgb32(pe[2], pe[1], pe[0]);
                } else if (bits == 16) {
                    e = convertRgb555(std::uint16_t(src[2 * col] | src[2 * col + 1] << 8));
                } else {
                    e = convertRgb32(src[4 * col + 2], src[4 * col + 1], src[4 * col]);
                }
                ASSERT_EQ(y[std::size_t(row) * 32 + col], e.y) << row << "," << col;
                ASSERT_EQ(wcr[std::size_t(row) * 32 + col], e.cr) << row << "," << col;
            }
        }
    }
}

// ReadPicture on an encoder prepared as the stage prepares it.
class ReadPictureTest : public ::testing::Test {
protected:
    testing::SyntheticFrameReader* open(int frames, int ignoreReadErrors)
    {
        context.owner = &owner;
        context.settings = testing::videoOnlySettings();
        context.settings.ignoreReadErrors = ignoreReadErrors;
        testing::SyntheticSource s;
        s.width = 32;
        s.height = 32;
        s.rate = 25;
        s.frames = frames;
        auto* reader = testing::openSynthetic(context, s);
        encoder.setContext(context);
        encoder.reporter().bind(&owner);
        EXPECT_EQ(SetupVideoParameters(encoder), 1);
        EXPECT_EQ(InitVideoBuffers(encoder), 1);
        return reader;
    }
    std::vector<std::uint8_t> luma(const Picture& p) const
    {
        return {p.plane[0],
                p.plane[0] + encoder.geometry().codedWidth * encoder.geometry().codedHeight};
    }

    testing::RecordingOwner owner;
    ConversionContext context;
    VideoEncoder encoder{kCpuFlagsPlain};
};

TEST_F(ReadPictureTest, UnreadableFrameRepeatsThePreviousGoodOne)
{
    auto* reader = open(20, 1);
    reader->failing = {10};
    ASSERT_TRUE(ReadPicture(encoder, 9, encoder.pictures().newSource()));
    const auto nine = luma(encoder.pictures().newSource());
    ASSERT_TRUE(ReadPicture(encoder, 10, encoder.pictures().oldSource()));
    EXPECT_EQ(luma(encoder.pictures().oldSource()), nine);
    EXPECT_EQ(context.counters.corruptVideoFrames, 1u);
    EXPECT_EQ(context.source.previousGoodFrame, 9);
    EXPECT_TRUE(owner.boxes.empty());
}

TEST_F(ReadPictureTest, WithoutAnyReadableFrameThePictureIsBlack)
{
    auto* reader = open(20, 1);
    reader->failing = {0, 5};
    ASSERT_TRUE(ReadPicture(encoder, 5, encoder.pictures().newSource()));
    EXPECT_EQ(context.counters.corruptVideoFrames, 1u);
    const auto y = luma(encoder.pictures().newSource());
    EXPECT_TRUE(std::all_of(y.begin(), y.end(), [](std::uint8_t v) { return v == 0; }));
    EXPECT_EQ(encoder.pictures().newSource().plane[1][0], 128);
}

// The conversion goes through the table the read is given, which is the
// encoder's own, so an encoder built with the plain kernels converts with
// them too (a process-wide table of its own would ignore the choice).
TEST_F(ReadPictureTest, ConversionRunsWithTheEncodersKernels)
{
    open(20, 1);
    const PictureInput stage = pictureInput(encoder);
    EXPECT_EQ(&stage.kernels, &encoder.kernels());
    static int conversions, subsamplings;
    conversions = subsamplings = 0;
    KernelTable counting = encoder.kernels();
    counting.convertRow24 = [](const std::uint8_t* src, int count, std::uint8_t* y,
                               std::uint8_t* cb, std::uint8_t* cr) {
        ++conversions;
        convertRow24Plain(src, count, y, cb, cr);
    };
    counting.subsample420 = [](const std::uint8_t* work, std::uint8_t* out, int w, int h) {
        ++subsamplings;
        subsample420Plain(work, out, w, h);
    };
    const PictureInput input{stage.source,
                             stage.settings,
                             stage.sequence,
                             counting,
                             {stage.chromaWork[0], stage.chromaWork[1]},
                             stage.studioLevels};
    PictureRead read;
    fetchPicture(input, 0, encoder.pictures().newSource(), &read);
    ASSERT_TRUE(finishPicture(encoder, read));
    EXPECT_EQ(conversions, 32) << "one call per source row";
    EXPECT_EQ(subsamplings, 2) << "Cb and Cr";
}

TEST_F(ReadPictureTest, UnreadableFrameFailsTheStageWhenErrorsAreNotIgnored)
{
    auto* reader = open(20, 0);
    reader->failing = {3};
    EXPECT_FALSE(ReadPicture(encoder, 3, encoder.pictures().newSource()));
    EXPECT_TRUE(owner.logged("could not retrieve video frame 3!"));
    EXPECT_EQ(owner.loggedId("possibly corrupt avi file, try -e option."),
              MessageId::UnreadableFrame);
    EXPECT_EQ(owner.loggedId("could not retrieve video frame 3!"), MessageId::None);
    EXPECT_TRUE(owner.stopRequested.load()); // the failure notice
    EXPECT_EQ(context.counters.corruptVideoFrames, 0u);
}

TEST_F(ReadPictureTest, PreviewGetsIAndPPicturesOnly)
{
    struct PreviewOwner : testing::RecordingOwner {
        void onPreview(const PreviewFrame& f) override { types.push_back(f.pictureType); }
        std::vector<int> types;
    } previewOwner;
    open(20, 1);
    encoder.reporter().bind(&previewOwner);
    for (int type : {kPictureI, kPictureB, kPictureP}) {
        testing::setPictureType(encoder, type);
        ASSERT_TRUE(ReadPicture(encoder, 1, encoder.pictures().newSource()));
    }
    EXPECT_EQ(previewOwner.types, (std::vector<int>{kPictureI, kPictureP}));
}

} // namespace
} // namespace kestrel
