// SPDX-License-Identifier: GPL-2.0-or-later
// Per-macroblock record shared by motion estimation, rate control, picture
// coding, prediction and reconstruction, and the coefficient block store.
#pragma once

#include <array>
#include <cstdint>

namespace kestrel {

// mbType bits.
inline constexpr std::int32_t kMbIntra = 1;
inline constexpr std::int32_t kMbPattern = 2;
inline constexpr std::int32_t kMbBackward = 4;
inline constexpr std::int32_t kMbForward = 8;
inline constexpr std::int32_t kMbQuant = 16;

inline constexpr std::int32_t kMotionFrame = 2; // motionType of frame prediction
inline constexpr int kBlocksPerMacroblock = 6;  // 4:2:0: Y0 Y1 Y2 Y3 Cb Cr

struct MacroblockInfo {
    std::int32_t mbType = 0;
    std::int32_t motionType = 0;
    std::int32_t mquant = 0; // 2..62, twice quantizer_scale
    std::int32_t cbp = 0;    // bit 5 = block 0 ... bit 0 = block 5
    std::int32_t skipped = 0;
    // Half-sample units: mv[r][s][t], r 0 (1 unused by frame prediction),
    // s 0 forward / 1 backward, t 0 horizontal / 1 vertical.
    std::int32_t mv[2][2][2] = {};
    double activity = 0.0; // rate control's spatial activity
};

// One 8x8 block: 64 signed 16-bit values, row-major (8*row + column).
// Aligned so the SIMD kernels may load whole rows.
struct alignas(16) CoefficientBlock {
    std::int16_t v[64];
};
static_assert(sizeof(CoefficientBlock) == 128);

} // namespace kestrel
