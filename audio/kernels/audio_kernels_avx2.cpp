// SPDX-License-Identifier: GPL-2.0-or-later
// AVX2 audio kernel set: four values per operation, each lane doing what the
// plain loop does for its value. Compiled for AVX2 only (never FMA), so no
// multiply and add are fused; what the four-wide loops leave, the SSE2 loops
// finish.

#include "audio/kernels/audio_kernels_simd.h"

#include <algorithm>
#include <cmath>
#include <immintrin.h>

#define KESTREL_AVX2 __attribute__((target("avx2")))

namespace kestrel {

namespace {

KESTREL_AVX2 void partialSumsAvx2(const double* window, const double* history, double y[64])
{
    for (int i = 0; i < 64; i += 4) {
        __m256d sum = _mm256_setzero_pd();
        for (int j = 0; j < 8; ++j)
            sum = _mm256_add_pd(sum, _mm256_mul_pd(_mm256_loadu_pd(&window[i + 64 * j]),
                                                   _mm256_loadu_pd(&history[i + 64 * j])));
        _mm256_storeu_pd(&y[i], sum);
    }
}

KESTREL_AVX2 void matrixProductsAvx2(const double (*evenMatrix)[16], const double (*oddMatrix)[16],
                                     const double z[32], double even[16], double odd[16])
{
    __m256d e[4], o[4];
    for (int q = 0; q < 4; ++q) {
        e[q] = _mm256_loadu_pd(&even[4 * q]);
        o[q] = _mm256_loadu_pd(&odd[4 * q]);
    }
    for (int h = 0; h < 16; ++h) {
        const __m256d ze = _mm256_set1_pd(z[2 * h]);
        const __m256d zo = _mm256_set1_pd(z[2 * h + 1]);
        for (int q = 0; q < 4; ++q) {
            e[q] = _mm256_add_pd(e[q], _mm256_mul_pd(_mm256_loadu_pd(&evenMatrix[h][4 * q]), ze));
            o[q] = _mm256_add_pd(o[q], _mm256_mul_pd(_mm256_loadu_pd(&oddMatrix[h][4 * q]), zo));
        }
    }
    for (int q = 0; q < 4; ++q) {
        _mm256_storeu_pd(&even[4 * q], e[q]);
        _mm256_storeu_pd(&odd[4 * q], o[q]);
    }
}

// psychoacoustic model: the butterfly stages with at least four butterflies
// per block, four neighbouring ones at once; returns the first block length
// it did not do.
KESTREL_AVX2 int butterflyStages(double* re, double* im, int size, const double* cosine,
                                 const double* sine)
{
    const int stride0 = 1024 / size;
    int le = size;
    for (; le >= 8; le /= 2) {
        const int half = le / 2;
        const int stride = stride0 * (size / le);
        for (int j = 0; j < half; j += 4) {
            const __m256d wr = _mm256_set_pd(cosine[(j + 3) * stride], cosine[(j + 2) * stride],
                                             cosine[(j + 1) * stride], cosine[j * stride]);
            const __m256d wi = _mm256_set_pd(sine[(j + 3) * stride], sine[(j + 2) * stride],
                                             sine[(j + 1) * stride], sine[j * stride]);
            for (int i = j; i < size; i += le) {
                const int ip = i + half;
                const __m256d ar = _mm256_loadu_pd(&re[i]);
                const __m256d ai = _mm256_loadu_pd(&im[i]);
                const __m256d br = _mm256_loadu_pd(&re[ip]);
                const __m256d bi = _mm256_loadu_pd(&im[ip]);
                const __m256d tr = _mm256_sub_pd(ar, br);
                const __m256d ti = _mm256_sub_pd(ai, bi);
                _mm256_storeu_pd(&re[i], _mm256_add_pd(ar, br));
                _mm256_storeu_pd(&im[i], _mm256_add_pd(ai, bi));
                _mm256_storeu_pd(&re[ip],
                                 _mm256_sub_pd(_mm256_mul_pd(tr, wr), _mm256_mul_pd(ti, wi)));
                _mm256_storeu_pd(&im[ip],
                                 _mm256_add_pd(_mm256_mul_pd(tr, wi), _mm256_mul_pd(ti, wr)));
            }
        }
    }
    return le;
}

// psychoacoustic model: lines first.. in fours while they lie below
// floorLines; returns the first line not done.
KESTREL_AVX2 int predictLineFours(const psycho_loops::Lines& l, int first, int floorLines)
{
    const __m256d floorEnergy = _mm256_set1_pd(0.0005);
    const __m256d floorX = _mm256_set1_pd(std::sqrt(0.0005));
    const __m256d zero = _mm256_setzero_pd();
    const __m256d one = _mm256_set1_pd(1.0);
    const __m256d two = _mm256_set1_pd(2.0);
    const __m256d absMask = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7fffffffffffffff));
    int j = first;
    for (; j + 4 <= floorLines; j += 4) {
        __m256d x = _mm256_loadu_pd(&l.re[j]);
        __m256d y = _mm256_loadu_pd(&l.im[j]);
        __m256d e = _mm256_add_pd(_mm256_mul_pd(x, x), _mm256_mul_pd(y, y));
        const __m256d low = _mm256_cmp_pd(e, floorEnergy, _CMP_LE_OQ);
        e = _mm256_blendv_pd(e, floorEnergy, low);
        x = _mm256_blendv_pd(x, floorX, low);
        y = _mm256_andnot_pd(low, y);
        _mm256_storeu_pd(&l.energy[j], e);
        const __m256d magnitude = _mm256_sqrt_pd(e);
        const __m256d rPred = _mm256_sub_pd(_mm256_mul_pd(two, _mm256_loadu_pd(&l.rOld[j])),
                                            _mm256_loadu_pd(&l.rOldest[j]));
        const __m256d c1 = _mm256_loadu_pd(&l.cosOld[j]);
        const __m256d s1 = _mm256_loadu_pd(&l.sinOld[j]);
        const __m256d c2 = _mm256_loadu_pd(&l.cosOldest[j]);
        const __m256d s2 = _mm256_loadu_pd(&l.sinOldest[j]);
        const __m256d c11 = _mm256_sub_pd(_mm256_mul_pd(c1, c1), _mm256_mul_pd(s1, s1));
        const __m256d s11 = _mm256_mul_pd(_mm256_mul_pd(two, c1), s1);
        const __m256d cPred = _mm256_add_pd(_mm256_mul_pd(c11, c2), _mm256_mul_pd(s11, s2));
        const __m256d sPred = _mm256_sub_pd(_mm256_mul_pd(s11, c2), _mm256_mul_pd(c11, s2));
        _mm256_storeu_pd(&l.rNew[j], magnitude);
        const __m256d positive = _mm256_cmp_pd(magnitude, zero, _CMP_GT_OQ);
        _mm256_storeu_pd(&l.cosNew[j],
                         _mm256_blendv_pd(one, _mm256_div_pd(x, magnitude), positive));
        _mm256_storeu_pd(&l.sinNew[j], _mm256_and_pd(positive, _mm256_div_pd(y, magnitude)));
        const __m256d a = _mm256_sub_pd(x, _mm256_mul_pd(rPred, cPred));
        const __m256d b = _mm256_sub_pd(y, _mm256_mul_pd(rPred, sPred));
        const __m256d d = _mm256_add_pd(magnitude, _mm256_and_pd(rPred, absMask));
        const __m256d nonzero = _mm256_cmp_pd(d, zero, _CMP_NEQ_UQ);
        const __m256d ratio = _mm256_div_pd(
            _mm256_sqrt_pd(_mm256_add_pd(_mm256_mul_pd(a, a), _mm256_mul_pd(b, b))), d);
        _mm256_storeu_pd(&l.c[j], _mm256_and_pd(nonzero, ratio));
    }
    return j;
}

