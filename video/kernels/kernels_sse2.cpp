// SPDX-License-Identifier: GPL-2.0-or-later
// SSE2 kernel set, computing exactly the arithmetic of the MMX-era set:
// exact block measures (no early stop in sad16), the 14-bit forward transform with its rounding
// biases and the 15-bit inverse transform with 16-bit wrap-around and saturation, whose output is
// not clamped. Sixteen-bit lanes hold one whole 8-sample row, so a pass works on all eight columns
// at once.

#include "video/kernels/kernels_simd.h"
#include "video/video_tables.h"

#include <algorithm>
#include <cstring>
#include <emmintrin.h>

namespace kestrel {

namespace {

inline __m128i load16(const std::uint8_t* p)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// Horizontal pair sums of the 17 samples at p, widened to 16-bit lanes.
inline void pairSums(const std::uint8_t* p, __m128i* lo, __m128i* hi)
{
    const __m128i zero = _mm_setzero_si128();
    const __m128i a = load16(p), b = load16(p + 1);
    *lo = _mm_add_epi16(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(b, zero));
    *hi = _mm_add_epi16(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(b, zero));
}

// One interpolated row of a reference block at p, as bytes. The two-sample
// cases are byte averages ((a + b + 1) >> 1 exactly); the diagonal case keeps
// each row's horizontal pair sums in lo/hi so that every source row is
// widened once, not twice. Inlined, so a caller passing constant hx/hy gets
// the one case only.
[[gnu::always_inline]] inline __m128i interpolatedRow(const std::uint8_t* p, int lx, int hx, int hy,
                                                      __m128i* lo, __m128i* hi)
{
    if (hx == 0 && hy == 0)
        return load16(p);
    if (hy == 0)
        return _mm_avg_epu8(load16(p), load16(p + 1));
    if (hx == 0)
        return _mm_avg_epu8(load16(p), load16(p + lx));
    __m128i nextLo, nextHi;
    pairSums(p + lx, &nextLo, &nextHi);
    const __m128i two = _mm_set1_epi16(2);
    const __m128i row =
        _mm_packus_epi16(_mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(*lo, nextLo), two), 2),
                         _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(*hi, nextHi), two), 2));
    *lo = nextLo;
    *hi = nextHi;
    return row;
}

// The interpolated rows of a reference block, top to bottom.
class ReferenceRows {
public:
    ReferenceRows(const std::uint8_t* p, int lx, int hx, int hy)
        : m_p(p), m_lx(lx), m_hx(hx), m_hy(hy)
    {
        if (m_hx != 0 && m_hy != 0)
            pairSums(m_p, &m_lo, &m_hi);
    }

    __m128i next()
    {
        const __m128i row = interpolatedRow(m_p, m_lx, m_hx, m_hy, &m_lo, &m_hi);
        m_p += m_lx;
        return row;
    }

private:
    const std::uint8_t* m_p;
    int m_lx, m_hx, m_hy;
    __m128i m_lo = _mm_setzero_si128(), m_hi = _mm_setzero_si128();
};

// ReferenceRows for one interpolation case fixed at compile time, for the
// kernels the motion search calls most.
template <int Hx, int Hy> class CaseRows {
public:
    CaseRows(const std::uint8_t* p, int lx) : m_p(p), m_lx(lx)
    {
        if constexpr (Hx != 0 && Hy != 0)
            pairSums(m_p, &m_lo, &m_hi);
    }

    __m128i next()
    {
        const __m128i row = interpolatedRow(m_p, m_lx, Hx, Hy, &m_lo, &m_hi);
        m_p += m_lx;
        return row;
    }

private:
    const std::uint8_t* m_p;
    int m_lx;
    __m128i m_lo = _mm_setzero_si128(), m_hi = _mm_setzero_si128();
};

inline int horizontalSum32(__m128i v)
{
    v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2)));
    v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(2, 3, 0, 1)));
    return _mm_cvtsi128_si32(v);
}

// Squared differences of 16 bytes, pair-added into four 32-bit lanes. The
// absolute difference fits a byte (the OR of the two saturating
// differences), so only it is widened.
inline __m128i squaredError(__m128i r, __m128i c)
{
    const __m128i zero = _mm_setzero_si128();
    const __m128i d = _mm_or_si128(_mm_subs_epu8(r, c), _mm_subs_epu8(c, r));
    const __m128i lo = _mm_unpacklo_epi8(d, zero);
    const __m128i hi = _mm_unpackhi_epi8(d, zero);
    return _mm_add_epi32(_mm_madd_epi16(lo, lo), _mm_madd_epi16(hi, hi));
}

template <int Hx, int Hy>
int sse16Case(const std::uint8_t* ref, const std::uint8_t* cur, int lx, int h)
{
    CaseRows<Hx, Hy> rows(ref, lx);
    __m128i acc = _mm_setzero_si128();
    for (int j = 0; j < h; ++j) {
        acc = _mm_add_epi32(acc, squaredError(rows.next(), load16(cur)));
        cur += lx;
    }
    return horizontalSum32(acc);
}

int sse16Sse2(const std::uint8_t* ref, const std::uint8_t* cur, int lx, int hx, int hy, int h)
{
    if (hx != 0)
        return hy != 0 ? sse16Case<1, 1>(ref, cur, lx, h) : sse16Case<1, 0>(ref, cur, lx, h);
    return hy != 0 ? sse16Case<0, 1>(ref, cur, lx, h) : sse16Case<0, 0>(ref, cur, lx, h);
}

