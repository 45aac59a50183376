// SPDX-License-Identifier: GPL-2.0-or-later
#include "video/tuning.h"

#include "pipeline/conversion_context.h"
#include "video/motion_rows.h"
#include "video/video_encoder.h"

namespace kestrel {

std::unique_ptr<VideoTuning> makeClassicTuning();
std::unique_ptr<VideoTuning> makeQualityTuning();

// The one place that asks which tuning a job has.
std::unique_ptr<VideoTuning> makeVideoTuning(std::int32_t tuning)
{
    return tuning == kTuningQuality ? makeQualityTuning() : makeClassicTuning();
}

void VideoTuning::estimatePicture(VideoEncoder& e) const
{
    if (!startMotion(e))
        return;
    MotionRows rows;
    rows.start(e.geometry().mbHeight, e.geometry().mbWidth);
    for (int row = rows.next(); row >= 0; row = rows.next())
        estimateMotionRow(e, rows, row, true);
}

} // namespace kestrel
