// SPDX-License-Identifier: GPL-2.0-or-later
// AVX2 colour conversion and exact quantisers, installed over the SSE2 ones
// when the processor has AVX2. Eight pixels a step; the
// arithmetic is that of kernels_sse2_convert.cpp operation for operation
// (this file is built without fused multiply-add, so every product and sum
// is rounded on its own as in the plain path). The quantisers give the
// levels of the plain division, as their SSE2 versions do.

#include "video/kernels/kernels_simd.h"

#include <algorithm>
#include <immintrin.h>

namespace kestrel {

namespace {

inline __m256 mul(__m256 a, float k)
{
    return _mm256_mul_ps(a, _mm256_set1_ps(k));
}

struct Channels {
    __m256 r, g, b;
};
// Eight 32-bit words holding B, G, R in their low three bytes.
inline Channels split(__m256i words)
{
    const __m256i byte = _mm256_set1_epi32(0xFF);
    return {_mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srli_epi32(words, 16), byte)),
            _mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srli_epi32(words, 8), byte)),
            _mm256_cvtepi32_ps(_mm256_and_si256(words, byte))};
}

// The low byte of each of eight 32-bit values, stored at out.
inline void storeLowBytes(__m256i v, std::uint8_t* out)
{
    v = _mm256_and_si256(v, _mm256_set1_epi32(0xFF));
    const __m128i words =
        _mm_packs_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(words, words));
}

inline __m256i fixed(__m256 v)
{
    return _mm256_cvttps_epi32(v);
}

void store24(const Channels& c, std::uint8_t* y, std::uint8_t* cb, std::uint8_t* cr)
{
    constexpr float s = 32768.0f;
    const __m256i vy =
        _mm256_add_epi32(fixed(_mm256_add_ps(mul(c.g, 0.587f * s), mul(c.r, 0.299f * s))),
                         fixed(mul(c.b, 0.114f * s)));
    const __m256i vcb =
        _mm256_add_epi32(fixed(_mm256_sub_ps(mul(c.g, -0.33126f * s), mul(c.r, 0.16874f * s))),
                         fixed(_mm256_add_ps(mul(c.b, 0.5f * s), _mm256_set1_ps(128.0f * s))));
    const __m256i vcr =
        _mm256_add_epi32(fixed(_mm256_sub_ps(mul(c.r, 0.5f * s), mul(c.g, 0.41869f * s))),
                         fixed(_mm256_sub_ps(_mm256_set1_ps(128.0f * s), mul(c.b, 0.08131f * s))));
    storeLowBytes(_mm256_srai_epi32(vy, 15), y);
    storeLowBytes(_mm256_srai_epi32(vcb, 15), cb);
    storeLowBytes(_mm256_srai_epi32(vcr, 15), cr);
}

void store32(const Channels& c, std::uint8_t* y, std::uint8_t* cb, std::uint8_t* cr)
{
    const __m256 offset = _mm256_set1_ps(128.0f);
    const __m256 vy =
        _mm256_add_ps(_mm256_add_ps(mul(c.r, 0.299f), mul(c.g, 0.587f)), mul(c.b, 0.114f));
    const __m256 vcb = _mm256_add_ps(
        _mm256_add_ps(_mm256_add_ps(mul(c.r, -0.16874f), mul(c.g, -0.33126f)), mul(c.b, 0.5f)),
        offset);
    const __m256 vcr = _mm256_add_ps(
        _mm256_add_ps(_mm256_add_ps(mul(c.r, 0.5f), mul(c.g, -0.41869f)), mul(c.b, -0.08131f)),
        offset);
    storeLowBytes(fixed(vy), y);
    storeLowBytes(fixed(vcb), cb);
    storeLowBytes(fixed(vcr), cr);
}

void convertRow24Avx2(const std::uint8_t* src, int count, std::uint8_t* y, std::uint8_t* cb,
                      std::uint8_t* cr)
{
    // Pixels 0-3 from the 16 bytes at src, 4-7 from those at src + 12, one
    // pixel a 32-bit lane.
    const __m256i spread = _mm256_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1, 0,
                                            1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
    int x = 0;
    // The second load ends inside pixel 9.
    for (; x + 10 <= count; x += 8, src += 24) {
        const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
        const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 12));
        const __m256i words =
            _mm256_shuffle_epi8(_mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1), spread);
        store24(split(words), y + x, cb + x, cr + x);
    }
    convertRow24Plain(src, count - x, y + x, cb + x, cr + x);
}

void convertRow32Avx2(const std::uint8_t* src, int count, std::uint8_t* y, std::uint8_t* cb,
                      std::uint8_t* cr)
{
    int x = 0;
    for (; x + 8 <= count; x += 8, src += 32)
        store32(split(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(src))), y + x, cb + x,
                cr + x);
    convertRow32Plain(src, count - x, y + x, cb + x, cr + x);
}

