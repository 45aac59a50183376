// SPDX-License-Identifier: GPL-2.0-or-later
#include "cli/version_info.h"

#include "pipeline/cpu_flags.h"
#include "video/kernels/kernel_table.h"

// The codec libraries' own version calls (the AVI layer links them; their
// headers stay with it). Each returns MAJOR << 16 | MINOR << 8 | MICRO.
extern "C" {
unsigned avcodec_version(void);
unsigned avformat_version(void);
unsigned avutil_version(void);
unsigned swscale_version(void);
unsigned swresample_version(void);
}

namespace kestrel::cli {

namespace {

std::string dotted(unsigned version)
{
    return std::to_string(version >> 16) + "." + std::to_string((version >> 8) & 0xFF) + "." +
           std::to_string(version & 0xFF);
}

} // namespace

std::string codecLibraryVersions()
{
    return "libavcodec " + dotted(avcodec_version()) + ", libavformat " +
           dotted(avformat_version()) + ", libavutil " + dotted(avutil_version()) +
           ", libswscale " + dotted(swscale_version()) + ", libswresample " +
           dotted(swresample_version());
}

std::string kernelLevel()
{
    // As the encoder chooses: the levels the processor runs, narrowed by
    // KESTREL_CPU, that this build has a set for.
    const unsigned installed = cpuFlags() & builtKernelFlags();
    if ((installed & kCpuFlagAvx2) != 0)
        return "avx2";
    return (installed & kCpuFlagSse2) != 0 ? "sse2" : "plain";
}

std::string versionText()
{
    return std::string("kestrel ") + kVersion + "\n" + codecLibraryVersions() + "\n" +
           "video kernels: " + kernelLevel() + "\n";
}

} // namespace kestrel::cli
