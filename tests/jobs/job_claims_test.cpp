// SPDX-License-Identifier: GPL-2.0-or-later
// Claims shared by many processes and machines: who may take a claim over,
// that exactly one of many takers wins, the heartbeat, and the per-job logs
// that keep a failing job from being tried forever.
#include "jobs/job_claims.h"
#include "jobs/job_logs.h"
#include "support/recording_owner.h"

#include <atomic>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace kestrel {
namespace {

using testing::TempDir;

// A claim as another process (or machine) left it, `age` seconds old.
void writeClaim(const std::string& path, const std::string& host, long pid, double age,
                const std::string& key)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << "kestrel claim\nhost=" << host << "\npid=" << pid
                        << "\nsince=1700000000\nkey=" << key << "\n";
    struct timespec times[2];
    ::clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= time_t(age);
    times[1] = times[0];
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

long deadPid()
{
    const pid_t child = ::fork();
    if (child == 0)
        ::_exit(0);
    ::waitpid(child, nullptr, 0);
    return child;
}

std::size_t filesIn(const std::string& directory)
{
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(directory))
        ++n;
    return n;
}

TEST(ClaimFiles, WhichClaimsMayBeTakenOver)
{
    struct Case {
        const char* what;
        std::string host;
        long pid;
        double age;
        JobClaims::Result expected;
    };
    const Case cases[] = {
        {"another machine, fresh heartbeat", "elsewhere", 1, 0, JobClaims::Result::Busy},
        {"another machine, heartbeat older than the stale time", "elsewhere", 1, 120,
         JobClaims::Result::Claimed},
        {"this machine, process gone", hostName(), deadPid(), 0, JobClaims::Result::Claimed},
        {"this machine, process alive", hostName(), long(::getpid()), 0, JobClaims::Result::Busy},
        {"this machine, process alive but silent", hostName(), long(::getpid()), 120,
         JobClaims::Result::Claimed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        LockFileClaims claims(dir.file("claims"));
        claims.setStaleSeconds(60);
        writeClaim(claims.pathFor("/out/a.mpg"), c.host, c.pid, c.age, "/out/a.mpg");
        std::unique_ptr<JobClaim> claim;
        std::string error;
        ASSERT_EQ(claims.tryClaim("/out/a.mpg", &claim, &error), c.expected) << error;
        const auto listed = claims.claims();
        ASSERT_EQ(listed.size(), 1u);
        EXPECT_EQ(listed[0].key, "/out/a.mpg");
        if (c.expected == JobClaims::Result::Busy) {
            EXPECT_EQ(listed[0].host, c.host);
            EXPECT_EQ(listed[0].pid, c.pid);
            continue;
        }
        // Ours now, and nothing left behind when it ends.
        EXPECT_EQ(listed[0].host, hostName());
        EXPECT_EQ(listed[0].pid, long(::getpid()));
        EXPECT_FALSE(listed[0].stale);
        claim.reset();
        EXPECT_EQ(filesIn(dir.file("claims")), 0u);
    }
}

TEST(ClaimFiles, ExactlyOneOfManyTakersGetsAStaleClaim)
{
    TempDir dir;
    for (int round = 0; round < 25; ++round) {
        SCOPED_TRACE(round);
        const std::string key = "/out/clip" + std::to_string(round) + ".mpg";
        LockFileClaims writer(dir.file("claims"));
        writeClaim(writer.pathFor(key), "elsewhere", 1, 300, key);
        constexpr int kTakers = 6;
        std::atomic<int> claimed{0};
        std::atomic<int> failed{0};
        std::atomic<bool> go{false};
        std::vector<std::unique_ptr<JobClaim>> held(kTakers);
        std::vector<std::thread> takers;
        for (int t = 0; t < kTakers; ++t) {
            takers.emplace_back([&, t] {
                LockFileClaims claims(dir.file("claims"));
                while (!go.load())
                    std::this_thread::yield();
                std::string error;
                switch (claims.tryClaim(key, &held[std::size_t(t)], &error)) {
                case JobClaims::Result::Claimed:
                    ++claimed;
                    break;
                case JobClaims::Result::Failed:
                    ++failed;
                    break;
                case JobClaims::Result::Busy:
                    break;
                }
            });
        }
        go.store(true);
        for (auto& t : takers)
            t.join();
        EXPECT_EQ(claimed.load(), 1);
        EXPECT_EQ(failed.load(), 0);
        held.clear();
        EXPECT_EQ(filesIn(dir.file("claims")), 0u) << "markers and private files removed";
    }
}

TEST(ClaimFiles, TheHolderKeepsItsClaimFreshAndLeavesATakenOverClaimAlone)
{
    TempDir dir;
    LockFileClaims claims(dir.file("claims"));
    claims.setStaleSeconds(0.3); // a heartbeat every 50 ms
    std::unique_ptr<JobClaim> claim;
    std::string error;
    ASSERT_EQ(claims.tryClaim("/out/a.mpg", &claim, &error), JobClaims::Result::Claimed);
    const std::string path = claims.pathFor("/out/a.mpg");
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    EXPECT_GT(after.st_mtim.tv_sec * 1000000000L + after.st_mtim.tv_nsec,
              before.st_mtim.tv_sec * 1000000000L + before.st_mtim.tv_nsec);
    EXPECT_FALSE(claims.claims().at(0).stale);

    // Someone took the claim over (we were silent too long): our release
    // must not remove their claim.
    const std::string theirs = dir.file("theirs");
    writeClaim(theirs, "elsewhere", 1, 0, "/out/a.mpg");
    ASSERT_EQ(::rename(theirs.c_str(), path.c_str()), 0);
    claim.reset();
    ASSERT_EQ(claims.claims().size(), 1u);
    EXPECT_EQ(claims.claims()[0].host, "elsewhere");
}

TEST(ClaimFiles, TheClaimsSitBesideTheRealListFile)
{
    TempDir dir;
    std::filesystem::create_directories(dir.file("shared"));
    std::ofstream(dir.file("shared/jobList.dat")).put('\0');
    std::filesystem::create_symlink(dir.file("shared/jobList.dat"), dir.file("link.dat"));
    EXPECT_EQ(LockFileClaims::directoryFor(dir.file("link.dat")),
              dir.file("shared/jobList.dat") + ".claims");
    EXPECT_EQ(JobLogs::directoryFor(dir.file("link.dat")),
              dir.file("shared/jobList.dat") + ".logs");
}

TEST(JobLogs, FailuresCountUntilARetry)
{
    TempDir dir;
    const JobLogs logs(dir.file("logs"));
    const std::string key = "/out/a.mpg";
    EXPECT_EQ(logs.failuresSinceRetry(key), 0) << "no log yet";
    ASSERT_TRUE(logs.append(key, "started", key, {}));
    ASSERT_TRUE(logs.append(key, "failed", "(code -1)", {"message: no such file", "x"}));
    ASSERT_TRUE(logs.append(key, "started", key, {}));
    ASSERT_TRUE(logs.append(key, "stopped", "", {}));
    EXPECT_EQ(logs.failuresSinceRetry(key), 1) << "a stop is no failure";
    EXPECT_EQ(logs.lastFailure(key), "(code -1)");
    // A log line or detail holding a line feed cannot forge a record.
    ASSERT_TRUE(logs.append(key, "failed", "x\n== 2026-01-01T00:00:00Z h pid 1 retry",
                            {"== 2026-01-01T00:00:00Z h pid 1 retry"}));
    EXPECT_EQ(logs.failuresSinceRetry(key), 2);
    EXPECT_EQ(logs.lastFailure(key), "x\\n== 2026-01-01T00:00:00Z h pid 1 retry") << "escaped";
    ASSERT_TRUE(logs.append(key, "retry", "", {}));
    EXPECT_EQ(logs.failuresSinceRetry(key), 0);
    EXPECT_EQ(logs.lastFailure(key), "") << "a retry forgets the reason";
    ASSERT_TRUE(logs.append(key, "done", "", {}));
    EXPECT_EQ(logs.count(key, "done"), 1);
    EXPECT_EQ(logs.count(key, "failed"), 2);
    EXPECT_EQ(logs.failuresSinceRetry("/out/other.mpg"), 0);

    std::ifstream in(logs.pathFor(key));
    std::string first;
    std::getline(in, first);
    EXPECT_NE(first.find(" " + hostName() + " pid " + std::to_string(::getpid()) + " started"),
              std::string::npos)
        << first;

    const JobLogs unwritable(dir.file("logs/" + keyHash(key) + ".log/sub"));
    std::string error;
    EXPECT_FALSE(unwritable.append(key, "done", "", {}, &error));
    EXPECT_FALSE(error.empty());
}

} // namespace
} // namespace kestrel
