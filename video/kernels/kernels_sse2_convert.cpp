// SPDX-License-Identifier: GPL-2.0-or-later
// SSE2 colour conversion, studio levels and 4:2:0 subsampling. The conversion
// repeats the single-precision arithmetic of the plain path operation for
// operation (products, sums and the truncating conversion to integer in the
// same order, none fused), so every sample is the plain one; the 24-bit path
// computes the terms its plain twin looks up in tables built by the same
// expressions.

#include "video/kernels/kernels_simd.h"

#include <cstring>
#include <emmintrin.h>

namespace kestrel {

namespace {

inline __m128 mul(__m128 a, float k)
{
    return _mm_mul_ps(a, _mm_set1_ps(k));
}

// Four pixels' channels as floats from four 32-bit words holding B, G, R in
// their low three bytes.
struct Channels {
    __m128 r, g, b;
};
inline Channels split(__m128i words)
{
    const __m128i byte = _mm_set1_epi32(0xFF);
    return {_mm_cvtepi32_ps(_mm_and_si128(_mm_srli_epi32(words, 16), byte)),
            _mm_cvtepi32_ps(_mm_and_si128(_mm_srli_epi32(words, 8), byte)),
            _mm_cvtepi32_ps(_mm_and_si128(words, byte))};
}

struct Ycc4 {
    __m128i y, cb, cr;
};

// The 24-bit path: int32((rg part) * 32768) + int32((b part) * 32768), then
// >> 15, both terms as the conversion tables build them. Scaling by a power
// of two commutes with every rounding here (no value comes near the float
// limits), so the constants carry the factor 32768 and the products, sums
// and truncations are those of the tables.
inline Ycc4 convert24(const Channels& c)
{
    constexpr float s = 32768.0f;
    const __m128i y =
        _mm_add_epi32(_mm_cvttps_epi32(_mm_add_ps(mul(c.g, 0.587f * s), mul(c.r, 0.299f * s))),
                      _mm_cvttps_epi32(mul(c.b, 0.114f * s)));
    const __m128i cb =
        _mm_add_epi32(_mm_cvttps_epi32(_mm_sub_ps(mul(c.g, -0.33126f * s), mul(c.r, 0.16874f * s))),
                      _mm_cvttps_epi32(_mm_add_ps(mul(c.b, 0.5f * s), _mm_set1_ps(128.0f * s))));
    const __m128i cr = _mm_add_epi32(
        _mm_cvttps_epi32(_mm_sub_ps(mul(c.r, 0.5f * s), mul(c.g, 0.41869f * s))),
        _mm_cvttps_epi32(_mm_sub_ps(_mm_set1_ps(128.0f * s), mul(c.b, 0.08131f * s))));
    return {_mm_srai_epi32(y, 15), _mm_srai_epi32(cb, 15), _mm_srai_epi32(cr, 15)};
}

// The 32-bit path: the per-pixel formula, truncated.
inline Ycc4 convert32(const Channels& c)
{
    const __m128 offset = _mm_set1_ps(128.0f);
    const __m128 y = _mm_add_ps(_mm_add_ps(mul(c.r, 0.299f), mul(c.g, 0.587f)), mul(c.b, 0.114f));
    const __m128 cb = _mm_add_ps(
        _mm_add_ps(_mm_add_ps(mul(c.r, -0.16874f), mul(c.g, -0.33126f)), mul(c.b, 0.5f)), offset);
    const __m128 cr = _mm_add_ps(
        _mm_add_ps(_mm_add_ps(mul(c.r, 0.5f), mul(c.g, -0.41869f)), mul(c.b, -0.08131f)), offset);
    return {_mm_cvttps_epi32(y), _mm_cvttps_epi32(cb), _mm_cvttps_epi32(cr)};
}

// Eight 32-bit values to their low bytes (the plain path's conversion to
// an 8-bit sample), stored at out.
inline void storeLowBytes(__m128i a, __m128i b, std::uint8_t* out)
{
    const __m128i byte = _mm_set1_epi32(0xFF);
    const __m128i words = _mm_packs_epi32(_mm_and_si128(a, byte), _mm_and_si128(b, byte));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(words, words));
}

inline std::uint32_t word(const std::uint8_t* p)
{
    std::uint32_t w;
    std::memcpy(&w, p, 4);
    return w;
}

// Pixels k..k+3 of a 24-bit row (reads one byte past pixel k+3).
inline __m128i words24(const std::uint8_t* p)
{
    const __m128i a =
        _mm_unpacklo_epi32(_mm_cvtsi32_si128(int(word(p))), _mm_cvtsi32_si128(int(word(p + 3))));
    const __m128i b = _mm_unpacklo_epi32(_mm_cvtsi32_si128(int(word(p + 6))),
                                         _mm_cvtsi32_si128(int(word(p + 9))));
    return _mm_unpacklo_epi64(a, b);
}

void convertRow24Sse2(const std::uint8_t* src, int count, std::uint8_t* y, std::uint8_t* cb,
                      std::uint8_t* cr)
{
    int x = 0;
    // Eight pixels a step while a ninth follows (the last word read ends in
    // it).
    for (; x + 8 < count; x += 8, src += 24) {
        const Ycc4 a = convert24(split(words24(src)));
        const Ycc4 b = convert24(split(words24(src + 12)));
        storeLowBytes(a.y, b.y, y + x);
        storeLowBytes(a.cb, b.cb, cb + x);
        storeLowBytes(a.cr, b.cr, cr + x);
    }
    convertRow24Plain(src, count - x, y + x, cb + x, cr + x);
}

void convertRow32Sse2(const std::uint8_t* src, int count, std::uint8_t* y, std::uint8_t* cb,
                      std::uint8_t* cr)
{
    int x = 0;
    for (; x + 8 <= count; x += 8, src += 32) {
        const Ycc4 a = convert32(split(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src))));
        const Ycc4 b =
            convert32(split(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 16))));
        storeLowBytes(a.y, b.y, y + x);
        storeLowBytes(a.cb, b.cb, cb + x);
        storeLowBytes(a.cr, b.cr, cr + x);
    }
    convertRow32Plain(src, count - x, y + x, cb + x, cr + x);
}

