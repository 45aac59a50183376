// SPDX-License-Identifier: GPL-2.0-or-later
// The kernel choice: every slot from the plain set, then each level the
// flags allow overwrites the slots it has, from SSE2 up.

#include "video/kernels/kernel_table.h"

#if KESTREL_X86_KERNELS
#include "video/kernels/kernels_simd.h"
#endif

namespace kestrel {

unsigned builtKernelFlags()
{
#if KESTREL_X86_KERNELS
    return kCpuFlagSse2 | kCpuFlagAvx2;
#else
    return 0;
#endif
}

KernelTable selectKernels(unsigned cpuFlags)
{
    KernelTable table = plainKernels();
#if KESTREL_X86_KERNELS
    if ((cpuFlags & kCpuFlagSse2) == 0)
        return table;
    fillSse2Kernels(table);
    fillSse2ConversionKernels(table);
    if ((cpuFlags & kCpuFlagAvx2) == 0)
        return table;
    fillAvx2Kernels(table);
#else
    (void)cpuFlags;
#endif
    return table;
}

} // namespace kestrel