int bidirSse16Sse2(const std::uint8_t* refF, const std::uint8_t* refB, const std::uint8_t* cur,
                   int lx, int hxF, int hyF, int hxB, int hyB, int h)
{
    // The four-sample form equals the per-case interpolation, and
    // (pF + pB + 1) >> 1 is the byte average, so the prediction stays in
    // bytes until the squared error.
    ReferenceRows forward(refF, lx, hxF, hyF), backward(refB, lx, hxB, hyB);
    __m128i acc = _mm_setzero_si128();
    for (int j = 0; j < h; ++j) {
        const __m128i pred = _mm_avg_epu8(forward.next(), backward.next());
        acc = _mm_add_epi32(acc, squaredError(pred, load16(cur)));
        cur += lx;
    }
    return horizontalSum32(acc);
}

int variance16Sse2(const std::uint8_t* p, int lx)
{
    const __m128i zero = _mm_setzero_si128();
    __m128i sum = zero;
    __m128i squares = zero;
    for (int j = 0; j < 16; ++j) {
        const __m128i row = load16(p);
        sum = _mm_add_epi64(sum, _mm_sad_epu8(row, zero));
        const __m128i lo = _mm_unpacklo_epi8(row, zero);
        const __m128i hi = _mm_unpackhi_epi8(row, zero);
        squares =
            _mm_add_epi32(squares, _mm_add_epi32(_mm_madd_epi16(lo, lo), _mm_madd_epi16(hi, hi)));
        p += lx;
    }
    const std::uint32_t s =
        std::uint32_t(_mm_cvtsi128_si32(sum) + _mm_cvtsi128_si32(_mm_srli_si128(sum, 8)));
    const std::uint32_t s2 = std::uint32_t(horizontalSum32(squares));
    return static_cast<int>(s2 - ((s * s) >> 8));
}

void subPred8Sse2(const std::uint8_t* pred, const std::uint8_t* cur, int lx, std::int16_t* blk)
{
    const __m128i zero = _mm_setzero_si128();
    for (int j = 0; j < 8; ++j) {
        const __m128i c =
            _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(cur)), zero);
        const __m128i p =
            _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(pred)), zero);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(blk + 8 * j), _mm_subs_epi16(c, p));
        pred += lx;
        cur += lx;
    }
}

template <int Hx, int Hy>
int sad16Case(const std::uint8_t* ref, const std::uint8_t* cur, int lx, int h)
{
    CaseRows<Hx, Hy> rows(ref, lx);
    __m128i acc = _mm_setzero_si128();
    for (int j = 0; j < h; ++j) {
        acc = _mm_add_epi64(acc, _mm_sad_epu8(rows.next(), load16(cur)));
        cur += lx;
    }
    return _mm_cvtsi128_si32(acc) + _mm_cvtsi128_si32(_mm_srli_si128(acc, 8));
}

// The full-sample 16 x 16 case, the one the searches call most, with its
// rows unrolled.
int sad16Full16(const std::uint8_t* ref, const std::uint8_t* cur, int lx)
{
    __m128i a = _mm_setzero_si128(), b = _mm_setzero_si128();
    for (int j = 0; j < 16; j += 2) {
        a = _mm_add_epi64(a, _mm_sad_epu8(load16(ref), load16(cur)));
        b = _mm_add_epi64(b, _mm_sad_epu8(load16(ref + lx), load16(cur + lx)));
        ref += 2 * lx;
        cur += 2 * lx;
    }
    a = _mm_add_epi64(a, b);
    return _mm_cvtsi128_si32(a) + _mm_cvtsi128_si32(_mm_srli_si128(a, 8));
}

int sad16Sse2(const std::uint8_t* ref, const std::uint8_t* cur, int lx, int hx, int hy, int h,
              int /*distlim*/)
{
    if (hx != 0)
        return hy != 0 ? sad16Case<1, 1>(ref, cur, lx, h) : sad16Case<1, 0>(ref, cur, lx, h);
    if (hy != 0)
        return sad16Case<0, 1>(ref, cur, lx, h);
    return h == 16 ? sad16Full16(ref, cur, lx) : sad16Case<0, 0>(ref, cur, lx, h);
}

void quarterSums16Sse2(const std::uint8_t* p, int lx, int sum[4], int squares[4])
{
    const __m128i zero = _mm_setzero_si128();
    for (int half = 0; half < 2; ++half) {
        __m128i s = zero, left = zero, right = zero;
        for (int j = 0; j < 8; ++j, p += lx) {
            const __m128i row = load16(p);
            s = _mm_add_epi64(s, _mm_sad_epu8(row, zero)); // left and right half sums
            const __m128i lo = _mm_unpacklo_epi8(row, zero);
            const __m128i hi = _mm_unpackhi_epi8(row, zero);
            left = _mm_add_epi32(left, _mm_madd_epi16(lo, lo));
            right = _mm_add_epi32(right, _mm_madd_epi16(hi, hi));
        }
        sum[2 * half] = _mm_cvtsi128_si32(s);
        sum[2 * half + 1] = _mm_cvtsi128_si32(_mm_srli_si128(s, 8));
        squares[2 * half] = horizontalSum32(left);
        squares[2 * half + 1] = horizontalSum32(right);
    }
}

