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
    constexpr TimeStamp(std::uint32_t high, std::uint32_t low) : m_high(high & 1u), m_low(low) {}

    static constexpr TimeStamp fromValue(std::uint64_t value)
    {
        value %= kModulus;
        return TimeStamp(std::uint32_t(value >> 32), std::uint32_t(value));
    }
    // Ticks t >= 0 are truncated to whole ticks and wrap like the clock;
    // negative (or NaN) input counts as 0.
    static TimeStamp fromTicks(double ticks)
    {
        if (!(ticks > 0.0))
            return TimeStamp();
        // fmod first: converting a value beyond 2^64 to an integer is undefined.
        return fromValue(std::uint64_t(std::fmod(ticks, double(kModulus))));
    }

    constexpr std::uint32_t high() const { return m_high; }
    constexpr std::uint32_t low() const { return m_low; }
    constexpr std::uint64_t value() const { return (std::uint64_t(m_high) << 32) | m_low; }

    constexpr TimeStamp operator+(TimeStamp other) const
    {
        return fromValue(value() + other.value());
    }
    constexpr auto operator<=>(const TimeStamp& other) const { return value() <=> other.value(); }
    constexpr bool operator==(const TimeStamp& other) const = default;

private:
    std::uint32_t m_high = 0;
    std::uint32_t m_low = 0;
};

} // namespace kestrel
