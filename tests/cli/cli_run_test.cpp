// The job list driven through the binary: profiles as the Options dialog
// makes them, runs over the list, Ctrl-C, and parallel runs of one list.
#include "jobs/job_list.h"
#include "support/recording_owner.h"

#include <array>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <signal.h>
#include <span>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace kestrel {
namespace {

using testing::FixturePath;
using testing::TempDir;

// Starts the binary with the arguments; output goes to `log`.
pid_t Spawn(const std::vector<std::string>& arguments, const std::string& log)
{
    std::vector<std::string> all = {KESTREL_CLI};
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& a : all)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

int Wait(pid_t pid)
{
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int RunKestrel(const std::vector<std::string>& arguments, const std::string& log)
{
    return Wait(Spawn(arguments, log));
}

JobList LoadList(const std::string& path)
{
    JobList list;
    list.load(path);
    return list;
}

TEST(CliProfiles, StoredJobsMatchTheOptionsDialog)
{
    struct Expected {
        const char* profile;
        int status; // 1: the probe refuses (too little rate for the video)
        const char* profileState;
        std::array<std::int32_t, 16> settings;
    };
    // Settings: crop, fixedRate, ignoreErrors, joint, paramFile, videoCd, videoOnly, kbps,
    // rateKB, vbv, cropH, search, cropW, frameRateCode, audioIndex, audioRow.
    const Expected mono[] = {
        {"auto", 0, " 0  1  0", {0, 1, 1, 0, 0, 0, 0, 156, 19, 20, 64, 0, 96, 2, 1, 1}},
        {"internet-low", 0, " 1  1  0", {0, 1, 1, 0, 0, 0, 0, 96, 12, 20, 0, 0, 0, 2, 1, 1}},
        {"half-screen", 0, " 2  1  0", {0, 1, 1, 0, 0, 0, 0, 335, 41, 20, 0, 0, 0, 2, 1, 1}},
        {"full-screen", 0, " 3  1  0", {0, 1, 1, 0, 0, 0, 0, 480, 60, 20, 0, 0, 0, 2, 1, 1}},
        {"ntsc", 0, " 4  3  0", {0, 1, 1, 0, 0, 0, 0, 1098, 137, 20, 0, 0, 0, 5, 6, 1}},
        {"pal", 0, " 5  3  0", {0, 1, 1, 0, 0, 0, 0, 1098, 137, 20, 0, 0, 0, 3, 6, 1}},
        {"vcd", 0, " 6  4  1", {0, 1, 1, 0, 0, 1, 0, 1150, 143, 20, 0, 0, 0, 4, 10, 1}},
    };
    const Expected stereo[] = {
        {"auto", 1, "", {}},
        {"internet-low", 1, "", {}},
        {"half-screen", 0, " 2  3  1", {0, 1, 1, 0, 0, 0, 0, 335, 41, 20, 0, 0, 0, 2, 6, 1}},
        {"full-screen", 0, " 3  3  1", {0, 1, 1, 0, 0, 0, 0, 480, 60, 20, 0, 0, 0, 2, 6, 1}},
        {"ntsc", 0, " 4  3  1", {0, 1, 1, 0, 0, 0, 0, 1098, 137, 20, 0, 0, 0, 5, 6, 1}},
        {"pal", 0, " 5  3  1", {0, 1, 1, 0, 0, 0, 0, 1098, 137, 20, 0, 0, 0, 3, 6, 1}},
        {"vcd", 0, " 6  4  1", {0, 1, 1, 0, 0, 1, 0, 1150, 143, 20, 0, 0, 0, 4, 10, 1}},
    };
    TempDir dir;
    const std::string log = dir.File("log.txt");
    for (const auto& [fixture, table] :
         {std::pair{"rgb555_s16_mono_22k.avi", std::span(mono)},
          std::pair{"rgb24_s16_stereo_44k.avi", std::span(stereo)}}) {
        for (const Expected& e : table) {
            const std::string list = dir.File(std::string(e.profile) + fixture + ".dat");
            const int status = RunKestrel({"jobs", "--job-list", list, "add", FixturePath(fixture),
                                           "-o", dir.File("out.mpg"), "--profile", e.profile},
                                          log);
            ASSERT_EQ(status, e.status) << fixture << " " << e.profile;
            JobList jobs = LoadList(list);
            if (e.status != 0) {
                EXPECT_EQ(jobs.size(), 0u);
                continue;
            }
            ASSERT_EQ(jobs.size(), 1u);
            EXPECT_EQ(jobs.at(0).profileState.view(), e.profileState)
                << fixture << " " << e.profile;
            for (int i = 0; i < 16; ++i)
                EXPECT_EQ(jobs.at(0).settings[i], e.settings[std::size_t(i)])
                    << fixture << " " << e.profile << " setting " << i;
        }
    }
}

TEST(CliRun, SecondJobFailsAndEndsTheRun)
{
    TempDir dir;
    const std::string list = dir.File("jobs.dat");
    const std::string log = dir.File("log.txt");
    for (const char* name : {"a", "b", "c"}) {
        const std::string source = dir.File(std::string(name) + ".avi");
        std::filesystem::copy_file(FixturePath("rgb555_s16_mono_22k.avi"), source);
        ASSERT_EQ(RunKestrel({"jobs", "--job-list", list, "add", source}, log), 0);
    }
    std::filesystem::remove(dir.File("b.avi"));
    EXPECT_EQ(RunKestrel({"jobs", "--job-list", list, "run"}, log), 1);
    JobList jobs = LoadList(list);
    ASSERT_EQ(jobs.size(), 3u);
    EXPECT_EQ(jobs.at(0).status.view(), "Done");
    EXPECT_EQ(jobs.at(1).status.view(), "Waiting");
    EXPECT_EQ(jobs.at(2).status.view(), "Waiting");
    EXPECT_TRUE(std::filesystem::exists(dir.File("a.mpg")));
    EXPECT_FALSE(std::filesystem::exists(dir.File("c.mpg")));

    // A list of only Done and Skip jobs runs and changes nothing.
    ASSERT_EQ(RunKestrel({"jobs", "--job-list", list, "skip", "2"}, log), 0);
    ASSERT_EQ(RunKestrel({"jobs", "--job-list", list, "skip", "3"}, log), 0);
    EXPECT_EQ(RunKestrel({"jobs", "--job-list", list, "run"}, log), 0);
    EXPECT_EQ(LoadList(list).at(0).status.view(), "Done");
}

TEST(CliRun, TwoProcessesShareOneList)
{
    TempDir dir;
    const std::string list = dir.File("jobs.dat");
    const std::string log = dir.File("log.txt");
    for (const char* name : {"a", "b", "c"}) {
        const std::string source = dir.File(std::string(name) + ".avi");
        std::filesystem::copy_file(FixturePath("bgra32_s16_stereo_22k.avi"), source);
        ASSERT_EQ(RunKestrel({"jobs", "--job-list", list, "add", source, "--profile", "vcd"}, log),
                  0);
    }
    const pid_t first = Spawn({"jobs", "--job-list", list, "run", "--job", "1"}, log);
    const pid_t third = Spawn({"jobs", "--job-list", list, "run", "--job", "3"}, log);
    EXPECT_EQ(Wait(first), 0);
    EXPECT_EQ(Wait(third), 0);
    JobList jobs = LoadList(list);
    EXPECT_EQ(jobs.at(0).status.view(), "Done");
    EXPECT_EQ(jobs.at(1).status.view(), "Waiting");
    EXPECT_EQ(jobs.at(2).status.view(), "Done");
    EXPECT_TRUE(std::filesystem::exists(dir.File("a.mpg")));
    EXPECT_TRUE(std::filesystem::exists(dir.File("c.mpg")));
}

TEST(CliRun, InterruptStopsTheJobAndLeavesItWaiting)
{
    TempDir dir;
    const std::string list = dir.File("jobs.dat");
    const std::string log = dir.File("log.txt");
    const std::string source = dir.File("long.avi");
    ASSERT_EQ(RunKestrel({"sample", source, "--size", "352x240", "--fps", "25", "--seconds", "60",
                          "--audio", "none"},
                         log),
              0);
    ASSERT_EQ(RunKestrel({"jobs", "--job-list", list, "add", source, "--profile", "pal"}, log), 0);
    const pid_t run = Spawn({"jobs", "--job-list", list, "run"}, log);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    kill(run, SIGINT);
    EXPECT_EQ(Wait(run), 4);
    EXPECT_EQ(LoadList(list).at(0).status.view(), "Waiting");
    // The stopped video stream stays, as the Stop button leaves it, and is
    // a complete stream up to where it stopped.
    std::ifstream logText(log);
    std::string all((std::istreambuf_iterator<char>(logText)), std::istreambuf_iterator<char>());
    EXPECT_NE(all.find("video encoding complete,"), std::string::npos) << all;
    EXPECT_EQ(all.find("2. encoding audio stream"), std::string::npos) << all;
}

} // namespace
} // namespace kestrel