// ---- Run-level scan ------------------------------------------------------------

// For byte k of the raster-order non-zero mask, the zig-zag positions of
// its eight coefficients as a 64-bit mask, for each of the 256 byte values.
struct ZigZagMasks {
    std::uint64_t byByte[8][256];
    ZigZagMasks()
    {
        std::uint8_t positionOf[64];
        for (int n = 0; n < 64; ++n)
            positionOf[kZigZag[std::size_t(n)]] = std::uint8_t(n);
        for (int k = 0; k < 8; ++k) {
            for (int bits = 0; bits < 256; ++bits) {
                std::uint64_t m = 0;
                for (int i = 0; i < 8; ++i)
                    if (bits & (1 << i))
                        m |= std::uint64_t(1) << positionOf[8 * k + i];
                byByte[k][bits] = m;
            }
        }
    }
};

int runLevelScanSse2(const std::int16_t* blk, int first, std::uint8_t* runs, std::int16_t* levels)
{
    static const ZigZagMasks masks;
    const __m128i zero = _mm_setzero_si128();
    auto rowZero = [&](int r) {
        return _mm_cmpeq_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(blk + 8 * r)),
                               zero);
    };
    // One bit a coefficient, raster order, set where the level is not zero.
    const std::uint32_t low =
        ~std::uint32_t(_mm_movemask_epi8(_mm_packs_epi16(rowZero(0), rowZero(1))) |
                       (_mm_movemask_epi8(_mm_packs_epi16(rowZero(2), rowZero(3))) << 16));
    const std::uint32_t high =
        ~std::uint32_t(_mm_movemask_epi8(_mm_packs_epi16(rowZero(4), rowZero(5))) |
                       (_mm_movemask_epi8(_mm_packs_epi16(rowZero(6), rowZero(7))) << 16));
    std::uint64_t scan = 0;
    for (int k = 0; k < 4; ++k) {
        scan |= masks.byByte[k][(low >> (8 * k)) & 0xFF];
        scan |= masks.byByte[k + 4][(high >> (8 * k)) & 0xFF];
    }
    scan &= ~std::uint64_t(0) << first;
    int count = 0, previous = first - 1;
    while (scan != 0) {
        const int n = __builtin_ctzll(scan);
        scan &= scan - 1;
        runs[count] = std::uint8_t(n - previous - 1);
        levels[count] = blk[kZigZag[std::size_t(n)]];
        ++count;
        previous = n;
    }
    return count;
}

// ---- Transforms ----------------------------------------------------------------

inline __m128i c(short k)
{
    return _mm_set1_epi16(k);
}
// High half of the signed product: (x * k) >> 16.
inline __m128i m(__m128i x, short k)
{
    return _mm_mulhi_epi16(x, c(k));
}
inline __m128i add(__m128i a, __m128i b)
{
    return _mm_add_epi16(a, b);
}
inline __m128i sub(__m128i a, __m128i b)
{
    return _mm_sub_epi16(a, b);
}
inline __m128i addS(__m128i a, __m128i b)
{
    return _mm_adds_epi16(a, b);
}
inline __m128i subS(__m128i a, __m128i b)
{
    return _mm_subs_epi16(a, b);
}

inline void transpose8x8(__m128i r[8])
{
    const __m128i a0 = _mm_unpacklo_epi16(r[0], r[1]), a1 = _mm_unpackhi_epi16(r[0], r[1]);
    const __m128i a2 = _mm_unpacklo_epi16(r[2], r[3]), a3 = _mm_unpackhi_epi16(r[2], r[3]);
    const __m128i a4 = _mm_unpacklo_epi16(r[4], r[5]), a5 = _mm_unpackhi_epi16(r[4], r[5]);
    const __m128i a6 = _mm_unpacklo_epi16(r[6], r[7]), a7 = _mm_unpackhi_epi16(r[6], r[7]);
    const __m128i b0 = _mm_unpacklo_epi32(a0, a2), b1 = _mm_unpackhi_epi32(a0, a2);
    const __m128i b2 = _mm_unpacklo_epi32(a1, a3), b3 = _mm_unpackhi_epi32(a1, a3);
    const __m128i b4 = _mm_unpacklo_epi32(a4, a6), b5 = _mm_unpackhi_epi32(a4, a6);
    const __m128i b6 = _mm_unpacklo_epi32(a5, a7), b7 = _mm_unpackhi_epi32(a5, a7);
    r[0] = _mm_unpacklo_epi64(b0, b4);
    r[1] = _mm_unpackhi_epi64(b0, b4);
    r[2] = _mm_unpacklo_epi64(b1, b5);
    r[3] = _mm_unpackhi_epi64(b1, b5);
    r[4] = _mm_unpacklo_epi64(b2, b6);
    r[5] = _mm_unpackhi_epi64(b2, b6);
    r[6] = _mm_unpacklo_epi64(b3, b7);
    r[7] = _mm_unpackhi_epi64(b3, b7);
}

inline void loadBlock(const std::int16_t* blk, __m128i r[8])
{
    for (int k = 0; k < 8; ++k)
        r[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(blk + 8 * k));
}

inline void storeBlock(std::int16_t* blk, const __m128i r[8])
{
    for (int k = 0; k < 8; ++k)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(blk + 8 * k), r[k]);
}

