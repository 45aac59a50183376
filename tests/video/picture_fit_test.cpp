// SPDX-License-Identifier: GPL-2.0-or-later
// Scaling the source into the coded picture: the placement table, the
// pel_aspect_ratio codes, and whole Video CD conversions of ffmpeg-made
// sources compared with ffmpeg's own scale-and-pad rendering of them.
#include "tests/support/recording_owner.h"
#include "video/picture_fit.h"
#include "video/sequence.h"
#include "video/video_encoder.h"
#include "video_test_support.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>

namespace kestrel {
namespace {

TEST(PictureFit, PlacementTable)
{
    const double ntsc = 1.0 / 1.0950; // 352 x 240 shown at 4:3
    const double pal = 1.0 / 0.9157;  // 352 x 288 shown at 4:3
    const struct {
        FitMode mode;
        int sw, sh;
        double sar;
        int ow, oh;
        double opa;
        int x, y, w, h;
        double left, top, cutW, cutH; // part of the source used
    } rows[] = {
        // 16:9 into a 4:3 NTSC picture: bars above and below, all the source.
        {FitMode::Fit, 1280, 720, 1.0, 352, 240, ntsc, 0, 30, 352, 180, 0, 0, 1280, 720},
        // 4:3 into 4:3 PAL: the whole picture, within rounding.
        {FitMode::Fit, 640, 480, 1.0, 352, 288, pal, 0, 0, 352, 288, 0, 0, 640, 480},
        // 720 x 576 anamorphic 16:9 into PAL: 4:3 letterbox.
        {FitMode::Fit, 720, 576, 64.0 / 45.0, 352, 288, pal, 0, 36, 352, 216, 0, 0, 720, 576},
        // A portrait picture into a landscape one: bars left and right.
        {FitMode::Fit, 720, 1280, 1.0, 352, 288, pal, 102, 0, 148, 288, 0, 0, 720, 1280},
        // Fill covers: a 16:9 source's sides are cut for 4:3.
        {FitMode::Fill, 1280, 720, 1.0, 640, 480, 1.0, 0, 0, 640, 480, 160, 0, 960, 720},
        // Fill of a tall source cuts top and bottom.
        {FitMode::Fill, 480, 640, 1.0, 640, 480, 1.0, 0, 0, 640, 480, 0, 140, 480, 360},
        // The output's size and (nearly) its pixel shape: taken as it is.
        {FitMode::Fit, 720, 576, 16.0 / 15.0, 720, 576, 1.0 / 0.9157, 0, 0, 720, 576, 0, 0, 720,
         576},
        // The same size with square pixels into 4:3 PAL pixels: narrower.
        {FitMode::Fit, 352, 288, 1.0, 352, 288, pal, 14, 0, 322, 288, 0, 0, 352, 288},
        // Odd results are made even: 4:2:0 chroma follows the picture.
        {FitMode::Fit, 176, 144, 1.0, 100, 100, 1.0, 0, 8, 100, 82, 0, 0, 176, 144},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::to_string(r.sw) + "x" + std::to_string(r.sh) + " into " +
                     std::to_string(r.ow) + "x" + std::to_string(r.oh));
        const FitPlacement p = placeFitted(r.mode, r.sw, r.sh, r.sar, r.ow, r.oh, r.opa);
        EXPECT_EQ(p.x, r.x);
        EXPECT_EQ(p.y, r.y);
        EXPECT_EQ(p.width, r.w);
        EXPECT_EQ(p.height, r.h);
        EXPECT_NEAR(p.sourceLeft, r.left, 0.5);
        EXPECT_NEAR(p.sourceTop, r.top, 0.5);
        EXPECT_NEAR(p.sourceWidth, r.cutW, 0.5);
        EXPECT_NEAR(p.sourceHeight, r.cutH, 0.5);
        // What is shown keeps the source's shape (fit) or covers (fill).
        EXPECT_EQ(p.x % 2 + p.y % 2 + p.width % 2 + p.height % 2, 0);
        EXPECT_LE(p.x + p.width, r.ow);
        EXPECT_LE(p.y + p.height, r.oh);
    }
}

TEST(PictureFit, NearestPelAspectRatio)
{
    const struct {
        double pixelAspect;
        int code;
    } rows[] = {
        {1.0, 1},         {16.0 / 15.0, 8}, // 720 x 576 shown at 4:3
        {64.0 / 45.0, 3},                   // 720 x 576 shown at 16:9
        {8.0 / 9.0, 12},                    // 720 x 480 shown at 4:3
        {32.0 / 27.0, 6},                   // 720 x 480 shown at 16:9
        {0.5, 14},                          // narrower than any code: the narrowest
        {3.0, 2},                           // wider than any: the widest
        {0.0, 1},                           // unknown: square
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.pixelAspect);
        EXPECT_EQ(nearestPelAspectRatio(r.pixelAspect), r.code);
    }
}

// ---- the change of matrix after scaling ----------------------------------

// Y'CbCr of `matrix` (Kr, Kb) to R'G'B' and on to BT.601, in double
// precision, normalised (Y' 0..1, Cb and Cr -0.5..0.5).
std::array<double, 3> toBt601(double kr, double kb, double y, double cb, double cr)
{
    const double kg = 1 - kr - kb;
    const double r = y + 2 * (1 - kr) * cr;
    const double b = y + 2 * (1 - kb) * cb;
    const double g = (y - kr * r - kb * b) / kg;
    const double y6 = 0.299 * r + 0.587 * g + 0.114 * b;
    return {y6, (b - y6) / (2 * (1 - 0.114)), (r - y6) / (2 * (1 - 0.299))};
}

