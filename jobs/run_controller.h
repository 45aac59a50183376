// SPDX-License-Identifier: GPL-2.0-or-later
// The Convert run over the job list, for every front end: walks the rows in
// order, converts each waiting job that no other process has claimed, stores
// its status ("Done", or back to "Waiting") in the shared list file, and
// ends at the first job that fails or is stopped (with keepGoing, only at a
// stop). Every run records what happened to each job in the job's log
// (jobs/job_logs.h), a failure with its reason.
//
// A farm worker (RunOptions::worker) instead keeps claiming the first
// waiting job nobody holds, and goes on after a failed job: the job stays
// "Waiting", its failure is recorded in its log (jobs/job_logs.h), this
// worker does not try it again, and no worker tries a job whose log holds
// maxFailures failures since its last retry. While the only waiting jobs
// left are held by other processes it waits and looks again, so the job of
// a worker that died is converted by one that lives. It ends when no job is
// left, when stopped, or after maxJobs jobs.
//
// Threads: run() runs on the conversion thread and calls the RunObserver and
// the Prompter there (see pipeline/reporting.h). flags() may be used from
// any thread and from a signal handler: requestStop() is the Stop button,
// requestClose() the window closing during a run. The flags are reset once
// per run, so a stop that arrives between two jobs ends the run. A front end
// whose stop can come before run() starts (a signal handler installed
// first, a Stop clicked before the conversion thread gets going) calls
// prepareRun() beforehand: run() then keeps what arrived in between.
#pragma once

#include "jobs/conversion_driver.h"
#include "jobs/job_claims.h"
#include "jobs/job_logs.h"
#include "jobs/shared_job_list.h"
#include "pipeline/reporting.h"

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrel {

// What a front end sees of a run, on the conversion thread. Rows are
// 0-based positions in the list as the run read it.
class RunObserver : public ConversionObserver {
public:
    // The job of `row` is about to be converted.
    virtual void jobStarted(int /*row*/) {}
    // The row's status text: a stage's per-picture text while it runs
    // ("45%"), then "Done" or "Waiting" when the job ends.
    virtual void statusChanged(int /*row*/, std::string_view /*text*/) {}
    // The job of `row` ended with the driver's code (0 done, negative
    // failed or stopped), or kRunOutputInUse when its output was in use.
    virtual void jobFinished(int /*row*/, int /*code*/) {}
    // During a run statuses come with their row through statusChanged.
    void onStatus(std::string_view) override {}
};

inline constexpr int kRunOutputInUse = 1;

struct RunOutcome {
    enum class End {
        Completed,   // every row looked at
        JobFailed,   // a job failed (driverResult holds its code)
        Stopped,     // a stop (or a close) ended the run
        OutputInUse, // an output file could not be written
        ListError,   // the job list or the claims could not be used
        NoSuchJob,   // onlyRow is not in the list
    };
    End end = End::Completed;
    int driverResult = 0;      // the last job's driver code
    int converted = 0;         // jobs converted and stored "Done"
    int skippedBusy = 0;       // waiting jobs another process held
    int failed = 0;            // worker, keepGoing: jobs that failed and stay Waiting
    bool closePending = false; // the front end should close now
    std::string error;         // for ListError
};

struct RunOptions {
    // Only this row (0-based); every row when empty.
    std::optional<std::size_t> onlyRow;
    // The plain run converts the jobs with these targetPaths first, in this
    // order (a front end's sorted view), then the others in list order.
    std::vector<std::string> order{};
    // Plain run: convert the jobs of `order` only (a front end that needs
    // these jobs made and no others).
    bool orderOnly = false;
    // A farm worker (see the top of this file).
    bool worker = false;
    // Worker: end at the first failed job, as the plain run does.
    bool stopOnFailure = false;
    // Plain run: go on with the next row after a job that failed (its status
    // stays "Waiting", its failure in its log; counted in RunOutcome::failed)
    // and convert every waiting job whatever fails. A stop still ends the run.
    // The command line's --keep-going, the window's "Continue after a failed
    // job".
    bool keepGoing = false;
    // Worker: end after this many jobs (converted or failed); 0: no limit.
    int maxJobs = 0;
    // Worker: skip jobs whose log holds this many failures since a retry.
    int maxFailures = 2;
    // Worker: while no job is free but others hold some, look again this
    // often (their claims may go stale: the holder died).
    double pollSeconds = 5;
    // Streams longer than this many seconds are converted into parts
    // (mux/split_parts.h); 0: one stream each.
    double splitSeconds = 0;
    // Worker: folders whose changes end that wait at once (the list's and
    // the claims' folders): a job handed back or the last one done.
    std::vector<std::string> watchFolders{};
};

class RunController {
public:
    using StagesFactory = std::function<std::unique_ptr<ConversionStages>()>;

    RunController(SharedJobList& list, JobClaims& claims, RunObserver& observer, Prompter& prompter,
                  StagesFactory makeStages);
    ~RunController();

    RunFlags& flags();
    // Resets the flags for the next run(), which then leaves them as they are.
    void prepareRun();
    RunOutcome run(const RunOptions& options = {});

private:
    class Owner;
    RunOutcome::End convertRow(std::size_t row, RunOutcome& outcome, bool* started = nullptr);
    RunOutcome::End convertClaimed(std::size_t row, std::size_t index, const ConversionJob& taken,
                                   RunOutcome& outcome, const JobClaim& listClaim,
                                   const JobClaim* targetClaim);
    RunOutcome::End work(const RunOptions& options, RunOutcome& outcome);
    void logJob(const ConversionJob& job, std::string_view event, std::string_view detail);
    bool storeStatus(const ConversionJob& job, std::size_t row, std::string_view status,
                     std::string* error);

    SharedJobList& m_list;
    JobClaims& m_claims;
    TargetClaims m_targetClaims; // beside the targets, seen by every list
    RunObserver& m_observer;
    Prompter& m_prompter;
    StagesFactory m_makeStages;
    std::unique_ptr<Owner> m_owner;
    std::unique_ptr<ConversionStages> m_stages;
    std::atomic<bool> m_prepared{false};
    std::optional<JobLogs> m_logs; // during a run
    bool m_goesOn = false;         // a failed stage fails the job, not the run
    std::vector<std::string> m_jobLines;
    double m_splitSeconds = 0; // of the run's options
};

} // namespace kestrel
