// SPDX-License-Identifier: GPL-2.0-or-later
// What a stream's bit-rate budget leaves its video.
#pragma once

#include <cstdint>

namespace kestrel {

// The multiplex's own share of a stream with audio, bit/s.
inline constexpr std::int64_t kMultiplexBitRate = 32768;
// A Video CD's video stream, bit/s, whatever the budget.
inline constexpr std::int64_t kVideoCdVideoBitRate = 1150000;

// The video stream's bit rate in bit/s: a Video CD's fixed 1150000; else
// the budget of rateKB units of 8192 bit/s, less audioKbps units of 1024
// bit/s of audio and 32768 bit/s for the multiplex unless the stream
// carries video only.
std::int64_t videoBudget(std::int64_t rateKB, std::int64_t audioKbps, bool videoOnly, bool videoCd);

// Whether a video stream of this many bit/s gets the more than 15000 it needs.
bool leavesEnoughForVideo(std::int64_t videoBitRate);

} // namespace kestrel
