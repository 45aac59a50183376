// SPDX-License-Identifier: GPL-2.0-or-later
// Motion estimation: per macroblock the prediction mode (intra, no motion,
// forward, backward, interpolated) and the vectors, from a coarse-to-fine
// step search on the source reference at even whole-sample displacements
// and a half-sample refinement on the reconstructed reference. Luminance
// only; every block measure goes through the kernel table.
#pragma once

#include <cstdint>

namespace kestrel {

class PictureBuffers;
class PictureWork;
class StageReporter;
class VideoEncoder;
struct KernelTable;
struct MacroblockInfo;
struct PictureGeometry;
struct PictureParameters;

// A squared error of 9 per sample over a macroblock: below it a macroblock is
// never coded intra and a vector is not worth its bits.
inline constexpr int kMotionThreshold = 2304;

struct SearchResult {
    int x = 0; // absolute half-sample position in the picture
    int y = 0;
    int distance = 0; // sum of absolute differences there
};

// Luminance planes and their size (stride = width).
struct SearchPlanes {
    const std::uint8_t* source = nullptr;        // reference as it was read
    const std::uint8_t* reconstructed = nullptr; // reference as the decoder has it
    int width = 0;
    int height = 0;
};

// Step search around (i0, j0) for the 16x16 block `cur` (stride = width),
// within +-sx, +-sy whole samples; the half-sample stage is bounded by the
// picture only.
SearchResult StepSearch(const KernelTable& kernels, const SearchPlanes& planes,
                        const std::uint8_t* cur, int i0, int j0, int sx, int sy);

// What the mode decision of a picture reads: the kernels, the coded size,
// the pictures (the current source, both references as read and as
// reconstructed) and the picture's type and search ranges.
struct MotionInputs {
    const KernelTable& kernels;
    const PictureGeometry& geometry;
    const PictureBuffers& pictures;
    const PictureParameters& picture;
};

// Mode decision for the macroblock whose top-left sample is (i, j).
void EstimateMacroblock(const MotionInputs& in, int i, int j, MacroblockInfo& info);

// Every macroblock of the current picture in raster order by the job's
// tuning's search (on one thread), keeping the front end alive once per
// macroblock.
void EstimateMotion(VideoEncoder& encoder);

// The classic search of one macroblock row into work's decisions; `pump`,
// when given, keeps the front end alive (the stage's own thread only).
// Macroblocks and rows do not depend on each other.
void estimateMotionRow(const MotionInputs& in, PictureWork& work, int row, StageReporter* pump);

} // namespace kestrel
