// SPDX-License-Identifier: GPL-2.0-or-later
#include "pipeline/frame_rate_match.h"

#include <cstdlib>
#include <limits>

namespace kestrel {

void MatchFrameRate(std::int32_t fps100, std::int32_t* code, float* ratio)
{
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
