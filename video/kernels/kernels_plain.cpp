// SPDX-License-Identifier: GPL-2.0-or-later
// Plain integer kernel set, filling every slot of the table. The block
// measures are exact; the transforms use 8-bit constants (forward, truncated
// toward zero) and the 11-bit-constant integer inverse transform with its
// zero-row and zero-column shortcuts.

#include "video/kernels/kernel_table.h"
#include "video/video_tables.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace kestrel {

namespace {

// Sample (i, j) of a reference block, interpolated by the half flags.
inline int interpolated(const std::uint8_t* p, int lx, int hx, int hy)
{
    if (hx != 0 && hy != 0)
        return (p[0] + p[1] + p[lx] + p[lx + 1] + 2) >> 2;
    if (hx != 0)
        return (p[0] + p[1] + 1) >> 1;
    if (hy != 0)
        return (p[0] + p[lx] + 1) >> 1;
    return p[0];
}

// Four-sample form used by the bidirectional measure; a zero flag repeats a
// sample, which gives the same values as Interpolated.
inline int interpolated4(const std::uint8_t* p, int lx, int hx, int hy)
{
    return (p[0] + p[hx] + p[hy * lx] + p[hy * lx + hx] + 2) >> 2;
}

// Two's-complement reductions; the arithmetic is done wider and wrapped
// where the defining integer widths would wrap.
inline std::int16_t wrap16(long long x)
{
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(x));
}
inline std::int32_t wrap32(long long x)
{
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(x));
}

// One pass of the forward transform over x[0], x[stride], ... x[7*stride].
inline void forwardPassPlain(std::int16_t* x, int stride)
{
    const int x0 = x[0], x1 = x[stride], x2 = x[2 * stride], x3 = x[3 * stride];
    const int x4 = x[4 * stride], x5 = x[5 * stride], x6 = x[6 * stride], x7 = x[7 * stride];
    const int s07 = wrap16(x0 + x7), s16 = wrap16(x1 + x6), s25 = wrap16(x2 + x5);
    const int s34 = wrap16(x3 + x4);
    const int d07 = wrap16(x0 - x7), d61 = wrap16(x6 - x1), d25 = wrap16(x2 - x5);
    const int d43 = wrap16(x4 - x3);

    const int t = wrap16(s16 + s25), u = wrap16(s07 + s34);
    x[0] = wrap16((90 * (t + u)) >> 8);
    x[4 * stride] = wrap16((90 * (u - t)) >> 8);

    const int a = wrap16(s07 - s34), b = wrap16(s25 - s16);
    x[2 * stride] = wrap16((118 * a - 48 * b) >> 8);
    x[6 * stride] = wrap16((48 * a + 118 * b) >> 8);

    const int bb = (181 * (d25 - d61)) >> 8;
    const int w = (181 * (d25 + d61)) >> 8;
    const int m1 = wrap16(d43 + w), m2 = wrap16(w - d43), m3 = wrap16(d07 + bb),
              m4 = wrap16(d07 - bb);
    x[stride] = wrap16((125 * m3 - 24 * m1) >> 8);
    x[7 * stride] = wrap16((125 * m1 + 24 * m3) >> 8);
    x[3 * stride] = wrap16((106 * m4 - 71 * m2) >> 8);
    x[5 * stride] = wrap16((71 * m4 + 106 * m2) >> 8);
}

// The missing k = 4 constant is exactly 2048, which appears as a literal factor below. The
// literals 799 and 4017 are W3 - W5 and W3 + W5, so changing a constant means changing them too.
constexpr int W1 = 2841; // 2048 * sqrt(2) * cos(k * pi / 16), rounded
constexpr int W2 = 2676;
constexpr int W3 = 2408;
constexpr int W5 = 1609;
constexpr int W6 = 1108;
constexpr int W7 = 565;

