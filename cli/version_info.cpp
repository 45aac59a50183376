// SPDX-License-Identifier: GPL-2.0-or-later
#include "cli/version_info.h"

#include "avi/codec_loader.h"
#include "pipeline/cpu_flags.h"
#include "video/kernels/kernel_table.h"

namespace kestrel::cli {

std::string codecLibraryVersions()
{
    // The codec plug-in is not opened for this: the versions it was built
    // with, unless something has opened it already.
    return kestrel::codecLibraryVersions();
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
