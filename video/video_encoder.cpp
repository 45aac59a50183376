// SPDX-License-Identifier: GPL-2.0-or-later
#include "video/video_encoder.h"

#include "video/kernels/cpu_features.h"

#include <algorithm>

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
    for (int i = -384; i < 640; ++i)
        clipTable[std::size_t(i + 384)] = static_cast<std::uint8_t>(std::clamp(i, 0, 255));
}

VideoEncoder::~VideoEncoder() = default;

} // namespace kestrel