inline void inverseRowPlain(std::int16_t* b)
{
    if ((b[1] | b[2] | b[3] | b[4] | b[5] | b[6] | b[7]) == 0) {
        const std::int16_t dc = wrap16(b[0] * 8);
        std::fill(b, b + 8, dc);
        return;
    }
    const long long b0 = b[0], b1 = b[1], b2 = b[2], b3 = b[3];
    const long long b4 = b[4], b5 = b[5], b6 = b[6], b7 = b[7];
    // Every value is kept to 32 bits as the integer transform defines it;
    // only extreme inputs ever wrap.
    const long long h = wrap32(W3 * (b3 + b5));
    const long long l = wrap32(W7 * b7 + W1 * b1);
    const long long m = wrap32(h + l - 799 * b5);
    const long long o = wrap32(2048 * b0 + 128);
    const long long r = wrap32(o + 2048 * b4);
    const long long t = wrap32(W6 * b6 + W2 * b2);
    const long long u = wrap32(W7 * b1 - W1 * b7);
    const long long v = wrap32(u + 4017 * b3 - h);
    const long long l2 = wrap32(l + 799 * b5 - h);
    const long long w = wrap32(181LL * wrap32(v + l2) + 128) >> 8;
    const long long a = wrap32(W6 * b2 - W2 * b6);
    const long long o2 = wrap32(o - 2048 * b4);
    const long long l3 = wrap32(181LL * wrap32(l2 - v) + 128) >> 8;
    const long long u2 = wrap32(u + h - 4017 * b3);
    b[0] = wrap16(wrap32(m + r + t) >> 8);
    b[1] = wrap16(wrap32(a + o2 + w) >> 8);
    b[2] = wrap16(wrap32(l3 + o2 - a) >> 8);
    b[3] = wrap16(wrap32(u2 + r - t) >> 8);
    b[4] = wrap16(wrap32(r - t - u2) >> 8);
    b[5] = wrap16(wrap32(o2 - a - l3) >> 8);
    b[6] = wrap16(wrap32(a + o2 - w) >> 8);
    b[7] = wrap16(wrap32(r + t - m) >> 8);
}

// Limits to -256..255 for any value (a lookup table over -512..511 would be
// read out of range by extreme coefficients).
inline std::int16_t clampResidual(std::int32_t x)
{
    return static_cast<std::int16_t>(std::clamp(x, -256, 255));
}

inline void inverseColumnPlain(std::int16_t* c)
{
    if ((c[8] | c[16] | c[24] | c[32] | c[40] | c[48] | c[56]) == 0) {
        const std::int16_t dc = clampResidual((c[0] + 32) >> 6);
        for (int k = 0; k < 8; ++k)
            c[8 * k] = dc;
        return;
    }
    const long long c0 = c[0], c1 = c[8], c2 = c[16], c3 = c[24];
    const long long c4 = c[32], c5 = c[40], c6 = c[48], c7 = c[56];
    const long long g = wrap32(256 * c4);
    const long long h = wrap32(W3 * c3 + W5 * c5 + 4) >> 3;
    const long long l = wrap32(W7 * c7 + W1 * c1 + 4) >> 3;
    const long long m = wrap32(W6 * c6 + W2 * c2 + 4) >> 3;
    const long long o = wrap32(256 * (c0 + 32));
    const long long r = wrap32(o + g);
    const long long d2 = wrap32(W7 * c1 - W1 * c7 + 4) >> 3;
    const long long e2 = wrap32(W6 * c2 - W2 * c6 + 4) >> 3;
    const long long o2 = wrap32(o - g);
    const long long k = wrap32(W3 * c5 - W5 * c3 + 4) >> 3;
    const long long t = wrap32(181LL * wrap32(0LL + d2 + l - k - h) + 128) >> 8;
    const long long z = wrap32(181LL * wrap32(0LL + l + k - h - d2) + 128) >> 8;
    c[0] = clampResidual(wrap32(0LL + h + l + r + m) >> 14);
    c[8] = clampResidual(wrap32(0LL + o2 + e2 + t) >> 14);
    c[16] = clampResidual(wrap32(0LL + z + o2 - e2) >> 14);
    c[24] = clampResidual(wrap32(0LL + k + d2 + r - m) >> 14);
    c[32] = clampResidual(wrap32(0LL + r - m - k - d2) >> 14);
    c[40] = clampResidual(wrap32(0LL + o2 - e2 - z) >> 14);
    c[48] = clampResidual(wrap32(0LL + o2 + e2 - t) >> 14);
    c[56] = clampResidual(wrap32(0LL + r + m - h - l) >> 14);
}

} // namespace