// One forward pass over x[0..7] (each lane an independent 1-D transform);
// constants are 2^14 times the factors, the small addends the rounding.
inline void forwardPass(__m128i x[8], bool columnPass)
{
    __m128i s07 = add(x[0], x[7]), d07 = sub(x[0], x[7]);
    __m128i s16 = add(x[1], x[6]), d16 = sub(x[1], x[6]);
    __m128i s25 = add(x[2], x[5]), d25 = sub(x[2], x[5]);
    __m128i s34 = add(x[3], x[4]), d34 = sub(x[3], x[4]);
    if (columnPass) {
        s07 = _mm_slli_epi16(s07, 2);
        d07 = _mm_slli_epi16(d07, 2);
        s16 = _mm_slli_epi16(s16, 2);
        d16 = _mm_slli_epi16(d16, 2);
        s25 = _mm_slli_epi16(s25, 2);
        d25 = _mm_slli_epi16(d25, 2);
        s34 = _mm_slli_epi16(s34, 2);
        d34 = _mm_slli_epi16(d34, 2);
    }
    const __m128i sa = add(s07, s34), sb = add(s16, s25);
    const __m128i da = sub(s07, s34), db = sub(s16, s25);
    x[0] = m(add(add(sa, sb), c(2)), 11585);
    x[4] = m(add(sub(sa, sb), c(2)), 11585);
    x[2] = add(m(add(da, c(2)), 15136), m(add(db, c(5)), 6269));
    x[6] = sub(m(add(da, c(5)), 6269), m(add(db, c(2)), 15136));
    const __m128i p = m(add(_mm_slli_epi16(add(d16, d25), 2), c(2)), 11585);
    const __m128i q = m(add(_mm_slli_epi16(sub(d16, d25), 2), c(2)), 11585);
    const __m128i e = add(d07, p), f = sub(d07, p), g = add(d34, q), h = sub(d34, q);
    x[1] = add(m(add(g, c(10)), 3196), m(add(e, c(2)), 16069));
    x[7] = sub(m(add(e, c(10)), 3196), m(add(g, c(2)), 16069));
    x[3] = sub(m(add(f, c(2)), 13622), m(add(h, c(3)), 9102));
    x[5] = add(m(add(f, c(3)), 9102), m(add(h, c(2)), 13622));
}

void fdct8x8Sse2(std::int16_t* blk)
{
    __m128i r[8];
    loadBlock(blk, r);
    forwardPass(r, true); // lanes are columns
    transpose8x8(r);
    forwardPass(r, false); // lanes are rows
    transpose8x8(r);
    storeBlock(blk, r);
}

// One inverse pass; constants are 2^15 times the factors. Sums saturate.
inline void inversePass(__m128i x[8])
{
    const __m128i one = c(1);
    const __m128i e2 = addS(m(addS(x[2], one), 30274), m(addS(x[6], c(3)), 12540));
    const __m128i e3 = subS(m(addS(x[2], c(3)), 12540), m(addS(x[6], one), 30274));
    const __m128i a0 = m(addS(x[0], one), 23170);
    const __m128i a4 = m(addS(x[4], one), 23170);
    const __m128i s = addS(a0, a4), d = subS(a0, a4);
    const __m128i t0 = addS(s, e2), t6 = subS(s, e2), t2 = addS(d, e3), t4 = subS(d, e3);
    const __m128i o1 = addS(m(addS(x[1], one), 32138), m(addS(x[7], c(6)), 6393));
    const __m128i o2 = subS(m(addS(x[1], c(6)), 6393), m(addS(x[7], one), 32138));
    const __m128i o3 = subS(m(addS(x[5], one), 27246), m(addS(x[3], c(2)), 18205));
    const __m128i o4 = addS(m(addS(x[3], one), 27246), m(addS(x[5], c(2)), 18205));
    const __m128i a = addS(o2, o3), b = subS(o2, o3), k = addS(o1, o4), g = subS(o1, o4);
    const __m128i bq = m(addS(add(b, b), one), 23170); // doubling wraps, +1 saturates
    const __m128i gq = m(addS(add(g, g), one), 23170);
    const __m128i p = subS(gq, bq), q = addS(gq, bq);
    x[0] = addS(t0, k);
    x[7] = subS(t0, k);
    x[1] = addS(t2, q);
    x[6] = subS(t2, q);
    x[2] = addS(t4, p);
    x[5] = subS(t4, p);
    x[3] = addS(t6, a);
    x[4] = subS(t6, a);
}

void idct8x8Sse2(std::int16_t* blk)
{
    __m128i r[8];
    loadBlock(blk, r);
    // Most blocks of predicted pictures code nothing; the transform of zero
    // is zero (every rounding addend stays below one step of the constants).
    const __m128i any =
        _mm_or_si128(_mm_or_si128(_mm_or_si128(r[0], r[1]), _mm_or_si128(r[2], r[3])),
                     _mm_or_si128(_mm_or_si128(r[4], r[5]), _mm_or_si128(r[6], r[7])));
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(any, _mm_setzero_si128())) == 0xFFFF)
        return;
    for (int k = 0; k < 8; ++k)
        r[k] = _mm_slli_epi16(r[k], 4);
    inversePass(r); // lanes are columns
    transpose8x8(r);
    inversePass(r); // lanes are rows
    transpose8x8(r);
    const __m128i eight = c(8);
    for (int k = 0; k < 8; ++k)
        r[k] = _mm_srai_epi16(add(r[k], eight), 4);
    storeBlock(blk, r);
}

