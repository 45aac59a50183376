// SPDX-License-Identifier: GPL-2.0-or-later
// The audio kernel choice: each level fills on top of the one below and the
// choice stops at the first level missing. The loops themselves are compared
// with the plain ones, level by level, in the filterbank, psychoacoustic
// model and bit allocation tests.

#include "audio/kernels/audio_kernels.h"

#include <gtest/gtest.h>
#include <string>
#include <utility>
#include <vector>

namespace kestrel {
namespace {

std::vector<std::pair<const char*, const void*>> slots(const AudioKernels& k)
{
#define KESTREL_SLOT(name)                                                                         \
    {                                                                                              \
#name, reinterpret_cast < const void*>(k.name)                                             \
    }
    return {KESTREL_SLOT(partialSums), KESTREL_SLOT(matrixProducts), KESTREL_SLOT(subbandPeaks),
            KESTREL_SLOT(butterflies), KESTREL_SLOT(predictLines),   KESTREL_SLOT(spread),
            KESTREL_SLOT(quantisePart)};
#undef KESTREL_SLOT
}

TEST(AudioKernelChoice, EachLevelFillsOnTopOfTheOneBelowAndStopsAtTheFirstMissing)
{
    static_assert(sizeof(AudioKernels) == 7 * sizeof(void*), "a slot is missing from slots()");
    const auto plain = slots(plainAudioKernels());
    for (const auto& [name, fn] : plain)
        EXPECT_NE(fn, nullptr) << name << " has no plain kernel";
    EXPECT_EQ(slots(selectAudioKernels(kCpuFlagsPlain)), plain);
    EXPECT_EQ(slots(selectAudioKernels(kCpuFlagAvx2)), plain) << "AVX2 alone is not a level";
    if (builtAudioKernelFlags() == 0) {
        EXPECT_EQ(slots(selectAudioKernels(kCpuFlagsAll)), plain) << "no SIMD set in this build";
        return;
    }
    const auto sse2 = slots(selectAudioKernels(kCpuFlagSse2));
    const auto avx2 = slots(selectAudioKernels(kCpuFlagsAll));
    for (std::size_t i = 0; i < plain.size(); ++i) {
        SCOPED_TRACE(plain[i].first);
        EXPECT_NE(sse2[i].second, plain[i].second) << "every slot has an SSE2 loop";
        // The peaks and the spreading have no four-wide form.
        const std::string name = plain[i].first;
        const bool hasAvx2 = name != "subbandPeaks" && name != "spread";
        EXPECT_EQ(avx2[i].second != sse2[i].second, hasAvx2);
    }
}

} // namespace
} // namespace kestrel