namespace {

// The half flags are fixed per call; instantiating the loop per flag pair
// keeps the interpolation branch out of the inner loop.
template <int HX, int HY>
int sse16Rows(const std::uint8_t* ref, const std::uint8_t* cur, int lx, int h)
{
    int sum = 0;
    for (int j = 0; j < h; ++j) {
        for (int i = 0; i < 16; ++i) {
            const int d = interpolated(ref + i, lx, HX, HY) - cur[i];
            sum += d * d;
        }
        ref += lx;
        cur += lx;
    }
    return sum;
}

template <int HX, int HY>
int sad16Rows(const std::uint8_t* ref, const std::uint8_t* cur, int lx, int h)
{
    int sum = 0;
    for (int j = 0; j < h; ++j) {
        for (int i = 0; i < 16; ++i)
            sum += std::abs(interpolated(ref + i, lx, HX, HY) - cur[i]);
        ref += lx;
        cur += lx;
    }
    return sum;
}

} // namespace

int sse16Plain(const std::uint8_t* ref, const std::uint8_t* cur, int lx, int hx, int hy, int h)
{
    if (hx != 0)
        return hy != 0 ? sse16Rows<1, 1>(ref, cur, lx, h) : sse16Rows<1, 0>(ref, cur, lx, h);
    return hy != 0 ? sse16Rows<0, 1>(ref, cur, lx, h) : sse16Rows<0, 0>(ref, cur, lx, h);
}

int bidirSse16Plain(const std::uint8_t* refF, const std::uint8_t* refB, const std::uint8_t* cur,
                    int lx, int hxF, int hyF, int hxB, int hyB, int h)
{
    int sum = 0;
    for (int j = 0; j < h; ++j) {
        for (int i = 0; i < 16; ++i) {
            const int pf = interpolated4(refF + i, lx, hxF, hyF);
            const int pb = interpolated4(refB + i, lx, hxB, hyB);
            const int d = ((pf + pb + 1) >> 1) - cur[i];
            sum += d * d;
        }
        refF += lx;
        refB += lx;
        cur += lx;
    }
    return sum;
}

int variance16Plain(const std::uint8_t* p, int lx)
{
    // Unsigned is needed for s * s: a block of 255s gives s = 65280, whose square 4261478400 fits
    // in 32 unsigned bits but not in an int.
    std::uint32_t s = 0;
    std::uint32_t s2 = 0;
    for (int j = 0; j < 16; ++j) {
        for (int i = 0; i < 16; ++i) {
            s += p[i];
            s2 += std::uint32_t(p[i]) * p[i];
        }
        p += lx;
    }
    // The block has 256 samples, so this is 256 times the variance, not the variance itself. Half
    // 0s and half 2s give s = 256, s2 = 512 and a result of 256; a flat block gives 0.
    return static_cast<int>(s2 - ((s * s) >> 8));
}

void subPred8Plain(const std::uint8_t* pred, const std::uint8_t* cur, int lx, std::int16_t* blk)
{
    // pred and cur advance by the same stride, while blk is packed at eight values a row.
    // Differences lie in -255..255.
    for (int j = 0; j < 8; ++j) {
        for (int i = 0; i < 8; ++i)
            blk[8 * j + i] = static_cast<std::int16_t>(cur[i] - pred[i]);
        pred += lx;
        cur += lx;
    }
}

