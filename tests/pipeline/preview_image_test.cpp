// SPDX-License-Identifier: GPL-2.0-or-later
#include "avi/avi_file.h"
#include "pipeline/preview_image.h"

#include <cstring>
#include <gtest/gtest.h>
#include <vector>

namespace kestrel {
namespace {

// A 3 x 2 test picture, top row red, green, blue; bottom row white, black,
// grey (128, 128, 128).
constexpr std::uint8_t kRgb[2][3][3] = {
    {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}},
    {{255, 255, 255}, {0, 0, 0}, {128, 128, 128}},
};

// Owns header, palette and rows in one buffer. A frame only points into it, so the Dib must
// outlive the frame and its bytes must not be resized meanwhile.
struct Dib {
    std::vector<std::uint8_t> bytes;
    PreviewFrame frame() const
    {
        PreviewFrame f;
        f.header = reinterpret_cast<const BitmapInfoHeader*>(bytes.data());
        const bool palette = f.header->biBitCount == 8;
        f.palette = palette ? bytes.data() + sizeof(BitmapInfoHeader) : nullptr;
        // At 8 bits the pixels come after six 4-byte palette entries, 24 bytes further on.
        f.pixels = bytes.data() + sizeof(BitmapInfoHeader) + (palette ? 6 * 4 : 0);
        return f;
    }
};

// Packs the test picture as a DIB of the given depth, rows bottom-up or
// top-down (negative height).
Dib makeDib(int bits, bool topDown)
{
    BitmapInfoHeader h{};
    h.biSize = sizeof h;
    h.biWidth = 3;
    h.biHeight = topDown ? -2 : 2;
    h.biPlanes = 1;
    h.biBitCount = std::uint16_t(bits);
    h.biClrUsed = bits == 8 ? 6 : 0;
    Dib dib;
    dib.bytes.resize(sizeof h);
    std::memcpy(dib.bytes.data(), &h, sizeof h);
    if (bits == 8) {
        for (int y = 0; y < 2; ++y)
            for (int x = 0; x < 3; ++x)
                dib.bytes.insert(dib.bytes.end(), {kRgb[y][x][2], kRgb[y][x][1], kRgb[y][x][0], 0});
    }
    const std::size_t stride = (std::size_t(3 * bits / 8) + 3) & ~std::size_t(3);
    for (int stored = 0; stored < 2; ++stored) {
        const int y = topDown ? stored : 1 - stored;
        std::vector<std::uint8_t> row(stride, 0xEE); // padding bytes must be ignored
        for (int x = 0; x < 3; ++x) {
            const auto* c = kRgb[y][x];
            switch (bits) {
            case 8:
                row[std::size_t(x)] = std::uint8_t(y * 3 + x);
                break;
            case 16: {
                const unsigned word =
                    unsigned(c[0] >> 3) << 10 | unsigned(c[1] >> 3) << 5 | unsigned(c[2] >> 3);
                row[2 * std::size_t(x)] = std::uint8_t(word);
                row[2 * std::size_t(x) + 1] = std::uint8_t(word >> 8);
                break;
            }
            default: {
                const std::size_t at = std::size_t(x) * std::size_t(bits / 8);
                row[at] = c[2];
                row[at + 1] = c[1];
                row[at + 2] = c[0];
                if (bits == 32)
                    row[at + 3] = 0x55;
                break;
            }
            }
        }
        dib.bytes.insert(dib.bytes.end(), row.begin(), row.end());
    }
    return dib;
}

TEST(PreviewImage, ConvertsEveryDepthAndRowOrder)
{
    for (int bits : {8, 16, 24, 32}) {
        for (bool topDown : {false, true}) {
            SCOPED_TRACE(std::to_string(bits) + (topDown ? " bits top-down" : " bits bottom-up"));
            const Dib dib = makeDib(bits, topDown);
            PreviewImage image;
            ASSERT_TRUE(convertPreviewFrame(dib.frame(), &image));
            ASSERT_EQ(image.width, 3);
            ASSERT_EQ(image.height, 2);
            // 5-5-5 keeps five bits a component: 128 comes back as 132.
            const std::uint32_t grey = bits == 16 ? 0xFF848484u : 0xFF808080u;
            const std::uint32_t expected[2][3] = {{0xFFFF0000u, 0xFF00FF00u, 0xFF0000FFu},
                                                  {0xFFFFFFFFu, 0xFF000000u, grey}};
            for (int y = 0; y < 2; ++y)
                for (int x = 0; x < 3; ++x)
                    EXPECT_EQ(image.at(x, y), expected[y][x]) << "pixel " << x << "," << y;
        }
    }
}

// The coded picture's planes: 4 x 2 luma, 2 x 1 chroma, padded rows (the
// coded planes are wider than the displayed picture).
TEST(PreviewImage, ConvertsCodedPlanesAtEitherLevels)
{
    const struct {
        bool studio;
        std::uint8_t black, white; // luma
        std::uint8_t redCb, redCr; // BT.601 red
    } rows[] = {
        {true, 16, 235, 90, 240},
        {false, 0, 255, 85, 255},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.studio ? "studio" : "full");
        const int stride = 8, chromaStride = 5;
        std::vector<std::uint8_t> y(stride * 2, 99), cb(chromaStride, 128), cr(chromaStride, 128);
        // Left 2 x 2 block: black over white; right block: red.
        y[0] = y[1] = r.black;
        y[stride] = y[stride + 1] = r.white;
        const std::uint8_t redY = r.studio ? 81 : 76;
        y[2] = y[3] = y[stride + 2] = y[stride + 3] = redY;
        cb[1] = r.redCb;
        cr[1] = r.redCr;
        PreviewFrame f;
        f.planes[0] = y.data();
        f.planes[1] = cb.data();
        f.planes[2] = cr.data();
        f.planeStride[0] = stride;
        f.planeStride[1] = f.planeStride[2] = chromaStride;
        f.planeWidth = 4;
        f.planeHeight = 2;
        f.studioLevels = r.studio;
        PreviewImage image;
        ASSERT_TRUE(convertPreviewFrame(f, &image));
        ASSERT_EQ(image.width, 4);
        ASSERT_EQ(image.height, 2);
        EXPECT_EQ(image.at(0, 0), 0xFF000000u);
        EXPECT_EQ(image.at(1, 1), 0xFFFFFFFFu);
        const std::uint32_t red = image.at(3, 1);
        EXPECT_GE((red >> 16) & 0xff, 250u);
        EXPECT_LE((red >> 8) & 0xff, 4u);
        EXPECT_LE(red & 0xff, 4u);
    }
    // Planes too narrow for the picture are refused.
    std::vector<std::uint8_t> plane(16, 128);
    PreviewFrame bad;
    bad.planes[0] = bad.planes[1] = bad.planes[2] = plane.data();
    bad.planeStride[0] = 2;
    bad.planeStride[1] = bad.planeStride[2] = 2;
    bad.planeWidth = 4;
    bad.planeHeight = 2;
    PreviewImage image;
    EXPECT_FALSE(convertPreviewFrame(bad, &image));
}

