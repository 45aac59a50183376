// SPDX-License-Identifier: GPL-2.0-or-later
#include "video/kernels/cpu_features.h"

#include "video/kernels/kernel_table.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <mmintrin.h>
#endif

namespace kestrel {

int detectMmx()
{
#if defined(__x86_64__) || defined(__i386__)
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0)
        return 0;
    if (mmxFromFeatureFlags(edx) == 0)
        return 0;
    // Leave the FPU usable: MMX state aliases the x87 registers.
    _mm_empty();
    return 1;
#else
    return 0;
#endif
}

bool detectAvx2()
{
#if defined(__x86_64__) || defined(__i386__)
    return __builtin_cpu_supports("avx2") != 0;
#else
    return false;
#endif
}

// Defined with the accelerated set; false on builds without it.
bool fillAcceleratedKernels(KernelTable& table);
// Defined with the wide variants; false on builds without them.
bool fillWideKernels(KernelTable& table);

KernelTable selectKernels(bool accelerated, bool wide)
{
    KernelTable table = plainKernels();
    if (accelerated && fillAcceleratedKernels(table) && wide && detectAvx2())
        fillWideKernels(table);
    return table;
}

bool wideKernelsAvailable()
{
    KernelTable probe;
    return detectAvx2() && fillWideKernels(probe);
}

bool acceleratedKernelsBuilt()
{
    KernelTable probe;
    return fillAcceleratedKernels(probe);
}

} // namespace kestrel
