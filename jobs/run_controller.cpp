// SPDX-License-Identifier: GPL-2.0-or-later
#include "jobs/run_controller.h"

#include "jobs/folder_watch.h"
#include "jobs/job_target.h"

#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace kestrel {

// The channel of the run's conversions: hands the stages' reports on to the
// front end, the status with the row being converted.
class RunController::Owner : public EncoderOwner {
public:
    Owner(RunObserver& observer, Prompter& prompter)
        : EncoderOwner(&observer, &prompter), m_observer(observer)
    {
    }
    void onStatus(std::string_view text) override { m_observer.statusChanged(m_row, text); }
    void setRow(int row) { m_row = row; }
    // A worker keeps the job's log lines and messages for the job's log.
    void capture(std::vector<std::string>* lines)
    {
        m_lines = lines;
        if (lines)
            m_lastMessage.clear();
    }
    // The last message shown while capturing: a failure's reason.
    const std::string& lastMessage() const { return m_lastMessage; }
    void onLogLine(const std::string& line, MessageId id) override
    {
        if (m_lines)
            m_lines->push_back(line);
        EncoderOwner::onLogLine(line, id);
    }
    BoxAnswer onMessageBox(std::string_view text, std::string_view title, BoxIcon icon,
                           BoxButtons buttons, MessageId id) override
    {
        if (m_lines) {
            m_lines->push_back("message: " + cleanLogLine(text));
            // One line, its lines apart by a space.
            m_lastMessage.clear();
            for (const char c : text) {
                const bool lineBreak = c == '\n' || c == '\r';
                if (!lineBreak)
                    m_lastMessage += c;
                else if (!m_lastMessage.empty() && m_lastMessage.back() != ' ')
                    m_lastMessage += ' ';
            }
        }
        return EncoderOwner::onMessageBox(text, title, icon, buttons, id);
    }

private:
    RunObserver& m_observer;
    int m_row = -1;
    std::vector<std::string>* m_lines = nullptr;
    std::string m_lastMessage;
};

namespace {

// A folder, or a regular file that cannot be opened for writing. Other
// kinds of file (links, devices, FIFOs) are never opened here: the target
// check names them.
bool outputInUse(const std::string& path)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)))
        return false;
    if (S_ISDIR(st.st_mode))
        return true;
    const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return true;
    ::close(fd);
    return false;
}

// "<reason> (code N)": the message the job failed with, if it gave one.
std::string failureDetail(const std::string& message, const std::string& fallback)
{
    std::string text = message;
    while (!text.empty() && (text.back() == ' ' || text.back() == '\n'))
        text.pop_back();
    while (!text.empty() && (text.front() == ' ' || text.front() == '\n'))
        text.erase(text.begin());
    return text.empty() ? fallback : text + " (" + fallback + ")";
}

// After a failed job the run goes on: the failure stopped that job only. A
// stop asked for meanwhile still ends the run (false).
bool goOnAfterFailure(RunFlags& runFlags)
{
    if (runFlags.stopAsked)
        return false;
    runFlags.stopEvent.reset();
    runFlags.stopRequested.store(false);
    runFlags.closePending.store(false);
    if (runFlags.stopAsked)
        runFlags.requestStop();
    return true;
}

} // namespace

RunController::RunController(SharedJobList& list, JobClaims& claims, RunObserver& observer,
                             Prompter& prompter, StagesFactory makeStages)
    : m_list(list), m_claims(claims), m_observer(observer), m_prompter(prompter),
      m_makeStages(std::move(makeStages)), m_owner(std::make_unique<Owner>(observer, prompter))
{
}

// Defined here because Owner is complete only in this file, and the unique_ptr needs the complete
// type to delete it.
RunController::~RunController() = default;

RunFlags& RunController::flags()
{
    return *m_owner;
}

bool RunController::storeStatus(const ConversionJob& job, std::size_t row, std::string_view status,
                                std::string* error)
{
    const auto applied = m_list.apply(
        [&](JobList& list) {
            // The job that was run, found by its whole record: another row
            // may share its target text, and rows may have moved.
            const std::ptrdiff_t index = list.findSame(job, row);
            if (index < 0 || list.at(std::size_t(index)).status.view() == status)
                return false;
            list.at(std::size_t(index)).status.set(status);
            return true;
        },
        error);
    return applied != SharedJobList::Applied::Failed;
}