int sad16Plain(const std::uint8_t* ref, const std::uint8_t* cur, int lx, int hx, int hy, int h,
               int distlim)
{
    int sum = 0;
    if (hx == 0 && hy == 0) {
        for (int j = 0; j < h; ++j) {
            // Row unrolled completely; the caller only asks whether the
            // block beats distlim, so stop once it cannot.
            sum += std::abs(ref[0] - cur[0]) + std::abs(ref[1] - cur[1]) +
                   std::abs(ref[2] - cur[2]) + std::abs(ref[3] - cur[3]) +
                   std::abs(ref[4] - cur[4]) + std::abs(ref[5] - cur[5]) +
                   std::abs(ref[6] - cur[6]) + std::abs(ref[7] - cur[7]) +
                   std::abs(ref[8] - cur[8]) + std::abs(ref[9] - cur[9]) +
                   std::abs(ref[10] - cur[10]) + std::abs(ref[11] - cur[11]) +
                   std::abs(ref[12] - cur[12]) + std::abs(ref[13] - cur[13]) +
                   std::abs(ref[14] - cur[14]) + std::abs(ref[15] - cur[15]);
            if (sum >= distlim)
                return sum;
            ref += lx;
            cur += lx;
        }
        return sum;
    }
    // Half-sample positions never stop early.
    if (hx != 0)
        return hy != 0 ? sad16Rows<1, 1>(ref, cur, lx, h) : sad16Rows<1, 0>(ref, cur, lx, h);
    return sad16Rows<0, 1>(ref, cur, lx, h);
}

void fdct8x8Plain(std::int16_t* blk)
{
    for (int column = 0; column < 8; ++column)
        forwardPassPlain(blk + column, 8);
    for (int row = 0; row < 8; ++row)
        forwardPassPlain(blk + 8 * row, 1);
}

void idct8x8Plain(std::int16_t* blk)
{
    for (int row = 0; row < 8; ++row)
        inverseRowPlain(blk + 8 * row);
    for (int column = 0; column < 8; ++column)
        inverseColumnPlain(blk + column);
}

namespace {

// One case of the half-sample interpolation for the whole block, so the
// inner loop has no branch on the flags.
template <int Xh, int Yh, bool Add>
void predictBlockCase(const std::uint8_t* s, std::uint8_t* d, int stride, int w, int h)
{
    for (int r = 0; r < h; ++r, s += stride, d += stride) {
        for (int c = 0; c < w; ++c) {
            int v;
            if constexpr (Xh && Yh)
                v = (s[c] + s[c + 1] + s[c + stride] + s[c + stride + 1] + 2) >> 2;
            else if constexpr (Xh)
                v = (s[c] + s[c + 1] + 1) >> 1;
            else if constexpr (Yh)
                v = (s[c] + s[c + stride] + 1) >> 1;
            else
                v = s[c];
            if constexpr (Add)
                d[c] = std::uint8_t((d[c] + v + 1) >> 1);
            else
                d[c] = std::uint8_t(v);
        }
    }
}

template <bool Add>
void predictBlockFlags(const std::uint8_t* s, std::uint8_t* d, int stride, int w, int h, int xh,
                       int yh)
{
    if (xh && yh)
        predictBlockCase<1, 1, Add>(s, d, stride, w, h);
    else if (xh)
        predictBlockCase<1, 0, Add>(s, d, stride, w, h);
    else if (yh)
        predictBlockCase<0, 1, Add>(s, d, stride, w, h);
    else
        predictBlockCase<0, 0, Add>(s, d, stride, w, h);
}

} // namespace

void predictBlockPlain(const std::uint8_t* src, std::uint8_t* dst, int stride, int w, int h, int hx,
                       int hy, int add)
{
    if (add)
        predictBlockFlags<true>(src, dst, stride, w, h, hx, hy);
    else
        predictBlockFlags<false>(src, dst, stride, w, h, hx, hy);
}

