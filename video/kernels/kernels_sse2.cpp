// Accelerated kernel set. On x86-64 it is SSE2 code computing exactly the
// arithmetic of the MMX-era set: exact block measures (no early stop in
// sad16), the 14-bit forward transform with its rounding biases and the
// 15-bit inverse transform with 16-bit wrap-around and saturation, whose
// output is not clamped. Sixteen-bit lanes hold one whole 8-sample row, so a
// pass works on all eight columns at once.

#include "video/kernels/kernel_table.h"

#if defined(__SSE2__)
#include <emmintrin.h>

namespace kestrel {

namespace {

inline __m128i Load16(const std::uint8_t* p)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// The interpolated rows of a reference block, top to bottom, as bytes.
// The two-sample cases are byte averages ((a + b + 1) >> 1 exactly); the
// diagonal case keeps each row's horizontal pair sums in 16-bit lanes so
// that every source row is widened once, not twice.
class ReferenceRows {
public:
    ReferenceRows(const std::uint8_t* p, int lx, int hx, int hy) : p_(p), lx_(lx), hx_(hx), hy_(hy)
    {
        if (hx_ != 0 && hy_ != 0)
            PairSums(p_, &lo_, &hi_);
    }

    __m128i Next()
    {
        __m128i row;
        if (hx_ == 0 && hy_ == 0) {
            row = Load16(p_);
        } else if (hy_ == 0) {
            row = _mm_avg_epu8(Load16(p_), Load16(p_ + 1));
        } else if (hx_ == 0) {
            row = _mm_avg_epu8(Load16(p_), Load16(p_ + lx_));
        } else {
            __m128i lo, hi;
            PairSums(p_ + lx_, &lo, &hi);
            const __m128i two = _mm_set1_epi16(2);
            row = _mm_packus_epi16(_mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(lo_, lo), two), 2),
                                   _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(hi_, hi), two), 2));
            lo_ = lo;
            hi_ = hi;
        }
        p_ += lx_;
        return row;
    }

private:
    static void PairSums(const std::uint8_t* p, __m128i* lo, __m128i* hi)
    {
        const __m128i zero = _mm_setzero_si128();
        const __m128i a = Load16(p), b = Load16(p + 1);
        *lo = _mm_add_epi16(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(b, zero));
        *hi = _mm_add_epi16(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(b, zero));
    }

    const std::uint8_t* p_;
    int lx_, hx_, hy_;
    __m128i lo_ = _mm_setzero_si128(), hi_ = _mm_setzero_si128();
};

inline int HorizontalSum32(__m128i v)
{
    v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2)));
    v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(2, 3, 0, 1)));
    return _mm_cvtsi128_si32(v);
}

// Squared differences of 16 bytes, pair-added into four 32-bit lanes. The
// absolute difference fits a byte (the OR of the two saturating
// differences), so only it is widened.
inline __m128i SquaredError(__m128i r, __m128i c)
{
    const __m128i zero = _mm_setzero_si128();
    const __m128i d = _mm_or_si128(_mm_subs_epu8(r, c), _mm_subs_epu8(c, r));
    const __m128i lo = _mm_unpacklo_epi8(d, zero);
    const __m128i hi = _mm_unpackhi_epi8(d, zero);
    return _mm_add_epi32(_mm_madd_epi16(lo, lo), _mm_madd_epi16(hi, hi));
}

int sse16Simd(const std::uint8_t* ref, const std::uint8_t* cur, int lx, int hx, int hy, int h)
{
    ReferenceRows rows(ref, lx, hx, hy);
    __m128i acc = _mm_setzero_si128();
    for (int j = 0; j < h; ++j) {
        acc = _mm_add_epi32(acc, SquaredError(rows.Next(), Load16(cur)));
        cur += lx;
    }
    return HorizontalSum32(acc);
}

int bidirSse16Simd(const std::uint8_t* refF, const std::uint8_t* refB, const std::uint8_t* cur,
                   int lx, int hxF, int hyF, int hxB, int hyB, int h)
{
    // The four-sample form equals the per-case interpolation, and
    // (pF + pB + 1) >> 1 is the byte average, so the prediction stays in
    // bytes until the squared error.
    ReferenceRows forward(refF, lx, hxF, hyF), backward(refB, lx, hxB, hyB);
    __m128i acc = _mm_setzero_si128();
    for (int j = 0; j < h; ++j) {
        const __m128i pred = _mm_avg_epu8(forward.Next(), backward.Next());
        acc = _mm_add_epi32(acc, SquaredError(pred, Load16(cur)));
        cur += lx;
    }
    return HorizontalSum32(acc);
}

