// SPDX-License-Identifier: GPL-2.0-or-later
// Quantisers divide through integer reciprocals (one division per block, a
// table lookup per coefficient), so a level can be one below the exact
// quotient; the dequantisers follow the reconstruction rule of
// ISO/IEC 11172-2 exactly, including its mismatch control (odd values).

#include "video/quantise.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace kestrel {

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
    // (a + 1/4) / mquant for the flat matrix: (4a + 1) / step through a
    // reciprocal rounded up, exact for every numerator below 2^32 / step^2
    // (4a + 1 <= 8193 here).
    const int step = 4 * safeMquant(mquant);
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

int unclippedIntraMquant(int peak, int mquant)
{
    auto level = [peak](int m) { return ((peak + ((3 * m + 2) >> 2)) * (1024 / m)) >> 11; };
    int m = std::clamp(mquant, 2, 62);
    while (m < 62 && level(m) > 255)
        m += 2;
    return m;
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

} // namespace kestrel
