// SPDX-License-Identifier: GPL-2.0-or-later
// The audio stage's hot loops and the table through which the filterbank,
// the psychoacoustic model and the quantiser reach them. The plain set fills
// every slot; on x86-64 an SSE2 and an AVX2 set overwrite the slots they
// have. Every SIMD loop gives the values of its plain loop to the bit (the
// same operations in the same order per value, no fused multiply-add), so
// the level changes speed only. The table is filled once per encoder from
// the processor's levels (pipeline/cpu_flags.h).
#pragma once

#include "pipeline/cpu_flags.h"

#include <cstdint>

namespace kestrel {

namespace psycho_loops {

// Energy, phase and unpredictability of FFT lines: re/im the transform,
// magnitudes and unit phase vectors of the two frames before, written to the
// slots "new" (which may be those of the oldest frame: every line is read
// before it is written). Lines below floorLines with an energy of at most
// 0.0005 count as that energy at phase 0.
struct Lines {
    const double* re;
    const double* im;
    const double* rOld;
    const double* rOldest;
    const double* cosOld;
    const double* sinOld;
    const double* cosOldest;
    const double* sinOldest;
    double* rNew;
    double* cosNew;
    double* sinNew;
    double* energy;
    double* c;
};

} // namespace psycho_loops

// filterbank: y[i] = sum over j = 0..7 of window[i + 64j] * history[i + 64j],
// j ascending, for i = 0..63. history is 16-byte aligned.
using PartialSumsFn = void (*)(const double* window, const double* history, double y[64]);
// filterbank: even[i] += evenMatrix[h][i] * z[2h], odd[i] += oddMatrix[h][i] *
// z[2h + 1], h ascending, i = 0..15. All arrays 16-byte aligned.
using MatrixProductsFn = void (*)(const double (*evenMatrix)[16], const double (*oddMatrix)[16],
                                  const double z[32], double even[16], double odd[16]);
// scale factors: peak[sb] = the largest |blocks[j][sb]| over the 12 blocks,
// for the 32 subbands. peak is 16-byte aligned.
using SubbandPeaksFn = void (*)(const double (*blocks)[32], double peak[32]);
// psychoacoustic model: the radix-2 decimation-in-frequency butterflies of
// a size-point transform (a power of two up to 1024), with twiddles
// cosine[m * 1024 / size], sine[m * 1024 / size]; the output is in
// bit-reversed order.
using ButterfliesFn = void (*)(double* re, double* im, int size, const double* cosine,
                               const double* sine);
// psychoacoustic model: the lines 0..count-1 (see Lines).
using PredictLinesFn = void (*)(const psycho_loops::Lines& lines, int count, int floorLines);
// psychoacoustic model: spreadE[j] += s[j][k] * groupedE[k] (and C alike)
// for k ascending, s by column (byColumn[k * 64 + j], zero outside the
// function), rows low[k]..high[k] of column k; low[k] is even, and the SIMD
// loops take row high[k] + 1 along (its coefficient must be zero, its sums
// 64 wide and 16-byte aligned). All terms are at least +0.
using SpreadFn = void (*)(const double* byColumn, const int* low, const int* high, int parts,
                          const double* groupedE, const double* groupedC, double* spreadE,
                          double* spreadC);
// bit allocation: the Layer II quantiser of one part of a subband (12
// samples `stride` apart): x = sample / factor, y = x * a + b, then the
// sign-offset code of y with n fraction bits, capped at largest. True when
// some |x| exceeds 1.
using QuantisePartFn = bool (*)(const double* samples, std::uint32_t* codes, int stride,
                                double factor, double a, double b, int n, std::uint32_t largest);

struct AudioKernels {
    PartialSumsFn partialSums = nullptr;
    MatrixProductsFn matrixProducts = nullptr;
    SubbandPeaksFn subbandPeaks = nullptr;
    ButterfliesFn butterflies = nullptr;
    PredictLinesFn predictLines = nullptr;
    SpreadFn spread = nullptr;
    QuantisePartFn quantisePart = nullptr;
};

// The plain set, always available.
AudioKernels plainAudioKernels();

// The levels this build has SIMD sets for (SSE2 and AVX2 on x86-64).
unsigned builtAudioKernelFlags();

// The plain set, overwritten by the SSE2 set when cpuFlags has SSE2, then by
// the AVX2 set when it also has AVX2. Never asks the processor itself.
AudioKernels selectAudioKernels(unsigned cpuFlags);

// Plain kernels, callable directly (tests compare against them).
void partialSumsPlain(const double* window, const double* history, double y[64]);
void matrixProductsPlain(const double (*evenMatrix)[16], const double (*oddMatrix)[16],
                         const double z[32], double even[16], double odd[16]);
void subbandPeaksPlain(const double (*blocks)[32], double peak[32]);
void butterfliesPlain(double* re, double* im, int size, const double* cosine, const double* sine);
// The lines first..count-1.
void predictLinesPlain(const psycho_loops::Lines& lines, int first, int count, int floorLines);
void spreadPlain(const double* byColumn, const int* low, const int* high, int parts,
                 const double* groupedE, const double* groupedC, double* spreadE, double* spreadC);
bool quantisePartPlain(const double* samples, std::uint32_t* codes, int stride, double factor,
                       double a, double b, int n, std::uint32_t largest);

} // namespace kestrel
