// SPDX-License-Identifier: GPL-2.0-or-later
// What `kestrel version` says: the program's version, the versions of the
// codec libraries it runs with, and the video kernels it uses here.
#pragma once

#include <string>

namespace kestrel::cli {

inline constexpr const char* kVersion = "1.1";

// "libavcodec 59.37.100, libavformat ...": those the codec plug-in was
// built with (asking does not load it).
std::string codecLibraryVersions();
// "avx2", "sse2" or "plain": the kernel level the video encoder chooses on
// this processor.
std::string kernelLevel();
// The lines of `kestrel version`.
std::string versionText();

} // namespace kestrel::cli
