// SPDX-License-Identifier: GPL-2.0-or-later
// Quantisation and dequantisation of 8x8 blocks (64 values, raster order).
// src and dst may be the same block. mquant is even, 2..62 (twice the
// stream's quantizer_scale).
#pragma once

#include <cstdint>

namespace kestrel {

// Returns 1.
int QuantIntra(const std::int16_t* src, std::int16_t* dst, int dcPrecision,
               const std::uint8_t* intraMatrix, int mquant);
// Returns 1 when any level is non-zero (the block's coded-block-pattern
// bit). Assumes the flat matrix of 16; the matrix argument is not read.
int QuantNonIntra(const std::int16_t* src, std::int16_t* dst, const std::uint8_t* nonIntraMatrix,
                  int mquant);
// The same levels from exact divisions instead of the reciprocals (the
// quality tuning): no level is lowered by a rounded-down reciprocal.
int quantIntraExact(const std::int16_t* src, std::int16_t* dst, int dcPrecision,
                    const std::uint8_t* intraMatrix, int mquant);
int quantNonIntraExact(const std::int16_t* src, std::int16_t* dst, int mquant);
// The largest AC magnitude of an intra block after the matrix step, before
// the division by mquant: QuantIntra clips a level when this is too large
// for the quantiser.
int intraAcPeak(const std::int16_t* src, const std::uint8_t* intraMatrix);
// The least even quantiser from mquant up (at most 62) at which an intra
// block of the given peak keeps every AC level within +-255.
int unclippedIntraMquant(int peak, int mquant);
void DequantIntra(const std::int16_t* src, std::int16_t* dst, int dcPrecision,
                  const std::uint8_t* intraMatrix, int mquant);
void DequantNonIntra(const std::int16_t* src, std::int16_t* dst, const std::uint8_t* nonIntraMatrix,
                     int mquant);

} // namespace kestrel