struct MatrixCase {
    PictureMatrix matrix;
    double kr, kb;
    const char* name;
};
constexpr MatrixCase kMatrices[] = {{PictureMatrix::Bt709, 0.2126, 0.0722, "BT.709"},
                                    {PictureMatrix::Fcc, 0.30, 0.11, "FCC"},
                                    {PictureMatrix::Smpte240m, 0.212, 0.087, "SMPTE 240M"},
                                    {PictureMatrix::Bt2020, 0.2627, 0.0593, "BT.2020"},
                                    {PictureMatrix::Bt601, 0.299, 0.114, "BT.601"}};

// The fixed-point change against the same change in double precision, over
// a table of colours (black, white, greys, the 75 % and full primaries and
// secondaries, the extremes of chroma) at every pairing of levels, each as
// 16-bit samples a little off the 8-bit steps as scaled samples are.
TEST(PictureFit, FixedPointMatrixMatchesDoublePrecision)
{
    const double colours[][3] = {
        // R', G', B' 0..1
        {0, 0, 0},          {1, 1, 1},          {0.5, 0.5, 0.5},   {0.75, 0, 0},
        {0, 0.75, 0},       {0, 0, 0.75},       {0.75, 0.75, 0},   {0, 0.75, 0.75},
        {0.75, 0, 0.75},    {1, 0, 0},          {0, 1, 0},         {0, 0, 1},
        {1, 1, 0},          {0, 1, 1},          {1, 0, 1},         {0.2, 0.4, 0.9},
        {0.93, 0.81, 0.12}, {0.05, 0.02, 0.31}, {0.61, 0.3, 0.45}, {0.01, 0.99, 0.5},
    };
    for (const MatrixCase& m : kMatrices) {
        for (const bool sourceFull : {false, true}) {
            for (const bool studio : {false, true}) {
                SCOPED_TRACE(std::string(m.name) + (sourceFull ? " full" : " studio") + " to " +
                             (studio ? "studio" : "full"));
                const MatrixToBt601 change(m.matrix, sourceFull, studio);
                int exact = 0, count = 0;
                for (const auto& rgb : colours) {
                    for (const double offset : {0.0, 37.0, -101.0}) { // in 1/256 steps
                        const double kg = 1 - m.kr - m.kb;
                        const double y = m.kr * rgb[0] + kg * rgb[1] + m.kb * rgb[2];
                        const double cb = (rgb[2] - y) / (2 * (1 - m.kb));
                        const double cr = (rgb[0] - y) / (2 * (1 - m.kr));
                        // The source's samples, 16-bit.
                        const double ys = sourceFull ? 255 : 219, cs = sourceFull ? 255 : 224;
                        auto sample = [](double v) {
                            return int(std::clamp(std::lround(v), 0L, 65535L));
                        };
                        const int y16 = sample(((sourceFull ? 0 : 16) + ys * y) * 256 + offset);
                        const int cb16 = sample((128 + cs * cb) * 256 - offset);
                        const int cr16 = sample((128 + cs * cr) * 256 + offset / 2);
                        // What they stand for, changed in double precision.
                        const double yn = (y16 / 256.0 - (sourceFull ? 0 : 16)) / ys;
                        const auto want = toBt601(m.kr, m.kb, yn, (cb16 / 256.0 - 128) / cs,
                                                  (cr16 / 256.0 - 128) / cs);
                        const double yo = studio ? 219 : 255, co = studio ? 224 : 255;
                        const double exactValues[3] = {(studio ? 16 : 0) + yo * want[0],
                                                       128 + co * want[1], 128 + co * want[2]};
                        const int got[3] = {change.luma(y16, cb16, cr16), change.cb(cb16, cr16),
                                            change.cr(cb16, cr16)};
                        for (int c = 0; c < 3; ++c) {
                            const double v = std::clamp(exactValues[c], 0.0, 255.0);
                            // Rounded as the exact value is, but where that
                            // lies within 1/64 of a step of halfway.
                            EXPECT_LE(std::fabs(got[c] - v), 0.5 + 1.0 / 64) << "plane " << c;
                            exact += got[c] == int(std::lround(v));
                            ++count;
                        }
                    }
                }
                EXPECT_GE(exact, count - count / 50);
            }
        }
    }
}

// Lanczos with 3 lobes, widened by the reduction.
double lanczos3(double x)
{
    x = std::fabs(x);
    if (x < 1e-9)
        return 1;
    if (x >= 3)
        return 0;
    return 3 * std::sin(M_PI * x) * std::sin(M_PI * x / 3) / (M_PI * M_PI * x * x);
}

// A plane's value at (x, y) in its own samples, its edges mirrored, with
// the kernel widened by `spread` samples between outputs.
double planeAt(const std::vector<std::uint8_t>& p, int w, int h, double x, double y, double spread)
{
    const double s = std::max(1.0, spread);
    auto mirror = [](int k, int n) {
        while (k < 0 || k >= n)
            k = k < 0 ? -1 - k : 2 * n - 1 - k;
        return k;
    };
    double sum = 0, wx = 0, wy = 0;
    for (int j = int(std::floor(y - 3 * s)); j <= int(std::ceil(y + 3 * s)); ++j) {
        const double ky = lanczos3((j - y) / s);
        wy += ky;
        wx = 0;
        for (int i = int(std::floor(x - 3 * s)); i <= int(std::ceil(x + 3 * s)); ++i) {
            const double kx = lanczos3((i - x) / s);
            wx += kx;
            sum += ky * kx * p[std::size_t(mirror(j, h) * w + mirror(i, w))];
        }
    }
    return sum / (wx * wy);
}

