// SPDX-License-Identifier: GPL-2.0-or-later
// The pixel kernels of the video encoder and the table through which every
// caller reaches them. The plain integer set fills every slot; on x86-64 an
// SSE2 set (computing the arithmetic defined for the MMX-era kernels) and an
// AVX2 set overwrite the slots they have. The table is filled once, when a
// VideoEncoder is built, from the processor's levels (pipeline/cpu_flags.h).
#pragma once

#include "pipeline/cpu_flags.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace kestrel {

// Pixels are 8-bit samples addressed by the block's top-left sample and a
// row stride lx in bytes. hx/hy (0 or 1) select half-sample interpolation of
// the reference, which then reads one column and/or one row beyond the
// 16 x h block: callers guarantee those samples exist. h is 1..16 (the
// encoder always passes 16). No alignment is required anywhere.

// Sum of squared differences, 16 wide, interpolated reference.
using Sse16Fn = int (*)(const std::uint8_t* ref, const std::uint8_t* cur, int lx, int hx, int hy,
                        int h);
// Squared error against the rounded average of two interpolated references.
using BidirSse16Fn = int (*)(const std::uint8_t* refF, const std::uint8_t* refB,
                             const std::uint8_t* cur, int lx, int hxF, int hyF, int hxB, int hyB,
                             int h);
// s2 - (s*s >> 8) over the 16x16 block at p.
using Variance16Fn = int (*)(const std::uint8_t* p, int lx);
// blk[8j+i] = cur - pred over an 8x8 block; blk holds 64 values.
using SubPred8Fn = void (*)(const std::uint8_t* pred, const std::uint8_t* cur, int lx,
                            std::int16_t* blk);
// Sum of absolute differences, 16 wide. The plain set may return a partial
// sum (still >= distlim) once the full-sample sum reaches distlim; the SIMD
// sets always return the whole sum.
using Sad16Fn = int (*)(const std::uint8_t* ref, const std::uint8_t* cur, int lx, int hx, int hy,
                        int h, int distlim);
// 8x8 transform in place on 64 values, row-major.
using Dct8x8Fn = void (*)(std::int16_t* blk);

// The quantisers and dequantisers (contracts at their plain versions below;
// src and dst may be the same block).
using QuantIntraFn = int (*)(const std::int16_t* src, std::int16_t* dst, int dcPrecision,
                             const std::uint8_t* intraMatrix, int mquant);
using QuantNonIntraFn = int (*)(const std::int16_t* src, std::int16_t* dst,
                                const std::uint8_t* nonIntraMatrix, int mquant);
using IntraAcPeakFn = int (*)(const std::int16_t* src, const std::uint8_t* intraMatrix);
using DequantIntraFn = void (*)(const std::int16_t* src, std::int16_t* dst, int dcPrecision,
                                const std::uint8_t* intraMatrix, int mquant);
using DequantNonIntraFn = void (*)(const std::int16_t* src, std::int16_t* dst,
                                   const std::uint8_t* nonIntraMatrix, int mquant);
// A w x h block (w a multiple of 8 up to 16 in the encoder, any w >= 1
// accepted) of the half-sample interpolation of src (hx/hy 0 or 1, reading
// one column/row beyond the block) into dst, both of row stride `stride`;
// with add set, dst becomes the rounded-up average of dst and it.
using PredictBlockFn = void (*)(const std::uint8_t* src, std::uint8_t* dst, int stride, int w,
                                int h, int hx, int hy, int add);
// recon = clamp(blk + pred, 0, 255) over an 8x8 block.
using AddPrediction8Fn = void (*)(const std::uint8_t* pred, std::uint8_t* recon, int stride,
                                  const std::int16_t* blk);
