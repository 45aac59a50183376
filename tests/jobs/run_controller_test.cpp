// SPDX-License-Identifier: GPL-2.0-or-later
// The run over a shared list file with stand-in stages: statuses, the stop
// between jobs, claims held by another run, outputs in use, and changes
// other processes make meanwhile.
#include "jobs/job_logs.h"
#include "jobs/run_controller.h"
#include "support/recording_owner.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <thread>

namespace kestrel {
namespace {

using testing::fixturePath;
using testing::TempDir;

using StageHook = std::function<void(ConversionContext&)>;

// Writes the target; the hook runs inside the "video stage" of every job.
class ScriptedStages : public ConversionStages {
public:
    explicit ScriptedStages(const StageHook& hook) : duringVideo(hook) {}
    void encodeVideo(const std::string& path, ConversionContext& context) override
    {
        std::ofstream(path) << "video";
        if (duringVideo)
            duringVideo(context);
    }
    void encodeAudio(const std::string& path, ConversionContext&) override
    {
        std::ofstream(path) << "audio";
    }
    void multiplex(const std::string&, const std::string&, const std::string& target,
                   ConversionContext&) override
    {
        std::ofstream(target) << "mpg";
        targets.push_back(target);
    }
    const StageHook& duringVideo;
    std::vector<std::string> targets;
};

class RecordingRunObserver : public RunObserver {
public:
    void onLogLine(const std::string&, MessageId) override {}
    void onProgress(int) override {}
    void jobStarted(int row) override { events.push_back("start " + std::to_string(row)); }
    void statusChanged(int row, std::string_view text) override
    {
        events.push_back(std::to_string(row) + " " + std::string(text));
    }
    void jobFinished(int row, int code) override
    {
        events.push_back("end " + std::to_string(row) + " " + std::to_string(code));
        if (afterJob)
            afterJob(row);
    }
    std::vector<std::string> events;
    std::function<void(int)> afterJob;
};

ConversionJob job(const std::string& source, const std::string& target,
                  std::string_view status = kStatusWaiting)
{
    ConversionJob job;
    job.name.set("clip");
    job.status.set(status);
    job.targetPath.set(target);
    job.sourcePath.set(source);
    job.outputPath.set(target);
    job.settings.fixedFrameRate = 1;
    job.settings.frameRateCode = 2;
    job.settings.audioRateIndex = 6;
    job.settings.videoKbps = 1160;
    job.settings.videoRateKB = 145;
    return job;
}

struct RunFixture {
    TempDir dir;
    std::string listPath = dir.file("jobList.dat");
    SharedJobList list{listPath};
    LockFileClaims claims{LockFileClaims::directoryFor(listPath)};
    RecordingRunObserver observer;
    testing::RecordingOwner prompter;
    StageHook duringVideo;
    RunController controller{list, claims, observer, prompter,
                             [this] { return std::make_unique<ScriptedStages>(duringVideo); }};
    std::string source = fixturePath("rgb24_s16_stereo_44k.avi");

