// SPDX-License-Identifier: GPL-2.0-or-later
// A 33-bit count of the 90 kHz system clock, as MPEG-1 system streams carry
// it. Kept as bit 32 and bits 31..0 so that the scratch records can store it
// as two 32-bit words.
#pragma once

#include <cmath>
#include <cstdint>

namespace kestrel {

class TimeStamp {
public:
    static constexpr std::uint64_t kModulus = std::uint64_t(1) << 33;
    static constexpr double kClockRate = 90000.0;

    constexpr TimeStamp() = default;
    constexpr TimeStamp(std::uint32_t high, std::uint32_t low) : high_(high & 1u), low_(low) {}

    static constexpr TimeStamp FromValue(std::uint64_t value)
    {
        value %= kModulus;
        return TimeStamp(std::uint32_t(value >> 32), std::uint32_t(value));
    }
    // Ticks t >= 0 are truncated to whole ticks and wrap like the clock;
    // negative (or NaN) input counts as 0.
    static TimeStamp FromTicks(double ticks)
    {
        if (!(ticks > 0.0))
            return TimeStamp();
        // fmod first: converting a value beyond 2^64 to an integer is undefined.
        return FromValue(std::uint64_t(std::fmod(ticks, double(kModulus))));
    }

    constexpr std::uint32_t high() const { return high_; }
    constexpr std::uint32_t low() const { return low_; }
    constexpr std::uint64_t value() const { return (std::uint64_t(high_) << 32) | low_; }

    constexpr TimeStamp operator+(TimeStamp other) const
    {
        return FromValue(value() + other.value());
    }
    constexpr auto operator<=>(const TimeStamp& other) const { return value() <=> other.value(); }
    constexpr bool operator==(const TimeStamp& other) const = default;

private:
    std::uint32_t high_ = 0;
    std::uint32_t low_ = 0;
};

} // namespace kestrel
