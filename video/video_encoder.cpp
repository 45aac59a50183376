// SPDX-License-Identifier: GPL-2.0-or-later
#include "video/video_encoder.h"

#include "video/rate_control.h"

#include <utility>

namespace kestrel {

VideoEncoder::VideoEncoder(unsigned cpuFlags)
{
    // Levels this build has no set for install nothing.
    m_kernelFlags = cpuFlags & builtKernelFlags();
    m_kernels = selectKernels(m_kernelFlags);
    m_sequence = std::make_shared<const VideoSequence>();
    m_tuning = makeVideoTuning(kTuningClassic);
}

VideoEncoder::VideoEncoder(const VideoEncoder& stage, SameJob) : VideoEncoder(kCpuFlagsPlain)
{
    m_kernelFlags = stage.m_kernelFlags;
    m_kernels = stage.m_kernels;
    m_context = stage.m_context;
    m_sequence = stage.m_sequence;
}

VideoEncoder::~VideoEncoder() = default;

RateControl& VideoEncoder::rateControl()
{
    return m_tuning->rateControl();
}

void VideoEncoder::setTuning(std::unique_ptr<VideoTuning> tuning)
{
    m_tuning = std::move(tuning);
}

void VideoEncoder::setSequence(VideoSequence sequence)
{
    m_sequence = std::make_shared<const VideoSequence>(std::move(sequence));
}

} // namespace kestrel
