// SPDX-License-Identifier: GPL-2.0-or-later
#include "video/video_encoder.h"

#include "video/kernels/cpu_features.h"
#include "video/rate_control.h"

#include <algorithm>
#include <utility>

namespace kestrel {

VideoEncoder::VideoEncoder(KernelChoice choice)
{
    switch (choice) {
    case KernelChoice::Detect:
        mmxPresent = detectMmx();
        kernels = selectKernels(mmxPresent == 1);
        // A processor with MMX but a build without the accelerated set runs
        // the plain set; mmxPresent then says what is installed.
        if (!acceleratedKernelsBuilt())
            mmxPresent = 0;
        break;
    case KernelChoice::Plain:
        mmxPresent = 0;
        kernels = plainKernels();
        break;
    case KernelChoice::Accelerated:
        mmxPresent = acceleratedKernelsBuilt() ? 1 : 0;
        kernels = selectKernels(mmxPresent == 1);
        break;
    }
    m_sequence = std::make_shared<const VideoSequence>();
    m_tuning = makeVideoTuning(kTuningClassic);
    for (int i = -384; i < 640; ++i)
        clipTable[std::size_t(i + 384)] = static_cast<std::uint8_t>(std::clamp(i, 0, 255));
}

VideoEncoder::VideoEncoder(const VideoEncoder& stage, SameJob) : VideoEncoder(KernelChoice::Plain)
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
