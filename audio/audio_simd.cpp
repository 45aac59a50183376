// SPDX-License-Identifier: GPL-2.0-or-later
#include "audio/audio_simd.h"

namespace kestrel {

namespace {

AudioSimd detect()
{
#if defined(__x86_64__) && defined(__SSE2__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2"))
        return AudioSimd::Avx2;
    return AudioSimd::Sse2;
#else
    return AudioSimd::Plain;
#endif
}

} // namespace

AudioSimd audioSimdLevel()
{
    static const AudioSimd level = detect();
    return level;
}

} // namespace kestrel
