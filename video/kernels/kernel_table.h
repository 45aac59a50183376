// SPDX-License-Identifier: GPL-2.0-or-later
// The pixel kernels of the video encoder and the table through which every
// caller reaches them. Two sets exist: the plain integer set and an
// accelerated set (SSE2 on x86-64) computing the arithmetic defined for the
// MMX-era kernels. The set is chosen once, when a VideoEncoder is built.
#pragma once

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
// sum (still >= distlim) once the full-sample sum reaches distlim; the
// accelerated set always returns the whole sum.
using Sad16Fn = int (*)(const std::uint8_t* ref, const std::uint8_t* cur, int lx, int hx, int hy,
                        int h, int distlim);
// 8x8 transform in place on 64 values, row-major.
using Dct8x8Fn = void (*)(std::int16_t* blk);

// The quantisers and dequantisers of video/quantise.h (same contracts; src
// and dst may be the same block).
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

// Full-range samples to studio levels in place (ToStudioRange in
// video/frame_input.h is the plain twin).
using StudioRangeFn = void (*)(std::uint8_t* samples, std::size_t count, bool chroma);

// The non-zero levels of a block in zig-zag order from scan position
// `first` (0 or 1) on: levels[n] and the count of zero levels before it
// (runs[n], counted from `first` or the previous level). Returns the number
// of levels; runs and levels hold 64 entries.
using RunLevelScanFn = int (*)(const std::int16_t* blk, int first, std::uint8_t* runs,
                               std::int16_t* levels);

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
};

// The plain set, always available.
KernelTable plainKernels();

// True when this build contains the accelerated set (x86-64 builds).
bool acceleratedKernelsBuilt();

// The accelerated set when `accelerated` is set and this build has it,
// otherwise the plain set. With `wide`, slots that have an AVX2 variant get
// it when the processor supports AVX2 (same results, decided at run time).
// Tests use this to build every set on any host.
KernelTable selectKernels(bool accelerated, bool wide = true);

// True when this build has the AVX2 variants and the processor runs them.
bool wideKernelsAvailable();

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
// The quantisers' plain twins are QuantIntra ... DequantNonIntra
// (video/quantise.h); the conversion's are these, defined with the
// conversion tables in video/frame_input.cpp.
void convertRow24Plain(const std::uint8_t* src, int count, std::uint8_t* y, std::uint8_t* cb,
                       std::uint8_t* cr);
void convertRow32Plain(const std::uint8_t* src, int count, std::uint8_t* y, std::uint8_t* cb,
                       std::uint8_t* cr);
void subsample420Plain(const std::uint8_t* work, std::uint8_t* out, int codedWidth,
                       int codedHeight);
int runLevelScanPlain(const std::int16_t* blk, int first, std::uint8_t* runs, std::int16_t* levels);
void quarterSums16Plain(const std::uint8_t* p, int lx, int sum[4], int squares[4]);

} // namespace kestrel
