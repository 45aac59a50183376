// SPDX-License-Identifier: GPL-2.0-or-later
// A job whose stream is longer than a disc is converted into parts: whole
// system streams named after the target with a number ("film.mpg" gives
// "film-1.mpg", "film-2.mpg", ...), cut at pictures that start a sequence.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace kestrel {

// Path of part `number` (from 1) of a target.
std::string splitPartPath(const std::string& target, int number);
// The parts of a target that exist, in order (1, 2, ... up to the first
// missing one); empty when there is no part 1.
std::vector<std::string> existingSplitParts(const std::string& target);

// Where parts begin: the output frame numbers (after the first at 0) at
// every `partFrames` frames of `totalFrames`; a last part shorter than a
// tenth of a part is joined to the one before. Empty when nothing is cut.
std::vector<std::int32_t> splitFramesEvery(std::int64_t partFrames, std::int64_t totalFrames);

} // namespace kestrel

namespace kestrel {

// Where each part lies in the two elementary streams, in bytes: the video
// from a sequence header to the next one, the audio from the frame that
// starts nearest the part's first picture.
struct StreamPart {
    std::uint64_t videoBegin = 0, videoEnd = 0;
    std::uint64_t audioBegin = 0, audioEnd = 0;
    std::int64_t firstPicture = 0; // output frame number of its first picture
    std::int64_t pictures = 0;
    std::int64_t firstAudioFrame = 0;
};

// The parts of a video stream whose later sequence headers each begin one
// (the video stage writes one only where a part begins), with the audio cut
// to match. Empty with *error when either stream cannot be read.
std::vector<StreamPart> findStreamParts(std::FILE* video, std::FILE* audio, std::string* error);

} // namespace kestrel
