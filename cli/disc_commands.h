// SPDX-License-Identifier: GPL-2.0-or-later
// The commands that lead from finished streams to a disc: verify checks
// .mpg files as a player and a drive meet them, disc makes a Video CD
// image of jobs and files.
#pragma once

#include "cli/commands.h"

#include <string>
#include <vector>

namespace kestrel::cli {

// The seconds of output a part holds for the split choices and the job's
// settings (its Video CD format or its bit-rate budget); 0 without a split,
// -1 (after the message) when the choices cannot be used.
double splitSecondsFor(const SplitChoices& split, const JobSettings& settings);

struct VerifyOptions {
    std::vector<std::string> files;
    bool json = false;
};
// A verdict line per file; 0 only when every file is a clean stream.
int runVerify(const VerifyOptions& options);

struct DiscOptions {
    std::vector<std::string>
        items;          // .mpg files or jobs (row, target, name); none: every Video CD job
    std::string output; // the image: NAME.bin and NAME.cue (default: the first track's)
    bool videoCd11 = false;
    std::string label = "VIDEOCD";
    std::string capacity = "74";
};
// Converts the waiting jobs among the items first, checks that the tracks
// fit, and makes the image (one per part of a split job).
int runDisc(const DiscOptions& options, const CommonOptions& common);

} // namespace kestrel::cli
