// SPDX-License-Identifier: GPL-2.0-or-later
// Fixed tables of ISO/IEC 11172-2 used by the video encoder.
#pragma once

#include <array>
#include <cstdint>

namespace kestrel {

// Default intra quantiser matrix, raster order (8 * row + column).
extern const std::array<std::uint8_t, 64> kDefaultIntraQuantMatrix;

// Zig-zag scan: kZigZag[scan position] = raster index.
extern const std::array<std::uint8_t, 64> kZigZag;

} // namespace kestrel
