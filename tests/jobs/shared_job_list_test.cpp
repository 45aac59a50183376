#include "jobs/job_claims.h"
#include "jobs/shared_job_list.h"
#include "support/recording_owner.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

namespace kestrel {
namespace {

using testing::TempDir;

std::unique_ptr<ConversionJob> Job(const std::string& target)
{
    auto job = std::make_unique<ConversionJob>();
    job->name.Set("clip");
    job->status.Set(kStatusWaiting);
    job->targetPath.Set(target);
    job->outputPath.Set(target);
    job->sourcePath.Set("/in/clip.avi");
    return job;
}

TEST(SharedJobList, ChangesFromElsewhereAreSeenAndKept)
{
    TempDir dir;
    const std::string path = dir.File("sub/jobList.dat");
    SharedJobList window(path);
    window.load();
    EXPECT_EQ(window.list().size(), 0u);
    EXPECT_FALSE(window.refresh());

    // The window adds a job; the command line adds another meanwhile.
    ASSERT_EQ(window.apply([](JobList& list) {
        list.append(Job("/out/a.mpg"));
        return true;
    }),
              SharedJobList::Applied::Changed);
    SharedJobList commandLine(path);
    ASSERT_EQ(commandLine.apply([](JobList& list) {
        list.append(Job("/out/b.mpg"));
        return true;
    }),
              SharedJobList::Applied::Changed);

    const auto before = window.changeCount();
    EXPECT_TRUE(window.refresh());
    EXPECT_GT(window.changeCount(), before);
    ASSERT_EQ(window.list().size(), 2u);
    EXPECT_FALSE(window.refresh());

    // A change applied to a stale copy still starts from the file.
    ASSERT_EQ(commandLine.apply([](JobList& list) {
        list.at(0).status.Set(kStatusSkip);
        return true;
    }),
              SharedJobList::Applied::Changed);
    ASSERT_EQ(window.apply([](JobList& list) {
        list.remove(1);
        return true;
    }),
              SharedJobList::Applied::Changed);
    ASSERT_EQ(window.list().size(), 1u);
    EXPECT_EQ(window.list().at(0).status.view(), kStatusSkip);
    EXPECT_EQ(window.apply([](JobList&) { return false; }), SharedJobList::Applied::Unchanged);
    EXPECT_EQ(std::filesystem::file_size(path), ConversionJob::kRecordSize);
}

TEST(SharedJobList, ALockThatCannotBeTakenIsReported)
{
    TempDir dir;
    std::ofstream(dir.File("file")) << "x";
    SharedJobList list(dir.File("file/jobList.dat")); // a folder that cannot exist
    std::string error;
    EXPECT_EQ(list.apply(
                  [](JobList& jobs) {
                      jobs.append(Job("/out/a.mpg"));
                      return true;
                  },
                  &error),
              SharedJobList::Applied::Failed);
    EXPECT_NE(error.find("jobList.dat.lock"), std::string::npos) << error;
    EXPECT_EQ(list.list().size(), 0u);
}

TEST(JobClaims, OneHolderAtATimeAndNothingLeftBehind)
{
    TempDir dir;
    LockFileClaims first(LockFileClaims::directoryFor(dir.File("jobList.dat")));
    LockFileClaims second(LockFileClaims::directoryFor(dir.File("jobList.dat")));
    std::unique_ptr<JobClaim> a;
    std::unique_ptr<JobClaim> b;
    std::string error;
    ASSERT_EQ(first.tryClaim("/out/a.mpg", &a, &error), JobClaims::Result::Claimed);
    EXPECT_EQ(second.tryClaim("/out/a.mpg", &b, &error), JobClaims::Result::Busy);
    EXPECT_EQ(first.tryClaim("/out/a.mpg", &b, &error), JobClaims::Result::Busy)
        << "a claim also excludes its own process's other attempts";
    EXPECT_EQ(second.tryClaim("/out/b.mpg", &b, &error), JobClaims::Result::Claimed);
    EXPECT_TRUE(std::filesystem::exists(first.pathFor("/out/a.mpg")));
    a.reset();
    EXPECT_FALSE(std::filesystem::exists(first.pathFor("/out/a.mpg")));
    EXPECT_EQ(second.tryClaim("/out/a.mpg", &a, &error), JobClaims::Result::Claimed);
    a.reset();
    b.reset();
    EXPECT_TRUE(std::filesystem::is_empty(dir.File("jobList.dat.claims")));

    std::ofstream(dir.File("plain")) << "x";
    LockFileClaims broken(dir.File("plain/claims"));
    EXPECT_EQ(broken.tryClaim("/out/a.mpg", &a, &error), JobClaims::Result::Failed);
    EXPECT_NE(error.find("plain/claims"), std::string::npos) << error;
}

} // namespace
} // namespace kestrel
