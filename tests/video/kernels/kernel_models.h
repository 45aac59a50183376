// SPDX-License-Identifier: GPL-2.0-or-later
// Scalar models of the kernels' definitions, written independently of both
// kernel sets: the block measures straight from their formulas, and the
// accelerated transforms lane by lane in 16-bit arithmetic.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>

namespace kestrel::models {

inline int modelSample(const std::uint8_t* p, int lx, int hx, int hy)
{
    // The four-sample form with +2 rounding, valid for every flag pair.
    return (p[0] + p[hx] + p[hy * lx] + p[hy * lx + hx] + 2) >> 2;
}

inline int modelSad(const std::uint8_t* ref, const std::uint8_t* cur, int lx, int hx, int hy, int h)
{
    int s = 0;
    for (int j = 0; j < h; ++j)
        for (int i = 0; i < 16; ++i)
            s += std::abs(modelSample(ref + j * lx + i, lx, hx, hy) - cur[j * lx + i]);
    return s;
}

inline int modelSse(const std::uint8_t* ref, const std::uint8_t* cur, int lx, int hx, int hy, int h)
{
    int s = 0;
    for (int j = 0; j < h; ++j)
        for (int i = 0; i < 16; ++i) {
            const int d = modelSample(ref + j * lx + i, lx, hx, hy) - cur[j * lx + i];
            s += d * d;
        }
    return s;
}

inline int modelBidir(const std::uint8_t* f, const std::uint8_t* b, const std::uint8_t* cur, int lx,
                      int hxf, int hyf, int hxb, int hyb, int h)
{
    int s = 0;
    for (int j = 0; j < h; ++j)
        for (int i = 0; i < 16; ++i) {
            const int pf = modelSample(f + j * lx + i, lx, hxf, hyf);
            const int pb = modelSample(b + j * lx + i, lx, hxb, hyb);
            const int d = ((pf + pb + 1) >> 1) - cur[j * lx + i];
            s += d * d;
        }
    return s;
}

inline int modelVariance(const std::uint8_t* p, int lx)
{
    std::uint32_t s = 0, s2 = 0;
    for (int j = 0; j < 16; ++j)
        for (int i = 0; i < 16; ++i) {
            s += p[j * lx + i];
            s2 += std::uint32_t(p[j * lx + i]) * p[j * lx + i];
        }
    return int(s2 - ((s * s) >> 8));
}

// 16-bit lane arithmetic of the accelerated transforms.
inline std::int16_t wrap16(int x)
{
    return std::int16_t(std::uint16_t(x));
}
inline std::int16_t sat16(int x)
{
    return std::int16_t(std::clamp(x, -32768, 32767));
}
inline std::int16_t mh(std::int16_t x, int k)
{
    return std::int16_t((x * k) >> 16);
}

inline void modelForwardPass(std::int16_t* x, int stride, bool column)
{
    std::int16_t v[8];
    for (int k = 0; k < 8; ++k)
        v[k] = x[k * stride];
    std::int16_t s07 = wrap16(v[0] + v[7]), d07 = wrap16(v[0] - v[7]), s16 = wrap16(v[1] + v[6]),
                 d16 = wrap16(v[1] - v[6]), s25 = wrap16(v[2] + v[5]), d25 = wrap16(v[2] - v[5]),
                 s34 = wrap16(v[3] + v[4]), d34 = wrap16(v[3] - v[4]);
    if (column) {
        s07 = wrap16(s07 * 4), d07 = wrap16(d07 * 4), s16 = wrap16(s16 * 4), d16 = wrap16(d16 * 4);
        s25 = wrap16(s25 * 4), d25 = wrap16(d25 * 4), s34 = wrap16(s34 * 4), d34 = wrap16(d34 * 4);
    }
    const std::int16_t sa = wrap16(s07 + s34), sb = wrap16(s16 + s25), da = wrap16(s07 - s34),
                       db = wrap16(s16 - s25);
    std::int16_t out[8];
    out[0] = mh(wrap16(sa + sb + 2), 11585);
    out[4] = mh(wrap16(sa - sb + 2), 11585);
    out[2] = wrap16(mh(wrap16(da + 2), 15136) + mh(wrap16(db + 5), 6269));
    out[6] = wrap16(mh(wrap16(da + 5), 6269) - mh(wrap16(db + 2), 15136));
    const std::int16_t p = mh(wrap16(wrap16(4 * wrap16(d16 + d25)) + 2), 11585);
    const std::int16_t q = mh(wrap16(wrap16(4 * wrap16(d16 - d25)) + 2), 11585);
    const std::int16_t e = wrap16(d07 + p), f = wrap16(d07 - p), g = wrap16(d34 + q),
                       h = wrap16(d34 - q);
    out[1] = wrap16(mh(wrap16(g + 10), 3196) + mh(wrap16(e + 2), 16069));
    out[7] = wrap16(mh(wrap16(e + 10), 3196) - mh(wrap16(g + 2), 16069));
    out[3] = wrap16(mh(wrap16(f + 2), 13622) - mh(wrap16(h + 3), 9102));
    out[5] = wrap16(mh(wrap16(f + 3), 9102) + mh(wrap16(h + 2), 13622));
    for (int k = 0; k < 8; ++k)
        x[k * stride] = out[k];
}

inline void modelFdct(std::int16_t* b)
{
    for (int c = 0; c < 8; ++c)
        modelForwardPass(b + c, 8, true);
    for (int r = 0; r < 8; ++r)
        modelForwardPass(b + 8 * r, 1, false);
}

inline void modelInversePass(std::int16_t* x, int stride)
{
    std::int16_t v[8];
    for (int k = 0; k < 8; ++k)
        v[k] = x[k * stride];
    const std::int16_t e2 = sat16(mh(sat16(v[2] + 1), 30274) + mh(sat16(v[6] + 3), 12540));
    const std::int16_t e3 = sat16(mh(sat16(v[2] + 3), 12540) - mh(sat16(v[6] + 1), 30274));
    const std::int16_t a0 = mh(sat16(v[0] + 1), 23170), a4 = mh(sat16(v[4] + 1), 23170);
    const std::int16_t s = sat16(a0 + a4), d = sat16(a0 - a4);
    const std::int16_t t0 = sat16(s + e2), t6 = sat16(s - e2), t2 = sat16(d + e3),
                       t4 = sat16(d - e3);
    const std::int16_t o1 = sat16(mh(sat16(v[1] + 1), 32138) + mh(sat16(v[7] + 6), 6393));
    const std::int16_t o2 = sat16(mh(sat16(v[1] + 6), 6393) - mh(sat16(v[7] + 1), 32138));
    const std::int16_t o3 = sat16(mh(sat16(v[5] + 1), 27246) - mh(sat16(v[3] + 2), 18205));
    const std::int16_t o4 = sat16(mh(sat16(v[3] + 1), 27246) + mh(sat16(v[5] + 2), 18205));
    const std::int16_t a = sat16(o2 + o3), bb = sat16(o2 - o3), k = sat16(o1 + o4),
                       g = sat16(o1 - o4);
    const std::int16_t bq = mh(sat16(wrap16(2 * bb) + 1), 23170),
                       gq = mh(sat16(wrap16(2 * g) + 1), 23170);
    const std::int16_t p = sat16(gq - bq), q = sat16(gq + bq);
    const std::int16_t out[8] = {sat16(t0 + k), sat16(t2 + q), sat16(t4 + p), sat16(t6 + a),
                                 sat16(t6 - a), sat16(t4 - p), sat16(t2 - q), sat16(t0 - k)};
    for (int i = 0; i < 8; ++i)
        x[i * stride] = out[i];
}

inline void modelIdct(std::int16_t* b)
{
    for (int i = 0; i < 64; ++i)
        b[i] = wrap16(b[i] * 16);
    for (int c = 0; c < 8; ++c)
        modelInversePass(b + c, 8);
    for (int r = 0; r < 8; ++r)
        modelInversePass(b + 8 * r, 1);
    for (int i = 0; i < 64; ++i)
        b[i] = std::int16_t(wrap16(b[i] + 8) >> 4);
}

} // namespace kestrel::models