int variance16Simd(const std::uint8_t* p, int lx)
{
    const __m128i zero = _mm_setzero_si128();
    __m128i sum = zero;
    __m128i squares = zero;
    for (int j = 0; j < 16; ++j) {
        const __m128i row = Load16(p);
        sum = _mm_add_epi64(sum, _mm_sad_epu8(row, zero));
        const __m128i lo = _mm_unpacklo_epi8(row, zero);
        const __m128i hi = _mm_unpackhi_epi8(row, zero);
        squares =
            _mm_add_epi32(squares, _mm_add_epi32(_mm_madd_epi16(lo, lo), _mm_madd_epi16(hi, hi)));
        p += lx;
    }
    const std::uint32_t s =
        std::uint32_t(_mm_cvtsi128_si32(sum) + _mm_cvtsi128_si32(_mm_srli_si128(sum, 8)));
    const std::uint32_t s2 = std::uint32_t(HorizontalSum32(squares));
    return static_cast<int>(s2 - ((s * s) >> 8));
}

void subPred8Simd(const std::uint8_t* pred, const std::uint8_t* cur, int lx, std::int16_t* blk)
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

int sad16Simd(const std::uint8_t* ref, const std::uint8_t* cur, int lx, int hx, int hy, int h,
              int /*distlim*/)
{
    ReferenceRows rows(ref, lx, hx, hy);
    __m128i acc = _mm_setzero_si128();
    for (int j = 0; j < h; ++j) {
        acc = _mm_add_epi64(acc, _mm_sad_epu8(rows.Next(), Load16(cur)));
        cur += lx;
    }
    return _mm_cvtsi128_si32(acc) + _mm_cvtsi128_si32(_mm_srli_si128(acc, 8));
}

// ---- Transforms ----------------------------------------------------------------

inline __m128i C(short k)
{
    return _mm_set1_epi16(k);
}
// High half of the signed product: (x * k) >> 16.
inline __m128i M(__m128i x, short k)
{
    return _mm_mulhi_epi16(x, C(k));
}
inline __m128i Add(__m128i a, __m128i b)
{
    return _mm_add_epi16(a, b);
}
inline __m128i Sub(__m128i a, __m128i b)
{
    return _mm_sub_epi16(a, b);
}
inline __m128i AddS(__m128i a, __m128i b)
{
    return _mm_adds_epi16(a, b);
}
inline __m128i SubS(__m128i a, __m128i b)
{
    return _mm_subs_epi16(a, b);
}

inline void Transpose8x8(__m128i r[8])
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

inline void LoadBlock(const std::int16_t* blk, __m128i r[8])
{
    for (int k = 0; k < 8; ++k)
        r[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(blk + 8 * k));
}

inline void StoreBlock(std::int16_t* blk, const __m128i r[8])
{
    for (int k = 0; k < 8; ++k)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(blk + 8 * k), r[k]);
}

// One forward pass over x[0..7] (each lane an independent 1-D transform);
// constants are 2^14 times the factors, the small addends the rounding.
inline void ForwardPass(__m128i x[8], bool columnPass)
{
    __m128i s07 = Add(x[0], x[7]), d07 = Sub(x[0], x[7]);
    __m128i s16 = Add(x[1], x[6]), d16 = Sub(x[1], x[6]);
    __m128i s25 = Add(x[2], x[5]), d25 = Sub(x[2], x[5]);
    __m128i s34 = Add(x[3], x[4]), d34 = Sub(x[3], x[4]);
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
    const __m128i sa = Add(s07, s34), sb = Add(s16, s25);
    const __m128i da = Sub(s07, s34), db = Sub(s16, s25);
    x[0] = M(Add(Add(sa, sb), C(2)), 11585);
    x[4] = M(Add(Sub(sa, sb), C(2)), 11585);
    x[2] = Add(M(Add(da, C(2)), 15136), M(Add(db, C(5)), 6269));
    x[6] = Sub(M(Add(da, C(5)), 6269), M(Add(db, C(2)), 15136));
    const __m128i p = M(Add(_mm_slli_epi16(Add(d16, d25), 2), C(2)), 11585);
    const __m128i q = M(Add(_mm_slli_epi16(Sub(d16, d25), 2), C(2)), 11585);
    const __m128i e = Add(d07, p), f = Sub(d07, p), g = Add(d34, q), h = Sub(d34, q);
    x[1] = Add(M(Add(g, C(10)), 3196), M(Add(e, C(2)), 16069));
    x[7] = Sub(M(Add(e, C(10)), 3196), M(Add(g, C(2)), 16069));
    x[3] = Sub(M(Add(f, C(2)), 13622), M(Add(h, C(3)), 9102));
    x[5] = Add(M(Add(f, C(3)), 9102), M(Add(h, C(2)), 13622));
}

