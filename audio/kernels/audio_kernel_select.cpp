// SPDX-License-Identifier: GPL-2.0-or-later
// The audio kernel choice: every slot from the plain set, then each level
// the flags allow overwrites the slots it has, from SSE2 up.

#include "audio/kernels/audio_kernels.h"

#if KESTREL_X86_KERNELS
#include "audio/kernels/audio_kernels_simd.h"
#endif

namespace kestrel {

unsigned builtAudioKernelFlags()
{
#if KESTREL_X86_KERNELS
    return kCpuFlagSse2 | kCpuFlagAvx2;
#else
    return 0;
#endif
}

AudioKernels selectAudioKernels(unsigned cpuFlags)
{
    AudioKernels kernels = plainAudioKernels();
#if KESTREL_X86_KERNELS
    if ((cpuFlags & kCpuFlagSse2) == 0)
        return kernels;
    fillSse2AudioKernels(kernels);
    if ((cpuFlags & kCpuFlagAvx2) == 0)
        return kernels;
    fillAvx2AudioKernels(kernels);
#else
    (void)cpuFlags;
#endif
    return kernels;
}

} // namespace kestrel
