// SPDX-License-Identifier: GPL-2.0-or-later
// The command line's names for the Options dialog's choices.
#pragma once

#include "jobs/current_job.h"
#include "jobs/job_options.h"

namespace kestrel::cli {

// --profile, in profile order (Auto ... Video CD).
inline constexpr const char* kProfileOptionNames[kProfileCount] = {
    "auto", "internet-low", "half-screen", "full-screen", "ntsc", "pal", "vcd"};
// --profile names that choose the Video CD of one TV system whatever the
// source's rate, with the frame-rate list position each selects.
inline constexpr int kVideoCdSystemCount = 2;
inline constexpr const char* kVideoCdSystemOptionNames[kVideoCdSystemCount] = {"vcd-pal",
                                                                               "vcd-ntsc"};
inline constexpr int kVideoCdSystemFrameRatePositions[kVideoCdSystemCount] = {2, 3};
// --frame-rate, in the order of the frame-rate list (position = code - 1).
inline constexpr const char* kFrameRateOptionNames[kFrameRateItemCount] = {"23.976", "24", "25",
                                                                           "29.97", "30"};
inline constexpr double kFrameRateValues[kFrameRateItemCount] = {24000.0 / 1001, 24, 25,
                                                                 30000.0 / 1001, 30};

} // namespace kestrel::cli