void RunController::logJob(const ConversionJob& job, std::string_view event,
                           std::string_view detail)
{
    // Logs exist only during a worker's run, so for a plain run this call does nothing.
    if (!m_logs)
        return;
    std::string error;
    // The collected lines are written with this event and then dropped, so that the next event
    // does not repeat them. A log that cannot be written is reported but does not stop the job.
    if (!m_logs->append(job.targetPath.str(), event, detail, m_jobLines, &error))
        m_owner->AppendLogLine("cannot keep the job's log: " + error);
    m_jobLines.clear();
}

RunOutcome::End RunController::convertRow(std::size_t row, RunOutcome& outcome, bool* started)
{
    m_list.refresh();
    if (row >= m_list.list().size())
        return RunOutcome::End::Completed;
    if (m_list.list().at(row).status.view() != kStatusWaiting)
        return RunOutcome::End::Completed;
    const ConversionJob taken = m_list.list().at(row);

    std::unique_ptr<JobClaim> claim;
    switch (m_claims.tryClaim(taken.targetPath.str(), &claim, &outcome.error)) {
    case JobClaims::Result::Busy:
        ++outcome.skippedBusy;
        return RunOutcome::End::Completed;
    case JobClaims::Result::Failed:
        return RunOutcome::End::ListError;
    case JobClaims::Result::Claimed:
        break;
    }
    // Another run may have finished the job between our look and our claim.
    m_list.refresh();
    const std::ptrdiff_t index = m_list.list().findSame(taken, row);
    if (index < 0 || m_list.list().at(std::size_t(index)).status.view() != kStatusWaiting)
        return RunOutcome::End::Completed;
    // Another list may name the same target: the claim beside the target
    // keeps the two from converting it at the same time. A folder where no
    // claim can be made is the conversion's to report.
    std::unique_ptr<JobClaim> targetClaim;
    if (targetProblem(taken, m_list.path()).empty()) {
        std::string ignored;
        if (m_targetClaims.tryClaim(taken.targetPath.str(), &targetClaim, &ignored) ==
            JobClaims::Result::Busy) {
            ++outcome.skippedBusy;
            m_owner->AppendLogLine(escapedControls(taken.targetPath.view()) +
                                   " is being converted by another run (another job list names "
                                   "it too); it is skipped");
            return RunOutcome::End::Completed;
        }
    }
    if (started)
        *started = true;
    return convertClaimed(row, std::size_t(index), taken, outcome, *claim, targetClaim.get());
}

