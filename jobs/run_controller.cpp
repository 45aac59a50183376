#include "jobs/run_controller.h"

#include <fcntl.h>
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
    void OnStatus(std::string_view text) override { m_observer.statusChanged(m_row, text); }
    void setRow(int row) { m_row = row; }

private:
    RunObserver& m_observer;
    int m_row = -1;
};

namespace {

// Exists but cannot be opened for writing.
bool outputInUse(const std::string& path)
{
    if (::access(path.c_str(), F_OK) != 0)
        return false;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return true;
    ::close(fd);
    return false;
}

} // namespace

RunController::RunController(SharedJobList& list, JobClaims& claims, RunObserver& observer,
                             Prompter& prompter, StagesFactory makeStages)
    : m_list(list), m_claims(claims), m_observer(observer), m_prompter(prompter),
      m_makeStages(std::move(makeStages)), m_owner(std::make_unique<Owner>(observer, prompter))
{
}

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
            list.at(std::size_t(index)).status.Set(status);
            return true;
        },
        error);
    return applied != SharedJobList::Applied::Failed;
}

RunOutcome::End RunController::convertRow(std::size_t row, RunOutcome& outcome)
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

    const int shownRow = int(index);
    m_owner->setRow(shownRow);
    m_observer.jobStarted(shownRow);
    CurrentJob current = handOverJob(taken);
    if (outputInUse(current.outputPath) || sameFile(current.sourcePath, current.outputPath)) {
        if (outputInUse(current.outputPath))
            m_prompter.ask(BoxRequest{"This mpeg file is on using in now at somewhere."});
        else
            refuseSourceAsTarget(current.sourcePath, current.outputPath, m_prompter);
        storeStatus(taken, row, kStatusWaiting, nullptr);
        m_observer.statusChanged(shownRow, kStatusWaiting);
        m_observer.jobFinished(shownRow, kRunOutputInUse);
        return RunOutcome::End::OutputInUse;
    }

    if (!m_stages)
        m_stages = m_makeStages();
    ConversionContext context;
    context.owner = m_owner.get();
    ConversionDriver driver(context, *m_stages);
    const int result = driver.run(current);
    outcome.driverResult = result;
    const std::string_view status = result < 0 ? kStatusWaiting : kStatusDone;
    const bool stored = storeStatus(taken, row, status, &outcome.error);
    m_observer.statusChanged(shownRow, status);
    m_observer.jobFinished(shownRow, result);
    if (result == kDriverStopped)
        return RunOutcome::End::Stopped;
    if (result < 0)
        return RunOutcome::End::JobFailed;
    if (!stored)
        return RunOutcome::End::ListError;
    ++outcome.converted;
    return RunOutcome::End::Completed;
}

void RunController::prepareRun()
{
    flags().resetForRun();
    m_prepared.store(true);
}

RunOutcome RunController::run(const RunOptions& options)
{
    RunFlags& runFlags = flags();
    if (!m_prepared.exchange(false))
        runFlags.resetForRun();
    RunOutcome outcome;
    m_list.refresh();
    if (options.onlyRow && *options.onlyRow >= m_list.list().size()) {
        outcome.end = RunOutcome::End::NoSuchJob;
        return outcome;
    }
    const std::size_t first = options.onlyRow.value_or(0);
    for (std::size_t row = first;; ++row) {
        if (runFlags.stopRequested) {
            outcome.end = RunOutcome::End::Stopped;
            break;
        }
        // The list may grow or shrink under us (other processes); the row
        // count is read again before every row.
        m_list.refresh();
        if (row >= m_list.list().size())
            break;
        outcome.end = convertRow(row, outcome);
        if (outcome.end != RunOutcome::End::Completed || options.onlyRow)
            break;
    }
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