// The reconstruction's clip as a table: kClipTable[i + 384] = clamp(i, 0,
// 255) for i in -384..639 (the kernels clamp directly and give the same).
inline constexpr std::array<std::uint8_t, 1024> kClipTable = [] {
    std::array<std::uint8_t, 1024> table{};
    for (int i = -384; i < 640; ++i)
        table[std::size_t(i + 384)] = std::uint8_t(i < 0 ? 0 : (i > 255 ? 255 : i));
    return table;
}();
// Full-range Y, Cb, Cr of `count` packed source pixels (B, G, R order; 3 or
// 4 bytes a pixel by the slot).
using ConvertRowFn = void (*)(const std::uint8_t* src, int count, std::uint8_t* y, std::uint8_t* cb,
                              std::uint8_t* cr);
// 4:2:0 subsampling of a full-resolution chroma plane (truncated mean of
// each 2x2 group) into a codedWidth/2 x codedHeight/2 plane.
using Subsample420Fn = void (*)(const std::uint8_t* work, std::uint8_t* out, int codedWidth,
                                int codedHeight);

// Sum and sum of squares of each 8x8 quarter of the 16x16 block at p, in
// the order top left, top right, bottom left, bottom right.
using QuarterSums16Fn = void (*)(const std::uint8_t* p, int lx, int sum[4], int squares[4]);

// Full-range samples to studio levels in place: Y 0..255 to 16..235, Cb and
// Cr 0..255 to 16..240 around 128 (the levels players assume). Y comes from
// the conversions, which truncate: a sample v stands for v + 1/2 on
// average, and is mapped from there, rounded.
using StudioRangeFn = void (*)(std::uint8_t* samples, std::size_t count, bool chroma);

// The non-zero levels of a block in zig-zag order from scan position
// `first` (0 or 1) on: levels[n] and the count of zero levels before it
// (runs[n], counted from `first` or the previous level). Returns the number
// of levels; runs and levels hold 64 entries.
using RunLevelScanFn = int (*)(const std::int16_t* blk, int first, std::uint8_t* runs,
                               std::int16_t* levels);

// The quality tuning's non-intra quantiser: (a + 1/4) / mquant exactly for
// the flat matrix (no level lowered by a rounded reciprocal), limited to
// 255, with the sign of the value. Returns 1 when any level is non-zero.
using QuantNonIntraExactFn = int (*)(const std::int16_t* src, std::int16_t* dst, int mquant);
// Its intra quantiser: the DC term divided by 8 >> dcPrecision with halves
// away from zero, each AC value a / (W mquant / 16) exactly (a weight W of
// 0 taken as 1), rounded at 5/8 and limited to 255, with the sign of the
// value. Returns 1.
using QuantIntraExactFn = QuantIntraFn;

// Slot order is part of the encoder's layout; keep it.
struct KernelTable {
    Sse16Fn sse16 = nullptr;
    BidirSse16Fn bidirSse16 = nullptr;
    Variance16Fn variance16 = nullptr;
    SubPred8Fn subPred8 = nullptr;
    Sad16Fn sad16 = nullptr;
    Dct8x8Fn fdct8x8 = nullptr;
    Dct8x8Fn idct8x8 = nullptr;
    QuantIntraFn quantIntra = nullptr;
    QuantNonIntraFn quantNonIntra = nullptr;
    IntraAcPeakFn intraAcPeak = nullptr;
    DequantIntraFn dequantIntra = nullptr;
    DequantNonIntraFn dequantNonIntra = nullptr;
    PredictBlockFn predictBlock = nullptr;
    AddPrediction8Fn addPrediction8 = nullptr;
    ConvertRowFn convertRow24 = nullptr;
    ConvertRowFn convertRow32 = nullptr;
    Subsample420Fn subsample420 = nullptr;
    QuarterSums16Fn quarterSums16 = nullptr;
    StudioRangeFn studioRange = nullptr;
    RunLevelScanFn runLevelScan = nullptr;
    QuantNonIntraExactFn quantNonIntraExact = nullptr;
    QuantIntraExactFn quantIntraExact = nullptr;
};

// The plain set, always available.
KernelTable plainKernels();

