// The AVX2 forms of the audio stage's hot loops: four values per operation,
// each lane doing what the plain loop does for its value. Compiled for AVX2
// only (never FMA), so no multiply and add are fused.
#include "audio/audio_simd.h"
#include "audio/psycho_model2.h"

#if defined(__x86_64__) && defined(__SSE2__)
#include <immintrin.h>
// The attribute turns on AVX2 for each marked function alone, so the rest of the file keeps the
// baseline instruction set. Callers have to choose these forms at run time, since a processor
// without AVX2 faults on them.
#define KESTREL_AVX2 __attribute__((target("avx2")))
#endif

namespace kestrel {

#if defined(KESTREL_AVX2)

namespace audio_avx2 {

// Each y[i] sums eight products spaced 64 apart, so window and history must hold 512 values; y[5]
// takes indices 5, 69, 133 and so on up to 453. The terms are added in rising j, which keeps the
// rounding of a scalar loop in that order.
KESTREL_AVX2 void partialSums(const double* window, const double* history, double y[64])
{
    for (int i = 0; i < 64; i += 4) {
        __m256d sum = _mm256_setzero_pd();
        for (int j = 0; j < 8; ++j)
            sum = _mm256_add_pd(sum, _mm256_mul_pd(_mm256_loadu_pd(&window[i + 64 * j]),
                                                   _mm256_loadu_pd(&history[i + 64 * j])));
        _mm256_storeu_pd(&y[i], sum);
    }
}

// Adds onto what even and odd already hold, so the caller must set them first. Even-numbered z
// values feed even through evenMatrix, odd-numbered ones feed odd through oddMatrix.
KESTREL_AVX2 void matrixProducts(const double (*evenMatrix)[16], const double (*oddMatrix)[16],
                                 const double z[32], double even[16], double odd[16])
{
    __m256d e[4], o[4];
    for (int q = 0; q < 4; ++q) {
        e[q] = _mm256_loadu_pd(&even[4 * q]);
        o[q] = _mm256_loadu_pd(&odd[4 * q]);
    }
    // The matrices are stored input first: row h holds the 16 weights of one z value. Spreading
    // that value over all lanes therefore needs no horizontal adds.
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

} // namespace audio_avx2

#else

namespace audio_avx2 {

// These empty forms leave the output arrays as they were, so a build without AVX2 has to take
// another path for its sums and products.
void partialSums(const double*, const double*, double*)
{
}
void matrixProducts(const double (*)[16], const double (*)[16], const double*, double*, double*)
{
}

} // namespace audio_avx2

#endif

} // namespace kestrel
