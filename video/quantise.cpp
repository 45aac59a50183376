// SPDX-License-Identifier: GPL-2.0-or-later
// The quality tuning's exact quantisers (their plain kernels, for callers
// without an encoder's table) and the clipping-free quantiser search; the
// reciprocal quantisers and the dequantisers are kernels.

#include "video/quantise.h"

#include <algorithm>

namespace kestrel {

int quantIntraExact(const std::int16_t* src, std::int16_t* dst, int dcPrecision,
                    const std::uint8_t* intraMatrix, int mquant)
{
    return quantIntraExactPlain(src, dst, dcPrecision, intraMatrix, mquant);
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