void addPrediction8Plain(const std::uint8_t* pred, std::uint8_t* recon, int stride,
                         const std::int16_t* blk)
{
    // Any sum is clamped, also those of the SSE2 inverse transform,
    // whose output is not limited to -256..255. A plain clamp gives what the
    // clip table gives.
    for (int r = 0; r < 8; ++r) {
        // The row index is widened before the multiplication so that the offset is computed in
        // pointer width.
        const std::uint8_t* p = pred + std::ptrdiff_t(r) * stride;
        std::uint8_t* out = recon + std::ptrdiff_t(r) * stride;
        for (int c = 0; c < 8; ++c) {
            const int sum = blk[8 * r + c] + p[c];
            out[c] = std::uint8_t(sum < 0 ? 0 : (sum > 255 ? 255 : sum));
        }
    }
}

// Yields the same sums variance16Plain builds for the whole block, split by quarter: adding the
// four entries of sum and of squares gives its s and s2.
void quarterSums16Plain(const std::uint8_t* p, int lx, int sum[4], int squares[4])
{
    for (int q = 0; q < 4; ++q) {
        // Bit 1 of q selects the lower half and bit 0 the right half, so q = 2 starts at p + 8 *
        // lx.
        const std::uint8_t* b = p + std::ptrdiff_t(8 * (q >> 1)) * lx + 8 * (q & 1);
        int s = 0, s2 = 0;
        for (int j = 0; j < 8; ++j, b += lx) {
            for (int i = 0; i < 8; ++i) {
                s += b[i];
                s2 += b[i] * b[i];
            }
        }
        sum[q] = s;
        squares[q] = s2;
    }
}

// Scan values 5, 0, 0, -3 followed by zeros give runs 0, 2 and levels 5, -3, and return 2; with
// first = 1 only the pair 2, -3 remains. Trailing zeros are not reported, an all-zero block
// returns 0, and entries past the count are left unwritten.
int runLevelScanPlain(const std::int16_t* blk, int first, std::uint8_t* runs, std::int16_t* levels)
{
    int count = 0, run = 0;
    for (int n = first; n < 64; ++n) {
        const std::int16_t level = blk[kZigZag[std::size_t(n)]];
        if (level == 0) {
            ++run;
            continue;
        }
        runs[count] = std::uint8_t(run);
        levels[count] = level;
        ++count;
        run = 0;
    }
    return count;
}

namespace {

// Reciprocals 1024 / W[i] of the intra matrix, built on first use and kept
// while the matrix stays the same (every job uses the default matrix, so
// this is built once). Per thread, so concurrent encoders never share it.
const std::int32_t* intraReciprocals(const std::uint8_t* matrix)
{
    struct Cache {
        bool built = false;
        std::uint8_t matrix[64];
        std::int32_t reciprocal[64];
    };
    thread_local Cache cache;
    if (!cache.built || std::memcmp(cache.matrix, matrix, 64) != 0) {
        std::memcpy(cache.matrix, matrix, 64);
        for (int i = 0; i < 64; ++i)
            cache.reciprocal[i] = matrix[i] != 0 ? 1024 / matrix[i] : 0;
        cache.built = true;
    }
    return cache.reciprocal;
}

// mquant is 2..62 from rate control; an out-of-range value must not divide
// by zero.
inline int safeMquant(int mquant)
{
    return std::clamp(mquant, 1, 62);
}
inline int safeDcPrecision(int dcPrecision)
{
    return std::clamp(dcPrecision, 0, 3);
}

// Mismatch control: an even non-zero value moves one step toward zero; then
// the result is limited to the 12-bit coefficient range.
inline std::int16_t oddAndLimit(int v)
{
    if (v != 0 && (v & 1) == 0)
        v += v > 0 ? -1 : 1;
    return static_cast<std::int16_t>(std::clamp(v, -2048, 2047));
}

} // namespace

