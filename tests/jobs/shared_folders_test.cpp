// SPDX-License-Identifier: GPL-2.0-or-later
// Links and FIFOs planted at the names beside a job list (its lock, the
// claims and logs folders and the files in them): nothing is written
// through them, nothing waits on them, and the message names what it met.
#include "jobs/job_claims.h"
#include "jobs/job_logs.h"
#include "jobs/shared_folders.h"
#include "jobs/shared_job_list.h"
#include "support/recording_owner.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrel {
namespace {

namespace fs = std::filesystem;
using testing::fileContents;
using testing::TempDir;

const std::string kKey = "/films/clip.mpg";

struct Planted {
    TempDir dir;
    std::string list = dir.file("jobList.dat");
    std::string victim = dir.file("home/.bashrc");
    std::string elsewhere = dir.file("elsewhere");
    Planted()
    {
        fs::create_directories(dir.file("home"));
        fs::create_directories(elsewhere);
        std::ofstream(victim) << "alias ls='ls -F'\n";
    }
    void unchanged() const
    {
        EXPECT_EQ(fileContents(victim), "alias ls='ls -F'\n");
        EXPECT_TRUE(fs::is_empty(elsewhere)) << "nothing made elsewhere";
    }
};

TEST(PlantedNames, NeitherRedirectNorBlockTheListsOwnFiles)
{
    struct Case {
        const char* what;
        std::function<void(Planted&)> plant;
        // The operation; false when it refused (as it must).
        std::function<bool(Planted&, std::string*)> use;
        const char* said;
    };
    const std::string logName = keyHash(kKey) + ".log";
    const std::string claimName = keyHash(kKey) + ".claim";
    auto appendLog = [](Planted& p, std::string* error) {
        return JobLogs(JobLogs::directoryFor(p.list)).append(kKey, "started", kKey, {}, error);
    };
    auto claim = [](Planted& p, std::string* error) {
        std::unique_ptr<JobClaim> held;
        return LockFileClaims(LockFileClaims::directoryFor(p.list)).tryClaim(kKey, &held, error) ==
               JobClaims::Result::Claimed;
    };
    auto lock = [](Planted& p, std::string* error) {
        JobListLock held;
        return held.acquire(p.list, error);
    };
    const Case cases[] = {
        {"logs folder is a link",
         [](Planted& p) { fs::create_directory_symlink(p.elsewhere, p.list + ".logs"); }, appendLog,
         "symbolic link"},
        {"log is a link",
         [&](Planted& p) {
             fs::create_directory(p.list + ".logs");
             fs::create_symlink(p.victim, p.list + ".logs/" + logName);
         },
         appendLog, "symbolic link"},
        {"log is a FIFO",
         [&](Planted& p) {
             fs::create_directory(p.list + ".logs");
             ::mkfifo((p.list + ".logs/" + logName).c_str(), 0600);
         },
         appendLog, "not a regular file"},
        {"logs folder open to everybody",
         [](Planted& p) {
             fs::create_directory(p.list + ".logs");
             ::chmod((p.list + ".logs").c_str(), 0777);
         },
         appendLog, "everybody may write"},
        {"claims folder is a link",
         [](Planted& p) { fs::create_directory_symlink(p.elsewhere, p.list + ".claims"); }, claim,
         "symbolic link"},
        {"claim is a FIFO",
         [&](Planted& p) {
             fs::create_directory(p.list + ".claims");
             ::mkfifo((p.list + ".claims/" + claimName).c_str(), 0600);
         },
         claim, ""},
        {"lock is a link", [](Planted& p) { fs::create_symlink(p.victim, p.list + ".lock"); }, lock,
         "symbolic links"},
        {"lock is a link to a file not made yet",
         [](Planted& p) { fs::create_symlink(p.elsewhere + "/made", p.list + ".lock"); }, lock,
         "symbolic links"},
        {"lock is a FIFO", [](Planted& p) { ::mkfifo((p.list + ".lock").c_str(), 0600); }, lock,
         "Invalid argument"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Planted p;
        c.plant(p);
        std::string error;
        EXPECT_FALSE(c.use(p, &error));
        EXPECT_NE(error.find(c.said), std::string::npos) << error;
        p.unchanged();
    }
}

TEST(JobLogs, RecordTextBecomesOneEscapedLine)
{
    TempDir dir;
    const JobLogs logs(dir.file("logs"));
    const std::string hostile = "/films/$(touch PWNED)\n\x1b]0;title\x07.mpg";
    ASSERT_TRUE(logs.append(kKey, "started", hostile, {"line one\x1b[2J", "two\rthree"}));
    const std::string text = fileContents(logs.pathFor(kKey));
    for (char c : text)
        EXPECT_TRUE(c == '\n' || static_cast<unsigned char>(c) >= 0x20) << int(c);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3) << text;
    EXPECT_NE(text.find("started /films/$(touch PWNED)\\n\\x1B]0;title\\x07.mpg\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("  line one\\x1B[2J\n  two\\rthree\n"), std::string::npos) << text;
    EXPECT_EQ(logs.count(kKey, "started"), 1);
}

TEST(SharedFolders, AreMadeWithTheUmasksModeSoAGroupCanShareThem)
{
    TempDir dir;
    const mode_t old = ::umask(002);
    std::string error;
    const int folder = openSharedFolder(dir.file("claims"), true, &error);
    ::umask(old);
    ASSERT_GE(folder, 0) << error;
    ::close(folder);
    struct stat st {};
    ASSERT_EQ(::stat(dir.file("claims").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0775u);
}

} // namespace
} // namespace kestrel
