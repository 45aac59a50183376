// SPDX-License-Identifier: GPL-2.0-or-later
// The processor levels: what the CPUID words and the system's register
// state allow, the KESTREL_CPU names, and the mask over the detected levels.

#include "pipeline/cpu_flags.h"

#include <gtest/gtest.h>

namespace kestrel {
namespace {

constexpr std::uint32_t kSse2 = 1u << 26;    // leaf 1 EDX
constexpr std::uint32_t kOsXsave = 1u << 27; // leaf 1 ECX
constexpr std::uint32_t kAvx = 1u << 28;     // leaf 1 ECX
constexpr std::uint32_t kAvx2 = 1u << 5;     // leaf 7 EBX
constexpr std::uint64_t kXmmYmm = 0x6;       // XCR0: the system saves both

TEST(CpuFlags, LevelsFollowTheProcessorAndTheSystem)
{
    struct Case {
        const char* what;
        std::uint32_t ecx, edx, ebx7;
        std::uint64_t xcr0;
        unsigned flags;
    };
    const Case cases[] = {
        {"nothing", 0, 0, 0, 0, kCpuFlagsPlain},
        {"every bit but SSE2", ~0u, ~kSse2, ~0u, ~0ull, kCpuFlagsPlain},
        {"SSE2 only", 0, kSse2, 0, 0, kCpuFlagSse2},
        {"AVX2 without OSXSAVE", kAvx, kSse2, kAvx2, kXmmYmm, kCpuFlagSse2},
        {"AVX2, system saves XMM only", kOsXsave | kAvx, kSse2, kAvx2, 0x2, kCpuFlagSse2},
        {"AVX2 without AVX", kOsXsave, kSse2, kAvx2, kXmmYmm, kCpuFlagSse2},
        {"AVX without AVX2", kOsXsave | kAvx, kSse2, 0, kXmmYmm, kCpuFlagSse2},
        {"AVX2", kOsXsave | kAvx, kSse2, kAvx2, kXmmYmm, kCpuFlagSse2 | kCpuFlagAvx2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(x86CpuFlags(c.ecx, c.edx, c.ebx7, c.xcr0), c.flags);
    }
}

TEST(CpuFlags, KestrelCpuNamesOneMaskPerLevel)
{
    struct Case {
        const char* name;
        bool known;
        unsigned mask;
    };
    const Case cases[] = {{"plain", true, kCpuFlagsPlain},
                          {"sse2", true, kCpuFlagSse2},
                          {"avx2", true, kCpuFlagSse2 | kCpuFlagAvx2},
                          {"AVX2", false, 0},
                          {"", false, 0},
                          {"mmx", false, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        unsigned mask = 12345;
        EXPECT_EQ(cpuMaskFromName(c.name, &mask), c.known);
        EXPECT_EQ(mask, c.known ? c.mask : 12345u) << "an unknown name leaves the mask";
    }
}

TEST(CpuFlags, TheMaskNarrowsTheDetectedLevels)
{
    const unsigned detected = detectedCpuFlags();
    const unsigned saved = setCpuFlagsMask(kCpuFlagsPlain);
    EXPECT_EQ(cpuFlags(), kCpuFlagsPlain);
    setCpuFlagsMask(kCpuFlagSse2);
    EXPECT_EQ(cpuFlags(), detected & kCpuFlagSse2);
    setCpuFlagsMask(kCpuFlagsAll);
    EXPECT_EQ(cpuFlags(), detected);
    EXPECT_EQ(setCpuFlagsMask(saved), kCpuFlagsAll);
    // A level is never reported without the ones below it.
    if ((detected & kCpuFlagAvx2) != 0) {
        EXPECT_NE(detected & kCpuFlagSse2, 0u);
    }
}

} // namespace
} // namespace kestrel
