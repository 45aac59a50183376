// SPDX-License-Identifier: GPL-2.0-or-later
// The frame being encoded as a front end shows it: an owned, top-down,
// 32-bit RGB image made from the coded picture's planes (or a packed DIB)
// the frame input passes, and where in the preview area it goes.
#pragma once

#include "pipeline/reporting.h"

#include <cstdint>
#include <vector>

namespace kestrel {

// Rows top to bottom, each pixel 0xFFRRGGBB (QImage::Format_RGB32 order).
struct PreviewImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint32_t> pixels; // width * height
    // Width over height the picture is meant to be shown at; 0: square
    // pixels.
    double displayAspect = 0.0;

    std::uint32_t at(int x, int y) const
    {
        return pixels[std::size_t(y) * std::size_t(width) + std::size_t(x)];
    }
};

// Converts the frame's 4:2:0 planes (BT.601, at studio levels or full
// range) when it has them, else an uncompressed DIB of 8 bits (palettised),
// 16 bits (5-5-5), 24 or 32 bits, stored bottom-up (positive height) or
// top-down (negative height). False, and `image` untouched, for anything
// else.
bool convertPreviewFrame(const PreviewFrame& frame, PreviewImage* image);

// Where the preview goes in an area of areaWidth x areaHeight pixels: the
// frame is drawn unscaled at (x, y) of the area, and only its width x height
// pixels at the frame's lower-left corner are shown (a large frame is cut,
// never reduced). sourceTop is the first row of that part in a top-down
// image: frameHeight - height.
struct PreviewPlacement {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    int sourceTop = 0;
    bool operator==(const PreviewPlacement&) const = default;
};

// The placement rules of the preview area (computed once per sequence). A
// frame smaller than the area less a 5-pixel margin is centred; a larger one
// gets a scale factor that only decides the size of the cut-out and where it
// sits. Results are clamped to the frame and to non-negative sizes.
PreviewPlacement placePreview(int areaWidth, int areaHeight, int frameWidth, int frameHeight);

} // namespace kestrel
