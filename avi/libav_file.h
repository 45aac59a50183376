// SPDX-License-Identifier: GPL-2.0-or-later
// Every container other than AVI (MP4/MOV, Matroska/WebM, MPEG-TS and -PS,
// FLV, ASF, Ogg, DV, ...), read through libavformat and libavcodec behind the
// same operations as the AVI reader: file and stream facts, decoded frames
// as packed bottom-up 24-bit DIBs, and the audio as 16-bit PCM at 44100 Hz.
//
// Frame n is the picture shown at time n / frame rate, the rate being the
// container's average rate: a variable-rate source becomes a constant-rate
// one by repeating or leaving out pictures. Pictures are decoded forward in
// display order into a small ring; the reader seeks only for a frame outside
// it. Pictures the decoder flags as damaged or concealed are unreadable.
//
// The reader lives in the codec plug-in (codec_library.h); these functions
// are the core's, and open the plug-in only when a file needs it.
#pragma once

#include "avi/avi_file.h"

#include <memory>
#include <string>

namespace kestrel {

// Whether the file begins as a RIFF file (AVI's container): those are the
// AVI reader's, whatever else they hold.
bool hasRiffSignature(const std::string& path);

// Opens a file libavformat recognises by its content; null (with *error)
// when nothing recognises it or the codec plug-in cannot be loaded.
std::unique_ptr<AviFile> openLibavFile(const std::string& path, std::string* error);

// Threads each video decoder opened from now on may use, at most 4 of them
// (a decoder gains little beyond); the conversion sets it from the
// processors the process may use. Until then: the machine's processors.
void setDecoderThreadBudget(int threads);

// The audio rates the converter decodes and resamples; anything outside is
// refused with the rate named.
inline constexpr std::uint32_t kMinAudioRate = 4000;
inline constexpr std::uint32_t kMaxAudioRate = 384000;

} // namespace kestrel