// The same reduction of a whole plane to ow x oh, one direction after the
// other: for each output sample, the source samples it weighs (mirrored at
// the edges) and their normalised weights.
std::vector<std::vector<std::pair<int, double>>> reductionWeights(int n, int on)
{
    const double ratio = double(n) / on, s = std::max(1.0, ratio);
    std::vector<std::vector<std::pair<int, double>>> all(static_cast<std::size_t>(on));
    for (int o = 0; o < on; ++o) {
        // Output sample o's centre lies at (o + 0.5) * ratio in the source,
        // source sample k's at k + 0.5.
        const double at = (o + 0.5) * ratio - 0.5;
        double total = 0;
        auto& taps = all[std::size_t(o)];
        for (int i = int(std::floor(at - 3 * s)); i <= int(std::ceil(at + 3 * s)); ++i) {
            int k = i;
            while (k < 0 || k >= n)
                k = k < 0 ? -1 - k : 2 * n - 1 - k;
            taps.emplace_back(k, lanczos3((i - at) / s));
            total += taps.back().second;
        }
        for (auto& tap : taps)
            tap.second /= total;
    }
    return all;
}

std::vector<double> reducedPlane(const std::vector<std::uint8_t>& p, int w, int h, int ow, int oh)
{
    const auto across = reductionWeights(w, ow), down = reductionWeights(h, oh);
    std::vector<double> rows(std::size_t(ow) * std::size_t(h)), out(std::size_t(ow * oh));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < ow; ++x)
            for (const auto& [k, weight] : across[std::size_t(x)])
                rows[std::size_t(y * ow + x)] += weight * p[std::size_t(y * w + k)];
    for (int y = 0; y < oh; ++y)
        for (int x = 0; x < ow; ++x)
            for (const auto& [k, weight] : down[std::size_t(y)])
                out[std::size_t(y * ow + x)] += weight * rows[std::size_t(k * ow + x)];
    return out;
}

// A BT.709 picture with left-sited chroma, halved: each output sample the
// matrix change of the planes' values at its own place, in double
// precision (luma takes the chroma at the luma sample's place).
TEST(PictureFit, ScaledPicturesOfOtherMatricesMatchADoubleReference)
{
    const int w = 96, h = 64, ow = 48, oh = 32;
    std::vector<std::uint8_t> planes[3];
    for (int c = 0; c < 3; ++c) {
        const int pw = c ? w / 2 : w, ph = c ? h / 2 : h;
        for (int y = 0; y < ph; ++y)
            for (int x = 0; x < pw; ++x) {
                // Sharp colour edges and sweeps: chroma detail the luma's
                // change sees.
                const double u = double(x) / pw, v = double(y) / ph;
                const double value = c == 0 ? 40 + 150 * u * v + 30 * std::sin(40 * u * u)
                                            : 128 + (c == 1 ? 90 : -80) *
                                                        ((x / 5 + y / 7) % 2 ? 1 : -0.6) *
                                                        (0.5 + 0.5 * std::cos(9 * u + 3 * c * v));
                planes[c].push_back(std::uint8_t(std::clamp(std::lround(value), 16L, 240L)));
            }
    }
    SourcePicture p;
    for (int c = 0; c < 3; ++c) {
        p.plane[c] = planes[c].data();
        p.stride[c] = c ? w / 2 : w;
    }
    p.width = w;
    p.height = h;
    p.matrix = PictureMatrix::Bt709;
    p.siting = ChromaSiting::Left;
    for (const bool studio : {true, false}) {
        SCOPED_TRACE(studio ? "studio levels" : "full range");
        std::vector<std::uint8_t> out[3] = {std::vector<std::uint8_t>(ow * oh),
                                            std::vector<std::uint8_t>(ow * oh / 4),
                                            std::vector<std::uint8_t>(ow * oh / 4)};
        YuvTarget t;
        for (int c = 0; c < 3; ++c) {
            t.plane[c] = out[c].data();
            t.stride[c] = std::size_t(c ? ow / 2 : ow);
        }
        t.width = ow;
        t.height = oh;
        FitPlacement whole;
        whole.sourceWidth = w;
        whole.sourceHeight = h;
        PictureScaler scaler;
        ASSERT_TRUE(scaler.scale(p, whole, t, studio));
        const double yo = studio ? 219 : 255, co = studio ? 224 : 255;
        // Luma sample k of a plane lies at k + 0.5 in luma units; chroma k
        // at 2k + 0.5 across (left-sited), 2k + 1 down.
        auto source = [&](double x, double y, double spread) {
            const double yv = (planeAt(planes[0], w, h, x - 0.5, y - 0.5, spread) - 16) / 219;
            const double cb =
                (planeAt(planes[1], w / 2, h / 2, (x - 0.5) / 2, (y - 1) / 2, spread / 2) - 128) /
                224;
            const double cr =
                (planeAt(planes[2], w / 2, h / 2, (x - 0.5) / 2, (y - 1) / 2, spread / 2) - 128) /
                224;
            return toBt601(0.2126, 0.0722, yv, cb, cr);
        };
        int maxDiff = 0;
        double squares[3] = {};
        for (int y = 0; y < oh; ++y)
            for (int x = 0; x < ow; ++x) {
                const double v = (studio ? 16 : 0) + yo * source(2 * x + 1, 2 * y + 1, 2)[0];
                const double d = out[0][std::size_t(y * ow + x)] - std::clamp(v, 0.0, 255.0);
                squares[0] += d * d / (ow * oh);
                maxDiff = std::max(maxDiff, int(std::lround(std::fabs(d))));
            }
        for (int y = 0; y < oh / 2; ++y)
            for (int x = 0; x < ow / 2; ++x) {
                const auto s = source(4 * x + 2, 4 * y + 2, 4);
                for (int c = 1; c < 3; ++c) {
                    const double v = std::clamp(128 + co * s[std::size_t(c)], 0.0, 255.0);
                    const double d = out[c][std::size_t(y * ow / 2 + x)] - v;
                    squares[c] += d * d / (ow * oh / 4);
                    maxDiff = std::max(maxDiff, int(std::lround(std::fabs(d))));
                }
            }
        EXPECT_LE(maxDiff, 1);
        for (int c = 0; c < 3; ++c) {
            // Rounding alone is 1/12 of a step squared.
            EXPECT_LT(squares[c], 0.1) << "plane " << c;
        }
    }
}

