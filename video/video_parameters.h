// SPDX-License-Identifier: GPL-2.0-or-later
// Turning a job's settings and its source into the video parameter set.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kestrel {

class StageReporter;
class VideoEncoder;
struct VideoSequence;

// Values the MPEG-1 profile fixes for every sequence (4:2:0, progressive
// frame pictures, no colour description). They are never coded; the range
// check still states them, so that a changed profile is caught there.
struct FixedProfile {
    std::int32_t chroma_format = 1; // 4:2:0
    std::int32_t fieldPictures = 0;
    std::int32_t video_format = 0;
    std::int32_t color_primaries = 5;
    std::int32_t transfer_characteristics = 5;
    std::int32_t matrix_coefficients = 5;
};
inline constexpr FixedProfile kMpeg1Profile{};

// Makes the job's sequence description from encoder.context (settings and
// the source's file information, both only read): the frame-rate choice,
// the picture geometry, the parameter set and the matrices, and installs it
// in the encoder. Returns 1, or 0 when the stage cannot run (video rate too
// low: a message box has been shown).
int SetupVideoParameters(VideoEncoder& encoder);

// Default intra matrix, flat non-intra matrix of 16, no matrix in the stream.
void SetupQuantMatrices(VideoSequence& sequence);

// Logs one warning per value outside the standard's ranges; changes nothing.
void CheckVideoParameters(const VideoSequence& sequence, StageReporter& reporter,
                          const FixedProfile& profile = kMpeg1Profile);

} // namespace kestrel
