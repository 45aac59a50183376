// SPDX-License-Identifier: GPL-2.0-or-later
// Opening the codec plug-in (codec_library.h) the first time a source needs
// it. It is looked for next to the executable (the build tree), then in the
// private library folder beside the executable's (the installed
// ../lib/<triplet>/kestrel/), then in the folders the program's libraries are looked
// for in (the build tree's run path for the other programs built there).
// The first file found is the one used: a file that is there but cannot be
// opened is reported, not passed over.
#pragma once

#include <string>

namespace kestrel {

class CodecLibrary;

// The plug-in, opened at the first call; null when it cannot be (then *why,
// when given, names the file and the loader's reason, the same text at
// every call).
const CodecLibrary* codecLibrary(std::string* why = nullptr);

// Whether the plug-in has been opened (its libraries are mapped).
bool codecLibraryLoaded();

// "libavcodec 59.37.100, libavformat ...": as the opened plug-in runs with
// them; before it is opened, the versions it was built with (asking must
// not load it).
std::string codecLibraryVersions();

} // namespace kestrel