// A crop converts only the part of the picture it keeps, with a margin of
// 32 samples: scaled as it is, that part must give the samples the whole
// picture gives there, whatever the matrix, levels, subsampling and
// siting, inside the picture and at its edges (odd sizes among them).
TEST(PictureFit, APartScaledAsItIsMatchesTheWholePicture)
{
    struct Case {
        int shiftX, shiftY;
        PictureMatrix matrix;
        bool fullRange;
        ChromaSiting siting;
        int width, height, left, top, partWidth, partHeight; // the part to the edge when 0
    };
    const Case cases[] = {
        {1, 1, PictureMatrix::Bt709, false, ChromaSiting::Left, 400, 200, 128, 40, 160, 96},
        {1, 1, PictureMatrix::Bt709, false, ChromaSiting::Left, 400, 200, 256, 100, 0, 0},
        {1, 1, PictureMatrix::Bt2020, true, ChromaSiting::Centre, 402, 202, 128, 4, 0, 120},
        {1, 0, PictureMatrix::Bt709, false, ChromaSiting::Left, 400, 200, 128, 36, 144, 0},
        {0, 0, PictureMatrix::Smpte240m, false, ChromaSiting::Left, 401, 201, 256, 8, 0, 0},
        {1, 1, PictureMatrix::Bt601, true, ChromaSiting::Left, 400, 200, 0, 60, 200, 80},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(::testing::Message() << k.shiftX << k.shiftY << " " << k.width << "x"
                                          << k.height << " part at " << k.left << "," << k.top);
        std::vector<std::uint8_t> planes[3];
        SourcePicture p;
        for (int c = 0; c < 3; ++c) {
            const int pw = c ? -((-k.width) >> k.shiftX) : k.width;
            const int ph = c ? -((-k.height) >> k.shiftY) : k.height;
            for (int y = 0; y < ph; ++y)
                for (int x = 0; x < pw; ++x) // sharp edges the filters spread
                    planes[c].push_back(std::uint8_t(c == 0 ? 16 + (x * 7 + y * 3) % 220
                                                            : ((x / 3 + y / 5) % 2 ? 30 : 220)));
            p.plane[c] = planes[c].data();
            p.stride[c] = pw;
        }
        p.width = k.width;
        p.height = k.height;
        p.chromaShiftX = k.shiftX;
        p.chromaShiftY = k.shiftY;
        p.matrix = k.matrix;
        p.fullRange = k.fullRange;
        p.siting = k.siting;
        auto scaled = [](const SourcePicture& picture, int width, int height, bool studio) {
            std::vector<std::vector<std::uint8_t>> out = {
                std::vector<std::uint8_t>(std::size_t(width * height)),
                std::vector<std::uint8_t>(std::size_t(width * height / 4)),
                std::vector<std::uint8_t>(std::size_t(width * height / 4))};
            YuvTarget t;
            for (int c = 0; c < 3; ++c) {
                t.plane[c] = out[std::size_t(c)].data();
                t.stride[c] = std::size_t(c ? width / 2 : width);
            }
            t.width = width;
            t.height = height;
            FitPlacement whole;
            whole.sourceWidth = width;
            whole.sourceHeight = height;
            PictureScaler scaler;
            EXPECT_TRUE(scaler.scale(picture, whole, t, studio));
            return out;
        };
        const int w = k.width & ~1, h = k.height & ~1;
        SourcePicture part = p;
        for (int c = 0; c < 3; ++c)
            part.plane[c] +=
                (c ? k.top >> k.shiftY : k.top) * p.stride[c] + (c ? k.left >> k.shiftX : k.left);
        part.width = k.partWidth ? k.partWidth : k.width - k.left;
        part.height = k.partHeight ? k.partHeight : k.height - k.top;
        const int pw = part.width & ~1, ph = part.height & ~1;
        // Compared inside the margin, but to the edges the part shares.
        const int x0 = k.left ? 32 : 0, y0 = k.top ? 32 : 0;
        const int x1 = k.partWidth ? pw - 32 : pw, y1 = k.partHeight ? ph - 32 : ph;
        for (const bool studio : {true, false}) {
            const auto all = scaled(p, w, h, studio);
            const auto cut = scaled(part, pw, ph, studio);
            int differing = 0;
            for (int c = 0; c < 3; ++c) {
                const int s = c ? 1 : 0;
                for (int y = y0 >> s; y < y1 >> s; ++y)
                    for (int x = x0 >> s; x < x1 >> s; ++x)
                        differing +=
                            cut[std::size_t(c)][std::size_t(y * (pw >> s) + x)] !=
                            all[std::size_t(c)]
                               [std::size_t((y + (k.top >> s)) * (w >> s) + x + (k.left >> s))];
            }
            EXPECT_EQ(differing, 0) << (studio ? "studio levels" : "full range");
        }
    }
}