// The exact intra quantiser of the SSE2 set, eight values to a register:
// floor((16a + floor(3q / 8)) / q) with q = W mquant as a rounded
// single-precision quotient, which truncates to the floor wherever the level
// is below 256 (see quantIntraExactSse2).
int quantIntraExactAvx2(const std::int16_t* src, std::int16_t* dst, int dcPrecision,
                        const std::uint8_t* intraMatrix, int mquant)
{
    mquant = std::clamp(mquant, 1, 62);
    const int d = 8 >> std::clamp(dcPrecision, 0, 3);
    const int x = src[0];
    const auto dc = static_cast<std::int16_t>(x >= 0 ? (x + d / 2) / d : -((d / 2 - x) / d));

    const __m256i one = _mm256_set1_epi32(1);
    const __m256i m = _mm256_set1_epi32(mquant);
    const __m256i limit = _mm256_set1_epi32(255);
    auto levels = [&](int k) {
        const __m256i w = _mm256_max_epi32(_mm256_cvtepu8_epi32(_mm_loadl_epi64(
                                               reinterpret_cast<const __m128i*>(intraMatrix + k))),
                                           one);
        const __m256i q = _mm256_mullo_epi32(w, m);
        const __m256i bias = _mm256_srli_epi32(_mm256_add_epi32(q, _mm256_slli_epi32(q, 1)), 3);
        const __m256i v =
            _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + k)));
        const __m256i n = _mm256_add_epi32(_mm256_slli_epi32(_mm256_abs_epi32(v), 4), bias);
        const __m256i y =
            _mm256_cvttps_epi32(_mm256_div_ps(_mm256_cvtepi32_ps(n), _mm256_cvtepi32_ps(q)));
        return _mm256_sign_epi32(_mm256_min_epi32(y, limit), v);
    };
    for (int k = 0; k < 64; k += 16) {
        const __m256i packed = _mm256_packs_epi32(levels(k), levels(k + 8));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + k),
                            _mm256_permute4x64_epi64(packed, _MM_SHUFFLE(3, 1, 2, 0)));
    }
    dst[0] = dc;
    return 1;
}

// The exact non-intra quantiser of the SSE2 set (the same 16-bit
// reciprocals and shift), sixteen values to a register.
int quantNonIntraExactAvx2(const std::int16_t* src, std::int16_t* dst, int mquant)
{
    const int step = 4 * std::clamp(mquant, 1, 62);
    __m256i v[4], a[4];
    for (int k = 0; k < 4; ++k) {
        v[k] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 16 * k));
        a[k] = _mm256_abs_epi16(v[k]); // 32768 for -32768, as an unsigned value
    }
    const __m256i peak256 =
        _mm256_max_epu16(_mm256_max_epu16(a[0], a[1]), _mm256_max_epu16(a[2], a[3]));
    __m128i peak =
        _mm_max_epu16(_mm256_castsi256_si128(peak256), _mm256_extracti128_si256(peak256, 1));
    peak = _mm_max_epu16(peak, _mm_srli_si128(peak, 8));
    peak = _mm_max_epu16(peak, _mm_srli_si128(peak, 4));
    peak = _mm_max_epu16(peak, _mm_srli_si128(peak, 2));
    const int largest = _mm_cvtsi128_si32(peak) & 0xFFFF;
    if (4 * largest + 1 < step) { // the usual case: nothing survives
        const __m256i zero = _mm256_setzero_si256();
        for (int k = 0; k < 4; ++k)
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 16 * k), zero);
        return 0;
    }
    if (largest > 4095)
        return quantNonIntraExactPlain(src, dst, mquant);
    int log2Step = 0;
    while ((1 << log2Step) < step)
        ++log2Step;
    const int shift = 14 + log2Step;
    const __m256i m = _mm256_set1_epi16(short(((1 << shift) + step - 1) / step));
    const __m128i count = _mm_cvtsi32_si128(shift - 16);
    const __m256i one = _mm256_set1_epi16(1);
    const __m256i limit = _mm256_set1_epi16(255);
    __m256i any = _mm256_setzero_si256();
    for (int k = 0; k < 4; ++k) {
        const __m256i n = _mm256_add_epi16(_mm256_slli_epi16(a[k], 2), one);
        const __m256i level =
            _mm256_min_epi16(_mm256_srl_epi16(_mm256_mulhi_epu16(n, m), count), limit);
        any = _mm256_or_si256(any, level);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 16 * k),
                            _mm256_sign_epi16(level, v[k]));
    }
    return _mm256_testz_si256(any, any) ? 0 : 1;
}

} // namespace

void fillAvx2Kernels(KernelTable& table)
{
    table.convertRow24 = convertRow24Avx2;
    table.convertRow32 = convertRow32Avx2;
    table.quantIntraExact = quantIntraExactAvx2;
    table.quantNonIntraExact = quantNonIntraExactAvx2;
}

} // namespace kestrel