TEST(PreviewImage, RefusesWhatItCannotShow)
{
    PreviewImage untouched;
    untouched.width = 7;
    Dib compressed = makeDib(24, false);
    reinterpret_cast<BitmapInfoHeader*>(compressed.bytes.data())->biCompression = 1;
    Dib fifteen = makeDib(24, false);
    reinterpret_cast<BitmapInfoHeader*>(fifteen.bytes.data())->biBitCount = 15;
    Dib wide = makeDib(24, false);
    reinterpret_cast<BitmapInfoHeader*>(wide.bytes.data())->biWidth = 4096;
    for (const Dib* dib : {&compressed, &fifteen, &wide})
        EXPECT_FALSE(convertPreviewFrame(dib->frame(), &untouched));
    EXPECT_FALSE(convertPreviewFrame(PreviewFrame{}, &untouched));
    EXPECT_EQ(untouched.width, 7);
}

TEST(PreviewPlacement, FollowsThePlacementRules)
{
    // Area 370 x 230: usable 360 x 220 inside the 5-pixel margin.
    const struct {
        // In the large cases sourceTop is the frame's height less the placed height: 220 - 204 =
        // 16, 1000 - 209 = 791.
        int frameWidth, frameHeight;
        PreviewPlacement expected;
    } cases[] = {
        {96, 64, {137, 83, 96, 64, 0}},       // small: centred, whole frame
        {359, 219, {6, 6, 359, 219, 0}},      // one pixel less than the area: still centred
        {360, 220, {14, 12, 340, 204, 16}},   // as large as the area: the large rule
        {640, 100, {5, 81, 360, 56, 44}},     // too wide only
        {100, 480, {157, 5, 45, 220, 260}},   // too high only
        {720, 400, {12, 21, 345, 187, 213}},  // both, height decides, widened once
        {400, 1000, {146, 10, 77, 209, 791}}, // both, width decides, widened until it clears
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.frameWidth) + "x" + std::to_string(c.frameHeight));
        const PreviewPlacement p = placePreview(370, 230, c.frameWidth, c.frameHeight);
        EXPECT_EQ(p.x, c.expected.x);
        EXPECT_EQ(p.y, c.expected.y);
        EXPECT_EQ(p.width, c.expected.width);
        EXPECT_EQ(p.height, c.expected.height);
        EXPECT_EQ(p.sourceTop, c.expected.sourceTop);
    }
    // A side of 8 leaves nothing between two 5-pixel margins, and a frame without width has no
    // proportions to keep: both give the default placement.
    EXPECT_EQ(placePreview(8, 8, 96, 64), PreviewPlacement{});
    EXPECT_EQ(placePreview(370, 230, 0, 64), PreviewPlacement{});
}

} // namespace
TEST(PreviewImage, CarriesTheShapeThePictureIsShownAt)
{
    // The window scales the picture to this shape; 0 stands for square
    // pixels.
    for (double aspect : {0.0, 4.0 / 3.0, 16.0 / 9.0}) {
        SCOPED_TRACE(aspect);
        const Dib dib = makeDib(24, false);
        PreviewFrame frame = dib.frame();
        frame.displayAspect = aspect;
        PreviewImage image;
        ASSERT_TRUE(convertPreviewFrame(frame, &image));
        EXPECT_EQ(image.displayAspect, aspect);
    }
}

} // namespace kestrel
