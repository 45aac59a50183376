// SPDX-License-Identifier: GPL-2.0-or-later
// Scalar models of the kernels' definitions, written independently of both
// kernel sets: the block measures straight from their formulas, and the
// accelerated transforms lane by lane in 16-bit arithmetic.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>

namespace kestrel::models {

inline int ModelSample(const std::uint8_t* p, int lx, int hx, int hy)
{
    // The four-sample form with +2 rounding, valid for every flag pair.
    return (p[0] + p[hx] + p[hy * lx] + p[hy * lx + hx] + 2) >> 2;
}

inline int ModelSad(const std::uint8_t* ref, const std::uint8_t* cur, int lx, int hx, int hy, int h)
{
    int s = 0;
    for (int j = 0; j < h; ++j)
        for (int i = 0; i < 16; ++i)
            s += std::abs(ModelSample(ref + j * lx + i, lx, hx, hy) - cur[j * lx + i]);
    return s;
}

inline int ModelSse(const std::uint8_t* ref, const std::uint8_t* cur, int lx, int hx, int hy, int h)
{
    int s = 0;
    for (int j = 0; j < h; ++j)
        for (int i = 0; i < 16; ++i) {
            const int d = ModelSample(ref + j * lx + i, lx, hx, hy) - cur[j * lx + i];
            s += d * d;
        }
    return s;
}

inline int ModelBidir(const std::uint8_t* f, const std::uint8_t* b, const std::uint8_t* cur, int lx,
                      int hxf, int hyf, int hxb, int hyb, int h)
{
    int s = 0;
    for (int j = 0; j < h; ++j)
        for (int i = 0; i < 16; ++i) {
            const int pf = ModelSample(f + j * lx + i, lx, hxf, hyf);
            const int pb = ModelSample(b + j * lx + i, lx, hxb, hyb);
            const int d = ((pf + pb + 1) >> 1) - cur[j * lx + i];
            s += d * d;
        }
    return s;
}

inline int ModelVariance(const std::uint8_t* p, int lx)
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
inline std::int16_t W(int x)
{
    return std::int16_t(std::uint16_t(x));
}
inline std::int16_t S(int x)
{
    return std::int16_t(std::clamp(x, -32768, 32767));
}
inline std::int16_t Mh(std::int16_t x, int k)
{
    return std::int16_t((x * k) >> 16);
}

inline void ModelForwardPass(std::int16_t* x, int stride, bool column)
{
    std::int16_t v[8];
    for (int k = 0; k < 8; ++k)
        v[k] = x[k * stride];
    std::int16_t s07 = W(v[0] + v[7]), d07 = W(v[0] - v[7]), s16 = W(v[1] + v[6]),
                 d16 = W(v[1] - v[6]), s25 = W(v[2] + v[5]), d25 = W(v[2] - v[5]),
                 s34 = W(v[3] + v[4]), d34 = W(v[3] - v[4]);
    if (column) {
        s07 = W(s07 * 4), d07 = W(d07 * 4), s16 = W(s16 * 4), d16 = W(d16 * 4);
        s25 = W(s25 * 4), d25 = W(d25 * 4), s34 = W(s34 * 4), d34 = W(d34 * 4);
    }
    const std::int16_t sa = W(s07 + s34), sb = W(s16 + s25), da = W(s07 - s34), db = W(s16 - s25);
    std::int16_t out[8];
    out[0] = Mh(W(sa + sb + 2), 11585);
    out[4] = Mh(W(sa - sb + 2), 11585);
    out[2] = W(Mh(W(da + 2), 15136) + Mh(W(db + 5), 6269));
    out[6] = W(Mh(W(da + 5), 6269) - Mh(W(db + 2), 15136));
    const std::int16_t p = Mh(W(W(4 * W(d16 + d25)) + 2), 11585);
    const std::int16_t q = Mh(W(W(4 * W(d16 - d25)) + 2), 11585);
    const std::int16_t e = W(d07 + p), f = W(d07 - p), g = W(d34 + q), h = W(d34 - q);
    out[1] = W(Mh(W(g + 10), 3196) + Mh(W(e + 2), 16069));
    out[7] = W(Mh(W(e + 10), 3196) - Mh(W(g + 2), 16069));
    out[3] = W(Mh(W(f + 2), 13622) - Mh(W(h + 3), 9102));
    out[5] = W(Mh(W(f + 3), 9102) + Mh(W(h + 2), 13622));
    for (int k = 0; k < 8; ++k)
        x[k * stride] = out[k];
}

inline void ModelFdct(std::int16_t* b)
{
    for (int c = 0; c < 8; ++c)
        ModelForwardPass(b + c, 8, true);
    for (int r = 0; r < 8; ++r)
        ModelForwardPass(b + 8 * r, 1, false);
}

inline void ModelInversePass(std::int16_t* x, int stride)
{
    std::int16_t v[8];
    for (int k = 0; k < 8; ++k)
        v[k] = x[k * stride];
    const std::int16_t e2 = S(Mh(S(v[2] + 1), 30274) + Mh(S(v[6] + 3), 12540));
    const std::int16_t e3 = S(Mh(S(v[2] + 3), 12540) - Mh(S(v[6] + 1), 30274));
    const std::int16_t a0 = Mh(S(v[0] + 1), 23170), a4 = Mh(S(v[4] + 1), 23170);
    const std::int16_t s = S(a0 + a4), d = S(a0 - a4);
    const std::int16_t t0 = S(s + e2), t6 = S(s - e2), t2 = S(d + e3), t4 = S(d - e3);
    const std::int16_t o1 = S(Mh(S(v[1] + 1), 32138) + Mh(S(v[7] + 6), 6393));
    const std::int16_t o2 = S(Mh(S(v[1] + 6), 6393) - Mh(S(v[7] + 1), 32138));
    const std::int16_t o3 = S(Mh(S(v[5] + 1), 27246) - Mh(S(v[3] + 2), 18205));
    const std::int16_t o4 = S(Mh(S(v[3] + 1), 27246) + Mh(S(v[5] + 2), 18205));
    const std::int16_t a = S(o2 + o3), bb = S(o2 - o3), k = S(o1 + o4), g = S(o1 - o4);
    const std::int16_t bq = Mh(S(W(2 * bb) + 1), 23170), gq = Mh(S(W(2 * g) + 1), 23170);
    const std::int16_t p = S(gq - bq), q = S(gq + bq);
    const std::int16_t out[8] = {S(t0 + k), S(t2 + q), S(t4 + p), S(t6 + a),
                                 S(t6 - a), S(t4 - p), S(t2 - q), S(t0 - k)};
    for (int i = 0; i < 8; ++i)
        x[i * stride] = out[i];
}

inline void ModelIdct(std::int16_t* b)
{
    for (int i = 0; i < 64; ++i)
        b[i] = W(b[i] * 16);
    for (int c = 0; c < 8; ++c)
        ModelInversePass(b + c, 8);
    for (int r = 0; r < 8; ++r)
        ModelInversePass(b + 8 * r, 1);
    for (int i = 0; i < 64; ++i)
        b[i] = std::int16_t(W(b[i] + 8) >> 4);
}

} // namespace kestrel::models
