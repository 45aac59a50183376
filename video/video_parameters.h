// SPDX-License-Identifier: GPL-2.0-or-later
// Turning a job's settings and its source into the video parameter set.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kestrel {

class VideoEncoder;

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

// Fills the parameter set from encoder.context (settings and the source's
// file information). Returns 1, or 0 when the stage cannot run (video rate
// too low: a message box has been shown). Overwrites
// settings.frameRateCode and frameRateRatio as the job's frame-rate choice.
int SetupVideoParameters(VideoEncoder& encoder);

// Default intra matrix, flat non-intra matrix of 16, no matrix in the stream.
void SetupQuantMatrices(VideoEncoder& encoder);

// Logs one warning per value outside the standard's ranges; changes nothing.
void CheckVideoParameters(VideoEncoder& encoder, const FixedProfile& profile = kMpeg1Profile);

// mbWidth/mbHeight, coded and chroma sizes from horizontal_size and
// vertical_size (what InitVideoBuffers needs before it allocates).
void computeVideoSizes(VideoEncoder& encoder);

} // namespace kestrel
