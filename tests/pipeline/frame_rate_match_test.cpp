// SPDX-License-Identifier: GPL-2.0-or-later
#include "pipeline/frame_rate_match.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <limits>

namespace kestrel {
namespace {

struct RateCase {
    int fps100;
    int code;
    float ratio;
};

TEST(MatchFrameRate, ChoosesCodeAndRepeatFactor)
{
    const RateCase cases[] = {
        {1500, 2, 1.6f}, // 15 fps -> 24 by 1.6
        {1000, 2, 2.4f}, // 24, 25 and 30 all exact: the lower code wins
        {2500, 3, 1.0f}, // 30 at 1.2 is exact too but comes later
        {2997, 4, 1.0f},
        {3000, 5, 1.0f},
        {6000, 5, 1.0f}, // faster than 30: code 5 at factor 1
        {0, 1, 1.0f},    // every error stays at its target value
        {2397, 1, 1.0f},
        {2400, 2, 1.0f},
        {1200, 2, 2.0f}, // 12 fps doubled
        // Faster than 30: every k-th frame at the rate the source is a
        // whole multiple of, the smallest multiple first; else 30.
        {4800, 2, 1.0f},  // 48 = 2 x 24
        {4795, 1, 1.0f},  // 47.952 = 2 x 23.976
        {5000, 3, 1.0f},  // 50 = 2 x 25
        {5994, 4, 1.0f},  // 59.94 = 2 x 29.97
        {7200, 2, 1.0f},  // 72 = 3 x 24
        {10000, 3, 1.0f}, // 100 = 4 x 25
        {11988, 4, 1.0f}, // 119.88 = 4 x 29.97 (5 x 23.976 comes later)
        {12000, 5, 1.0f}, // 120 = 4 x 30 (5 x 24 comes later)
        {3001, 5, 1.0f},
        {4000, 5, 1.0f},
        {8500, 5, 1.0f},  // no multiple: 30
        {9999, 3, 1.0f},  // 99.99 lies within 0.1 % of 4 x 25
        {24000, 5, 1.0f}, // 240 = 8 x 30
    };
    for (const RateCase& c : cases) {
        int code = -1;
        float ratio = -1;
        MatchFrameRate(c.fps100, &code, &ratio);
        EXPECT_EQ(code, c.code) << "fps100 " << c.fps100;
        EXPECT_FLOAT_EQ(ratio, c.ratio) << "fps100 " << c.fps100;
    }
}

TEST(MatchFrameRate, RatioStaysWithinOneToThirtyOne)
{
    for (int fps100 = 1; fps100 < 30000; fps100 += 37) {
        int code = 0;
        float ratio = 0;
        MatchFrameRate(fps100, &code, &ratio);
        EXPECT_GE(code, 1);
        EXPECT_LE(code, 5);
        EXPECT_GE(ratio, 1.0f);
        EXPECT_LE(ratio, 31.0f);
    }
}

// A damaged header can give any rate up to 0xFFFFFFFF frames per second;
// the conversions to integers clamp it instead of overflowing (the
// sanitizer build traps on the overflow).
TEST(FrameRateHundredths, ClampsWhatDoesNotFit)
{
    constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
    const struct {
        float fps;
        std::int32_t hundredths;
        std::uint32_t whole;
    } cases[] = {
        {15.0f, 1500, 15},
        {25.0f, 2500, 25},
        {0.4f, 40, 1}, // below half a frame: one frame per second
        {0.0f, 0, 1},
        {-3.0f, 0, 1},
        {std::numeric_limits<float>::quiet_NaN(), 0, 1},
        {21474836.0f, kMax, 21474836}, // x100 no longer fits
        {4294967295.0f, kMax, std::numeric_limits<std::uint32_t>::max()},
        {std::numeric_limits<float>::infinity(), kMax, std::numeric_limits<std::uint32_t>::max()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fps);
        EXPECT_EQ(frameRateHundredths(c.fps), c.hundredths);
        EXPECT_EQ(wholeFrameRate(c.fps), c.whole);
    }
    // The clamped value still gives a valid choice.
    int code = 0;
    float ratio = 0;
    MatchFrameRate(kMax, &code, &ratio);
    EXPECT_GE(code, 1);
    EXPECT_LE(code, 5);
}

TEST(FrameRateValue, FollowsTheCodeTable)
{
    EXPECT_DOUBLE_EQ(frameRateValue(1), 24000.0 / 1001);
    EXPECT_DOUBLE_EQ(frameRateValue(4), 30000.0 / 1001);
    EXPECT_DOUBLE_EQ(frameRateValue(7), 60000.0 / 1001);
    EXPECT_DOUBLE_EQ(frameRateValue(8), 60.0);
    EXPECT_DOUBLE_EQ(frameRateValue(9), 0.0);
}

} // namespace
} // namespace kestrel
