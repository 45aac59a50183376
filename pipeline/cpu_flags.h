// SPDX-License-Identifier: GPL-2.0-or-later
// The instruction-set levels the stages' kernel sets are written for,
// detected once per process and narrowed by a mask: KESTREL_CPU in the
// environment (plain, sse2 or avx2) or setCpuFlagsMask() in tests. Every
// stage builds its kernel table from cpuFlags(), so one setting forces the
// video and the audio kernels alike.
#pragma once

#include <cstdint>
#include <string_view>

namespace kestrel {

// One bit per level; a level implies the ones below it.
enum CpuFlag : unsigned {
    kCpuFlagSse2 = 1u << 0,
    kCpuFlagAvx2 = 1u << 1,
};
inline constexpr unsigned kCpuFlagsPlain = 0;
inline constexpr unsigned kCpuFlagsAll = kCpuFlagSse2 | kCpuFlagAvx2;

// The levels a processor runs, from CPUID leaf 1 (ECX, EDX), leaf 7 (EBX)
// and the XCR0 register (0 when the system does not set OSXSAVE). AVX2 needs
// the system to save the YMM registers, not only the processor to have it.
unsigned x86CpuFlags(std::uint32_t leaf1Ecx, std::uint32_t leaf1Edx, std::uint32_t leaf7Ebx,
                     std::uint64_t xcr0);

// What this processor runs, asked once; 0 on builds for other processors.
unsigned detectedCpuFlags();

// The mask a KESTREL_CPU value stands for: "plain" 0, "sse2" SSE2, "avx2"
// SSE2 and AVX2. False for any other text.
bool cpuMaskFromName(std::string_view name, unsigned* mask);

// The detected levels ANDed with the mask. The mask starts as KESTREL_CPU
// says (all levels when it is unset or not one of the three names).
unsigned cpuFlags();

// Replaces the mask; returns the previous one. For tests, which force each
// level in turn.
unsigned setCpuFlagsMask(unsigned mask);

} // namespace kestrel