// ---- Quantisers ----------------------------------------------------------------

// Per-matrix factors of the intra quantiser: 32 * (1024 / W) and
// (W / 2) * (1024 / W), so that (32a + W/2) * (1024/W) is one 16 x 16-bit
// product plus a constant. Entry 0 (the DC term) is zero. Built on first
// use and kept while the matrix stays the same; per thread.
struct IntraFactors {
    alignas(16) std::uint16_t scaled[64];
    alignas(16) std::int32_t offset[64];
};

const IntraFactors& intraFactorsFor(const std::uint8_t* matrix)
{
    struct Cache {
        bool built = false;
        std::uint8_t matrix[64];
        IntraFactors factors;
    };
    thread_local Cache cache;
    if (!cache.built || std::memcmp(cache.matrix, matrix, 64) != 0) {
        std::memcpy(cache.matrix, matrix, 64);
        for (int i = 0; i < 64; ++i) {
            const int r = (i == 0 || matrix[i] == 0) ? 0 : 1024 / matrix[i];
            cache.factors.scaled[i] = std::uint16_t(32 * r);
            cache.factors.offset[i] = (matrix[i] >> 1) * r;
        }
        cache.built = true;
    }
    return cache.factors;
}

inline int safeMquant(int mquant)
{
    return std::clamp(mquant, 1, 62);
}
inline int safeDcPrecision(int dcPrecision)
{
    return std::clamp(dcPrecision, 0, 3);
}

// |v| as an unsigned 16-bit value (32768 for -32768) and the sign mask.
inline __m128i magnitude(__m128i v, __m128i sign)
{
    return _mm_sub_epi16(_mm_xor_si128(v, sign), sign);
}
inline __m128i applySign(__m128i m, __m128i sign)
{
    return _mm_sub_epi16(_mm_xor_si128(m, sign), sign);
}

// ((32a + W/2) * (1024/W)) >> 10 for eight magnitudes, as two vectors of
// four exact 32-bit values.
inline void intraSteps(__m128i a, const IntraFactors& f, int k, __m128i* lo, __m128i* hi)
{
    const __m128i scaled = _mm_load_si128(reinterpret_cast<const __m128i*>(f.scaled + k));
    const __m128i pl = _mm_mullo_epi16(a, scaled);
    const __m128i ph = _mm_mulhi_epu16(a, scaled);
    const __m128i o0 = _mm_load_si128(reinterpret_cast<const __m128i*>(f.offset + k));
    const __m128i o1 = _mm_load_si128(reinterpret_cast<const __m128i*>(f.offset + k + 4));
    *lo = _mm_srli_epi32(_mm_add_epi32(_mm_unpacklo_epi16(pl, ph), o0), 10);
    *hi = _mm_srli_epi32(_mm_add_epi32(_mm_unpackhi_epi16(pl, ph), o1), 10);
}

int quantIntraSse2(const std::int16_t* src, std::int16_t* dst, int dcPrecision,
                   const std::uint8_t* intraMatrix, int mquant)
{
    mquant = safeMquant(mquant);
    const IntraFactors& f = intraFactorsFor(intraMatrix);
    const int d = 8 >> safeDcPrecision(dcPrecision);
    const int x = src[0];
    // Halves round away from zero.
    const auto dc = static_cast<std::int16_t>(x >= 0 ? (x + d / 2) / d : -((d / 2 - x) / d));

    // A step above 32767 gives a level above 255 at every mquant up to 62
    // (1024 / 62 = 16), so the saturating pack loses nothing; then
    // ((y + bias) * q) >> 11 is the high half of (y + bias) * 32q.
    const __m128i bias = _mm_set1_epi16(short((3 * mquant + 2) >> 2));
    const __m128i q32 = _mm_set1_epi16(static_cast<short>((1024 / mquant) << 5));
    const __m128i limit = _mm_set1_epi16(255);
    for (int k = 0; k < 64; k += 8) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + k));
        const __m128i sign = _mm_srai_epi16(v, 15);
        __m128i lo, hi;
        intraSteps(magnitude(v, sign), f, k, &lo, &hi);
        const __m128i y = _mm_add_epi16(_mm_packs_epi32(lo, hi), bias);
        const __m128i level = _mm_min_epi16(_mm_mulhi_epu16(y, q32), limit);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + k), applySign(level, sign));
    }
    dst[0] = dc;
    return 1;
}

inline __m128i max32(__m128i a, __m128i b)
{
    const __m128i gt = _mm_cmpgt_epi32(a, b);
    return _mm_or_si128(_mm_and_si128(gt, a), _mm_andnot_si128(gt, b));
}

int intraAcPeakSse2(const std::int16_t* src, const std::uint8_t* intraMatrix)
{
    const IntraFactors& f = intraFactorsFor(intraMatrix);
    __m128i peak = _mm_setzero_si128();
    for (int k = 0; k < 64; k += 8) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + k));
        __m128i lo, hi;
        intraSteps(magnitude(v, _mm_srai_epi16(v, 15)), f, k, &lo, &hi);
        peak = max32(peak, max32(lo, hi)); // the DC term's factors are zero
    }
    peak = max32(peak, _mm_shuffle_epi32(peak, _MM_SHUFFLE(1, 0, 3, 2)));
    peak = max32(peak, _mm_shuffle_epi32(peak, _MM_SHUFFLE(2, 3, 0, 1)));
    return _mm_cvtsi128_si32(peak);
}

