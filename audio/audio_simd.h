// SPDX-License-Identifier: GPL-2.0-or-later
// The vector sets the audio stage's hot loops run with. Every accelerated
// loop gives the values of its plain loop to the bit (the same operations in
// the same order per value, no fused multiply-add); the tests run each loop
// at every level the machine has and compare.
#pragma once

#include <cstdint>

namespace kestrel {

namespace psycho_loops {
struct Lines;
}

enum class AudioSimd { Plain, Sse2, Avx2 };

// The widest set this build and machine support (detected once).
AudioSimd audioSimdLevel();

// The AVX2 loops (audio_simd_avx2.cpp); only called when the machine has it.
namespace audio_avx2 {

// filterbank: y[i] = sum over j = 0..7 of window[i + 64j] * history[i + 64j].
void partialSums(const double* window, const double* history, double y[64]);
// filterbank: even[i] += evenMatrix[h][i] * z[2h], odd likewise, h ascending.
void matrixProducts(const double (*evenMatrix)[16], const double (*oddMatrix)[16],
                    const double z[32], double even[16], double odd[16]);

// psychoacoustic model (psycho_loops): the butterfly stages of block length
// 8 and more, returning the block length left to do; the lines from first
// in fours below floorLines, returning the first line left to do.
int butterflyStages(double* re, double* im, int size, const double* cosine, const double* sine);
int predictLines(const psycho_loops::Lines& lines, int first, int floorLines);

// bit allocation: the Layer II quantiser of one part of a subband (12
// samples `stride` apart), as quantisePartPlain.
bool quantisePart(const double* samples, std::uint32_t* codes, int stride, double factor, double a,
                  double b, int n, std::uint32_t largest);

} // namespace audio_avx2
} // namespace kestrel