// BT.601 pictures of the common source sizes reduced to the Video CD
// sizes, the luma against Lanczos in double precision: every sample within
// a step (the library's wide-register resizer once spoilt a column in
// sixteen at some of these widths).
TEST(PictureFit, ReducedPicturesMatchADoubleReference)
{
    const struct {
        int w, h, ow, oh;
    } sizes[] = {{720, 576, 352, 288}, {720, 480, 352, 240},  {704, 576, 352, 288},
                 {640, 480, 352, 288}, {1280, 720, 352, 198}, {176, 144, 100, 82}};
    for (const auto& size : sizes) {
        const int w = size.w, h = size.h, ow = size.ow, oh = size.oh;
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h) + " to " + std::to_string(ow) +
                     "x" + std::to_string(oh));
        std::vector<std::uint8_t> planes[3];
        for (int c = 0; c < 3; ++c) {
            const int pw = c ? w / 2 : w, ph = c ? h / 2 : h;
            for (int y = 0; y < ph; ++y)
                for (int x = 0; x < pw; ++x) {
                    // Sweeps, a grid of sharp edges and a step every few
                    // columns: detail in every column.
                    const double u = double(x) / pw, v = double(y) / ph;
                    const double value =
                        c == 0 ? 60 + 90 * u * v + 40 * std::sin(25 * u * u + 7 * v) +
                                     ((x / 9 + y / 11) % 2 ? 30 : -20) + (x % 5 == 0 ? 25 : 0)
                               : 128 + (c == 1 ? 60 : -50) * std::cos(11 * u + 5 * v);
                    planes[c].push_back(std::uint8_t(std::clamp(std::lround(value), 16L, 235L)));
                }
        }
        SourcePicture p;
        for (int c = 0; c < 3; ++c) {
            p.plane[c] = planes[c].data();
            p.stride[c] = c ? w / 2 : w;
        }
        p.width = w;
        p.height = h;
        std::vector<std::uint8_t> out[3] = {std::vector<std::uint8_t>(std::size_t(ow * oh)),
                                            std::vector<std::uint8_t>(std::size_t(ow * oh / 4)),
                                            std::vector<std::uint8_t>(std::size_t(ow * oh / 4))};
        YuvTarget t;
        for (int c = 0; c < 3; ++c) {
            t.plane[c] = out[c].data();
            t.stride[c] = std::size_t(c ? ow / 2 : ow);
        }
        t.width = ow;
        t.height = oh;
        FitPlacement whole;
        whole.sourceWidth = w;
        whole.sourceHeight = h;
        PictureScaler scaler;
        ASSERT_TRUE(scaler.scale(p, whole, t, true));
        const std::vector<double> reference = reducedPlane(planes[0], w, h, ow, oh);
        int wrong = 0, firstWrong = -1;
        double squares = 0;
        for (int y = 0; y < oh; ++y)
            for (int x = 0; x < ow; ++x) {
                const double want = std::clamp(reference[std::size_t(y * ow + x)], 0.0, 255.0);
                const double d = out[0][std::size_t(y * ow + x)] - want;
                squares += d * d / (ow * oh);
                if (std::fabs(d) > 1) {
                    if (firstWrong < 0)
                        firstWrong = x;
                    ++wrong;
                }
            }
        EXPECT_EQ(wrong, 0) << "the first in column " << firstWrong;
        EXPECT_LT(squares, 0.1);
    }
}

// ---- whole conversions against ffmpeg's rendering ------------------------

struct Frames {
    int width = 0, height = 0;
    std::vector<std::vector<std::uint8_t>> y; // luma of each picture
};

Frames lumaOf(const testing::DecodedStream& d)
{
    Frames f;
    f.width = d.width;
    f.height = d.height;
    for (const auto& frame : d.frames)
        f.y.emplace_back(frame.begin(), frame.begin() + std::ptrdiff_t(d.width) * d.height);
    return f;
}

// The luma of ffmpeg's decode of `path` through `filter`, as raw frames.
Frames renderWithFfmpeg(const std::string& path, const std::string& filter, int width, int height)
{
    std::string out;
    testing::runCommand("ffmpeg -v error -i '" + path + "' -vf \"" + filter +
                            ",format=yuv420p,extractplanes=y\" -fps_mode passthrough -f rawvideo "
                            "-pix_fmt gray - 2>/dev/null",
                        &out);
    Frames f;
    f.width = width;
    f.height = height;
    const std::size_t size = std::size_t(width) * std::size_t(height);
    for (std::size_t at = 0; at + size <= out.size(); at += size)
        f.y.emplace_back(out.begin() + std::ptrdiff_t(at), out.begin() + std::ptrdiff_t(at + size));
    return f;
}

