// SPDX-License-Identifier: GPL-2.0-or-later
// Picture coding: quantisation of every block, the picture header, one slice
// per macroblock row, and per macroblock the address increment, type,
// quantiser, motion vectors, coded block pattern and the coded blocks, with
// the skipping rules of P and B pictures. MPEG-1 syntax only: 4:2:0, frame
// pictures, frame prediction, linear quantiser scale, 8-bit intra DC
// precision, zig-zag scan.
#pragma once

#include "video/kernels/kernel_table.h"

#include <cstdint>

namespace kestrel {

class BitWriter;
class StageReporter;
class VideoEncoder;

// What the macroblocks of the picture being written are coded against:
// made by CodePicture for one picture, started afresh by every slice
// header (all but the quantiser) and updated by every macroblock.
struct PictureCoderState {
    std::int32_t dcPredictor[3] = {0, 0, 0}; // last intra DC level: Y, Cb, Cr
    std::int32_t pmv[2][2][2] = {};          // vector predictions [r][s][t], half samples
    std::int32_t lastCodedMquant = 0;        // the quantiser the decoder holds, mquant
    std::int32_t addressIncrement = 1;       // of the next coded macroblock

    void resetDcPredictors() { dcPredictor[0] = dcPredictor[1] = dcPredictor[2] = 0; }
    void resetVectors()
    {
        for (auto& r : pmv)
            for (auto& s : r)
                s[0] = s[1] = 0;
    }
};

// Codes the current picture (its blocks hold DCT coefficients, its
// macroblocks the motion decision) and records per macroblock what was
// coded; the blocks are left holding the quantised levels.
void CodePicture(VideoEncoder& encoder);

// The quality tuning's level choice for one non-intra block quantised with
// mquant (2 x quantiser_scale): levels of magnitude 1 whose codes cost more
// bits than the squared error they remove is worth (0.85 quantiser_scale^2
// per bit, the mode decision's rule) are cleared, then the whole block when
// only such levels are left and together they are not worth their codes.
// coef holds the transformed block, level its quantised levels (raster
// order); scan is the kernel table's run-level scan. Returns whether any
// level is left.
bool dropCostlyLevels(const std::int16_t* coef, std::int16_t* level, int mquant,
                      RunLevelScanFn scan);

// What a non-intra level of magnitude m (m >= 0) at mquant reconstructs to:
// (2m + 1) quantiser_scale, made odd, within 2047 (0 for m = 0).
inline double nonIntraReconstruction(int m, int mquant)
{
    if (m == 0)
        return 0.0;
    int v = (2 * m + 1) * (mquant / 2);
    if ((v & 1) == 0)
        v -= 1;
    return double(v < 2047 ? v : 2047);
}
// The rate-distortion cost of a non-intra block's levels: the squared error
// of its coefficients plus 0.85 quantiser_scale^2 per bit of its codes, end
// of block and about the pattern's share included (nothing when empty).
double nonIntraBlockCost(const std::int16_t* coef, const std::int16_t* level, int mquant);
// The levels of a non-intra block of least cost: every level may stay as
// rounded or go one step toward zero, a level of 1 may become zero, chosen
// over the whole block with the real code lengths of its runs (a trellis
// over the positions of the levels; larger levels are never dropped, which
// measured better on grainy pictures). coef holds the transformed block, level its
// rounded levels (raster order), replaced by the choice. Returns whether
// any level is left.
bool trellisLevels(const std::int16_t* coef, std::int16_t* level, int mquant);

// Variable-length writers: the codes go to `bits`; out-of-range values are
// reported on `reporter`'s log and coded anyway; the run goes on.
void putAddressIncrement(BitWriter& bits, int increment);
void putMbType(BitWriter& bits, int pictureType, int mbType);
void PutMotionVector(BitWriter& bits, StageReporter& reporter, int delta, int fCode);
// A vector difference moved by 32 * f into the range the f_code carries
// (the decoder wraps it back); f = 1 << (fCode - 1).
inline int wrapVectorDelta(int delta, int f)
{
    if (delta > 16 * f - 1)
        return delta - 32 * f;
    if (delta < -16 * f)
        return delta + 32 * f;
    return delta;
}
void putMotionCode(BitWriter& bits, int code);
void putCodedBlockPattern(BitWriter& bits, int cbp);
void putDcLuminance(BitWriter& bits, StageReporter& reporter, int diff);
void putDcChrominance(BitWriter& bits, StageReporter& reporter, int diff);
void PutAcFirst(BitWriter& bits, StageReporter& reporter, int run, int level);
void PutAc(BitWriter& bits, StageReporter& reporter, int run, int level);
// The blocks' levels in run-level form come from `scan` (the kernel
// table's). component: 0 luminance, 1 Cb, 2 Cr.
// dcPredictor is the component's DC prediction (the last intra DC level of
// the slice), which the block's DC level then becomes.
void PutIntraBlock(BitWriter& bits, StageReporter& reporter, RunLevelScanFn scan,
                   const std::int16_t* block, int component, std::int32_t& dcPredictor);
void PutNonIntraBlock(BitWriter& bits, StageReporter& reporter, RunLevelScanFn scan,
                      const std::int16_t* block);

} // namespace kestrel
