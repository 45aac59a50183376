// SPDX-License-Identifier: GPL-2.0-or-later
// The exit statuses of kestrel: one meaning each (README and kestrel(1) list
// them), and how the core's result codes map onto them.
#pragma once

#include "jobs/source_probe.h"

namespace kestrel::cli {

enum ExitStatus : int {
    kExitDone = 0,    // done, or nothing to do
    kExitRefused = 1, // a question was answered No or a check refused; nothing made or changed
    kExitSourceUnusable = 2, // the source file or its video cannot be used
    kExitAudioUnusable = 3,  // the source's audio cannot be used (and --video-only was not given)
    kExitStopped = 4,        // Ctrl-C or SIGTERM stopped the conversion or the run
    kExitTargetUnusable = 5, // the target folder cannot be used or the output file is in use
    kExitTooLittleRate = 6,  // the settings leave too little bit rate for the video
    kExitStageFailed = 7,    // the video, audio or multiplex stage reported a failure
    kExitJobList = 8,        // the job list is locked, cannot be read or cannot be saved
    kExitJobsFailed = 9,     // a run that goes on past failures (--keep-going, --worker) had some
    kExitUsage = 64,         // unknown command or option, bad value, invalid combination
};

// A source probe's result (0, -1 ... -4).
int exitForProbe(ProbeResult probeResult);
// A conversion driver's result (0, -1 ... -6; a job whose settings are out
// of range is refused); a stop that a stage failure
// caused (closePending) is a stage failure, not a user's stop.
int exitForDriver(int driverResult, bool stageFailed);

} // namespace kestrel::cli