RunOutcome::End RunController::convertClaimed(std::size_t row, std::size_t index,
                                              const ConversionJob& taken, RunOutcome& outcome,
                                              const JobClaim& listClaim,
                                              const JobClaim* targetClaim)
{
    const int shownRow = int(index);
    m_owner->setRow(shownRow);
    m_jobLines.clear();
    logJob(taken, "started", taken.targetPath.view());
    m_owner->capture(m_logs ? &m_jobLines : nullptr);
    m_observer.jobStarted(shownRow);
    CurrentJob current = handOverJob(taken);
    current.splitSeconds = m_splitSeconds;
    if (outputInUse(current.outputPath) || sameFile(current.sourcePath, current.outputPath)) {
        if (outputInUse(current.outputPath))
            m_owner->ask(BoxRequest{"This mpeg file is on using in now at somewhere.", kAppTitle,
                                    BoxIcon::None, BoxButtons::Ok, MessageId::TargetInUse});
        else
            refuseSourceAsTarget(current.sourcePath, current.outputPath, *m_owner);
        const std::string reason =
            failureDetail(m_owner->lastMessage(), "the target cannot be written");
        m_owner->capture(nullptr);
        storeStatus(taken, row, kStatusWaiting, nullptr);
        logJob(taken, "failed", reason);
        m_observer.statusChanged(shownRow, kStatusWaiting);
        m_observer.jobFinished(shownRow, kRunOutputInUse);
        return RunOutcome::End::OutputInUse;
    }

    // A record from outside may name any file: only the target the list
    // shows, a .mpg file where it may be written, is converted.
    if (const std::string problem = escapedControls(targetProblem(taken, m_list.path()));
        !problem.empty()) {
        m_owner->AppendLogLine(problem, MessageId::TargetRefused);
        m_owner->ask(BoxRequest{problem + "\nThe job is not converted.", kAppTitle,
                                BoxIcon::Exclamation, BoxButtons::Ok, MessageId::TargetRefused});
        m_owner->capture(nullptr);
        outcome.driverResult = kDriverBadSettings;
        logJob(taken, "failed", "(the target cannot be written)");
        m_observer.statusChanged(shownRow, kStatusWaiting);
        m_observer.jobFinished(shownRow, kDriverBadSettings);
        return RunOutcome::End::JobFailed;
    }
    if (!m_stages)
        m_stages = m_makeStages();
    ConversionContext context;
    context.owner = m_owner.get();
    // Fencing: a run that was taken for dead (stopped longer than the stale
    // time) and taken over must not put its result over the other run's.
    bool lost = false;
    auto held = [&] {
        lost = lost || !listClaim.stillHeld() || (targetClaim && !targetClaim->stillHeld());
        return !lost;
    };
    context.mayCommit = held;
    ConversionDriver driver(context, *m_stages);
    const int result = driver.run(current);
    const std::string reason =
        failureDetail(m_owner->lastMessage(), "code " + std::to_string(result));
    m_owner->capture(nullptr);
    outcome.driverResult = result;
    if (result >= 0 && !held()) {
        // Another run holds the job now: it stores the job's status.
        logJob(taken, "lost", "claim: another run took the job over; this result was dropped");
        m_observer.statusChanged(shownRow, kStatusWaiting);
        m_observer.jobFinished(shownRow, kDriverStopped);
        return RunOutcome::End::Completed;
    }
    const std::string_view status = result < 0 ? kStatusWaiting : kStatusDone;
    const bool stored = storeStatus(taken, row, status, &outcome.error);
    // Asked-for stops are no failure of the job; a stage that failed stops
    // the job without anybody asking.
    const bool stopped = result == kDriverStopped && flags().stopAsked;
    if (!stored)
        logJob(taken, "failed", "its status could not be stored: " + outcome.error);
    else if (result >= 0)
        logJob(taken, "done", "");
    else if (stopped)
        logJob(taken, "stopped", "");
    else
        logJob(taken, "failed", reason);
    m_observer.statusChanged(shownRow, status);
    m_observer.jobFinished(shownRow, result);
    // A worker (or a run that keeps going) tells a failed stage from a stop;
    // the plain run ends either way.
    if (stopped || (result == kDriverStopped && !m_goesOn))
        return RunOutcome::End::Stopped;
    if (result < 0)
        return RunOutcome::End::JobFailed;
    if (!stored)
        return RunOutcome::End::ListError;
    ++outcome.converted;
    return RunOutcome::End::Completed;
}

RunOutcome::End RunController::work(const RunOptions& options, RunOutcome& outcome)
{
    RunFlags& runFlags = flags();
    std::vector<std::string> failedHere; // keys of the jobs this worker failed
    int jobs = 0;
    FolderWatch watch(options.watchFolders);
    for (;;) {
        if (runFlags.stopRequested)
            return RunOutcome::End::Stopped;
        if (options.maxJobs > 0 && jobs >= options.maxJobs)
            return RunOutcome::End::Completed;
        m_list.refresh();
        bool started = false;
        RunOutcome::End end = RunOutcome::End::Completed;
        int busy = 0;
        for (std::size_t row = 0; row < m_list.list().size() && !started; ++row) {
            const ConversionJob& job = m_list.list().at(row);
            if (job.status.view() != kStatusWaiting)
                continue;
            const std::string key = job.targetPath.str();
            if (std::find(failedHere.begin(), failedHere.end(), key) != failedHere.end())
                continue;
            if (options.maxFailures > 0 && m_logs->failuresSinceRetry(key) >= options.maxFailures)
                continue;
            const int busyBefore = outcome.skippedBusy;
            end = convertRow(row, outcome, &started);
            busy += outcome.skippedBusy - busyBefore;
            outcome.skippedBusy = busyBefore;
            if (!started && end != RunOutcome::End::Completed)
                return end; // the claims cannot be used
            if (started)
                failedHere.push_back(key); // tried here; a done job is no longer Waiting
        }
        if (!started && busy == 0) {
            outcome.skippedBusy = 0;
            return RunOutcome::End::Completed;
        }
        if (!started) {
            // Held by others: wait for them to finish, or to go stale.
            outcome.skippedBusy = busy;
            watch.wait(std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::duration<double>(options.pollSeconds)),
                       runFlags.stopRequested);
            continue;
        }
        outcome.skippedBusy = 0;
        ++jobs;
        switch (end) {
        case RunOutcome::End::Completed:
            break;
        case RunOutcome::End::Stopped:
            return end;
        case RunOutcome::End::JobFailed:
        case RunOutcome::End::OutputInUse:
            ++outcome.failed;
            if (options.stopOnFailure)
                return end;
            if (!goOnAfterFailure(runFlags))
                return RunOutcome::End::Stopped;
            break;
        default:
            return end;
        }
    }
}