int quantNonIntraSse2(const std::int16_t* src, std::int16_t* dst,
                      const std::uint8_t* /*nonIntraMatrix*/, int mquant)
{
    // ((32a + 8) * q) >> 15 is the high half of (4a + 1) * 16q. A magnitude
    // above 16383 gives a level above 255 at every mquant, so it is limited
    // first to keep 4a + 1 in 16 bits.
    const __m128i q16 = _mm_set1_epi16(short((1024 / safeMquant(mquant)) << 4));
    const __m128i cap = _mm_set1_epi16(16383);
    const __m128i one = _mm_set1_epi16(1);
    const __m128i limit = _mm_set1_epi16(255);
    __m128i any = _mm_setzero_si128();
    for (int k = 0; k < 64; k += 8) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + k));
        const __m128i sign = _mm_srai_epi16(v, 15);
        __m128i a = magnitude(v, sign);
        a = _mm_sub_epi16(a, _mm_subs_epu16(a, cap));
        const __m128i x = _mm_add_epi16(_mm_slli_epi16(a, 2), one);
        const __m128i level = _mm_min_epi16(_mm_mulhi_epu16(x, q16), limit);
        any = _mm_or_si128(any, level);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + k), applySign(level, sign));
    }
    return _mm_movemask_epi8(_mm_cmpeq_epi16(any, _mm_setzero_si128())) != 0xFFFF ? 1 : 0;
}

// The exact non-intra quantiser: floor((4a + 1) / (4 mquant)) through
// m = ceil(2^k / step) with k = 14 + ceil(log2 step), which is exact for
// every numerator below 2^14 (the error m step - 2^k is below step, and
// 2^14 step <= 2^k) and keeps m within 16 bits. A magnitude above 4095
// leaves that range: such a block (never a transformed one) goes the plain
// way.
int quantNonIntraExactSse2(const std::int16_t* src, std::int16_t* dst, int mquant)
{
    const int step = 4 * safeMquant(mquant);
    __m128i v[8], a[8];
    for (int k = 0; k < 8; ++k) {
        v[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 8 * k));
        a[k] = magnitude(v[k], _mm_srai_epi16(v[k], 15));
    }
    // The largest magnitude as unsigned 16-bit values: max(x, y) = y + (x -sat y).
    __m128i peak = a[0];
    for (int k = 1; k < 8; ++k)
        peak = _mm_add_epi16(a[k], _mm_subs_epu16(peak, a[k]));
    peak = _mm_add_epi16(peak, _mm_subs_epu16(_mm_srli_si128(peak, 8), peak));
    peak = _mm_add_epi16(peak, _mm_subs_epu16(_mm_srli_si128(peak, 4), peak));
    peak = _mm_add_epi16(peak, _mm_subs_epu16(_mm_srli_si128(peak, 2), peak));
    const int largest = _mm_cvtsi128_si32(peak) & 0xFFFF;
    if (4 * largest + 1 < step) { // the usual case: nothing survives
        const __m128i zero = _mm_setzero_si128();
        for (int k = 0; k < 8; ++k)
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 8 * k), zero);
        return 0;
    }
    if (largest > 4095)
        return quantNonIntraExactPlain(src, dst, mquant);
    int log2Step = 0;
    while ((1 << log2Step) < step)
        ++log2Step;
    const int shift = 14 + log2Step;
    const __m128i m = _mm_set1_epi16(short(((1 << shift) + step - 1) / step));
    const __m128i count = _mm_cvtsi32_si128(shift - 16);
    const __m128i one = _mm_set1_epi16(1);
    const __m128i limit = _mm_set1_epi16(255);
    __m128i any = _mm_setzero_si128();
    for (int k = 0; k < 8; ++k) {
        const __m128i n = _mm_add_epi16(_mm_slli_epi16(a[k], 2), one);
        const __m128i level = _mm_min_epi16(_mm_srl_epi16(_mm_mulhi_epu16(n, m), count), limit);
        any = _mm_or_si128(any, level);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 8 * k),
                         applySign(level, _mm_srai_epi16(v[k], 15)));
    }
    return _mm_movemask_epi8(_mm_cmpeq_epi16(any, _mm_setzero_si128())) != 0xFFFF ? 1 : 0;
}

