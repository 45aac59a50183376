// SPDX-License-Identifier: GPL-2.0-or-later
// Plain audio kernel set, filling every slot of the table.

#include "audio/kernels/audio_kernels.h"

#include <algorithm>
#include <cmath>

namespace kestrel {

void partialSumsPlain(const double* window, const double* history, double y[64])
{
    for (int i = 0; i < 64; ++i) {
        double sum = 0.0;
        for (int j = 0; j < 8; ++j)
            sum += window[i + 64 * j] * history[i + 64 * j];
        y[i] = sum;
    }
}

void matrixProductsPlain(const double (*evenMatrix)[16], const double (*oddMatrix)[16],
                         const double z[32], double even[16], double odd[16])
{
    for (int h = 0; h < 16; ++h) {
        for (int i = 0; i < 16; ++i) {
            even[i] += evenMatrix[h][i] * z[2 * h];
            odd[i] += oddMatrix[h][i] * z[2 * h + 1];
        }
    }
}

void subbandPeaksPlain(const double (*blocks)[32], double peak[32])
{
    for (int sb = 0; sb < 32; ++sb) {
        double largest = 0.0;
        for (int j = 0; j < 12; ++j)
            largest = std::max(largest, std::fabs(blocks[j][sb]));
        peak[sb] = largest;
    }
}

void butterfliesPlain(double* re, double* im, int size, const double* cosine, const double* sine)
{
    const int stride0 = 1024 / size;
    for (int le = size; le >= 2; le /= 2) {
        const int half = le / 2;
        const int stride = stride0 * (size / le);
        for (int j = 0; j < half; ++j) {
            const double wr = cosine[j * stride];
            const double wi = sine[j * stride];
            for (int i = j; i < size; i += le) {
                const int ip = i + half;
                const double tr = re[i] - re[ip];
                const double ti = im[i] - im[ip];
                re[i] += re[ip];
                im[i] += im[ip];
                re[ip] = tr * wr - ti * wi;
                im[ip] = tr * wi + ti * wr;
            }
        }
    }
}

void predictLinesPlain(const psycho_loops::Lines& l, int first, int count, int floorLines)
{
    for (int j = first; j < count; ++j) {
        // A line of (almost) no energy counts as energy 0.0005 at phase 0.
        double e = l.re[j] * l.re[j] + l.im[j] * l.im[j];
        double x = l.re[j];
        double y = l.im[j];
        if (j < floorLines && e <= 0.0005) {
            e = 0.0005;
            x = std::sqrt(e);
            y = 0.0;
        }
        l.energy[j] = e;
        const double magnitude = std::sqrt(e);
        // The slot "new" may be the slot "oldest": read before writing.
        // Each line's phase is kept as a unit vector (cos, sin): the
        // predicted phase 2*old - oldest is then old^2 * conj(oldest).
        const double rPred = 2.0 * l.rOld[j] - l.rOldest[j];
        const double c1 = l.cosOld[j], s1 = l.sinOld[j];
        const double c2 = l.cosOldest[j], s2 = l.sinOldest[j];
        const double c11 = c1 * c1 - s1 * s1;
        const double s11 = 2.0 * c1 * s1;
        const double cPred = c11 * c2 + s11 * s2;
        const double sPred = s11 * c2 - c11 * s2;
        l.rNew[j] = magnitude;
        if (magnitude > 0.0) {
            l.cosNew[j] = x / magnitude;
            l.sinNew[j] = y / magnitude;
        } else {
            l.cosNew[j] = 1.0;
            l.sinNew[j] = 0.0;
        }
        const double a = x - rPred * cPred;
        const double b = y - rPred * sPred;
        const double d = magnitude + std::fabs(rPred);
        l.c[j] = d != 0.0 ? std::sqrt(a * a + b * b) / d : 0.0;
    }
}

void spreadPlain(const double* byColumn, const int* low, const int* high, int parts,
                 const double* groupedE, const double* groupedC, double* spreadE, double* spreadC)
{
    for (int k = 0; k < parts; ++k) {
        const double* column = &byColumn[k * 64];
        for (int j = low[k]; j <= high[k]; ++j) {
            spreadE[j] += column[j] * groupedE[k];
            spreadC[j] += column[j] * groupedC[k];
        }
    }
}

namespace {

// Sign-offset code of y in [-1, 1) with n fraction bits; capped at the
// largest code of the quantiser so a sample exactly at its scale factor
// cannot produce a code outside the quantiser (for grouped codes that would
// spill into the neighbouring fields).
inline std::uint32_t signOffsetCode(double y, int n, std::uint32_t largest)
{
    const double scale = double(1u << n);
    std::uint32_t code;
    if (y >= 0.0)
        code = std::uint32_t(std::min(y, 1.0) * scale) | (1u << n);
    else
        code = std::uint32_t(std::max(y + 1.0, 0.0) * scale);
    return code > largest ? largest : code;
}

void predictLinesFromZero(const psycho_loops::Lines& lines, int count, int floorLines)
{
    predictLinesPlain(lines, 0, count, floorLines);
}

} // namespace

bool quantisePartPlain(const double* samples, std::uint32_t* codes, int stride, double factor,
                       double a, double b, int n, std::uint32_t largest)
{
    bool overRange = false;
    for (int block = 0; block < 12; ++block) {
        const double x = samples[block * stride] / factor;
        overRange |= std::fabs(x) > 1.0;
        codes[block * stride] = signOffsetCode(x * a + b, n, largest);
    }
    return overRange;
}

AudioKernels plainAudioKernels()
{
    AudioKernels k;
    k.partialSums = partialSumsPlain;
    k.matrixProducts = matrixProductsPlain;
    k.subbandPeaks = subbandPeaksPlain;
    k.butterflies = butterfliesPlain;
    k.predictLines = predictLinesFromZero;
    k.spread = spreadPlain;
    k.quantisePart = quantisePartPlain;
    return k;
}

} // namespace kestrel
