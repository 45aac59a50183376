// SPDX-License-Identifier: GPL-2.0-or-later
// What a job may write. A job list is outside input (another user's, a
// shared farm folder, a download), so a record's target is checked before
// anything is written: the run writes only the target the list shows, as a
// regular .mpg file in an existing folder, and never the list's own files or
// the source. A record that fails is treated like one whose settings are out
// of range: it stays in the list byte for byte, the front ends mark it and
// say why, and a run refuses it.
#pragma once

#include "jobs/job_list.h"
#include "jobs/job_record.h"

#include <string>
#include <string_view>
#include <vector>

namespace kestrel {

// Why a run must not write `target`; empty when it may. Checked in this
// order: an absolute path without control characters, a ".mpg" name (any
// case), an existing folder, a name that is absent or a regular file (no
// link, device, FIFO, socket or folder), not the source, and - when
// `listPath` is given - none of the job list's own files (the list, its
// lock, claims, logs and temporary lists). The message names the field and
// quotes the path as it is; a terminal must escape it (it may hold anything).
std::string targetPathProblem(std::string_view target, std::string_view sourcePath,
                              const std::string& listPath = {});

// The record's target: outputPath (what a run writes) must equal targetPath
// (what the list shows), then targetPathProblem of it.
std::string targetProblem(const ConversionJob& job, const std::string& listPath = {});

// settingsProblem of the record's settings, else targetProblem.
std::string jobProblem(const ConversionJob& job, const std::string& listPath = {});

// Every job of the list with a problem (jobProblem), in list order.
std::vector<JobSettingsProblem> jobProblems(const JobList& list, const std::string& listPath);

// The text with every control character written as an escape (\n, \t, \r,
// \x1B, and the C1 controls U+0080..U+009F as \u0080..\u009F), so that a
// record's text can be put on a terminal or into a log line as one line
// that neither moves the cursor nor recolours anything. Other bytes pass.
// With keepLayout, line feeds and tabs pass as well and carriage returns are
// dropped: for a message of several lines.
std::string escapedControls(std::string_view text, bool keepLayout = false);

} // namespace kestrel
