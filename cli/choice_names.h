// SPDX-License-Identifier: GPL-2.0-or-later
// The command line's names for the Options dialog's choices.
#pragma once

#include "jobs/job_options.h"

namespace kestrel::cli {

// --profile, in profile order (Auto ... Video CD).
inline constexpr const char* kProfileOptionNames[kProfileCount] = {
    "auto", "internet-low", "half-screen", "full-screen", "ntsc", "pal", "vcd"};
// --frame-rate, in the order of the frame-rate list (position = code - 1).
inline constexpr const char* kFrameRateOptionNames[kFrameRateItemCount] = {"23.976", "24", "25",
                                                                           "29.97", "30"};
inline constexpr double kFrameRateValues[kFrameRateItemCount] = {24000.0 / 1001, 24, 25,
                                                                 30000.0 / 1001, 30};

} // namespace kestrel::cli
