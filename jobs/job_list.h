// SPDX-License-Identifier: GPL-2.0-or-later
// The ordered list of jobs, its file (jobList.dat: the 1332-byte records one
// after the other, nothing else), and making and refreshing jobs from the
// current job.
#pragma once

#include "jobs/current_job.h"
#include "jobs/job_record.h"
#include "jobs/source_probe.h"
#include "pipeline/reporting.h"

#include <memory>
#include <string>
#include <vector>

namespace kestrel {

// $KESTREL_JOB_LIST, else $XDG_CONFIG_HOME/kestrel/jobList.dat, else
// ~/.config/kestrel/jobList.dat.
std::string defaultJobListPath();

// The longest path a record can hold (its 255-byte fields less the NUL).
inline constexpr std::size_t kMaxRecordPath = 254;

class JobList {
public:
    using Jobs = std::vector<std::unique_ptr<ConversionJob>>;

    const Jobs& jobs() const { return m_jobs; }
    std::size_t size() const { return m_jobs.size(); }
    ConversionJob& at(std::size_t index) { return *m_jobs.at(index); }
    const ConversionJob& at(std::size_t index) const { return *m_jobs.at(index); }

    // The first job whose target path equals the text, or null.
    ConversionJob* findJob(std::string_view targetPath);
    // The job that holds the same record as `job` apart from its status:
    // the one at `hintRow` when it does, else the first that does; -1 when
    // none does. Finds a job again after the list was reloaded.
    std::ptrdiff_t findSame(const ConversionJob& job, std::size_t hintRow) const;
    std::ptrdiff_t indexOf(const ConversionJob* job) const;
    void remove(std::size_t index);
    void append(std::unique_ptr<ConversionJob> job) { m_jobs.push_back(std::move(job)); }
    // Takes the job at `from` out and puts it back so that it stands at
    // `to`; the others keep their order. Both must be rows of the list.
    void move(std::size_t from, std::size_t to);

    // Makes a job from the current job and the latest probe of its source
    // (probeResult 0, -3 or -4) and appends it. Asks about a duplicate target
    // and an existing output file; refuses a target that is the source
    // itself and paths the record cannot hold. Returns the new job, or null
    // when no job was made (the prompter has been told why).
    ConversionJob* makeJob(const CurrentJob& current, ProbeResult probeResult, Prompter& prompter);

    // After an edit: rewrites the job's changeable texts, paths and settings
    // from the current job and the latest probe. False (job unchanged) when a
    // path does not fit its field; the prompter has been told.
    static bool refreshJob(ConversionJob& job, const CurrentJob& current, ProbeResult probeResult,
                           Prompter& prompter);

    // Writes the list to a temporary file beside the real file (a symbolic
    // link is followed, and stays a link) and renames it over the old one,
    // so a failed save leaves the old list intact. An existing list keeps
    // its mode; a new one gets 0666 less the umask. Refused when the list
    // was read from a file with a partial last record, which the save would
    // drop. False with *error set when it could not be saved.
    bool save(const std::string& path, std::string* error = nullptr) const;
    // Appends the records of the file; a missing or unreadable file adds
    // nothing. A partial last record is not made a job; its size is kept
    // (partialRecordBytes) so that no save drops it unnoticed.
    void load(const std::string& path);
    std::size_t partialRecordBytes() const { return m_partialBytes; }

private:
    Jobs m_jobs;
    std::size_t m_partialBytes = 0;
};

// A job of the list whose stored settings are outside their ranges: its
// row (0-based) and the message of SettingsProblem, which names the first
// such field.
struct JobSettingsProblem {
    std::size_t row = 0;
    std::string problem;
};
// Every job of the list with a setting outside its range, in list order. The
// records stay in the list as they are (a save writes them back byte for
// byte); the front ends mark them, and the driver refuses to run them.
std::vector<JobSettingsProblem> settingsProblems(const JobList& list);

// The file a list path names: symbolic links followed (a link to a file
// not made yet gives that file's path). The path unchanged when it is no
// link or the links go round in a loop.
std::string resolvedListPath(const std::string& path);

// Removes the temporary lists ("<list>.<pid>-XXXXXX") that saves of
// processes that no longer run left behind after being killed, when they
// are older than a minute. Nothing else is touched: a name without a
// process to ask (a user's "<list>.bak001", or what an older version left)
// is never removed. Call with the list's lock held.
void removeStaleTemporaryLists(const std::string& listPath);

// True when the two paths name one file: the same text, or the same device
// and inode.
bool sameFile(const std::string& first, const std::string& second);

// Shows why and returns true when the output path names the source file.
bool refuseSourceAsTarget(const std::string& sourcePath, const std::string& outputPath,
                          Prompter& prompter);

// Shows why and returns true when the output path may not be a job's
// target: the source itself, or a path targetPathProblem refuses (a
// missing folder is left to checkOutputFile).
bool refuseBadTarget(const std::string& sourcePath, const std::string& outputPath,
                     Prompter& prompter);

// The checks of a new or changed target, in order: refuseBadTarget; then the output file as a new
// job checks it (in use, not creatable, or existing: asks whether to remake it). False when the job
// must not go on. An untitled "in use" box is what an edit shows.
bool checkNewTarget(const std::string& sourcePath, const std::string& outputPath,
                    Prompter& prompter, bool titledInUseBox = true);

// The output-file part of checkNewTarget alone.
bool checkOutputFile(const std::string& outputPath, Prompter& prompter, bool titledInUseBox = true);

// Target frame-rate text of a job ("%4.2f"), recomputing the code from the
// source rate when the job does not fix it.
std::string targetFpsText(JobSettings& settings, float sourceFrameRate);

// The job's display name: the source's file name without its extension,
// cut at a character boundary (UTF-8) to fit the record's name field.
std::string displayName(const std::string& sourcePath);

} // namespace kestrel