// Quantisers divide through integer reciprocals (one division per block, a
// table lookup per coefficient).
int QuantIntra(const std::int16_t* src, std::int16_t* dst, int dcPrecision,
               const std::uint8_t* intraMatrix, int mquant)
{
    mquant = safeMquant(mquant);
    const int q = 1024 / mquant;
    const std::int32_t* r = intraReciprocals(intraMatrix);

    const int d = 8 >> safeDcPrecision(dcPrecision);
    const int x = src[0];
    // Halves round away from zero.
    dst[0] = static_cast<std::int16_t>(x >= 0 ? (x + d / 2) / d : -((d / 2 - x) / d));

    const int bias = (3 * mquant + 2) >> 2; // 3/4 of mquant
    for (int i = 1; i < 64; ++i) {
        const int v = src[i];
        const int a = std::abs(v);
        int y = ((32 * a + (intraMatrix[i] >> 1)) * r[i]) >> 10;
        y = ((y + bias) * q) >> 11;
        y = std::min(y, 255);
        dst[i] = static_cast<std::int16_t>(v < 0 ? -y : y);
    }
    return 1;
}

int QuantNonIntra(const std::int16_t* src, std::int16_t* dst,
                  const std::uint8_t* /*nonIntraMatrix*/, int mquant)
{
    const int q = 1024 / safeMquant(mquant);
    int nonZero = 0;
    for (int i = 0; i < 64; ++i) {
        const int v = src[i];
        const int a = std::abs(v);
        // (32a + 8) / 16 for the flat matrix, then / (2 mquant) through q.
        const int y = std::min(((32 * a + 8) * q) >> 15, 255);
        dst[i] = static_cast<std::int16_t>(v < 0 ? -y : y);
        nonZero |= y;
    }
    return nonZero != 0 ? 1 : 0;
}

int intraAcPeak(const std::int16_t* src, const std::uint8_t* intraMatrix)
{
    const std::int32_t* r = intraReciprocals(intraMatrix);
    int peak = 0;
    for (int i = 1; i < 64; ++i) {
        const int a = std::abs(int(src[i]));
        peak = std::max(peak, ((32 * a + (intraMatrix[i] >> 1)) * r[i]) >> 10);
    }
    return peak;
}

void DequantIntra(const std::int16_t* src, std::int16_t* dst, int dcPrecision,
                  const std::uint8_t* intraMatrix, int mquant)
{
    mquant = safeMquant(mquant);
    dst[0] = static_cast<std::int16_t>(
        static_cast<std::uint16_t>(src[0] * (1 << (3 - safeDcPrecision(dcPrecision)))));
    for (int i = 1; i < 64; ++i)
        dst[i] = oddAndLimit((src[i] * intraMatrix[i] * mquant) / 16);
}

void DequantNonIntra(const std::int16_t* src, std::int16_t* dst, const std::uint8_t* nonIntraMatrix,
                     int mquant)
{
    mquant = safeMquant(mquant);
    for (int i = 0; i < 64; ++i) {
        const int level = src[i];
        if (level == 0) {
            dst[i] = 0;
            continue;
        }
        const int sign = level > 0 ? 1 : -1;
        dst[i] = oddAndLimit(((2 * level + sign) * nonIntraMatrix[i] * mquant) / 32);
    }
}

