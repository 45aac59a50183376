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
void DequantIntra(const std::int16_t* src, std::int16_t* dst, int dcPrecision,
                  const std::uint8_t* intraMatrix, int mquant);
void DequantNonIntra(const std::int16_t* src, std::int16_t* dst, const std::uint8_t* nonIntraMatrix,
                     int mquant);

} // namespace kestrel