void subsample420Sse2(const std::uint8_t* work, std::uint8_t* out, int codedWidth, int codedHeight)
{
    const int cw = codedWidth / 2, ch = codedHeight / 2;
    const __m128i even = _mm_set1_epi16(0xFF);
    // Sum of the two bytes of each 16-bit lane.
    auto pairs = [&](__m128i v) {
        return _mm_add_epi16(_mm_and_si128(v, even), _mm_srli_epi16(v, 8));
    };
    for (int row = 0; row < ch; ++row) {
        const std::uint8_t* r0 = work + std::size_t(2 * row) * std::size_t(codedWidth);
        const std::uint8_t* r1 = r0 + codedWidth;
        std::uint8_t* o = out + std::size_t(row) * std::size_t(cw);
        int x = 0;
        for (; x + 16 <= cw; x += 16) {
            const auto load = [](const std::uint8_t* p) {
                return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            };
            const __m128i lo =
                _mm_srli_epi16(_mm_add_epi16(pairs(load(r0 + 2 * x)), pairs(load(r1 + 2 * x))), 2);
            const __m128i hi = _mm_srli_epi16(
                _mm_add_epi16(pairs(load(r0 + 2 * x + 16)), pairs(load(r1 + 2 * x + 16))), 2);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(o + x), _mm_packus_epi16(lo, hi));
        }
        for (; x < cw; ++x)
            o[x] = std::uint8_t((r0[2 * x] + r0[2 * x + 1] + r1[2 * x] + r1[2 * x + 1]) >> 2);
    }
}

// x / 255 for 0 <= x < 65535 is the high half of (x + 1) * 257; the
// callers pass x + 1.
inline __m128i divideBy255(__m128i xPlusOne)
{
    return _mm_mulhi_epu16(xPlusOne, _mm_set1_epi16(257));
}

// Eight samples in 16-bit lanes: 16 + (v * 219 + 237) / 255, or for chroma
// 128 +- (|(v - 128) * 224| + 127) / 255 with the sign of v - 128.
inline __m128i studio8(__m128i v, bool chroma)
{
    if (!chroma)
        return _mm_add_epi16(divideBy255(_mm_add_epi16(_mm_mullo_epi16(v, _mm_set1_epi16(219)),
                                                       _mm_set1_epi16(238))),
                             _mm_set1_epi16(16));
    const __m128i c = _mm_mullo_epi16(_mm_sub_epi16(v, _mm_set1_epi16(128)), _mm_set1_epi16(224));
    const __m128i sign = _mm_srai_epi16(c, 15);
    const __m128i magnitude = _mm_sub_epi16(_mm_xor_si128(c, sign), sign);
    const __m128i q = divideBy255(_mm_add_epi16(magnitude, _mm_set1_epi16(128)));
    return _mm_add_epi16(_mm_sub_epi16(_mm_xor_si128(q, sign), sign), _mm_set1_epi16(128));
}

void studioRangeSse2(std::uint8_t* samples, std::size_t count, bool chroma)
{
    const __m128i zero = _mm_setzero_si128();
    std::size_t n = 0;
    for (; n + 16 <= count; n += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(samples + n));
        const __m128i lo = studio8(_mm_unpacklo_epi8(v, zero), chroma);
        const __m128i hi = studio8(_mm_unpackhi_epi8(v, zero), chroma);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(samples + n), _mm_packus_epi16(lo, hi));
    }
    if (n < count)
        studioRangePlain(samples + n, count - n, chroma);
}

} // namespace

void fillSse2ConversionKernels(KernelTable& table)
{
    table.studioRange = studioRangeSse2;
    table.convertRow24 = convertRow24Sse2;
    table.convertRow32 = convertRow32Sse2;
    table.subsample420 = subsample420Sse2;
}

} // namespace kestrel