namespace {

// The conversion coefficients are single-precision values; changing the
// precision moves some results by one.
constexpr float kYr = 0.299f, kYg = 0.587f, kYb = 0.114f;
constexpr float kCbr = -0.16874f, kCbg = -0.33126f, kCbb = 0.5f;
constexpr float kCrr = 0.5f, kCrg = -0.41869f, kCrb = -0.08131f;

struct Ycc32 {
    std::int32_t y, cb, cr;
};
struct Ycc8 {
    std::uint8_t y, cb, cr;
};

// 24-bit: fixed point with 15 fraction bits, split into an (R, G) part and
// a B part so that a pixel costs two look-ups and three additions.
struct Rgb24Tables {
    Ycc32 rg[65536];
    Ycc32 b[256];
    Rgb24Tables()
    {
        for (int r = 0; r < 256; ++r) {
            for (int g = 0; g < 256; ++g) {
                Ycc32& e = rg[r * 256 + g];
                e.y = std::int32_t((0.587f * float(g) + 0.299f * float(r)) * 32768.0f);
                e.cb = std::int32_t((-0.33126f * float(g) - 0.16874f * float(r)) * 32768.0f);
                e.cr = std::int32_t((0.5f * float(r) - 0.41869f * float(g)) * 32768.0f);
            }
        }
        for (int v = 0; v < 256; ++v) {
            b[v].y = std::int32_t(0.114f * float(v) * 32768.0f);
            b[v].cb = std::int32_t((0.5f * float(v) + 128.0f) * 32768.0f);
            b[v].cr = std::int32_t((128.0f - 0.08131f * float(v)) * 32768.0f);
        }
    }
};

// The formulas in floating point, each result truncated toward zero (they
// stay within 0..255).
Ycc8 formulaYcc(int r, int g, int b)
{
    const float fr = float(r), fg = float(g), fb = float(b);
    return {std::uint8_t(int(kYr * fr + kYg * fg + kYb * fb)),
            std::uint8_t(int(kCbr * fr + kCbg * fg + kCbb * fb + 128.0f)),
            std::uint8_t(int(kCrr * fr + kCrg * fg + kCrb * fb + 128.0f))};
}

// Built at the first 24-bit frame and kept for the program's life.
const Rgb24Tables& tables24()
{
    static const std::unique_ptr<Rgb24Tables> tables = std::make_unique<Rgb24Tables>();
    return *tables;
}

// Converts `count` pixels of one source row by depth.
template <typename PixelFn>
void convertRow(const std::uint8_t* src, int count, int bytesPerPixel, std::uint8_t* y,
                std::uint8_t* cb, std::uint8_t* cr, PixelFn pixel)
{
    for (int x = 0; x < count; ++x, src += bytesPerPixel) {
        const Ycc8 c = pixel(src);
        y[x] = c.y;
        cb[x] = c.cb;
        cr[x] = c.cr;
    }
}

} // namespace

void subsample420Plain(const std::uint8_t* work, std::uint8_t* out, int codedWidth, int codedHeight)
{
    const int cw = codedWidth / 2, ch = codedHeight / 2;
    for (int y = 0; y < ch; ++y) {
        const std::uint8_t* r0 = work + std::size_t(2 * y) * std::size_t(codedWidth);
        const std::uint8_t* r1 = r0 + codedWidth;
        std::uint8_t* o = out + std::size_t(y) * std::size_t(cw);
        for (int x = 0; x < cw; ++x)
            o[x] = std::uint8_t((r0[2 * x] + r0[2 * x + 1] + r1[2 * x] + r1[2 * x + 1]) >> 2);
    }
}

void convertRow24Plain(const std::uint8_t* src, int count, std::uint8_t* y, std::uint8_t* cb,
                       std::uint8_t* cr)
{
    const Rgb24Tables& t24 = tables24();
    // The sums are never negative, so the shift is the truncating division.
    convertRow(src, count, 3, y, cb, cr, [&](const std::uint8_t* p) {
        const Ycc32& a = t24.rg[p[2] * 256 + p[1]];
        const Ycc32& c = t24.b[p[0]];
        return Ycc8{std::uint8_t((a.y + c.y) >> 15), std::uint8_t((a.cb + c.cb) >> 15),
                    std::uint8_t((a.cr + c.cr) >> 15)};
    });
}

void convertRow32Plain(const std::uint8_t* src, int count, std::uint8_t* y, std::uint8_t* cb,
                       std::uint8_t* cr)
{
    convertRow(src, count, 4, y, cb, cr,
               [&](const std::uint8_t* p) { return formulaYcc(p[2], p[1], p[0]); });
}