    void write(const std::vector<ConversionJob>& jobs)
    {
        JobList file;
        for (const auto& job : jobs)
            file.append(std::make_unique<ConversionJob>(job));
        ASSERT_TRUE(file.save(listPath));
    }
    std::vector<std::string> statuses()
    {
        JobList file;
        file.load(listPath);
        std::vector<std::string> out;
        for (const auto& job : file.jobs())
            out.push_back(job->status.str());
        return out;
    }
};

TEST(RunController, ConvertsInOrderAndEndsAtTheFirstFailure)
{
    RunFixture f;
    f.write({job(f.source, f.dir.file("a.mpg")), job(f.dir.file("gone.avi"), f.dir.file("b.mpg")),
             job(f.source, f.dir.file("c.mpg"))});
    const RunOutcome outcome = f.controller.run();
    EXPECT_EQ(outcome.end, RunOutcome::End::JobFailed);
    EXPECT_EQ(outcome.driverResult, kDriverSourceUnusable);
    EXPECT_EQ(outcome.converted, 1);
    EXPECT_EQ(f.statuses(), (std::vector<std::string>{"Done", "Waiting", "Waiting"}));
    const std::vector<std::string> expected = {"start 0", "0 Done",    "end 0 0",
                                               "start 1", "1 Waiting", "end 1 -1"};
    EXPECT_EQ(f.observer.events, expected);
    EXPECT_TRUE(f.controller.flags().stopRequested) << "set again when the run is over";
}

TEST(RunController, AStopBetweenJobsEndsTheRun)
{
    RunFixture f;
    f.write({job(f.source, f.dir.file("a.mpg")), job(f.source, f.dir.file("b.mpg"))});
    // Ctrl-C after the first job has finished, before the second starts.
    f.observer.afterJob = [&](int) { f.controller.flags().requestStop(); };
    const RunOutcome outcome = f.controller.run();
    EXPECT_EQ(outcome.end, RunOutcome::End::Stopped);
    EXPECT_EQ(f.statuses(), (std::vector<std::string>{"Done", "Waiting"}));
    EXPECT_FALSE(std::filesystem::exists(f.dir.file("b.mpg")));

    // A stop inside a job leaves it Waiting; the next run starts afresh.
    f.observer.afterJob = nullptr;
    f.duringVideo = [&](ConversionContext& context) { context.owner->requestStop(); };
    EXPECT_EQ(f.controller.run().end, RunOutcome::End::Stopped);
    EXPECT_EQ(f.statuses(), (std::vector<std::string>{"Done", "Waiting"}));
    f.duringVideo = nullptr;
    EXPECT_EQ(f.controller.run().end, RunOutcome::End::Completed);
    EXPECT_EQ(f.statuses(), (std::vector<std::string>{"Done", "Done"}));
}

TEST(RunController, AStopBeforeAPreparedRunStartsIsKept)
{
    RunFixture f;
    f.write({job(f.source, f.dir.file("a.mpg"))});
    // The handler or the Stop button is live once the run is prepared; a
    // stop that lands before run() gets going ends it before any job.
    f.controller.prepareRun();
    f.controller.flags().requestStop();
    const RunOutcome stopped = f.controller.run();
    EXPECT_EQ(stopped.end, RunOutcome::End::Stopped);
    EXPECT_EQ(stopped.converted, 0);
    EXPECT_EQ(f.statuses(), (std::vector<std::string>{"Waiting"}));
    EXPECT_FALSE(std::filesystem::exists(f.dir.file("a.mpg")));

    // Preparing is once per run: the next prepared run starts clean.
    f.controller.prepareRun();
    EXPECT_EQ(f.controller.run().end, RunOutcome::End::Completed);
    EXPECT_EQ(f.statuses(), (std::vector<std::string>{"Done"}));
}

TEST(RunController, StatusGoesToTheJobThatRanNotToItsTargetsFirstRow)
{
    RunFixture f;
    // A list from before duplicate targets were refused: row 0 is skipped
    // and shares its target with row 1.
    ConversionJob skipped = job(f.dir.file("other.avi"), f.dir.file("same.mpg"), kStatusSkip);
    f.write({skipped, job(f.source, f.dir.file("same.mpg"))});
    EXPECT_EQ(f.controller.run().end, RunOutcome::End::Completed);
    EXPECT_EQ(f.statuses(), (std::vector<std::string>{"Skip", "Done"}));
}

TEST(RunController, SkipsJobsAnotherRunHoldsAndKeepsOthersChanges)
{
    RunFixture f;
    f.write({job(f.source, f.dir.file("a.mpg")), job(f.source, f.dir.file("b.mpg")),
             job(f.source, f.dir.file("c.mpg"))});
    LockFileClaims otherProcess(LockFileClaims::directoryFor(f.listPath));
    std::unique_ptr<JobClaim> held;
    std::string error;
    ASSERT_EQ(otherProcess.tryClaim(f.dir.file("a.mpg"), &held, &error),
              JobClaims::Result::Claimed);
    std::unique_ptr<JobClaim> again;
    EXPECT_EQ(f.claims.tryClaim(f.dir.file("a.mpg"), &again, &error), JobClaims::Result::Busy);

    // While job b converts, another process skips job c and adds a job.
    bool changed = false;
    f.observer.afterJob = [&](int row) {
        if (row != 1 || changed)
            return;
        changed = true;
        SharedJobList other(f.listPath);
        ASSERT_NE(other.apply([&](JobList& list) {
            list.at(2).status.set(kStatusSkip);
            list.append(std::make_unique<ConversionJob>(job(f.source, f.dir.file("d.mpg"))));
            return true;
        }),
                  SharedJobList::Applied::Failed);
    };
    const RunOutcome outcome = f.controller.run();
    EXPECT_EQ(outcome.end, RunOutcome::End::Completed);
    EXPECT_EQ(outcome.skippedBusy, 1);
    EXPECT_EQ(f.statuses(), (std::vector<std::string>{"Waiting", "Done", "Skip", "Done"}));
    EXPECT_FALSE(std::filesystem::exists(f.dir.file("a.mpg")));

    // The claim dies with its holder; then the job is converted.
    held.reset();
    EXPECT_EQ(f.controller.run(RunOptions{0}).converted, 1);
    EXPECT_EQ(f.statuses()[0], "Done");
}

TEST(RunController, OutputInUseOrTheSourceItselfEndsTheRun)
{
    RunFixture f;
    std::filesystem::create_directory(f.dir.file("busy.mpg")); // cannot be opened for writing
    const std::string copy = f.dir.file("clip.avi");
    std::filesystem::copy_file(f.source, copy);
    const auto size = std::filesystem::file_size(copy);
    for (const std::string& target : {f.dir.file("busy.mpg"), copy}) {
        SCOPED_TRACE(target);
        f.write({job(target == copy ? copy : f.source, target)});
        f.observer.events.clear();
        EXPECT_EQ(f.controller.run().end, RunOutcome::End::OutputInUse);
        EXPECT_EQ(f.statuses(), (std::vector<std::string>{"Waiting"}));
        EXPECT_EQ(f.observer.events.back(), "end 0 1");
    }
    EXPECT_EQ(f.prompter.boxes.at(0).text, "This mpeg file is on using in now at somewhere.");
    EXPECT_NE(f.prompter.boxes.at(1).text.find("is the source file itself"), std::string::npos);
    EXPECT_EQ(std::filesystem::file_size(copy), size);
}

TEST(RunController, AStageFailureAsksTheFrontEndToClose)
{
    RunFixture f;
    f.write({job(f.source, f.dir.file("a.mpg")), job(f.source, f.dir.file("b.mpg"))});
    f.controller.flags().closePending = true; // left from before: the run resets it
    f.duringVideo = [&](ConversionContext& context) { context.owner->onEncoderFailed(); };
    const RunOutcome failed = f.controller.run();
    EXPECT_EQ(failed.end, RunOutcome::End::Stopped);
    EXPECT_TRUE(failed.closePending);
    EXPECT_FALSE(f.controller.flags().closePending);
    EXPECT_EQ(f.statuses(), (std::vector<std::string>{"Waiting", "Waiting"}));
    EXPECT_EQ(f.prompter.boxes.back().text, "Some problem in sub program...");
    EXPECT_EQ(f.controller.run(RunOptions{7}).end, RunOutcome::End::NoSuchJob);
}

// keepGoing: every waiting job is tried whatever fails; each failure is in
// the job's log with its reason, as a plain run's first failure is too. A
// stop asked for still ends the run.
TEST(RunController, KeepGoingConvertsTheRestAndLogsEachFailure)
{
    RunFixture f;
    const std::string broken = f.dir.file("c.mpg");
    f.write({job(f.dir.file("gone.avi"), f.dir.file("a.mpg")), job(f.source, f.dir.file("b.mpg")),
             job(f.source, broken), job(f.source, f.dir.file("d.mpg"))});
    f.duringVideo = [&](ConversionContext& context) {
        if (f.observer.events.back() == "start 2")
            context.owner->onEncoderFailed();
    };
    const JobLogs logs(JobLogs::directoryFor(f.listPath));
    const RunOutcome plain = f.controller.run();
    EXPECT_EQ(plain.end, RunOutcome::End::JobFailed);
    EXPECT_EQ(logs.failuresSinceRetry(f.dir.file("a.mpg")), 1) << "a plain run logs it too";

    RunOptions keepGoing;
    keepGoing.keepGoing = true;
    const RunOutcome outcome = f.controller.run(keepGoing);
    EXPECT_EQ(outcome.end, RunOutcome::End::Completed);
    EXPECT_EQ(outcome.converted, 2);
    EXPECT_EQ(outcome.failed, 2);
    EXPECT_FALSE(outcome.closePending);
    EXPECT_EQ(f.statuses(), (std::vector<std::string>{"Waiting", "Done", "Waiting", "Done"}));
    EXPECT_EQ(logs.failuresSinceRetry(f.dir.file("a.mpg")), 2);
    EXPECT_EQ(logs.failuresSinceRetry(broken), 1);
    EXPECT_EQ(logs.lastFailure(broken), "Some problem in sub program... (code -4)");
    EXPECT_NE(logs.lastFailure(f.dir.file("a.mpg")).find("(code -1)"), std::string::npos);

    // A stop asked for during a job ends the run that keeps going.
    f.write({job(f.source, f.dir.file("e.mpg")), job(f.source, f.dir.file("g.mpg"))});
    f.duringVideo = [&](ConversionContext&) { f.controller.flags().requestStop(); };
    EXPECT_EQ(f.controller.run(keepGoing).end, RunOutcome::End::Stopped);
    EXPECT_EQ(f.statuses(), (std::vector<std::string>{"Waiting", "Waiting"}));
}

// Asked to go on after a failed job, the plain run converts the rest: a
// source that cannot be read, a stage that fails (whose request to close is
// taken back) and an output in use each leave their job "Waiting". A stop
// still ends the run.
TEST(RunController, GoesOnAfterFailedJobsWhenAskedTo)
{
    RunFixture f;
    std::filesystem::create_directory(f.dir.file("busy.mpg"));
    f.write({job(f.source, f.dir.file("a.mpg")), job(f.dir.file("gone.avi"), f.dir.file("b.mpg")),
             job(f.source, f.dir.file("c.mpg")), job(f.source, f.dir.file("busy.mpg")),
             job(f.source, f.dir.file("e.mpg"))});
    f.duringVideo = [&](ConversionContext& context) {
        if (f.observer.events.back() == "start 2")
            context.owner->onEncoderFailed();
    };
    RunOptions options;
    options.keepGoing = true;
    const RunOutcome outcome = f.controller.run(options);
    EXPECT_EQ(outcome.end, RunOutcome::End::Completed);
    EXPECT_EQ(outcome.converted, 2);
    EXPECT_EQ(outcome.failed, 3);
    EXPECT_FALSE(outcome.closePending);
    EXPECT_EQ(f.statuses(),
              (std::vector<std::string>{"Done", "Waiting", "Waiting", "Waiting", "Done"}));

    // A stop asked for during a job ends the run there.
    f.write({job(f.source, f.dir.file("f.mpg")), job(f.source, f.dir.file("g.mpg"))});
    f.duringVideo = [&](ConversionContext&) { f.controller.flags().requestStop(); };
    f.observer.events.clear();
    const RunOutcome stopped = f.controller.run(options);
    EXPECT_EQ(stopped.end, RunOutcome::End::Stopped);
    EXPECT_EQ(stopped.failed, 0);
    EXPECT_EQ(f.statuses(), (std::vector<std::string>{"Waiting", "Waiting"}));
}

// A front end's order (its sorted view) comes first; jobs it does not name
// follow in list order, and none is tried twice.
TEST(RunController, ConvertsInTheOrderGivenThenTheRest)
{
    RunFixture f;
    f.write({job(f.source, f.dir.file("a.mpg")), job(f.source, f.dir.file("b.mpg")),
             job(f.source, f.dir.file("c.mpg")), job(f.source, f.dir.file("d.mpg"))});
    RunOptions options;
    options.order = {f.dir.file("c.mpg"), f.dir.file("gone.mpg"), f.dir.file("a.mpg")};
    const RunOutcome outcome = f.controller.run(options);
    EXPECT_EQ(outcome.converted, 4);
    std::vector<std::string> starts;
    for (const std::string& event : f.observer.events) {
        if (event.rfind("start ", 0) == 0)
            starts.push_back(event);
    }
    EXPECT_EQ(starts, (std::vector<std::string>{"start 2", "start 0", "start 1", "start 3"}));
}

// A farm worker: goes on after failures, records each job in its log, and
// leaves alone the jobs that failed too often.
TEST(RunWorker, GoesOnAfterFailedJobsAndGivesUpOnJobsThatKeepFailing)
{
    RunFixture f;
    const std::string broken = f.dir.file("c.mpg");
    f.write({job(f.source, f.dir.file("a.mpg")), job(f.dir.file("gone.avi"), f.dir.file("b.mpg")),
             job(f.source, broken), job(f.source, f.dir.file("d.mpg"))});
    // The stage of c fails (the box, then the flags as a failure sets them).
    f.duringVideo = [&](ConversionContext& context) {
        if (!f.observer.events.empty() && f.observer.events.back() == "start 2")
            context.owner->onEncoderFailed();
    };
    RunOptions worker;
    worker.worker = true;
    const RunOutcome first = f.controller.run(worker);
    EXPECT_EQ(first.end, RunOutcome::End::Completed);
    EXPECT_EQ(first.converted, 2);
    EXPECT_EQ(first.failed, 2);
    EXPECT_EQ(f.statuses(), (std::vector<std::string>{"Done", "Waiting", "Waiting", "Done"}));
    EXPECT_FALSE(first.closePending) << "a failed job does not end a worker";

    const JobLogs logs(JobLogs::directoryFor(f.listPath));
    EXPECT_EQ(logs.count(f.dir.file("a.mpg"), "done"), 1);
    EXPECT_EQ(logs.failuresSinceRetry(f.dir.file("b.mpg")), 1);
    EXPECT_EQ(logs.failuresSinceRetry(broken), 1);
    std::ifstream in(logs.pathFor(broken));
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    EXPECT_NE(text.find("  message: Some problem in sub program..."), std::string::npos) << text;

    // A second worker tries each once more; then no worker tries them.
    f.observer.events.clear();
    EXPECT_EQ(f.controller.run(worker).failed, 2);
    f.observer.events.clear();
    const RunOutcome third = f.controller.run(worker);
    EXPECT_EQ(third.end, RunOutcome::End::Completed);
    EXPECT_TRUE(f.observer.events.empty());

    // Until a retry: then b is tried again (and fails again).
    ASSERT_TRUE(logs.append(f.dir.file("b.mpg"), "retry", "", {}));
    const RunOutcome retried = f.controller.run(worker);
    EXPECT_EQ(retried.failed, 1);
    EXPECT_EQ(f.observer.events.front(), "start 1");
}

TEST(RunWorker, StopsWhereAskedAndCountsNoStopAsAFailure)
{
    struct Case {
        const char* what;
        bool stopOnFailure;
        int maxJobs;
        bool stopInFirstJob;
        RunOutcome::End end;
        std::vector<std::string> statuses;
    };
    const Case cases[] = {
        {"--stop-on-failure ends at the failed job",
         true,
         0,
         false,
         RunOutcome::End::JobFailed,
         {"Done", "Waiting", "Waiting"}},
        {"--max-jobs 1",
         false,
         1,
         false,
         RunOutcome::End::Completed,
         {"Done", "Waiting", "Waiting"}},
        {"a stop (SIGTERM) inside the first job",
         false,
         0,
         true,
         RunOutcome::End::Stopped,
         {"Waiting", "Waiting", "Waiting"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RunFixture f;
        f.write({job(f.source, f.dir.file("a.mpg")),
                 job(f.dir.file("gone.avi"), f.dir.file("b.mpg")),
                 job(f.source, f.dir.file("c.mpg"))});
        if (c.stopInFirstJob)
            f.duringVideo = [&](ConversionContext& context) { context.owner->requestStop(); };
        RunOptions worker;
        worker.worker = true;
        worker.stopOnFailure = c.stopOnFailure;
        worker.maxJobs = c.maxJobs;
        EXPECT_EQ(f.controller.run(worker).end, c.end);
        EXPECT_EQ(f.statuses(), c.statuses);
        const JobLogs logs(JobLogs::directoryFor(f.listPath));
        EXPECT_EQ(logs.failuresSinceRetry(f.dir.file("a.mpg")), 0);
        EXPECT_EQ(logs.count(f.dir.file("a.mpg"), c.stopInFirstJob ? "stopped" : "done"), 1);
    }
}

TEST(RunWorker, WaitsForJobsOthersHoldAndTakesOverWhenTheirHolderFallsSilent)
{
    RunFixture f;
    f.write({job(f.source, f.dir.file("a.mpg")), job(f.source, f.dir.file("b.mpg"))});
    // Another machine holds a; it stops beating once we have converted b.
    f.claims.setStaleSeconds(0.5);
    const std::string claim = f.claims.pathFor(f.dir.file("a.mpg"));
    std::filesystem::create_directories(LockFileClaims::directoryFor(f.listPath));
    std::ofstream(claim) << "kestrel claim\nhost=elsewhere\npid=1\nsince=1\nkey="
                         << f.dir.file("a.mpg") << "\n";
    RunOptions worker;
    worker.worker = true;
    worker.pollSeconds = 0.05;
    const RunOutcome outcome = f.controller.run(worker);
    EXPECT_EQ(outcome.end, RunOutcome::End::Completed);
    EXPECT_EQ(outcome.converted, 2);
    EXPECT_EQ(f.statuses(), (std::vector<std::string>{"Done", "Done"}));
    const std::vector<std::string> order = {"start 1", "start 0"};
    std::vector<std::string> starts;
    for (const auto& e : f.observer.events)
        if (e.rfind("start", 0) == 0)
            starts.push_back(e);
    EXPECT_EQ(starts, order) << "b first: a was held";
    EXPECT_TRUE(std::filesystem::is_empty(LockFileClaims::directoryFor(f.listPath)));
}

TEST(RunWorker, LeavesAsSoonAsTheJobOthersHeldIsDone)
{
    RunFixture f;
    f.write({job(f.source, f.dir.file("a.mpg"))});
    // Another worker, alive (a fresh claim), converts a; it finishes 0.3 s
    // into our wait, which would otherwise last the whole poll time.
    f.claims.setStaleSeconds(600);
    const std::string claim = f.claims.pathFor(f.dir.file("a.mpg"));
    std::filesystem::create_directories(LockFileClaims::directoryFor(f.listPath));
    std::ofstream(claim) << "kestrel claim\nhost=elsewhere\npid=1\nsince=1\nkey="
                         << f.dir.file("a.mpg") << "\n";
    std::thread other([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        f.write({job(f.source, f.dir.file("a.mpg"), kStatusDone)});
        std::filesystem::remove(claim);
    });
    RunOptions worker;
    worker.worker = true;
    worker.pollSeconds = 60;
    worker.watchFolders = {f.dir.path().string(), LockFileClaims::directoryFor(f.listPath)};
    const auto start = std::chrono::steady_clock::now();
    const RunOutcome outcome = f.controller.run(worker);
    const double waited =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    other.join();
    EXPECT_EQ(outcome.end, RunOutcome::End::Completed);
    EXPECT_EQ(outcome.converted, 0);
    EXPECT_EQ(f.statuses(), (std::vector<std::string>{"Done"}));
    // Woken by the change, not by the poll time (bounded far below it).
    EXPECT_LT(waited, 30.0);
}

} // namespace
} // namespace kestrel
