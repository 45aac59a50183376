// SPDX-License-Identifier: GPL-2.0-or-later
#include "video/tuning.h"

#include "pipeline/conversion_context.h"

namespace kestrel {

std::unique_ptr<VideoTuning> makeClassicTuning();
std::unique_ptr<VideoTuning> makeQualityTuning();

// The one place that asks which tuning a job has.
std::unique_ptr<VideoTuning> makeVideoTuning(std::int32_t tuning)
{
    return tuning == kTuningQuality ? makeQualityTuning() : makeClassicTuning();
}

} // namespace kestrel
