// SPDX-License-Identifier: GPL-2.0-or-later
// Processor feature test for the kernel choice.
#pragma once

namespace kestrel {

// 1 when CPUID leaf 1 reports MMX (EDX bit 23), else 0; always 0 on
// processors without CPUID (non-x86 builds).
int detectMmx();

// True when the processor and the system support AVX2 (x86 builds only).
bool detectAvx2();

// The decision DetectMmx makes, on a given EDX value of CPUID leaf 1.
inline int mmxFromFeatureFlags(unsigned edx)
{
    return (edx >> 23) & 1u;
}

} // namespace kestrel
