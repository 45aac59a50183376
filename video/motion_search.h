// SPDX-License-Identifier: GPL-2.0-or-later
// Motion estimation and mode decision of the quality tuning: a predictive
// search (the vectors of the left, top and top-right neighbours, the
// co-located vector of the previous picture and zero as starting points),
// a diamond search over every whole-sample displacement, a half-sample
// refinement on the reconstructed reference, and a choice between intra,
// no motion, forward, backward and interpolated prediction by distortion
// plus the estimated cost of the vectors. Every block measure goes through
// the kernel table.
#pragma once

#include <cstdint>

namespace kestrel {

class VideoEncoder;
struct KernelTable;
class MotionRows;

// A vector in half samples, relative to the macroblock.
struct HalfVector {
    int x = 0;
    int y = 0;
};

// Bits of one vector component coded as `delta` from its prediction with
// the given f_code (delta already folded into the coded range or not).
int vectorComponentBits(int delta, int fCode);

// Everything one directional search needs.
struct VectorSearch {
    const std::uint8_t* source = nullptr;        // reference as read (whole-sample stage)
    const std::uint8_t* reconstructed = nullptr; // reference as decoded (half-sample stage)
    int width = 0;                               // plane width = stride
    int height = 0;
    int fCode = 1;        // the picture's f_code of this direction
    int range = 0;        // whole samples either way
    int lambda = 0;       // SAD units per 16 bits of vectors
    HalfVector predictor; // the vector the coded one is predicted from
    int coarseAbove = 0;  // coarse step search when the candidates' best SAD is above this
};

// Best vector for the 16x16 block `cur` (stride = width) whose top-left
// sample is (i, j), starting from the given candidates.
HalfVector searchVector(const KernelTable& kernels, const VectorSearch& search,
                        const std::uint8_t* cur, int i, int j, const HalfVector* candidates,
                        int candidateCount, int* sad);

// Motion estimation and mode decision of the current picture (quality
// tuning), in two steps so that threads can share it: startMotionQuality
// once per picture on the stage's thread (an I picture is done there:
// false), then estimateMotionQualityRow for every macroblock row `row`
// handed out by `rows` (it waits for the row above where it reads it);
// `pump` keeps the front end alive (the stage's own thread only).
// lastQuantiser is the average quantiser_scale of the last picture of the
// type (0 before the first): the lambdas follow it.
bool startMotionQuality(VideoEncoder& encoder);
void estimateMotionQualityRow(VideoEncoder& encoder, MotionRows& rows, int row, bool pump,
                              double lastQuantiser);

} // namespace kestrel
