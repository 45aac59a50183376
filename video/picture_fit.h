// SPDX-License-Identifier: GPL-2.0-or-later
// How a source picture reaches the coded size when it is scaled rather than
// cut: where the picture goes (fit: whole, with bars; fill: covering, its
// overflow cut), the pixel shapes of the sequence header's pel_aspect_ratio
// codes, and the scaler that turns a decoded YUV picture (any subsampling,
// range, matrix, turn) into 8-bit 4:2:0 planes of BT.601 at the levels the
// encoder codes.
#pragma once

#include "avi/avi_file.h"
#include "pipeline/conversion_context.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace kestrel {

// The shape of a pixel (width over height) that pel_aspect_ratio code 1..14
// stands for; 1 for any other code.
double pelAspectRatioShape(int code);
// The code whose pixel shape is nearest to `pixelAspect` (width over height).
int nearestPelAspectRatio(double pixelAspect);

// Where a scaled picture goes: the part of the source (after its turn) in
// source pixels, and the rectangle of the output picture it is scaled into
// (even position and size, so that 4:2:0 chroma follows it exactly).
struct FitPlacement {
    double sourceLeft = 0;
    double sourceTop = 0;
    double sourceWidth = 0;
    double sourceHeight = 0;
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

// The placement of a sourceWidth x sourceHeight picture whose pixels are
// sourcePixelAspect wide (over high) in an output picture of
// outputWidth x outputHeight pixels of outputPixelAspect. Fit keeps the
// whole picture (bars left and right or above and below), Fill covers the
// output and cuts the overflow around the centre. A source of the output's
// size and shape is taken as it is.
FitPlacement placeFitted(FitMode mode, int sourceWidth, int sourceHeight, double sourcePixelAspect,
                         int outputWidth, int outputHeight, double outputPixelAspect);

// Planes of an 8-bit 4:2:0 picture, rows top to bottom.
struct YuvTarget {
    std::uint8_t* plane[3] = {};
    std::size_t stride[3] = {}; // bytes
    int width = 0;              // of the Y plane, even
    int height = 0;
};

// The source picture as the fitting sees it: a decoded picture turned for
// display, then its pixel shape.
int turnedWidth(const SourcePicture& picture);
int turnedHeight(const SourcePicture& picture);
double pixelAspectOf(const SourcePicture& picture);

// Scales pictures into YuvTargets. Keeps its filter graph and buffers for
// the next picture of the same formats; one picture at a time.
class PictureScaler {
public:
    PictureScaler();
    ~PictureScaler();
    PictureScaler(const PictureScaler&) = delete;
    PictureScaler& operator=(const PictureScaler&) = delete;

    // Scales the part (sourceLeft, sourceTop, sourceWidth, sourceHeight) of
    // the turned `picture` onto the whole of `target` (BT.601; studio levels
    // or full range). False when the library refuses the formats.
    bool scale(const SourcePicture& picture, const FitPlacement& part, const YuvTarget& target,
               bool studioLevels);

private:
    struct State;
    std::unique_ptr<State> m_state;
};

} // namespace kestrel
