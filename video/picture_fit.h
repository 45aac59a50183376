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

// A Y'CbCr picture's matrix and levels changed to BT.601 at the levels the
// encoder codes, in fixed point, on 16-bit samples (the 8-bit value times
// 256, read at the source's levels). The change is linear, so the scaler
// makes it on the scaled picture: luma takes the chroma at the luma
// sample's place; chroma needs no luma, the matrices sharing it.
class MatrixToBt601 {
public:
    MatrixToBt601(PictureMatrix matrix, bool sourceFullRange, bool studioLevels);

    std::uint8_t luma(int y, int cb, int cr) const
    {
        return clamped(m_lumaOffset + m_luma * centred(y) + m_lumaCb * centred(cb) +
                       m_lumaCr * centred(cr));
    }
    std::uint8_t cb(int cb, int cr) const
    {
        return clamped(kChromaOffset + m_cbCb * centred(cb) + m_cbCr * centred(cr));
    }
    std::uint8_t cr(int cb, int cr) const
    {
        return clamped(kChromaOffset + m_crCb * centred(cb) + m_crCr * centred(cr));
    }
    // Rows of the same: luma from luma and the chroma at its places, chroma
    // from chroma.
    void lumaRow(const std::uint16_t* y, const std::uint16_t* cb, const std::uint16_t* cr,
                 std::uint8_t* out, int count) const;
    void chromaRows(const std::uint16_t* cb, const std::uint16_t* cr, std::uint8_t* cbOut,
                    std::uint8_t* crOut, int count) const;

private:
    // Samples less 32768 times 16-bit coefficients, results in 22
    // fractional bits: products of 16-bit numbers, summed in 32 bits.
    static constexpr int kShift = 22;
    static constexpr std::int32_t kChromaOffset = (128 << kShift) + (1 << (kShift - 1));
    static std::int32_t centred(int v) { return std::int16_t(v - 32768); }
    static std::uint8_t clamped(std::int32_t v)
    {
        v >>= kShift;
        return std::uint8_t(v < 0 ? 0 : v > 255 ? 255 : v);
    }
    std::int32_t m_lumaOffset = 0; // the target's black and the source's, rounding
    std::int16_t m_luma = 0, m_lumaCb = 0, m_lumaCr = 0;
    std::int16_t m_cbCb = 0, m_cbCr = 0, m_crCb = 0, m_crCr = 0;
};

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
