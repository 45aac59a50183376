// SPDX-License-Identifier: GPL-2.0-or-later
// What the video stage knows of a job before its first picture and never
// changes after: the parameter set of the sequence, the picture geometry and
// the frame-rate choice. SetupVideoParameters makes it once per job; every
// routine of the stage (and every thread of it) reads the same const copy.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace kestrel {

// Search ranges and f_codes for one distance from the past reference:
// index 0 P pictures, 1 the first B picture after a reference, 2 the second.
struct MotionSearchRange {
    std::int32_t forwardHorFCode = 0;
    std::int32_t forwardVertFCode = 0;
    std::int32_t sxf = 0; // forward range, whole samples: -sxf..+sxf
    std::int32_t syf = 0;
    std::int32_t backwardHorFCode = 0;
    std::int32_t backwardVertFCode = 0;
    std::int32_t sxb = 0;
    std::int32_t syb = 0;
};

// Where a source frame goes in the coded picture: the sizes the stream
// states, the macroblock-aligned planes the encoder works on, and how a
// frame of another size is cut or padded around the centre. Computed once
// per job; the frame input only follows it.
struct PictureGeometry {
    std::int32_t horizontal_size = 0; // samples, as the sequence header states them
    std::int32_t vertical_size = 0;
    std::int32_t mbWidth = 0;    // (horizontal_size + 15) / 16
    std::int32_t mbHeight = 0;   // (vertical_size + 15) / 16
    std::int32_t codedWidth = 0; // 16 * mbWidth: luminance stride and width
    std::int32_t codedHeight = 0;
    std::int32_t chromaWidth = 0; // codedWidth / 2 (4:2:0)
    std::int32_t chromaHeight = 0;
    // A narrower frame is centred in this width (the displayed one) rather
    // than in codedWidth, so that the padding columns fall right of the
    // display; 0: centred in codedWidth.
    std::int32_t centreWidth = 0;

    std::int32_t macroblockCount() const { return mbWidth * mbHeight; }
};

// Fills the macroblock and plane sizes of `g` from horizontal_size and
// vertical_size.
inline void computePlaneSizes(PictureGeometry& g)
{
    g.mbWidth = (g.horizontal_size + 15) / 16;
    g.mbHeight = (g.vertical_size + 15) / 16;
    g.codedWidth = 16 * g.mbWidth;
    g.codedHeight = 16 * g.mbHeight;
    g.chromaWidth = g.codedWidth / 2;
    g.chromaHeight = g.codedHeight / 2;
}

struct VideoSequence {
    // ---- Parameter set --------------------------------------------------------
    PictureGeometry geometry;
    std::int32_t displayWidth = 0; // source size, never written to the stream
    std::int32_t displayHeight = 0;
    std::int32_t pel_aspect_ratio = 1;
    std::int32_t frame_rate_code = 0;
    double frame_rate = 0.0;          // frames per second
    double bit_rate = 0.0;            // bits per second
    std::int32_t vbv_buffer_size = 0; // units of 16384 bits
    std::int32_t constrained_parameters_flag = 1;
    std::int32_t intra_dc_precision = 0; // dcPrecision: DC divisor 8 >> it

    // ---- Pictures -----------------------------------------------------------------
    std::int32_t framesToCode = 0;
    std::int32_t firstFrame = 0;   // source picture number of display number 0
    std::int32_t timeCodeBase = 0; // picture number added to the GOP time codes
    float frameRateRatio = 1.0f;   // output rate / source rate: picture n shows frame n / it
    std::int32_t gopSize = 12;     // N
    std::int32_t ipDistance = 3;   // M
    std::array<MotionSearchRange, 3> motionSearch{};

    // ---- Stream contents ----------------------------------------------------------
    std::string userDataText;
    std::array<std::uint8_t, 64> intraQuantMatrix{};    // raster order
    std::array<std::uint8_t, 64> nonIntraQuantMatrix{}; // raster order
    std::int32_t loadIntraQuantMatrix = 0;
    std::int32_t loadNonIntraQuantMatrix = 0;
};

} // namespace kestrel
