// SPDX-License-Identifier: GPL-2.0-or-later
#include "jobs/job_claims.h"
#include "jobs/shared_job_list.h"
#include "support/recording_owner.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace kestrel {
namespace {

using testing::TempDir;

std::unique_ptr<ConversionJob> job(const std::string& target)
{
    auto job = std::make_unique<ConversionJob>();
    job->name.set("clip");
    job->status.set(kStatusWaiting);
    job->targetPath.set(target);
    job->outputPath.set(target);
    job->sourcePath.set("/in/clip.avi");
    return job;
}

TEST(SharedJobList, ChangesFromElsewhereAreSeenAndKept)
{
    TempDir dir;
    const std::string path = dir.file("sub/jobList.dat");
    SharedJobList window(path);
    window.load();
    EXPECT_EQ(window.list().size(), 0u);
    EXPECT_FALSE(window.refresh());

    // The window adds a job; the command line adds another meanwhile.
    ASSERT_EQ(window.apply([](JobList& list) {
        list.append(job("/out/a.mpg"));
        return true;
    }),
              SharedJobList::Applied::Changed);
    SharedJobList commandLine(path);
    ASSERT_EQ(commandLine.apply([](JobList& list) {
        list.append(job("/out/b.mpg"));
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
        list.at(0).status.set(kStatusSkip);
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
    std::ofstream(dir.file("file")) << "x";
    SharedJobList list(dir.file("file/jobList.dat")); // a folder that cannot exist
    std::string error;
    EXPECT_EQ(list.apply(
                  [](JobList& jobs) {
                      jobs.append(job("/out/a.mpg"));
                      return true;
                  },
                  &error),
              SharedJobList::Applied::Failed);
    EXPECT_NE(error.find("jobList.dat.lock"), std::string::npos) << error;
    EXPECT_EQ(list.list().size(), 0u);
}

bool appendJob(SharedJobList& list, const std::string& target)
{
    return list.apply([&](JobList& jobs) {
        jobs.append(job(target));
        return true;
    }) == SharedJobList::Applied::Changed;
}

std::vector<std::string> targets(const std::string& path)
{
    JobList list;
    list.load(path);
    std::vector<std::string> targets;
    for (const auto& job : list.jobs())
        targets.push_back(job->targetPath.str());
    return targets;
}

TEST(SharedJobList, ALinkedListStaysALinkAndIsLockedBesideTheRealFile)
{
    namespace fs = std::filesystem;
    TempDir dir;
    fs::create_directories(dir.file("real"));
    fs::create_directories(dir.file("config"));
    const std::string real = dir.file("real/jobList.dat");
    const std::string link = dir.file("config/jobList.dat");
    // Relative, and to a file not made yet.
    fs::create_symlink("../real/jobList.dat", link);
    EXPECT_EQ(resolvedListPath(link), dir.file("config/../real/jobList.dat"));

    SharedJobList viaLink(link);
    ASSERT_TRUE(appendJob(viaLink, "/out/a.mpg"));
    SharedJobList viaFile(real);
    ASSERT_TRUE(appendJob(viaFile, "/out/b.mpg"));
    ASSERT_TRUE(appendJob(viaLink, "/out/c.mpg"));

    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link)));
    EXPECT_EQ(targets(real), (std::vector<std::string>{"/out/a.mpg", "/out/b.mpg", "/out/c.mpg"}));
    EXPECT_TRUE(fs::exists(real + ".lock"));
    EXPECT_FALSE(fs::exists(link + ".lock"));
    // Nothing else beside either.
    auto entries = [](const std::string& folder) {
        return std::distance(fs::directory_iterator(folder), fs::directory_iterator());
    };
    EXPECT_EQ(entries(dir.file("config")), 1);
    EXPECT_EQ(entries(dir.file("real")), 2);

    // One lock: held through the file's name, it is held for the link too.
    JobListLock held;
    ASSERT_TRUE(held.acquire(real, nullptr));
    const int fd = ::open((resolvedListPath(link) + ".lock").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_NE(::flock(fd, LOCK_EX | LOCK_NB), 0);
    ::close(fd);
}

TEST(SharedJobList, SavesKeepTheListsModeAndNewListsFollowTheUmask)
{
    TempDir dir;
    const std::string path = dir.file("jobList.dat");
    const mode_t oldMask = ::umask(027);
    SharedJobList list(path);
    ASSERT_TRUE(appendJob(list, "/out/a.mpg"));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    ::umask(oldMask);

    for (mode_t mode : {mode_t(0600), mode_t(0664)}) {
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
        ASSERT_TRUE(appendJob(list, "/out/b.mpg"));
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, mode);
    }
}

TEST(SharedJobList, StaleTemporaryListsOfDeadProcessesAreRemoved)
{
    namespace fs = std::filesystem;
    TempDir dir;
    const std::string path = dir.file("jobList.dat");
    // A process that has ended.
    const pid_t dead = fork();
    ASSERT_GE(dead, 0);
    if (dead == 0)
        _exit(0);
    ::waitpid(dead, nullptr, 0);
    const std::string deadName = path + "." + std::to_string(dead) + "-aB3xY9";
    const std::string liveName = path + "." + std::to_string(::getppid()) + "-aB3xY9";
    const std::string freshName = path + "." + std::to_string(dead) + "-Qw12er";
    const std::string userName = path + ".backup";
    const std::string longName = path + "." + std::to_string(dead) + "-aB3xY9z";
    for (const std::string& name : {deadName, liveName, freshName, userName, longName})
        std::ofstream(name) << "x";
    const auto old = fs::file_time_type::clock::now() - std::chrono::minutes(5);
    for (const std::string& name : {deadName, liveName, userName, longName})
        fs::last_write_time(name, old);

    SharedJobList list(path);
    ASSERT_TRUE(appendJob(list, "/out/a.mpg"));
    EXPECT_FALSE(fs::exists(deadName));
    // A running process's, one just written (another machine's save may
    // be under way), and names that are not temporary lists stay.
    for (const std::string& name : {liveName, freshName, userName, longName})
        EXPECT_TRUE(fs::exists(name)) << name;
}

// A name beside the list that carries no process id has nobody to ask
// whether it is still needed: however random it looks, however old, and
// whatever it holds, it is a user's file and stays.
TEST(SharedJobList, NamesBesideTheListWithoutAProcessAreNeverRemoved)
{
    namespace fs = std::filesystem;
    TempDir dir;
    const std::string path = dir.file("jobList.dat");
    const std::string record(ConversionJob::kRecordSize, 'r');
    const auto hours = [](int n) {
        return fs::file_time_type::clock::now() - std::chrono::hours(n);
    };
    const struct {
        const char* suffix;
        std::string contents;
        fs::file_time_type modified;
        bool removed;
    } cases[] = {
        {".aB3xY9", record + record, hours(2), false},
        {".q7w2e4", "", hours(2), false},
        {".ABcdEf", record, hours(2), false},
        {".aB3xY9x", record, hours(2), false},                        // seven characters
        {".aB3xY", record, hours(2), false},                          // five
        {".aB-xY9", record, hours(2), false},                         // not from the random set
        {".Zq81Lm", record, fs::file_time_type::clock::now(), false}, // recent
        {".Zq81Ln", record + "x", hours(2), false},                   // no list
        {".backup", record, hours(2), false},                         // a word a user chose
        {".BACKUP", record, hours(2), false},
        {".Backup", record, hours(2), false},
        {".lock", "", hours(2), false},
        {".bak001", record, hours(2), false},
        {".2026v1", record, hours(2), false},
        {".OLDv2x", record + record, hours(2), false},
    };
    for (const auto& c : cases) {
        std::ofstream(path + c.suffix, std::ios::binary) << c.contents;
        fs::last_write_time(path + c.suffix, c.modified);
    }
    fs::create_directory(path + ".dir9X1");
    fs::last_write_time(path + ".dir9X1", hours(2));
    // Another list's temporary in the same folder.
    std::ofstream(dir.file("other.dat.aB3xY9")) << record;
    fs::last_write_time(dir.file("other.dat.aB3xY9"), hours(2));

    SharedJobList list(path);
    ASSERT_TRUE(appendJob(list, "/out/a.mpg"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.suffix);
        EXPECT_EQ(fs::exists(path + c.suffix), !c.removed);
    }
    EXPECT_TRUE(fs::is_directory(path + ".dir9X1"));
    EXPECT_TRUE(fs::exists(dir.file("other.dat.aB3xY9")));
}

// The handler can interrupt the code at any point, hence this type. After the fork the child
// counts in its own copy.
volatile std::sig_atomic_t gSignals = 0;
extern "C" void countSignal(int)
{
    gSignals = gSignals + 1;
}

TEST(SharedJobList, ASignalDuringTheLockWaitLeavesTheListIntact)
{
    TempDir dir;
    const std::string path = dir.file("jobList.dat");
    SharedJobList list(path);
    ASSERT_TRUE(appendJob(list, "/out/first.mpg"));

    // The child starts before the lock is taken (it must not inherit the
    // holder's descriptor) and goes on when told.
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(go[1]);
        char byte = 0;
        if (::read(go[0], &byte, 1) != 1)
            _exit(2);
        // A handler without SA_RESTART: the wait for the lock is interrupted.
        struct sigaction action {};
        action.sa_handler = countSignal;
        sigemptyset(&action.sa_mask);
        sigaction(SIGUSR1, &action, nullptr);
        SharedJobList other(path);
        const bool added = appendJob(other, "/out/child.mpg");
        _exit(added && gSignals > 0 ? 0 : 1);
    }
    ::close(go[0]);
    JobListLock held;
    ASSERT_TRUE(held.acquire(path, nullptr));
    ASSERT_EQ(::write(go[1], "x", 1), 1);
    ::close(go[1]);
    // Signals while the child waits; then the holder changes the list
    // under its lock and lets go.
    for (int i = 0; i < 5; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ::kill(child, SIGUSR1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    JobList now;
    now.load(path);
    now.append(job("/out/holder.mpg"));
    ASSERT_TRUE(now.save(path));
    held = JobListLock();
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(targets(path),
              (std::vector<std::string>{"/out/first.mpg", "/out/holder.mpg", "/out/child.mpg"}));
}

TEST(JobClaims, OneHolderAtATimeAndNothingLeftBehind)
{
    TempDir dir;
    LockFileClaims first(LockFileClaims::directoryFor(dir.file("jobList.dat")));
    LockFileClaims second(LockFileClaims::directoryFor(dir.file("jobList.dat")));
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
    EXPECT_TRUE(std::filesystem::is_empty(dir.file("jobList.dat.claims")));

    std::ofstream(dir.file("plain")) << "x";
    LockFileClaims broken(dir.file("plain/claims"));
    EXPECT_EQ(broken.tryClaim("/out/a.mpg", &a, &error), JobClaims::Result::Failed);
    EXPECT_NE(error.find("plain/claims"), std::string::npos) << error;
}

} // namespace
} // namespace kestrel
