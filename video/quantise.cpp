// SPDX-License-Identifier: GPL-2.0-or-later
// The quality tuning's exact quantisers and the clipping-free quantiser
// search; the reciprocal quantisers and the dequantisers are kernels.

#include "video/quantise.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace kestrel {

namespace {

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

} // namespace

int quantIntraExact(const std::int16_t* src, std::int16_t* dst, int dcPrecision,
                    const std::uint8_t* intraMatrix, int mquant)
{
    mquant = safeMquant(mquant);
    const int d = 8 >> safeDcPrecision(dcPrecision);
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

int quantNonIntraExact(const std::int16_t* src, std::int16_t* dst, int mquant)
{
    return quantNonIntraExactPlain(src, dst, mquant);
}

int unclippedIntraMquant(int peak, int mquant)
{
    auto level = [peak](int m) { return ((peak + ((3 * m + 2) >> 2)) * (1024 / m)) >> 11; };
    int m = std::clamp(mquant, 2, 62);
    while (m < 62 && level(m) > 255)
        m += 2;
    return m;
}

} // namespace kestrel