void fdct8x8Simd(std::int16_t* blk)
{
    __m128i r[8];
    LoadBlock(blk, r);
    ForwardPass(r, true); // lanes are columns
    Transpose8x8(r);
    ForwardPass(r, false); // lanes are rows
    Transpose8x8(r);
    StoreBlock(blk, r);
}

// One inverse pass; constants are 2^15 times the factors. Sums saturate.
inline void InversePass(__m128i x[8])
{
    const __m128i one = C(1);
    const __m128i e2 = AddS(M(AddS(x[2], one), 30274), M(AddS(x[6], C(3)), 12540));
    const __m128i e3 = SubS(M(AddS(x[2], C(3)), 12540), M(AddS(x[6], one), 30274));
    const __m128i a0 = M(AddS(x[0], one), 23170);
    const __m128i a4 = M(AddS(x[4], one), 23170);
    const __m128i s = AddS(a0, a4), d = SubS(a0, a4);
    const __m128i t0 = AddS(s, e2), t6 = SubS(s, e2), t2 = AddS(d, e3), t4 = SubS(d, e3);
    const __m128i o1 = AddS(M(AddS(x[1], one), 32138), M(AddS(x[7], C(6)), 6393));
    const __m128i o2 = SubS(M(AddS(x[1], C(6)), 6393), M(AddS(x[7], one), 32138));
    const __m128i o3 = SubS(M(AddS(x[5], one), 27246), M(AddS(x[3], C(2)), 18205));
    const __m128i o4 = AddS(M(AddS(x[3], one), 27246), M(AddS(x[5], C(2)), 18205));
    const __m128i a = AddS(o2, o3), b = SubS(o2, o3), k = AddS(o1, o4), g = SubS(o1, o4);
    const __m128i bq = M(AddS(Add(b, b), one), 23170); // doubling wraps, +1 saturates
    const __m128i gq = M(AddS(Add(g, g), one), 23170);
    const __m128i p = SubS(gq, bq), q = AddS(gq, bq);
    x[0] = AddS(t0, k);
    x[7] = SubS(t0, k);
    x[1] = AddS(t2, q);
    x[6] = SubS(t2, q);
    x[2] = AddS(t4, p);
    x[5] = SubS(t4, p);
    x[3] = AddS(t6, a);
    x[4] = SubS(t6, a);
}

void idct8x8Simd(std::int16_t* blk)
{
    __m128i r[8];
    LoadBlock(blk, r);
    for (int k = 0; k < 8; ++k)
        r[k] = _mm_slli_epi16(r[k], 4);
    InversePass(r); // lanes are columns
    Transpose8x8(r);
    InversePass(r); // lanes are rows
    Transpose8x8(r);
    const __m128i eight = C(8);
    for (int k = 0; k < 8; ++k)
        r[k] = _mm_srai_epi16(Add(r[k], eight), 4);
    StoreBlock(blk, r);
}

} // namespace

bool FillAcceleratedKernels(KernelTable& table)
{
    table.sse16 = sse16Simd;
    table.bidirSse16 = bidirSse16Simd;
    table.variance16 = variance16Simd;
    table.subPred8 = subPred8Simd;
    table.sad16 = sad16Simd;
    table.fdct8x8 = fdct8x8Simd;
    table.idct8x8 = idct8x8Simd;
    return true;
}

} // namespace kestrel

#else

namespace kestrel {

bool FillAcceleratedKernels(KernelTable& /*table*/)
{
    return false;
}

} // namespace kestrel

#endif
