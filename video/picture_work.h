// SPDX-License-Identifier: GPL-2.0-or-later
// What the stage works out for the picture being coded, per macroblock: the
// motion decisions and the coefficient blocks, and the quality search's
// vector fields. Allocated once per job; a picture done ahead gets a set
// of its own, swapped in whole (swapDecisions), never copied.
#pragma once

#include "video/macroblock.h"

#include <cstdint>
#include <span>
#include <vector>

namespace kestrel {

// Who writes what: motion estimation writes the decisions (macroblock(k)
// and the current field), prediction and the transform write the blocks,
// the picture coder quantises the blocks in place and records per
// macroblock what it coded, the rate control writes activity.
class PictureWork {
public:
    PictureWork() = default;
    PictureWork(const PictureWork&) = delete;
    PictureWork& operator=(const PictureWork&) = delete;

    // Decisions and blocks of `macroblocks` macroblocks, and with
    // motionFields the two vector fields, zeroed; false (nothing held) when
    // the memory is not there.
    bool allocate(int macroblocks, bool motionFields);
    void release();

    // ---- Decisions and blocks ------------------------------------------------
    // Raster order, mbWidth * mbHeight.
    std::span<MacroblockInfo> macroblocks() { return m_macroblocks; }
    std::span<const MacroblockInfo> macroblocks() const { return m_macroblocks; }
    MacroblockInfo& macroblock(int k) { return m_macroblocks[std::size_t(k)]; }
    const MacroblockInfo& macroblock(int k) const { return m_macroblocks[std::size_t(k)]; }
    // The six blocks of macroblock k (Y0 Y1 Y2 Y3 Cb Cr); those of k + 1
    // follow.
    CoefficientBlock* blocks(int k) { return &m_blocks[std::size_t(k) * kBlocksPerMacroblock]; }
    // The decisions and blocks of a picture worked out beside this one.
    void swapDecisions(PictureWork& other);

    // ---- Vector fields of the quality search ---------------------------------
    // Four per macroblock (forward x, y, backward x, y), half samples: the
    // picture being estimated and the previous P or B picture.
    std::int32_t* motionVectors(int k) { return &m_motionField[std::size_t(4 * k)]; }
    const std::int32_t* motionField() const { return m_motionField.data(); }
    const std::int32_t* previousMotionField() const { return m_previousMotionField.data(); }
    // The current field becomes the previous one (its values are
    // overwritten macroblock by macroblock).
    void startMotionField() { m_motionField.swap(m_previousMotionField); }
    // The displacement that fits the whole current picture best against
    // its forward (0) and backward (1) source reference, half samples.
    std::int32_t* globalVector(int direction) { return m_globalVector[direction]; }
    const std::int32_t* globalVector(int direction) const { return m_globalVector[direction]; }

private:
    std::vector<MacroblockInfo> m_macroblocks;
    std::vector<CoefficientBlock> m_blocks; // kBlocksPerMacroblock per macroblock
    std::vector<std::int32_t> m_motionField;
    std::vector<std::int32_t> m_previousMotionField;
    std::int32_t m_globalVector[2][2] = {{0, 0}, {0, 0}};
};

} // namespace kestrel