// The exact intra quantiser: floor((128a + 3q) / 8q) with q = W mquant is
// floor((16a + floor(3q / 8)) / q), whose numerator (below 2^20) and divisor
// (below 2^14) are exact single-precision values. Their rounded quotient
// truncates to the floor wherever the level is below 256: a quotient k - j/q
// (j >= 1) lies at least 2^-14 below k, while floats below 256 are 2^-16
// apart, and an integer quotient is exact. Above that the level is limited.
int quantIntraExactSse2(const std::int16_t* src, std::int16_t* dst, int dcPrecision,
                        const std::uint8_t* intraMatrix, int mquant)
{
    mquant = safeMquant(mquant);
    const int d = 8 >> safeDcPrecision(dcPrecision);
    const int x = src[0];
    const auto dc = static_cast<std::int16_t>(x >= 0 ? (x + d / 2) / d : -((d / 2 - x) / d));

    const __m128i zero = _mm_setzero_si128();
    const __m128i one = _mm_set1_epi16(1);
    const __m128i three = _mm_set1_epi16(3);
    const __m128i m = _mm_set1_epi16(short(mquant));
    const __m128i limit = _mm_set1_epi16(255);
    for (int k = 0; k < 64; k += 8) {
        const __m128i w = _mm_max_epi16(
            _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(intraMatrix + k)),
                              zero),
            one);
        const __m128i q = _mm_mullo_epi16(w, m);                           // <= 15810
        const __m128i bias = _mm_srli_epi16(_mm_mullo_epi16(q, three), 3); // 3q < 2^16
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + k));
        const __m128i sign = _mm_srai_epi16(v, 15);
        const __m128i a = magnitude(v, sign);
        const __m128i nLo = _mm_add_epi32(_mm_slli_epi32(_mm_unpacklo_epi16(a, zero), 4),
                                          _mm_unpacklo_epi16(bias, zero));
        const __m128i nHi = _mm_add_epi32(_mm_slli_epi32(_mm_unpackhi_epi16(a, zero), 4),
                                          _mm_unpackhi_epi16(bias, zero));
        const __m128i yLo = _mm_cvttps_epi32(
            _mm_div_ps(_mm_cvtepi32_ps(nLo), _mm_cvtepi32_ps(_mm_unpacklo_epi16(q, zero))));
        const __m128i yHi = _mm_cvttps_epi32(
            _mm_div_ps(_mm_cvtepi32_ps(nHi), _mm_cvtepi32_ps(_mm_unpackhi_epi16(q, zero))));
        const __m128i level = _mm_min_epi16(_mm_packs_epi32(yLo, yHi), limit);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + k), applySign(level, sign));
    }
    dst[0] = dc;
    return 1;
}

// Mismatch control and the 12-bit limit on eight values that the
// saturating pack has already brought into 16 bits (a saturated value ends
// at the same limit as the exact one).
inline __m128i oddAndLimit(__m128i v)
{
    const __m128i zero = _mm_setzero_si128();
    const __m128i one = _mm_set1_epi16(1);
    const __m128i sign = _mm_srai_epi16(v, 15);
    const __m128i towardZero = _mm_or_si128(_mm_add_epi16(sign, sign), one); // +1 or -1
    const __m128i even = _mm_cmpeq_epi16(_mm_and_si128(v, one), zero);
    const __m128i move = _mm_andnot_si128(_mm_cmpeq_epi16(v, zero), even);
    v = _mm_sub_epi16(v, _mm_and_si128(towardZero, move));
    return _mm_min_epi16(_mm_max_epi16(v, _mm_set1_epi16(-2048)), _mm_set1_epi16(2047));
}

// Signed 32-bit quotient truncated toward zero by 2^Shift.
template <int Shift> inline __m128i divideTruncating(__m128i p)
{
    const __m128i round = _mm_and_si128(_mm_srai_epi32(p, 31), _mm_set1_epi32((1 << Shift) - 1));
    return _mm_srai_epi32(_mm_add_epi32(p, round), Shift);
}

// W * mquant for eight matrix entries (at most 255 * 62, inside 16 bits).
inline __m128i matrixTimes(const std::uint8_t* matrix, __m128i mquant)
{
    const __m128i w = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(matrix)),
                                        _mm_setzero_si128());
    return _mm_mullo_epi16(w, mquant);
}

void dequantIntraSse2(const std::int16_t* src, std::int16_t* dst, int dcPrecision,
                      const std::uint8_t* intraMatrix, int mquant)
{
    const __m128i m = _mm_set1_epi16(short(safeMquant(mquant)));
    const auto dc = static_cast<std::int16_t>(
        static_cast<std::uint16_t>(src[0] * (1 << (3 - safeDcPrecision(dcPrecision)))));
    for (int k = 0; k < 64; k += 8) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + k));
        const __m128i factor = matrixTimes(intraMatrix + k, m);
        const __m128i pl = _mm_mullo_epi16(v, factor);
        const __m128i ph = _mm_mulhi_epi16(v, factor);
        const __m128i lo = divideTruncating<4>(_mm_unpacklo_epi16(pl, ph));
        const __m128i hi = divideTruncating<4>(_mm_unpackhi_epi16(pl, ph));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + k), oddAndLimit(_mm_packs_epi32(lo, hi)));
    }
    dst[0] = dc;
}

