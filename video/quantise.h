// SPDX-License-Identifier: GPL-2.0-or-later
// Quantisation of 8x8 blocks (64 values, raster order) beside the kernels:
// QuantIntra ... DequantNonIntra are kernels (video/kernels/kernel_table.h,
// plain versions in kernels_plain.cpp). src and dst may be the same block.
// mquant is even, 2..62 (twice the stream's quantizer_scale).
#pragma once

#include "video/kernels/kernel_table.h"

#include <cstdint>

namespace kestrel {

// The same levels from exact divisions instead of the reciprocals (the
// quality tuning): no level is lowered by a rounded-down reciprocal.
int quantIntraExact(const std::int16_t* src, std::int16_t* dst, int dcPrecision,
                    const std::uint8_t* intraMatrix, int mquant);
int quantNonIntraExact(const std::int16_t* src, std::int16_t* dst, int mquant);
// The least even quantiser from mquant up (at most 62) at which an intra
// block of the given peak keeps every AC level within +-255.
int unclippedIntraMquant(int peak, int mquant);

} // namespace kestrel
