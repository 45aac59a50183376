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

struct ProfilesOptions {
    std::string source; // empty: the settings that do not depend on a source
    bool json = false;
};
// Lists the profiles with the settings each makes (for the source if given).
int runProfiles(const ProfilesOptions& options);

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

// Converting into parts: at the disc's size (--split-at-disc, with the
// --capacity of the disc), every so many seconds or megabytes.
struct SplitChoices {
    bool atDisc = false;
    std::optional<double> seconds;
    std::optional<double> megabytes;
    std::string capacity = "74";
    bool any() const { return atDisc || seconds || megabytes; }
};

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
    std::optional<std::string> fit;      // crop, fit (a new job's) or fill
    std::optional<std::string> deinterlace; // off, auto (a new job's) or on
    std::optional<int> videoKbps;        // the dialog's video bit-rate field
    bool videoOnly = false;
    SplitChoices split; // convert only: the run's choice, not the job's
};

// How the sources of convert and jobs add are found and where their targets
// go: folders are scanned for sources (their subfolders too with
// recursive), and with outputDir every target goes into that folder, a
// folder's tree mirrored below it.
struct SourceChoices {
    std::optional<std::string> outputDir;
    bool recursive = false;
    bool noOverwrite = false; // existing targets are skipped, not asked about
};

// A source and the target it gets (empty: the default beside the source).
struct PlannedSource {
    std::string source;
    std::string target;
    bool exists = false; // the target exists already
};

// The sources, folders expanded (sorted by path), with their targets. A
// status other than 0 after the user was told why: a folder that cannot be
// read, a folder without sources, targets that two sources would make.
int planSources(const std::vector<std::string>& sources, const SourceChoices& choices,
                std::vector<PlannedSource>* planned);

struct CommonOptions {
    bool yes = false;
    bool quiet = false;                  // -q: the Error level
    bool verbose = false;                // -v: the Verbose level
    std::optional<std::string> logLevel; // --log-level; before -q and -v
    std::string progress = "auto";       // --progress auto|json|none
    int progressFd = -1;                 // --progress-fd N (JSON)
    int progressJsonFd = -1;             // where the JSON lines go once the command line settled it
    std::string jobList;                 // empty: the default location
    Verbosity verbosity() const
    {
        if (logLevel) {
            if (const auto level = verbosityNamed(*logLevel))
                return *level;
        }
        return quiet ? Verbosity::Error : verbose ? Verbosity::Verbose : Verbosity::Info;
    }
    // Log lines, results and summaries are printed (Info and above).
    bool informs() const { return verbosity() >= Verbosity::Info; }
};

// The options of `jobs run`, one field per option.
struct RunChoices {
    std::string job; // only this job (row, target path or name); empty: every waiting job
    bool worker = false;        // a farm worker: claims jobs until none is left
    int maxJobs = 0;            // worker: end after this many jobs; 0: no limit
    bool stopOnFailure = false; // worker: end at the first failed job
    bool keepGoing = false;     // convert every waiting job whatever fails
    int maxFailures = 2;        // worker: skip jobs that failed this often (since a retry)
    SplitChoices split;
};

// A job named on the command line: its row number (from 1), its target path
// (as given, or made absolute) or the file name of its target, or its name.
// Nothing (after the message) when it names no job or more than one.
std::optional<std::size_t> findJobRow(const JobList& list, const std::string& jobRef);

// Converts each source in turn (a summary at the end when there are several).
int runConvert(const std::vector<std::string>& sources, const JobChoices& choices,
               const SourceChoices& sourceChoices, const CommonOptions& common);
int runJobsList(const CommonOptions& common, bool json);
int runJobsAdd(const std::vector<std::string>& sources, const JobChoices& choices,
               const SourceChoices& sourceChoices, const CommonOptions& common);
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
// Converts every waiting job in order (ends at the first failure unless
// choices.keepGoing), or only the job that choices.job names, or works as a
// farm worker.
int runJobsRun(const RunChoices& choices, const CommonOptions& common);

} // namespace kestrel::cli
