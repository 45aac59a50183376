// SPDX-License-Identifier: GPL-2.0-or-later
#include "video/video_encoder.h"

#include "video/rate_control.h"

#include <algorithm>
#include <utility>

namespace kestrel {

VideoEncoder::VideoEncoder(unsigned cpuFlags)
{
    // Levels this build has no set for install nothing.
    const unsigned installed = cpuFlags & builtKernelFlags();
    mmxPresent = (installed & kCpuFlagSse2) != 0 ? 1 : 0;
    kernels = selectKernels(installed);
    m_sequence = std::make_shared<const VideoSequence>();
    m_tuning = makeVideoTuning(kTuningClassic);
    for (int i = -384; i < 640; ++i)
        clipTable[std::size_t(i + 384)] = static_cast<std::uint8_t>(std::clamp(i, 0, 255));
}

VideoEncoder::VideoEncoder(const VideoEncoder& stage, SameJob) : VideoEncoder(kCpuFlagsPlain)
{
    mmxPresent = stage.mmxPresent;
    kernels = stage.kernels;
    context = stage.context;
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
