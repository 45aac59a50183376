// SPDX-License-Identifier: GPL-2.0-or-later
// Adding, editing, deleting and skipping jobs, in the order the job list's
// commands take their steps, with the toolkit's parts left to the front end:
//
//   Add:  [file dialog, filter kAviFileFilter]
//         beginAdd(chosen path)        extension rule, output path, exchange
//                                      values, source probe, frame-rate position
//         [Options dialog: OptionsModel::open(pending.exchange, pending.facts),
//          the user's clicks, accept(prompter, &pending.exchange)]
//         finishAdd(pending)           probe with the chosen settings, make the
//                                      job, save the list
//   Edit: beginEdit(row) / [Options dialog, expanded] / finishEdit(pending)
//
// Every change goes through SharedJobList::apply, so it is saved at once
// and never overwrites what another process stored meanwhile.
//
// Threads: the front end's own thread (the probes are quick); questions and
// messages go to the prompter.
#pragma once

#include "jobs/current_job.h"
#include "jobs/job_options.h"
#include "jobs/shared_job_list.h"
#include "jobs/source_probe.h"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kestrel {

struct EditResult {
    enum class Status {
        Done,           // the job was made or changed and the list saved
        BadExtension,   // not ".avi"/".AVI", and not a file the source layer opens
        SourceUnusable, // the source probe refused the file (probeResult)
        ProbeRefused,   // the probe with the chosen settings refused them
        Refused,        // a check or a question ended it; nothing changed
        ListError,      // the list could not be saved (error)
        NoSuchJob,      // the row is gone or holds another job now
    };
    Status status = Status::Done;
    ProbeResult probeResult = ProbeResult::Ok;
    std::ptrdiff_t row = -1; // the job's row after Done
    std::string error;
    bool done() const { return status == Status::Done; }
};

// A job between the two halves of Add or Edit.
struct PendingJob {
    CurrentJob current;       // source facts of the latest probe
    OptionsExchange exchange; // what the Options dialog starts from and returns
    SourceFacts facts;        // for OptionsModel::open
    // Edit: the job as it was read, and its row then.
    std::optional<ConversionJob> original;
    std::size_t row = 0;
};

// Whether Add takes this file as a source: an .avi name, or a file the
// source layer opens (by its content); folder scans of the front ends pick
// their sources by it too.
bool isSourceName(std::string_view path);

EditResult beginAdd(const std::string& chosenPath, Prompter& prompter, PendingJob* pending);
EditResult finishAdd(PendingJob& pending, SharedJobList& list, Prompter& prompter);

// The second half of Add for many files at once: each pending job has been
// probed with its chosen settings (probeChosenSettings gave `probes[i]`).
// The jobs are made in order, with Add's questions, and stored under one
// lock and one save, so that adding thousands of files does not rewrite
// the list for each. `beforeJob(i)` runs before the questions of job i.
// One result per pending job.
std::vector<EditResult> storeAddedJobs(std::vector<PendingJob>& pendings,
                                       const std::vector<ProbeResult>& probes, SharedJobList& list,
                                       Prompter& prompter,
                                       const std::function<void(std::size_t)>& beforeJob = {});

// The second half of Add without a list (the command line's convert): the
// dialog's values into the current job and the probe with them. Done, or
// ProbeRefused. The caller checks the target (checkNewTarget) and converts
// handOverJob(pending.current).
EditResult probeChosenSettings(PendingJob& pending, Prompter& prompter);

EditResult beginEdit(const JobList& list, std::size_t row, Prompter& prompter, PendingJob* pending);
// Also refuses a new target that is the source itself or that another job
// already has (with Add's duplicate message).
EditResult finishEdit(PendingJob& pending, SharedJobList& list, Prompter& prompter);

// The status a double-click gives: "Waiting" and "Done" become "Skip",
// anything else "Waiting".
std::string_view toggledStatus(std::string_view status);
// Toggles the job `seen` (as the front end showed it at `row`). NoSuchJob
// when it is no longer in the list.
EditResult toggleSkip(SharedJobList& list, const ConversionJob& seen, std::size_t row);

// Removes the jobs (as the front end showed them, with their rows).
EditResult deleteJobs(SharedJobList& list, const std::vector<ConversionJob>& seen,
                      const std::vector<std::size_t>& rows);
// The row to select after a delete: n rows before, d the last row deleted,
// `left` rows remaining; -1 when none remains (the front end then shows its
// placeholder row).
std::ptrdiff_t rowToSelectAfterDelete(std::size_t n, std::size_t d, std::size_t left);

} // namespace kestrel
