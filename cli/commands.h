// SPDX-License-Identifier: GPL-2.0-or-later
// The subcommands of the kestrel command line.
#pragma once

#include "cli/console_front_end.h"
#include "cli/exit_codes.h"

#include <optional>
#include <string>
#include <vector>

namespace kestrel::cli {

struct ProbeOptions {
    std::string source;
    bool json = false;
};
int runProbe(const ProbeOptions& options);

struct SampleOptions {
    std::string output;
    std::string size = "352x240";
    std::string fps = "29.97";
    double seconds = 5;
    int depth = 24;
    std::string audio = "44100:2:16";
    bool topDown = false;
    bool openDml = false;
};
int runSample(const SampleOptions& options);

// The choices a user makes in the Options dialog, as command-line options.
struct JobChoices {
    std::optional<std::string> output;
    std::optional<std::string> profile; // auto, internet-low, ..., vcd
    std::optional<int> audioKbps;
    std::optional<bool> stereo;
    std::optional<std::string> frameRate;
    std::optional<std::string> crop;     // WxH
    std::optional<std::string> resample; // repeat (the default) or filter
    std::optional<std::string> tuning;   // classic (the default) or quality
    std::optional<int> videoKbps;        // the dialog's video bit-rate field
    bool videoOnly = false;
};

struct CommonOptions {
    bool yes = false;
    bool quiet = false;
    bool verbose = false;
    std::string jobList; // empty: the default location
    Verbosity verbosity() const
    {
        return quiet ? Verbosity::Quiet : verbose ? Verbosity::Verbose : Verbosity::Normal;
    }
};

// The options of `jobs run`, one field per option.
struct RunChoices {
    std::string job; // only this job (row, target path or name); empty: every waiting job
    bool worker = false;        // a farm worker: claims jobs until none is left
    int maxJobs = 0;            // worker: end after this many jobs; 0: no limit
    bool stopOnFailure = false; // worker: end at the first failed job
    int maxFailures = 2;        // worker: skip jobs that failed this often (since a retry)
};

// A job named on the command line: its row number (from 1), its target path
// (as given, or made absolute) or the file name of its target, or its name.
// Nothing (after the message) when it names no job or more than one.
std::optional<std::size_t> findJobRow(const JobList& list, const std::string& jobRef);

int runConvert(const std::string& source, const JobChoices& choices, const CommonOptions& common);
int runJobsList(const CommonOptions& common, bool json);
int runJobsAdd(const std::vector<std::string>& sources, const JobChoices& choices,
               const CommonOptions& common);
int runJobsRemove(const std::vector<std::string>& jobs, const CommonOptions& common);
int runJobsSkip(const std::string& job, const CommonOptions& common);
int runJobsEdit(const std::string& job, const JobChoices& choices, const CommonOptions& common);
// Puts the jobs back to Waiting; every job of the list when `jobs` is empty.
int runJobsRetry(const std::vector<std::string>& jobs, const CommonOptions& common);
// Removes what runs that were killed left behind: their temporary files
// beside the targets of the list, temporary lists and claim files. Only
// files of processes of this host that no longer run are touched.
int runJobsClean(const CommonOptions& common);
// Moves the job to row `to` (from 1; past the end: the last row).
int runJobsMove(const std::string& job, int to, const CommonOptions& common);
// Converts every waiting job in order (ends at the first failure), or only
// the job that choices.job names, or works as a farm worker.
int runJobsRun(const RunChoices& choices, const CommonOptions& common);

} // namespace kestrel::cli