void RunController::prepareRun()
{
    // The reset comes before the mark, so a run() that finds the mark set also finds the flags
    // already reset.
    flags().resetForRun();
    m_prepared.store(true);
}

RunOutcome RunController::run(const RunOptions& options)
{
    RunFlags& runFlags = flags();
    if (!m_prepared.exchange(false))
        runFlags.resetForRun();
    RunOutcome outcome;
    m_splitSeconds = options.splitSeconds;
    m_list.refresh();
    if (options.onlyRow && *options.onlyRow >= m_list.list().size()) {
        outcome.end = RunOutcome::End::NoSuchJob;
        return outcome;
    }
    m_logs.emplace(JobLogs::directoryFor(m_list.path()));
    m_goesOn = options.worker || options.keepGoing;
    if (options.worker)
        outcome.end = work(options, outcome);
    const std::size_t first = options.onlyRow.value_or(0);
    // With an order: its jobs first, then the rest in list order; each job
    // is tried once.
    const bool ordered = !options.order.empty() && !options.onlyRow;
    std::size_t orderAt = 0;
    std::vector<std::string> tried;
    auto wasTried = [&](std::string_view key) {
        return std::find(tried.begin(), tried.end(), key) != tried.end();
    };
    for (std::size_t row = first; !options.worker;) {
        if (runFlags.stopRequested) {
            outcome.end = RunOutcome::End::Stopped;
            break;
        }
        // The list may grow or shrink under us (other processes); the row
        // count is read again before every row.
        m_list.refresh();
        const JobList& list = m_list.list();
        std::optional<std::size_t> next;
        while (ordered && !next && orderAt < options.order.size()) {
            const std::string& key = options.order[orderAt++];
            for (std::size_t r = 0; r < list.size() && !next; ++r) {
                if (list.at(r).targetPath.view() == key && !wasTried(key))
                    next = r;
            }
        }
        while (!next && row < list.size() && !(ordered && options.orderOnly)) {
            if (!ordered || !wasTried(list.at(row).targetPath.view()))
                next = row;
            ++row;
        }
        if (!next)
            break;
        if (ordered)
            tried.push_back(list.at(*next).targetPath.str());
        outcome.end = convertRow(*next, outcome);
        if (options.keepGoing && !options.onlyRow &&
            (outcome.end == RunOutcome::End::JobFailed ||
             outcome.end == RunOutcome::End::OutputInUse)) {
            ++outcome.failed;
            if (!goOnAfterFailure(runFlags)) {
                outcome.end = RunOutcome::End::Stopped;
                break;
            }
            outcome.end = RunOutcome::End::Completed;
            continue;
        }
        if (outcome.end != RunOutcome::End::Completed || options.onlyRow)
            break;
    }
    m_logs.reset();
    m_goesOn = false;
    // A stop after the last job still counts: the run was interrupted.
    if (outcome.end == RunOutcome::End::Completed && runFlags.stopRequested)
        outcome.end = RunOutcome::End::Stopped;
    m_owner->setRow(-1);
    outcome.closePending = runFlags.closePending;
    runFlags.closePending.store(false);
    runFlags.stopRequested.store(true);
    return outcome;
}

} // namespace kestrel
