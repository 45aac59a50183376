// SPDX-License-Identifier: GPL-2.0-or-later
// Choosing an MPEG-1 frame rate for a source rate.
#pragma once

#include <cstdint>

namespace kestrel {

// fps100: the source rate in frames per second times 100, truncated. Picks
// the frame_rate_code 1..5 (23.976, 24, 25, 29.97, 30) that the source
// reaches best when its frames are repeated by a factor 1..31, and that
// factor. A source faster than 30 gets factor 1 and the rate it is a whole
// multiple of (50 -> 25, 59.94 -> 29.97, 48 -> 24, 120 -> 30), else 30.
// Always writes both outputs.
void MatchFrameRate(std::int32_t fps100, std::int32_t* code, float* ratio);

// The source rate in frames per second times 100, truncated, as
// MatchFrameRate takes it (computed in float, as the rate itself is). A rate
// whose product does not fit (a damaged header) gives the largest value, a
// negative or NaN one 0: never an out-of-range conversion.
std::int32_t frameRateHundredths(float framesPerSecond);

// The source rate rounded to whole frames per second (rate + 0.5,
// truncated), at least 1 so that it can divide, and at most the largest
// 32-bit value.
std::uint32_t wholeFrameRate(float framesPerSecond);

// frame_rate_value of the MPEG frame_rate_code table (index 0..8; 0 for
// codes outside it).
double frameRateValue(int code);

} // namespace kestrel