std::string probe(const std::string& path, const std::string& entry)
{
    std::string out;
    testing::runCommand("ffprobe -v error -select_streams v:0 -show_entries stream=" + entry +
                            " -of default=nw=1:nk=1 '" + path + "' 2>/dev/null",
                        &out);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

double ratioOf(const std::string& text)
{
    const auto colon = text.find(':');
    if (colon == std::string::npos)
        return 0;
    return std::atof(text.c_str()) / std::atof(text.c_str() + colon + 1);
}

int encode(const std::string& source, const std::string& target, FitMode mode, int frameRateCode,
           DeinterlaceMode deinterlace = DeinterlaceMode::Off, bool videoCd = true, int width = 0,
           int height = 0, std::int32_t tuning = kTuningQuality)
{
    testing::RecordingOwner owner;
    ConversionContext context;
    context.owner = &owner;
    if (!testing::openAvi(context, source))
        return -1;
    context.settings = testing::videoOnlySettings(400);
    context.settings.tuning = tuning;
    context.settings.videoCdFormat = videoCd ? 1 : 0;
    context.settings.fixedFrameRate = 1;
    context.settings.frameRateCode = frameRateCode;
    context.settings.fitMode = mode;
    context.settings.deinterlace = deinterlace;
    context.settings.cropWidth = width;
    context.settings.cropHeight = height;
    VideoEncoder encoder(detectedCpuFlags());
    return EncodeVideoStream(encoder, target, context);
}

TEST(PictureFit, VideoCdPicturesMatchFfmpegsScaleAndPad)
{
    if (!testing::haveFfmpeg())
        GTEST_SKIP() << "ffmpeg is not installed";
    const char* h264 = "-c:v libx264 -g 6 -pix_fmt yuv420p -colorspace smpte170m";
    const char* rgb = "-c:v rawvideo -pix_fmt bgr24";
    const struct {
        const char* name;
        const char* make; // ffmpeg options after the test pattern input
        int width, height;
        // Below this mean PSNR-Y the rendering differs by more than the
        // coding's loss (the measured value less 3 dB).
        double minPsnr;
        bool portrait;               // rotated for display
        const char* codec = nullptr; // h264 in MP4 unless set (then AVI)
        const char* matrix = "";     // ffmpeg's change of matrix, if any
    } sources[] = {
        {"640x480", "", 640, 480, 42, false},
        {"1280x720", "", 1280, 720, 47, false},
        {"1920x1080", "", 1920, 1080, 47, false},
        // BT.709: scaled in its matrix, changed to BT.601 after.
        {"1280x720_bt709", "-colorspace bt709", 1280, 720, 37.5, false, nullptr,
         ",colormatrix=bt709:bt601"},
        {"720x576_4_3", "-vf setsar=16/15", 720, 576, 43, false},
        {"720x576_16_9", "-vf setsar=64/45", 720, 576, 44, false},
        {"720x480", "-vf setsar=8/9", 720, 480, 43, false},
        {"portrait", "-metadata:s:v:0 rotate=90", 640, 360, 44, true},
        {"portrait_bt709", "-colorspace bt709 -metadata:s:v:0 rotate=90", 640, 360, 37, true,
         nullptr, ",colormatrix=bt709:bt601"},
        {"176x144", "", 176, 144, 42, false},
        // RGB frames converted at their size, then scaled; the vprp
        // header's display aspect.
        {"rgb_avi_16_9", "-aspect 16:9", 320, 240, 41, false, rgb},
    };
    testing::TempDir dir;
    for (const auto& s : sources) {
        for (const bool pal : {true, false}) {
            SCOPED_TRACE(std::string(s.name) + (pal ? " pal" : " ntsc"));
            const std::string source = dir.file(std::string(s.name) + (s.codec ? ".avi" : ".mp4"));
            const std::string rate = pal ? "25" : "30000/1001";
            ASSERT_EQ(
                testing::runCommand(
                    "ffmpeg -v error -y -f lavfi -i testsrc2=size=" + std::to_string(s.width) +
                        "x" + std::to_string(s.height) + ":rate=" + rate + " -frames:v 12 " +
                        (s.codec ? s.codec : h264) + " " + s.make + " '" + source + "'",
                    nullptr),
                0);
            const std::string target = dir.file(std::string(s.name) + ".m1v");
            ASSERT_EQ(encode(source, target, FitMode::Fit, pal ? 3 : 4), 1);
            const int height = pal ? 288 : 240;
            // ffmpeg's rendering: the picture as large as the 4:3 screen
            // takes it with its display aspect kept (dar: after the turn and
            // with the sample aspect), sizes made even, centred on even
            // offsets, and padded with black.
            const std::string shape = pal ? "(1/0.9157)" : "(1/1.0950)";
            const std::string h = std::to_string(height);
            const std::string screen = "(352*" + shape + "/" + h + ")";
            const std::string filter = "scale=w='if(gt(dar," + screen + "),352,2*round(" + h +
                                       "*dar/" + shape + "/2))':h='if(gt(dar," + screen +
                                       "),2*round(352*" + shape + "/dar/2)," + h +
                                       ")':flags=lanczos" + s.matrix + ",setsar=1,pad=352:" + h +
                                       ":'2*trunc((ow-iw)/4)':'2*trunc((oh-ih)/4)'";
            const Frames reference = renderWithFfmpeg(source, filter, 352, height);
            const Frames ours = lumaOf(testing::decodeWithFfmpeg(target));
            ASSERT_EQ(ours.width, 352);
            ASSERT_EQ(ours.height, height);
            ASSERT_GE(ours.y.size(), 10u);
            ASSERT_GE(reference.y.size(), ours.y.size());
            double sum = 0;
            for (std::size_t k = 0; k < ours.y.size(); ++k)
                sum += testing::psnr(ours.y[k].data(), reference.y[k].data(), ours.y[k].size());
            const double meanPsnr = sum / double(ours.y.size());
            std::cout << s.name << (pal ? " pal" : " ntsc") << ": PSNR-Y " << meanPsnr
                      << " dB against ffmpeg's scale and pad\n";
            EXPECT_GT(meanPsnr, s.minPsnr);
            // Bars: where ffmpeg's rendering is black throughout a row or a
            // column, ours is studio black too.
            const std::vector<std::uint8_t>& r0 = reference.y[0];
            const std::vector<std::uint8_t>& o0 = ours.y[0];
            int barSamples = 0, wrongBar = 0;
            for (int y = 0; y < height; ++y) {
                for (int x = 0; x < 352; ++x) {
                    bool rowBlack = true, columnBlack = true;
                    for (int i = 0; i < 352 && rowBlack; ++i)
                        rowBlack = std::abs(r0[std::size_t(y * 352 + i)] - 16) <= 1;
                    for (int j = 0; j < height && columnBlack; ++j)
                        columnBlack = std::abs(r0[std::size_t(j * 352 + x)] - 16) <= 1;
                    if (!rowBlack && !columnBlack)
                        continue;
                    ++barSamples;
                    if (std::abs(o0[std::size_t(y * 352 + x)] - 16) > 3)
                        ++wrongBar;
                }
            }
            EXPECT_LE(wrongBar, barSamples / 50) << barSamples << " bar samples";
            // Players show the 4:3 picture.
            EXPECT_NEAR(ratioOf(probe(target, "display_aspect_ratio")), 4.0 / 3.0, 0.02);
        }
    }
}

TEST(PictureFit, PicturesWiderThanMpeg1TakesAreRefused)
{
    if (!testing::haveFfmpeg())
        GTEST_SKIP() << "ffmpeg is not installed";
    // 4096 x 2160 cannot be decoded within the 4095 x 4095 limit the reader
    // keeps for every source; it is refused before any picture is decoded,
    // whatever the fitting would make of it.
    testing::TempDir dir;
    const std::string source = dir.file("dci4k.mp4");
    ASSERT_EQ(testing::runCommand("ffmpeg -v error -y -f lavfi -i testsrc2=size=4096x2160:rate=25 "
                                  "-frames:v 2 -c:v libx264 -preset ultrafast -pix_fmt yuv420p '" +
                                      source + "'",
                                  nullptr),
              0);
    auto file = AviFile::open(source);
    ASSERT_TRUE(file);
    AviStream* video = file->getStream(kStreamTypeVideo, 0);
    ASSERT_TRUE(video);
    auto reader = video->openFrameReader();
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->getFrame(0), nullptr);
    EXPECT_NE(reader->lastError().find("4096x2160"), std::string::npos) << reader->lastError();
    EXPECT_EQ(encode(source, dir.file("out.m1v"), FitMode::Fit, 3), -1);
}

