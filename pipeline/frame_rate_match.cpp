// SPDX-License-Identifier: GPL-2.0-or-later
#include "pipeline/frame_rate_match.h"

#include <cmath>
#include <cstdlib>
#include <limits>

namespace kestrel {

namespace {

// A source faster than 30 frames per second has frames dropped (the video
// set-up turns the factor 1 into a ratio below 1). One at a whole multiple
// of a rate (48 = 2 x 24, 50 = 2 x 25, 59.94 = 2 x 29.97, 100 = 4 x 25,
// 119.88 = 4 x 29.97, 120 = 4 x 30) keeps every k-th frame at that rate,
// the smallest multiple first, so motion stays even; any other is coded at
// 30. The multiples are searched rather than the errors, whose starting
// value would cap the search and send 120 to 23.976.
std::int32_t fastSourceCode(std::int32_t fps100)
{
    // In hundredths, exactly (the truncated 2397 and 2997 would miss
    // 47.952 and 119.88 by more than the truncation of fps100).
    static constexpr double kExact[5] = {240000.0 / 100.1, 2400.0, 2500.0, 300000.0 / 100.1,
                                         3000.0};
    for (int k = 2; k <= 31; ++k) {
        const double perPicture = double(fps100) / k;
        int best = -1;
        double bestError = 0.001; // relative; 23.976 and 24 lie 0.1 % apart
        for (int c = 0; c < 5; ++c) {
            const double error = std::fabs(perPicture - kExact[c]) / kExact[c];
            if (error <= bestError) {
                bestError = error;
                best = c;
            }
        }
        if (best >= 0)
            return best + 1;
    }
    return 5;
}

} // namespace

void MatchFrameRate(std::int32_t fps100, std::int32_t* code, float* ratio)
{
    if (fps100 > 3000) {
        *code = fastSourceCode(fps100);
        *ratio = 1.0f;
        return;
    }
    static constexpr int kTargets[5] = {2397, 2400, 2500, 2997, 3000};
    int bestError[5];
    float bestRatio[5];
    for (int c = 0; c < 5; ++c) {
        bestError[c] = 5000;
        bestRatio[c] = 1.0f;
    }
    // The factor steps through 1.00 .. 31.00 in extended precision, as the
    // original computation did, so that ties fall the same way.
    for (int i = 0; i <= 3000; ++i) {
        long double l = i * 0.01L + 1;
        long double m = fps100 * l;
        for (int c = 0; c < 5; ++c) {
            long double difference = kTargets[c] - m;
            // Truncate first, then drop the sign.
            int error = std::abs(static_cast<int>(static_cast<long long>(difference)));
            if (error < bestError[c]) {
                bestError[c] = error;
                bestRatio[c] = static_cast<float>(l);
            }
        }
    }
    int chosen = 0;
    for (int c = 1; c < 5; ++c) {
        if (bestError[c] < bestError[chosen])
            chosen = c;
    }
    *code = chosen + 1;
    *ratio = bestRatio[chosen];
}

std::int32_t frameRateHundredths(float framesPerSecond)
{
    const float hundredths = framesPerSecond * 100;
    // 2^31 is exact in float; every float below it converts.
    if (!(hundredths > 0.0f))
        return 0;
    if (hundredths >= 2147483648.0f)
        return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(hundredths);
}

std::uint32_t wholeFrameRate(float framesPerSecond)
{
    const float rounded = framesPerSecond + 0.5f;
    if (!(rounded >= 1.0f))
        return 1;
    if (rounded >= 4294967296.0f)
        return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(rounded);
}

double frameRateValue(int code)
{
    static constexpr double kValues[9] = {0.0,  24000.0 / 1001, 24.0, 25.0, 30000.0 / 1001, 30.0,
                                          50.0, 60000.0 / 1001, 60.0};
    return code >= 0 && code <= 8 ? kValues[code] : 0.0;
}

} // namespace kestrel