void studioRangePlain(std::uint8_t* samples, std::size_t count, bool chroma)
{
    static const auto tables = [] {
        std::array<std::array<std::uint8_t, 256>, 2> t{};
        for (int v = 0; v < 256; ++v) {
            t[0][std::size_t(v)] = std::uint8_t(16 + (v * 219 + 237) / 255); // (v + 1/2) 219/255, rounded
            const int c = (v - 128) * 224;
            t[1][std::size_t(v)] =
                std::uint8_t(128 + (c >= 0 ? (c + 127) / 255 : -((-c + 127) / 255)));
        }
        return t;
    }();
    const std::array<std::uint8_t, 256>& table = tables[chroma ? 1 : 0];
    for (std::size_t n = 0; n < count; ++n)
        samples[n] = table[samples[n]];
}

int quantNonIntraExactPlain(const std::int16_t* src, std::int16_t* dst, int mquant)
{
    // (a + 1/4) / mquant for the flat matrix: (4a + 1) / step through a
    // reciprocal rounded up, exact for every numerator below 2^32 / step^2
    // (4a + 1 <= 8193 here).
    const int step = 4 * std::clamp(mquant, 1, 62);
    int peak = 0;
    for (int i = 0; i < 64; ++i)
        peak = std::max(peak, std::abs(int(src[i])));
    if (4 * peak + 1 < step) { // the usual case: nothing survives
        std::fill(dst, dst + 64, std::int16_t(0));
        return 0;
    }
    const std::uint64_t reciprocal = ((std::uint64_t(1) << 32) + std::uint64_t(step) - 1) / step;
    int nonZero = 0;
    for (int i = 0; i < 64; ++i) {
        const int v = src[i];
        const std::uint64_t n = std::uint64_t(4 * std::abs(v) + 1);
        const int y = std::min(int((n * reciprocal) >> 32), 255);
        dst[i] = static_cast<std::int16_t>(v < 0 ? -y : y);
        nonZero |= y;
    }
    return nonZero != 0 ? 1 : 0;
}

int quantIntraExactPlain(const std::int16_t* src, std::int16_t* dst, int dcPrecision,
                         const std::uint8_t* intraMatrix, int mquant)
{
    mquant = std::clamp(mquant, 1, 62);
    const int d = 8 >> std::clamp(dcPrecision, 0, 3);
    const int x = src[0];
    dst[0] = static_cast<std::int16_t>(x >= 0 ? (x + d / 2) / d : -((d / 2 - x) / d));
    // a / (W mquant / 16), rounded at 5/8.
    for (int i = 1; i < 64; ++i) {
        const int v = src[i];
        const int step = 8 * std::max(1, int(intraMatrix[i])) * mquant;
        const int y = std::min((128 * std::abs(v) + 3 * step / 8) / step, 255);
        dst[i] = static_cast<std::int16_t>(v < 0 ? -y : y);
    }
    return 1;
}

KernelTable plainKernels()
{
    KernelTable table;
    table.sse16 = sse16Plain;
    table.bidirSse16 = bidirSse16Plain;
    table.variance16 = variance16Plain;
    table.subPred8 = subPred8Plain;
    table.sad16 = sad16Plain;
    table.fdct8x8 = fdct8x8Plain;
    table.idct8x8 = idct8x8Plain;
    table.quantIntra = QuantIntra;
    table.quantNonIntra = QuantNonIntra;
    table.intraAcPeak = intraAcPeak;
    table.dequantIntra = DequantIntra;
    table.dequantNonIntra = DequantNonIntra;
    table.predictBlock = predictBlockPlain;
    table.addPrediction8 = addPrediction8Plain;
    table.convertRow24 = convertRow24Plain;
    table.convertRow32 = convertRow32Plain;
    table.subsample420 = subsample420Plain;
    table.quarterSums16 = quarterSums16Plain;
    table.studioRange = studioRangePlain;
    table.runLevelScan = runLevelScanPlain;
    table.quantNonIntraExact = quantNonIntraExactPlain;
    table.quantIntraExact = quantIntraExactPlain;
    return table;
}

} // namespace kestrel
