// SPDX-License-Identifier: GPL-2.0-or-later
#include "pipeline/cpu_flags.h"

#include <atomic>
#include <cstdlib>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace kestrel {

unsigned x86CpuFlags(std::uint32_t leaf1Ecx, std::uint32_t leaf1Edx, std::uint32_t leaf7Ebx,
                     std::uint64_t xcr0)
{
    unsigned flags = 0;
    if ((leaf1Edx & (1u << 26)) == 0) // SSE2
        return flags;
    flags |= kCpuFlagSse2;
    const bool osSavesYmm = (leaf1Ecx & (1u << 27)) != 0 && (xcr0 & 0x6) == 0x6;
    const bool avx = (leaf1Ecx & (1u << 28)) != 0;
    if (osSavesYmm && avx && (leaf7Ebx & (1u << 5)) != 0)
        flags |= kCpuFlagAvx2;
    return flags;
}

namespace {

unsigned detect()
{
#if defined(__x86_64__) || defined(__i386__)
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0)
        return 0;
    const unsigned leaf1Ecx = ecx, leaf1Edx = edx;
    unsigned leaf7Ebx = 0;
    if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) != 0)
        leaf7Ebx = ebx;
    std::uint64_t xcr0 = 0;
    if ((leaf1Ecx & (1u << 27)) != 0) {
        // XGETBV is only defined once the system has set OSXSAVE.
        unsigned lo = 0, hi = 0;
        __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
        xcr0 = (std::uint64_t(hi) << 32) | lo;
    }
    return x86CpuFlags(leaf1Ecx, leaf1Edx, leaf7Ebx, xcr0);
#else
    return 0;
#endif
}

unsigned maskFromEnvironment()
{
    unsigned mask = kCpuFlagsAll;
    if (const char* name = std::getenv("KESTREL_CPU"))
        cpuMaskFromName(name, &mask);
    return mask;
}

std::atomic<unsigned>& mask()
{
    static std::atomic<unsigned> value{maskFromEnvironment()};
    return value;
}

} // namespace

unsigned detectedCpuFlags()
{
    static const unsigned flags = detect();
    return flags;
}

bool cpuMaskFromName(std::string_view name, unsigned* mask)
{
    if (name == "plain")
        *mask = kCpuFlagsPlain;
    else if (name == "sse2")
        *mask = kCpuFlagSse2;
    else if (name == "avx2")
        *mask = kCpuFlagSse2 | kCpuFlagAvx2;
    else
        return false;
    return true;
}

unsigned cpuFlags()
{
    return detectedCpuFlags() & mask().load();
}

unsigned setCpuFlagsMask(unsigned newMask)
{
    return mask().exchange(newMask);
}

} // namespace kestrel