void dequantNonIntraSse2(const std::int16_t* src, std::int16_t* dst,
                         const std::uint8_t* nonIntraMatrix, int mquant)
{
    // (2L + sign) * W * m = L * 2Wm + sign * Wm; 2Wm fits a signed 16-bit
    // lane.
    const __m128i m = _mm_set1_epi16(short(safeMquant(mquant)));
    const __m128i zero = _mm_setzero_si128();
    // Blocks without levels (most of them in predicted pictures) stay zero.
    __m128i any = zero;
    for (int k = 0; k < 64; k += 8)
        any = _mm_or_si128(any, _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + k)));
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(any, zero)) == 0xFFFF) {
        if (dst != src)
            for (int k = 0; k < 64; k += 8)
                _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + k), zero);
        return;
    }
    for (int k = 0; k < 64; k += 8) {
        const __m128i level = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + k));
        const __m128i factor = matrixTimes(nonIntraMatrix + k, m);
        const __m128i twice = _mm_add_epi16(factor, factor);
        const __m128i pl = _mm_mullo_epi16(level, twice);
        const __m128i ph = _mm_mulhi_epi16(level, twice);
        const __m128i sign = _mm_srai_epi16(level, 15);
        const __m128i signedFactor = applySign(factor, sign);
        const __m128i sfHigh = _mm_srai_epi16(signedFactor, 15);
        const __m128i lo = divideTruncating<5>(
            _mm_add_epi32(_mm_unpacklo_epi16(pl, ph), _mm_unpacklo_epi16(signedFactor, sfHigh)));
        const __m128i hi = divideTruncating<5>(
            _mm_add_epi32(_mm_unpackhi_epi16(pl, ph), _mm_unpackhi_epi16(signedFactor, sfHigh)));
        const __m128i out = oddAndLimit(_mm_packs_epi32(lo, hi));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + k),
                         _mm_andnot_si128(_mm_cmpeq_epi16(level, zero), out));
    }
}

// ---- Prediction ----------------------------------------------------------------

// The 8-wide counterpart of ReferenceRows, in the low half of each vector.
class ReferenceRows8 {
public:
    ReferenceRows8(const std::uint8_t* p, int lx, int hx, int hy)
        : m_p(p), m_lx(lx), m_hx(hx), m_hy(hy)
    {
        if (m_hx != 0 && m_hy != 0)
            m_sums = pairSums(m_p);
    }

    __m128i next()
    {
        __m128i row;
        if (m_hx == 0 && m_hy == 0) {
            row = load8(m_p);
        } else if (m_hy == 0) {
            row = _mm_avg_epu8(load8(m_p), load8(m_p + 1));
        } else if (m_hx == 0) {
            row = _mm_avg_epu8(load8(m_p), load8(m_p + m_lx));
        } else {
            const __m128i next = pairSums(m_p + m_lx);
            const __m128i sum = _mm_add_epi16(_mm_add_epi16(m_sums, next), _mm_set1_epi16(2));
            row = _mm_packus_epi16(_mm_srli_epi16(sum, 2), _mm_setzero_si128());
            m_sums = next;
        }
        m_p += m_lx;
        return row;
    }

private:
    static __m128i load8(const std::uint8_t* p)
    {
        return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
    }
    static __m128i pairSums(const std::uint8_t* p)
    {
        const __m128i zero = _mm_setzero_si128();
        return _mm_add_epi16(_mm_unpacklo_epi8(load8(p), zero),
                             _mm_unpacklo_epi8(load8(p + 1), zero));
    }

    const std::uint8_t* m_p;
    int m_lx, m_hx, m_hy;
    __m128i m_sums = _mm_setzero_si128();
};

void predictBlockSse2(const std::uint8_t* src, std::uint8_t* dst, int stride, int w, int h, int hx,
                      int hy, int add)
{
    hx &= 1;
    hy &= 1;
    if (w == 16) {
        ReferenceRows rows(src, stride, hx, hy);
        for (int r = 0; r < h; ++r, dst += stride) {
            __m128i v = rows.next();
            if (add)
                v = _mm_avg_epu8(v, load16(dst));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), v);
        }
    } else if (w == 8) {
        ReferenceRows8 rows(src, stride, hx, hy);
        for (int r = 0; r < h; ++r, dst += stride) {
            __m128i v = rows.next();
            if (add)
                v = _mm_avg_epu8(v, _mm_loadl_epi64(reinterpret_cast<const __m128i*>(dst)));
            _mm_storel_epi64(reinterpret_cast<__m128i*>(dst), v);
        }
    } else {
        predictBlockPlain(src, dst, stride, w, h, hx, hy, add);
    }
}

void addPrediction8Sse2(const std::uint8_t* pred, std::uint8_t* recon, int stride,
                        const std::int16_t* blk)
{
    // The saturating add only saturates above 255, where the pack clamps
    // anyway.
    const __m128i zero = _mm_setzero_si128();
    for (int r = 0; r < 8; ++r) {
        const __m128i p =
            _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(pred)), zero);
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(blk + 8 * r));
        const __m128i sum = _mm_adds_epi16(b, p);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(recon), _mm_packus_epi16(sum, sum));
        pred += stride;
        recon += stride;
    }
}

} // namespace

void fillSse2Kernels(KernelTable& table)
{
    table.sse16 = sse16Sse2;
    table.bidirSse16 = bidirSse16Sse2;
    table.variance16 = variance16Sse2;
    table.subPred8 = subPred8Sse2;
    table.sad16 = sad16Sse2;
    table.fdct8x8 = fdct8x8Sse2;
    table.idct8x8 = idct8x8Sse2;
    table.quantIntra = quantIntraSse2;
    table.quantNonIntra = quantNonIntraSse2;
    table.quantNonIntraExact = quantNonIntraExactSse2;
    table.quantIntraExact = quantIntraExactSse2;
    table.intraAcPeak = intraAcPeakSse2;
    table.dequantIntra = dequantIntraSse2;
    table.dequantNonIntra = dequantNonIntraSse2;
    table.predictBlock = predictBlockSse2;
    table.quarterSums16 = quarterSums16Sse2;
    table.runLevelScan = runLevelScanSse2;
    table.addPrediction8 = addPrediction8Sse2;
}

} // namespace kestrel
