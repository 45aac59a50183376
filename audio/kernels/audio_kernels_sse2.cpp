// SPDX-License-Identifier: GPL-2.0-or-later
// SSE2 audio kernel set: two values per operation, each lane doing what the
// plain loop does for its value.

#include "audio/kernels/audio_kernels_simd.h"

#include <cmath>
#include <emmintrin.h>

namespace kestrel {

namespace {

void partialSumsSse2(const double* window, const double* history, double y[64])
{
    for (int i = 0; i < 64; i += 2) {
        __m128d sum = _mm_setzero_pd();
        for (int j = 0; j < 8; ++j)
            sum = _mm_add_pd(sum, _mm_mul_pd(_mm_loadu_pd(&window[i + 64 * j]),
                                             _mm_load_pd(&history[i + 64 * j])));
        _mm_store_pd(&y[i], sum);
    }
}

void matrixProductsSse2(const double (*evenMatrix)[16], const double (*oddMatrix)[16],
                        const double z[32], double even[16], double odd[16])
{
    for (int h = 0; h < 16; ++h) {
        const __m128d ze = _mm_set1_pd(z[2 * h]);
        const __m128d zo = _mm_set1_pd(z[2 * h + 1]);
        for (int i = 0; i < 16; i += 2) {
            _mm_store_pd(&even[i], _mm_add_pd(_mm_load_pd(&even[i]),
                                              _mm_mul_pd(_mm_load_pd(&evenMatrix[h][i]), ze)));
            _mm_store_pd(&odd[i], _mm_add_pd(_mm_load_pd(&odd[i]),
                                             _mm_mul_pd(_mm_load_pd(&oddMatrix[h][i]), zo)));
        }
    }
}

void subbandPeaksSse2(const double (*blocks)[32], double peak[32])
{
    const __m128d absMask = _mm_castsi128_pd(_mm_set1_epi64x(0x7fffffffffffffff));
    for (int sb = 0; sb < 32; sb += 2) {
        __m128d largest = _mm_setzero_pd();
        for (int j = 0; j < 12; ++j)
            largest = _mm_max_pd(largest, _mm_and_pd(_mm_loadu_pd(&blocks[j][sb]), absMask));
        _mm_store_pd(&peak[sb], largest);
    }
}

void butterfliesSse2(double* re, double* im, int size, const double* cosine, const double* sine)
{
    butterfliesSse2From(re, im, size, cosine, sine, size);
}

void predictLinesSse2(const psycho_loops::Lines& l, int count, int floorLines)
{
    predictLinesSse2From(l, 0, count, floorLines);
}

void spreadSse2(const double* byColumn, const int* low, const int* high, int parts,
                const double* groupedE, const double* groupedC, double* spreadE, double* spreadC)
{
    // Rows in pairs from the even low row; the row after the high one, when
    // it is taken along, has a zero coefficient.
    for (int k = 0; k < parts; ++k) {
        const double* column = &byColumn[k * 64];
        const __m128d ge = _mm_set1_pd(groupedE[k]);
        const __m128d gc = _mm_set1_pd(groupedC[k]);
        for (int j = low[k]; j <= high[k]; j += 2) {
            const __m128d s = _mm_load_pd(&column[j]);
            _mm_store_pd(&spreadE[j], _mm_add_pd(_mm_load_pd(&spreadE[j]), _mm_mul_pd(s, ge)));
            _mm_store_pd(&spreadC[j], _mm_add_pd(_mm_load_pd(&spreadC[j]), _mm_mul_pd(s, gc)));
        }
    }
}

bool quantisePartSse2(const double* samples, std::uint32_t* codes, int stride, double factorIn,
                      double aIn, double bIn, int n, std::uint32_t largestIn)
{
    // Two blocks at a time, the sign choice as a mask instead of a branch:
    // min(y, 1) and max(y + 1, 0) as the plain code takes them (at y + 1 = 0
    // both give a zero that truncates to code 0).
    const __m128d factor = _mm_set1_pd(factorIn);
    const __m128d a = _mm_set1_pd(aIn);
    const __m128d b = _mm_set1_pd(bIn);
    const __m128d one = _mm_set1_pd(1.0);
    const __m128d zero = _mm_setzero_pd();
    const __m128d scale = _mm_set1_pd(double(1u << n));
    const __m128d absMask = _mm_castsi128_pd(_mm_set1_epi64x(0x7fffffffffffffff));
    const __m128i signBit = _mm_set1_epi32(int(1u << n));
    const __m128i largest = _mm_set1_epi32(int(largestIn));
    int overRange = 0;
    for (int block = 0; block < 12; block += 2) {
        const __m128d x =
            _mm_div_pd(_mm_set_pd(samples[(block + 1) * stride], samples[block * stride]), factor);
        overRange |= _mm_movemask_pd(_mm_cmpgt_pd(_mm_and_pd(x, absMask), one));
        const __m128d y = _mm_add_pd(_mm_mul_pd(x, a), b);
        const __m128d positive = _mm_cmpge_pd(y, zero);
        const __m128d v = _mm_or_pd(_mm_and_pd(positive, _mm_min_pd(y, one)),
                                    _mm_andnot_pd(positive, _mm_max_pd(_mm_add_pd(y, one), zero)));
        const __m128i sign = _mm_shuffle_epi32(_mm_castpd_si128(positive), _MM_SHUFFLE(3, 3, 2, 0));
        __m128i code =
            _mm_or_si128(_mm_cvttpd_epi32(_mm_mul_pd(v, scale)), _mm_and_si128(sign, signBit));
        const __m128i over = _mm_cmpgt_epi32(code, largest);
        code = _mm_or_si128(_mm_and_si128(over, largest), _mm_andnot_si128(over, code));
        codes[block * stride] = std::uint32_t(_mm_cvtsi128_si32(code));
        codes[(block + 1) * stride] = std::uint32_t(_mm_cvtsi128_si32(_mm_srli_si128(code, 4)));
    }
    return overRange != 0;
}

} // namespace

void butterfliesSse2From(double* re, double* im, int size, const double* cosine, const double* sine,
                         int le)
{
    // Two neighbouring butterflies (j, j + 1) of every block at once; the
    // last stage (one butterfly per block) plain.
    const int stride0 = 1024 / size;
    for (; le >= 4; le /= 2) {
        const int half = le / 2;
        const int stride = stride0 * (size / le);
        for (int j = 0; j < half; j += 2) {
            const __m128d wr = _mm_set_pd(cosine[(j + 1) * stride], cosine[j * stride]);
            const __m128d wi = _mm_set_pd(sine[(j + 1) * stride], sine[j * stride]);
            for (int i = j; i < size; i += le) {
                const int ip = i + half;
                const __m128d ar = _mm_loadu_pd(&re[i]);
                const __m128d ai = _mm_loadu_pd(&im[i]);
                const __m128d br = _mm_loadu_pd(&re[ip]);
                const __m128d bi = _mm_loadu_pd(&im[ip]);
                const __m128d tr = _mm_sub_pd(ar, br);
                const __m128d ti = _mm_sub_pd(ai, bi);
                _mm_storeu_pd(&re[i], _mm_add_pd(ar, br));
                _mm_storeu_pd(&im[i], _mm_add_pd(ai, bi));
                _mm_storeu_pd(&re[ip], _mm_sub_pd(_mm_mul_pd(tr, wr), _mm_mul_pd(ti, wi)));
                _mm_storeu_pd(&im[ip], _mm_add_pd(_mm_mul_pd(tr, wi), _mm_mul_pd(ti, wr)));
            }
        }
    }
    if (size >= 2) {
        const double wr = cosine[0];
        const double wi = sine[0];
        for (int i = 0; i < size; i += 2) {
            const double tr = re[i] - re[i + 1];
            const double ti = im[i] - im[i + 1];
            re[i] += re[i + 1];
            im[i] += im[i + 1];
            re[i + 1] = tr * wr - ti * wi;
            im[i + 1] = tr * wi + ti * wr;
        }
    }
}

void predictLinesSse2From(const psycho_loops::Lines& l, int j, int count, int floorLines)
{
    // Two lines at a time, the choices as masks; sqrt and division are
    // exact in both forms. Pairs lie wholly below floorLines or above it.
    const __m128d floorEnergy = _mm_set1_pd(0.0005);
    const __m128d floorX = _mm_set1_pd(std::sqrt(0.0005));
    const __m128d zero = _mm_setzero_pd();
    const __m128d one = _mm_set1_pd(1.0);
    const __m128d two = _mm_set1_pd(2.0);
    const __m128d absMask = _mm_castsi128_pd(_mm_set1_epi64x(0x7fffffffffffffff));
    for (; j + 2 <= count && (j + 2 <= floorLines || j >= floorLines); j += 2) {
        __m128d x = _mm_loadu_pd(&l.re[j]);
        __m128d y = _mm_loadu_pd(&l.im[j]);
        __m128d e = _mm_add_pd(_mm_mul_pd(x, x), _mm_mul_pd(y, y));
        if (j < floorLines) {
            const __m128d low = _mm_cmple_pd(e, floorEnergy);
            e = _mm_or_pd(_mm_and_pd(low, floorEnergy), _mm_andnot_pd(low, e));
            x = _mm_or_pd(_mm_and_pd(low, floorX), _mm_andnot_pd(low, x));
            y = _mm_andnot_pd(low, y);
        }
        _mm_storeu_pd(&l.energy[j], e);
        const __m128d magnitude = _mm_sqrt_pd(e);
        const __m128d rPred =
            _mm_sub_pd(_mm_mul_pd(two, _mm_loadu_pd(&l.rOld[j])), _mm_loadu_pd(&l.rOldest[j]));
        const __m128d c1 = _mm_loadu_pd(&l.cosOld[j]);
        const __m128d s1 = _mm_loadu_pd(&l.sinOld[j]);
        const __m128d c2 = _mm_loadu_pd(&l.cosOldest[j]);
        const __m128d s2 = _mm_loadu_pd(&l.sinOldest[j]);
        const __m128d c11 = _mm_sub_pd(_mm_mul_pd(c1, c1), _mm_mul_pd(s1, s1));
        const __m128d s11 = _mm_mul_pd(_mm_mul_pd(two, c1), s1);
        const __m128d cPred = _mm_add_pd(_mm_mul_pd(c11, c2), _mm_mul_pd(s11, s2));
        const __m128d sPred = _mm_sub_pd(_mm_mul_pd(s11, c2), _mm_mul_pd(c11, s2));
        _mm_storeu_pd(&l.rNew[j], magnitude);
        const __m128d positive = _mm_cmpgt_pd(magnitude, zero);
        _mm_storeu_pd(&l.cosNew[j], _mm_or_pd(_mm_and_pd(positive, _mm_div_pd(x, magnitude)),
                                              _mm_andnot_pd(positive, one)));
        _mm_storeu_pd(&l.sinNew[j], _mm_and_pd(positive, _mm_div_pd(y, magnitude)));
        const __m128d a = _mm_sub_pd(x, _mm_mul_pd(rPred, cPred));
        const __m128d b = _mm_sub_pd(y, _mm_mul_pd(rPred, sPred));
        const __m128d d = _mm_add_pd(magnitude, _mm_and_pd(rPred, absMask));
        const __m128d nonzero = _mm_cmpneq_pd(d, zero);
        const __m128d ratio =
            _mm_div_pd(_mm_sqrt_pd(_mm_add_pd(_mm_mul_pd(a, a), _mm_mul_pd(b, b))), d);
        _mm_storeu_pd(&l.c[j], _mm_and_pd(nonzero, ratio));
    }
    predictLinesPlain(l, j, count, floorLines);
}

void fillSse2AudioKernels(AudioKernels& k)
{
    k.partialSums = partialSumsSse2;
    k.matrixProducts = matrixProductsSse2;
    k.subbandPeaks = subbandPeaksSse2;
    k.butterflies = butterfliesSse2;
    k.predictLines = predictLinesSse2;
    k.spread = spreadSse2;
    k.quantisePart = quantisePartSse2;
}

} // namespace kestrel
