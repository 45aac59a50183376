// SPDX-License-Identifier: GPL-2.0-or-later
#include "video/video_encoder.h"

#include <algorithm>

namespace kestrel {

VideoEncoder::VideoEncoder(unsigned cpuFlags)
{
    // Levels this build has no set for install nothing.
    const unsigned installed = cpuFlags & builtKernelFlags();
    mmxPresent = (installed & kCpuFlagSse2) != 0 ? 1 : 0;
    kernels = selectKernels(installed);
    for (int i = -384; i < 640; ++i)
        clipTable[std::size_t(i + 384)] = static_cast<std::uint8_t>(std::clamp(i, 0, 255));
}

VideoEncoder::~VideoEncoder() = default;

} // namespace kestrel