// The levels this build has SIMD sets for (SSE2 and AVX2 on x86-64, none
// elsewhere).
unsigned builtKernelFlags();

// The plain set, overwritten by the SSE2 set when cpuFlags has SSE2, then by
// the AVX2 set when it also has AVX2; levels the build lacks are skipped.
// The caller passes cpuFlags() (tests pass each level in turn); this never
// asks the processor itself.
KernelTable selectKernels(unsigned cpuFlags);

// Plain kernels, callable directly (tests and benchmarks compare against
// them).
int sse16Plain(const std::uint8_t* ref, const std::uint8_t* cur, int lx, int hx, int hy, int h);
int bidirSse16Plain(const std::uint8_t* refF, const std::uint8_t* refB, const std::uint8_t* cur,
                    int lx, int hxF, int hyF, int hxB, int hyB, int h);
int variance16Plain(const std::uint8_t* p, int lx);
void subPred8Plain(const std::uint8_t* pred, const std::uint8_t* cur, int lx, std::int16_t* blk);
int sad16Plain(const std::uint8_t* ref, const std::uint8_t* cur, int lx, int hx, int hy, int h,
               int distlim);
void fdct8x8Plain(std::int16_t* blk);
void idct8x8Plain(std::int16_t* blk);
void predictBlockPlain(const std::uint8_t* src, std::uint8_t* dst, int stride, int w, int h, int hx,
                       int hy, int add);
void addPrediction8Plain(const std::uint8_t* pred, std::uint8_t* recon, int stride,
                         const std::int16_t* blk);
// Quantisation of 8x8 blocks (64 values, raster order); mquant is even,
// 2..62 (twice the stream's quantizer_scale). The quantisers divide through
// integer reciprocals, so a level can be one below the exact quotient; the
// dequantisers follow the reconstruction rule exactly, including its
// mismatch control (odd values). QuantIntra returns 1.
int QuantIntra(const std::int16_t* src, std::int16_t* dst, int dcPrecision,
               const std::uint8_t* intraMatrix, int mquant);
// Returns 1 when any level is non-zero (the block's coded-block-pattern
// bit). Assumes the flat matrix of 16; the matrix argument is not read.
int QuantNonIntra(const std::int16_t* src, std::int16_t* dst, const std::uint8_t* nonIntraMatrix,
                  int mquant);
// The largest AC magnitude of an intra block after the matrix step, before
// the division by mquant: QuantIntra clips a level when this is too large
// for the quantiser.
int intraAcPeak(const std::int16_t* src, const std::uint8_t* intraMatrix);
void DequantIntra(const std::int16_t* src, std::int16_t* dst, int dcPrecision,
                  const std::uint8_t* intraMatrix, int mquant);
void DequantNonIntra(const std::int16_t* src, std::int16_t* dst, const std::uint8_t* nonIntraMatrix,
                     int mquant);
// The colour conversion rows keep the coefficients as single-precision
// values, as the tables and the per-pixel path have always used them.
void convertRow24Plain(const std::uint8_t* src, int count, std::uint8_t* y, std::uint8_t* cb,
                       std::uint8_t* cr);
void convertRow32Plain(const std::uint8_t* src, int count, std::uint8_t* y, std::uint8_t* cb,
                       std::uint8_t* cr);
void subsample420Plain(const std::uint8_t* work, std::uint8_t* out, int codedWidth,
                       int codedHeight);
void studioRangePlain(std::uint8_t* samples, std::size_t count, bool chroma);
int runLevelScanPlain(const std::int16_t* blk, int first, std::uint8_t* runs, std::int16_t* levels);
void quarterSums16Plain(const std::uint8_t* p, int lx, int sum[4], int squares[4]);
int quantNonIntraExactPlain(const std::int16_t* src, std::int16_t* dst, int mquant);
int quantIntraExactPlain(const std::int16_t* src, std::int16_t* dst, int dcPrecision,
                         const std::uint8_t* intraMatrix, int mquant);

} // namespace kestrel
