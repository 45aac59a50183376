// SPDX-License-Identifier: GPL-2.0-or-later
#include "pipeline/video_budget.h"

namespace kestrel {

std::int64_t videoBudget(std::int64_t rateKB, std::int64_t audioKbps, bool videoOnly, bool videoCd)
{
    if (videoCd)
        return kVideoCdVideoBitRate;
    const std::int64_t budget = rateKB * 8192;
    if (videoOnly)
        return budget;
    return budget - audioKbps * 1024 - kMultiplexBitRate;
}

bool leavesEnoughForVideo(std::int64_t videoBitRate)
{
    return videoBitRate > 15000;
}

} // namespace kestrel
