// SPDX-License-Identifier: GPL-2.0-or-later
// Conversions and constants both rate controls share.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace kestrel::rc {

inline constexpr double kClock = 90000.0;       // the system clock, ticks per second
inline constexpr double kVbvUnitBits = 16384.0; // bits per vbv_buffer_size unit

// Initial complexities X = bits x quantiser_scale of the three picture
// types: one second's bits times these over kStartComplexityScale, the Test
// Model's starting ratios (an I picture costs about 160/60 P pictures, a B
// picture 42/60). Kept as numerator and divisor, in that order of
// evaluation, so that the products round as they always have.
inline constexpr double kStartComplexityI = 160.0;
inline constexpr double kStartComplexityP = 60.0;
inline constexpr double kStartComplexityB = 42.0;
inline constexpr double kStartComplexityScale = 115.0;

// floor(x + 0.5), saturated to the 32-bit range (NaN gives 0): the values
// only leave the range for rates far outside MPEG-1.
inline std::int32_t round32(double x)
{
    const double r = std::floor(x + 0.5);
    if (!(r == r))
        return 0;
    if (r >= double(std::numeric_limits<std::int32_t>::max()))
        return std::numeric_limits<std::int32_t>::max();
    if (r <= double(std::numeric_limits<std::int32_t>::min()))
        return std::numeric_limits<std::int32_t>::min();
    return std::int32_t(r);
}

inline std::int32_t truncate32(double x)
{
    if (!(x == x))
        return 0;
    if (x >= double(std::numeric_limits<std::int32_t>::max()))
        return std::numeric_limits<std::int32_t>::max();
    if (x <= double(std::numeric_limits<std::int32_t>::min()))
        return std::numeric_limits<std::int32_t>::min();
    return std::int32_t(x);
}

inline std::int32_t saturate32(std::int64_t x)
{
    return std::int32_t(std::clamp<std::int64_t>(x, std::numeric_limits<std::int32_t>::min(),
                                                 std::numeric_limits<std::int32_t>::max()));
}

} // namespace kestrel::rc