// The classic tuning codes full-range levels: the scaled picture and its
// bars are at those (black 0), a studio-range source stretched to them.
TEST(PictureFit, ClassicTuningFitsAtFullRange)
{
    if (!testing::haveFfmpeg())
        GTEST_SKIP() << "ffmpeg is not installed";
    testing::TempDir dir;
    const std::string source = dir.file("hd.mp4");
    ASSERT_EQ(testing::runCommand("ffmpeg -v error -y -f lavfi -i testsrc2=size=1280x720:rate=25 "
                                  "-frames:v 8 -c:v libx264 -pix_fmt yuv420p -colorspace "
                                  "smpte170m '" +
                                      source + "'",
                                  nullptr),
              0);
    const std::string target = dir.file("classic.m1v");
    ASSERT_EQ(
        encode(source, target, FitMode::Fit, 3, DeinterlaceMode::Off, true, 0, 0, kTuningClassic),
        1);
    // 16:9 in the PAL 4:3 picture: 352 x 216 from row 36.
    const Frames reference = renderWithFfmpeg(
        source,
        "scale=352:216:flags=lanczos,pad=352:288:0:36:color=black,lut=y='clip(floor((val-16)*"
        "255/219+0.5),0,255)'",
        352, 288);
    const Frames ours = lumaOf(testing::decodeWithFfmpeg(target));
    ASSERT_GE(ours.y.size(), 7u);
    ASSERT_GE(reference.y.size(), 7u);
    EXPECT_GT(testing::psnr(ours.y[0].data(), reference.y[0].data(), ours.y[0].size()), 30.0);
    // The bars' black is the picture's: 0 at these levels.
    EXPECT_LE(ours.y[0][352 * 10 + 100], 2);
    EXPECT_LE(ours.y[0][352 * 280 + 200], 2);
}

TEST(PictureFit, CropKeepsTheCentreAsBefore)
{
    if (!testing::haveFfmpeg())
        GTEST_SKIP() << "ffmpeg is not installed";
    testing::TempDir dir;
    const std::string source = dir.file("wide.mp4");
    ASSERT_EQ(testing::runCommand("ffmpeg -v error -y -f lavfi -i testsrc2=size=640x480:rate=25 "
                                  "-frames:v 8 -c:v libx264 -pix_fmt yuv420p '" +
                                      source + "'",
                                  nullptr),
              0);
    const std::string target = dir.file("crop.m1v");
    ASSERT_EQ(encode(source, target, FitMode::Crop, 3), 1);
    // The centre 352 x 288 of the source, uncut and unscaled.
    const Frames reference = renderWithFfmpeg(source, "crop=352:288:144:96", 352, 288);
    const Frames ours = lumaOf(testing::decodeWithFfmpeg(target));
    ASSERT_GE(ours.y.size(), 7u);
    EXPECT_GT(testing::psnr(ours.y[0].data(), reference.y[0].data(), ours.y[0].size()), 30.0);
}

