// SPDX-License-Identifier: GPL-2.0-or-later
// The encoder allocates per job, never per frame: a long source costs as
// many allocations as a short one.
#include "audio/audio_encoder.h"
#include "audio_test_support.h"
#include "support/recording_owner.h"

#include <atomic>
#include <cstdlib>
#include <gtest/gtest.h>
#include <new>

// These are the replacement operators themselves; GCC cannot tell them from
// a mismatched pair once they are inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
// Raised around the encode call alone, so building the signal, stream and context does not count.
std::atomic<bool> g_counting{false};
std::atomic<long> g_allocations{0};
} // namespace

void* operator new(std::size_t size)
{
    if (g_counting.load(std::memory_order_relaxed))
        g_allocations.fetch_add(1, std::memory_order_relaxed);
    // malloc(0) may return null, which would look like exhausted memory, so a zero size asks for
    // one byte.
    if (void* p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size)
{
    // Delegates, so an array allocation is counted once, by the single-object form.
    return operator new(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    // Counts for itself because it goes straight to malloc and reports failure as null.
    if (g_counting.load(std::memory_order_relaxed))
        g_allocations.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(size ? size : 1);
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept
{
    return operator new(size, tag);
}
void operator delete(void* p) noexcept
{
    // Each replaced operator new gets its memory from malloc, so free is the matching release in
    // all four delete forms.
    std::free(p);
}
void operator delete[](void* p) noexcept
{
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept
{
    std::free(p);
}

namespace kestrel::audio_testing {
namespace {

// Reports nowhere, so that the owner allocates nothing either.
class SilentOwner : public EncoderOwner {
public:
    void onLogLine(const std::string&, MessageId) override {}
    void onStatus(std::string_view) override {}
    void onProgress(int) override {}
    BoxAnswer onMessageBox(std::string_view, std::string_view, BoxIcon, BoxButtons,
                           MessageId) override
    {
        return BoxAnswer::Ok;
    }
};

long allocationsToEncode(int layer, int channels, std::uint32_t kbps, std::uint32_t samples,
                         int jointStereo)
{
    testing::TempDir dir;
    const auto pcm = makeSignal(Signal::TwoTone, channels, 44100, samples);
    MemoryAudioStream stream(toBytes(pcm, 16), channels, 16, 44100);
    SilentOwner owner;
    ConversionContext context;
    prepareContext(context, stream, &owner, layer, kbps, jointStereo);
    AudioEncoder encoder;
    const std::string path = dir.file("a.mp2");
    g_allocations = 0;
    g_counting = true;
    encoder.EncodeAudioStream(path, context);
    g_counting = false;
    return g_allocations.load();
}

TEST(AllocationCountTest, AllocationsDoNotGrowWithTheNumberOfFrames)
{
    struct Setup {
        int layer, channels;
        std::uint32_t kbps;
        int joint;
    };
    for (const Setup& s :
         {Setup{2, 2, 224, 0}, Setup{2, 1, 48, 0}, Setup{2, 2, 112, 1}, Setup{1, 2, 384, 0}}) {
        SCOPED_TRACE(::testing::Message() << "layer " << s.layer << " " << s.kbps);
        const long shortSource =
            allocationsToEncode(s.layer, s.channels, s.kbps, 1152 * 4, s.joint);
        const long longSource =
            allocationsToEncode(s.layer, s.channels, s.kbps, 1152 * 40, s.joint);
        EXPECT_GT(shortSource, 0);
        EXPECT_EQ(shortSource, longSource);
    }
}

} // namespace
} // namespace kestrel::audio_testing
