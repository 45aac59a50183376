// SPDX-License-Identifier: GPL-2.0-or-later
// Helpers of the disc tests: small Video CD and normal streams converted
// from sample sources, and a stream spoilt on purpose.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kestrel::testing {

// Converts a sample of `seconds` (PAL: 352x288 at 25 fps, NTSC: 352x240 at
// 29.97) to `target`; a Video CD unless videoCd is false. True when the
// driver finished the job.
bool convertSample(const std::string& dir, const std::string& target, double seconds, bool pal,
                   bool videoCd = true);

// The stream with `count` padding sectors put in after sector `at`: every
// byte after them arrives count / 75 s later on a drive.
std::vector<std::uint8_t> withPaddingSectors(const std::vector<std::uint8_t>& stream,
                                             std::size_t sectorSize, std::size_t at, int count);

} // namespace kestrel::testing