TEST(PictureFit, OtherProfilesKeepTheSourcesPixelShape)
{
    if (!testing::haveFfmpeg())
        GTEST_SKIP() << "ffmpeg is not installed";
    const struct {
        const char* sar;
        int outWidth, outHeight;
        const char* displayAspect; // as ffprobe shows it
    } rows[] = {
        {"16/15", 720, 576, "4:3"},  // kept at its size: the nearest code
        {"64/45", 720, 576, "16:9"}, // the same for anamorphic 16:9
        {"64/45", 640, 360, "16:9"}, // scaled: square pixels
    };
    testing::TempDir dir;
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.sar) + " to " + std::to_string(r.outWidth));
        const std::string source = dir.file("pal.mp4");
        ASSERT_EQ(
            testing::runCommand("ffmpeg -v error -y -f lavfi -i testsrc2=size=720x576:rate=25 "
                                "-frames:v 4 -c:v libx264 -pix_fmt yuv420p -vf setsar=" +
                                    std::string(r.sar) + " '" + source + "'",
                                nullptr),
            0);
        const std::string target = dir.file("out.m1v");
        ASSERT_EQ(encode(source, target, FitMode::Fit, 3, DeinterlaceMode::Off, false, r.outWidth,
                         r.outHeight),
                  1);
        EXPECT_EQ(probe(target, "width"), std::to_string(r.outWidth));
        const double want = ratioOf(r.displayAspect);
        // Within the spacing of the codes.
        EXPECT_NEAR(ratioOf(probe(target, "display_aspect_ratio")), want, want * 0.03);
    }
}

// How much a picture combs: the mean of how far each line is from the mean
// of its two neighbours, less the same two lines apart (which a progressive
// picture's detail moves as much), over the luma.
double combing(const std::vector<std::uint8_t>& y, int width, int height)
{
    double sum = 0;
    long count = 0;
    for (int r = 2; r + 2 < height; ++r) {
        for (int x = 0; x < width; ++x) {
            auto at = [&](int row) { return double(y[std::size_t(row * width + x)]); };
            const double odd = std::fabs(at(r) - (at(r - 1) + at(r + 1)) / 2);
            const double even = std::fabs(at(r) - (at(r - 2) + at(r + 2)) / 2);
            sum += odd - even;
            ++count;
        }
    }
    return sum / double(count);
}

TEST(PictureFit, InterlacedSourcesAreWovenWithAuto)
{
    if (!testing::haveFfmpeg())
        GTEST_SKIP() << "ffmpeg is not installed";
    testing::TempDir dir;
    // Matroska through libavformat, AVI through our own reader and its
    // decoder; the codec marks the frames interlaced in both.
    for (const char* container : {"mkv", "avi"}) {
        SCOPED_TRACE(container);
        // Fast horizontal movement, two pictures woven into each interlaced
        // frame, marked top field first; as many lines as the Video CD
        // picture, so that no vertical scaling blends the fields.
        const std::string source = dir.file(std::string("interlaced.") + container);
        ASSERT_EQ(testing::runCommand(
                      "ffmpeg -v error -y -f lavfi -i testsrc2=size=352x288:rate=50 "
                      "-vf \"scroll=h=0.02,interlace=scan=tff\" -frames:v 10 "
                      "-c:v libx264 -flags +ildct+ilme -x264opts tff=1 -pix_fmt yuv420p '" +
                          source + "'",
                      nullptr),
                  0);
        const std::string woven = dir.file("auto.m1v");
        const std::string plain = dir.file("off.m1v");
        ASSERT_EQ(encode(source, woven, FitMode::Fit, 3, DeinterlaceMode::Auto), 1);
        ASSERT_EQ(encode(source, plain, FitMode::Fit, 3, DeinterlaceMode::Off), 1);
        const Frames reference = renderWithFfmpeg(
            source, "bwdif=mode=send_frame,scale=322:288:flags=lanczos,pad=352:288:14:0", 352, 288);
        const Frames ours = lumaOf(testing::decodeWithFfmpeg(woven));
        const Frames unwoven = lumaOf(testing::decodeWithFfmpeg(plain));
        ASSERT_GE(ours.y.size(), 8u);
        ASSERT_GE(unwoven.y.size(), 8u);
        ASSERT_GE(reference.y.size(), 8u);
        double combOurs = 0, combReference = 0, combOff = 0;
        for (std::size_t k = 1; k < 8; ++k) {
            combOurs += combing(ours.y[k], 352, 288) / 7;
            combReference += combing(reference.y[k], 352, 288) / 7;
            combOff += combing(unwoven.y[k], 352, 288) / 7;
        }
        std::cout << container << " combing: auto " << combOurs << ", ffmpeg's bwdif "
                  << combReference << ", off " << combOff << "\n";
        EXPECT_LT(combOurs, combReference + 0.5);
        EXPECT_GT(combOff, combOurs + 2.0);
        // The woven pictures are the source's: close to ffmpeg's own.
        double sum = 0;
        for (std::size_t k = 0; k < 8; ++k)
            sum += testing::psnr(ours.y[k].data(), reference.y[k].data(), ours.y[k].size()) / 8;
        EXPECT_GT(sum, 30.0);
    }
}

} // namespace
} // namespace kestrel
