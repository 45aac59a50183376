// SPDX-License-Identifier: GPL-2.0-or-later
#include "pipeline/preview_image.h"

#include "avi/avi_file.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

namespace kestrel {

namespace {

constexpr std::uint32_t rgb(std::uint32_t r, std::uint32_t g, std::uint32_t b)
{
    return 0xFF000000u | r << 16 | g << 8 | b;
}

// A 5-bit component spread over 0..255 (31 becomes 255).
constexpr std::uint32_t expand5(std::uint32_t c)
{
    // Repeating the top bits in the low ones fills the range evenly: 16 becomes 128 + 4 = 132.
    return c << 3 | c >> 2;
}

} // namespace

namespace {

std::uint32_t clampByte(double v)
{
    return v <= 0.0 ? 0u : (v >= 255.0 ? 255u : std::uint32_t(v + 0.5));
}

bool convertPlanes(const PreviewFrame& frame, PreviewImage* image)
{
    const int width = frame.planeWidth;
    const int height = frame.planeHeight;
    if (width < 1 || width > 4095 || height < 1 || height > 4095 || !frame.planes[1] ||
        !frame.planes[2] || frame.planeStride[0] < width ||
        frame.planeStride[1] < (width + 1) / 2 || frame.planeStride[2] < (width + 1) / 2)
        return false;
    // BT.601; studio levels stretched to full range.
    const double yScale = frame.studioLevels ? 255.0 / 219.0 : 1.0;
    const double yOffset = frame.studioLevels ? 16.0 : 0.0;
    const double cScale = frame.studioLevels ? 255.0 / 224.0 : 1.0;
    PreviewImage out;
    out.width = width;
    out.height = height;
    out.pixels.resize(std::size_t(width) * std::size_t(height));
    for (int y = 0; y < height; ++y) {
        const std::uint8_t* luma =
            frame.planes[0] + std::size_t(y) * std::size_t(frame.planeStride[0]);
        const std::uint8_t* cb =
            frame.planes[1] + std::size_t(y / 2) * std::size_t(frame.planeStride[1]);
        const std::uint8_t* cr =
            frame.planes[2] + std::size_t(y / 2) * std::size_t(frame.planeStride[2]);
        std::uint32_t* dest = out.pixels.data() + std::size_t(y) * std::size_t(width);
        for (int x = 0; x < width; ++x) {
            const double l = (luma[x] - yOffset) * yScale;
            const double u = (cb[x / 2] - 128.0) * cScale;
            const double v = (cr[x / 2] - 128.0) * cScale;
            dest[x] = rgb(clampByte(l + 1.402 * v), clampByte(l - 0.344136 * u - 0.714136 * v),
                          clampByte(l + 1.772 * u));
        }
    }
    *image = std::move(out);
    return true;
}

} // namespace

bool convertPreviewFrame(const PreviewFrame& frame, PreviewImage* image)
{
    if (frame.planes[0])
        return convertPlanes(frame, image);
    if (!frame.header || !frame.pixels)
        return false;
    BitmapInfoHeader header;
    std::memcpy(&header, frame.header, sizeof header);
    const int bits = header.biBitCount;
    const int width = header.biWidth;
    const bool topDown = header.biHeight < 0;
    const std::int64_t signedHeight = header.biHeight;
    const int height = int(topDown ? -signedHeight : signedHeight);
    if (header.biCompression != 0 || width < 1 || width > 4095 || height < 1 || height > 4095)
        return false;
    if (bits != 8 && bits != 16 && bits != 24 && bits != 32)
        return false;
    const std::uint32_t paletteEntries = header.biClrUsed == 0 ? 256u : header.biClrUsed;
    if (bits == 8 && (!frame.palette || paletteEntries > 256))
        return false;

    const std::size_t stride = (std::size_t(width) * std::size_t(bits) / 8 + 3) & ~std::size_t(3);
    PreviewImage out;
    out.width = width;
    out.height = height;
    out.displayAspect = frame.displayAspect;
    out.pixels.resize(std::size_t(width) * std::size_t(height));
    for (int y = 0; y < height; ++y) {
        const int storedRow = topDown ? y : height - 1 - y;
        const std::uint8_t* row = frame.pixels + std::size_t(storedRow) * stride;
        std::uint32_t* dest = out.pixels.data() + std::size_t(y) * std::size_t(width);
        for (int x = 0; x < width; ++x) {
            switch (bits) {
            case 8: {
                const std::uint32_t index = row[x];
                if (index >= paletteEntries) {
                    dest[x] = rgb(0, 0, 0);
                    break;
                }
                const std::uint8_t* entry = frame.palette + index * 4; // B, G, R, reserved
                dest[x] = rgb(entry[2], entry[1], entry[0]);
                break;
            }
            case 16: {
                const std::uint32_t word = std::uint32_t(row[2 * x]) | std::uint32_t(row[2 * x + 1])
                                                                           << 8;
                dest[x] =
                    rgb(expand5(word >> 10 & 31), expand5(word >> 5 & 31), expand5(word & 31));
                break;
            }
            case 24: {
                const std::uint8_t* p = row + 3 * std::size_t(x);
                dest[x] = rgb(p[2], p[1], p[0]);
                break;
            }
            default: {
                const std::uint8_t* p = row + 4 * std::size_t(x);
                dest[x] = rgb(p[2], p[1], p[0]);
                break;
            }
            }
        }
    }
    *image = std::move(out);
    return true;
}

PreviewPlacement placePreview(int areaWidth, int areaHeight, int frameWidth, int frameHeight)
{
    PreviewPlacement place;
    // Leaves a margin of 5 pixels on each side.
    const int aw = areaWidth - 10;
    const int ah = areaHeight - 10;
    const int fw = frameWidth;
    const int fh = frameHeight;
    if (aw <= 0 || ah <= 0 || fw <= 0 || fh <= 0)
        return place;

    // Halves of integers are integer divisions; the scale factor is single
    // precision, the rest is real arithmetic truncated when stored.
    double x = 5;
    double y = 5;
    double w = fw;
    double h = fh;
    if (fw < aw && fh < ah) {
        x = aw / 2 - fw / 2 + 5;
        y = ah / 2 - fh / 2 + 5;
    } else if (fh < ah) {
        // Only the width is too large, so it sets the scale: with aw 320 and ah 240, a 640x200
        // frame gets g = 0.5 and becomes 320x100.
        const float g = float(aw) / float(fw);
        y = ah / 2 - double(g) * fh * 0.5;
        w = std::trunc(double(g) * fw);
        h = w / fw * fh;
    } else if (fw < aw) {
        const float g = float(ah) / float(fh);
        x = aw / 2 - double(g) * fw * 0.5;
        w = double(g) * fw;
        h = double(g) * fh;
    } else {
        // Both sides reach or exceed the area; the side with the smaller excess sets the first
        // factor. With aw 320 and ah 240, a 640x480 frame exceeds by 320 and 240, so height gives
        // g = 0.5 and x = 10. The loop then reaches k = 10, where g = 320/650 and x is about 12.5,
        // and the size becomes 305x226.
        const bool byWidth = aw - fw >= ah - fh;
        float g = byWidth ? float(aw) / float(fw) : float(ah) / float(fh);
        auto recompute = [&] {
            x = aw / 2 - double(g) * fw * 0.5 + 10;
            y = ah / 2 - double(g) * fh * 0.5 + 10;
        };
        recompute();
        // Widening the divisor shrinks the factor until the cut-out clears
        // the 10-pixel margin; the bound only guards damaged sizes.
        for (int k = 0; (byWidth ? y <= 10 : x <= 10) && k <= 100000; k += 10) {
            g = float(aw) / float(fw + k);
            recompute();
        }
        w = double(g) * fw - 10;
        h = double(g) * fh - 10;
    }
    place.x = int(x);
    place.y = int(y);
    // The clamp matters because subtracting 10 above can make a very small scaled side negative.
    place.width = std::clamp(int(w), 0, fw);
    place.height = std::clamp(int(h), 0, fh);
    place.sourceTop = fh - place.height;
    return place;
}

} // namespace kestrel