// bit allocation: the part quantiser on 12 samples, four at a time.
KESTREL_AVX2 bool quantisePartAvx2(const double* samples, std::uint32_t* codes, int stride,
                                   double factor, double a, double b, int n, std::uint32_t largest)
{
    const __m256d factorV = _mm256_set1_pd(factor);
    const __m256d aV = _mm256_set1_pd(a);
    const __m256d bV = _mm256_set1_pd(b);
    const __m256d one = _mm256_set1_pd(1.0);
    const __m256d zero = _mm256_setzero_pd();
    const __m256d scale = _mm256_set1_pd(double(1u << n));
    const __m256d absMask = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7fffffffffffffff));
    const __m128i largestV = _mm_set1_epi32(int(largest));
    int overRange = 0;
    for (int block = 0; block < 12; block += 4) {
        const __m256d x = _mm256_div_pd(
            _mm256_set_pd(samples[(block + 3) * stride], samples[(block + 2) * stride],
                          samples[(block + 1) * stride], samples[block * stride]),
            factorV);
        overRange |= _mm256_movemask_pd(_mm256_cmp_pd(_mm256_and_pd(x, absMask), one, _CMP_GT_OQ));
        const __m256d y = _mm256_add_pd(_mm256_mul_pd(x, aV), bV);
        const __m256d positive = _mm256_cmp_pd(y, zero, _CMP_GE_OQ);
        const __m256d v = _mm256_blendv_pd(_mm256_max_pd(_mm256_add_pd(y, one), zero),
                                           _mm256_min_pd(y, one), positive);
        // The sign bit 2^n as a value: exact in a double and in an int.
        const __m128i sign = _mm256_cvttpd_epi32(_mm256_and_pd(positive, scale));
        const __m128i code = _mm_min_epi32(
            _mm_or_si128(_mm256_cvttpd_epi32(_mm256_mul_pd(v, scale)), sign), largestV);
        codes[block * stride] = std::uint32_t(_mm_extract_epi32(code, 0));
        codes[(block + 1) * stride] = std::uint32_t(_mm_extract_epi32(code, 1));
        codes[(block + 2) * stride] = std::uint32_t(_mm_extract_epi32(code, 2));
        codes[(block + 3) * stride] = std::uint32_t(_mm_extract_epi32(code, 3));
    }
    return overRange != 0;
}

void butterfliesAvx2(double* re, double* im, int size, const double* cosine, const double* sine)
{
    butterfliesSse2From(re, im, size, cosine, sine, butterflyStages(re, im, size, cosine, sine));
}

void predictLinesAvx2(const psycho_loops::Lines& l, int count, int floorLines)
{
    predictLinesSse2From(l, predictLineFours(l, 0, std::min(count, floorLines)), count, floorLines);
}

} // namespace

void fillAvx2AudioKernels(AudioKernels& k)
{
    k.partialSums = partialSumsAvx2;
    k.matrixProducts = matrixProductsAvx2;
    k.butterflies = butterfliesAvx2;
    k.predictLines = predictLinesAvx2;
    k.quantisePart = quantisePartAvx2;
}

} // namespace kestrel
