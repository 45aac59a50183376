// SPDX-License-Identifier: GPL-2.0-or-later
// The job list driven through the binary: profiles as the Options dialog
// makes them, runs over the list, Ctrl-C, and parallel runs of one list.
#include "jobs/current_job.h"
#include "jobs/job_list.h"
#include "support/recording_owner.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iostream>
#include <random>
#include <signal.h>
#include <span>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace kestrel {
namespace {

using testing::fileContents;
using testing::fixturePath;
using testing::TempDir;

// Starts the binary with the arguments; output goes to `log`.
pid_t spawn(const std::vector<std::string>& arguments, const std::string& log)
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
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// What a process that does not end is doing: its kernel wait channel and,
// where gdb is installed, every thread's stack.
std::string describeStuckProcess(pid_t pid)
{
    std::string text;
    std::ifstream wchan("/proc/" + std::to_string(pid) + "/wchan");
    text += "wait channel: " +
            std::string(std::istreambuf_iterator<char>(wchan), std::istreambuf_iterator<char>()) +
            "\n";
    const std::string command =
        "gdb -batch -p " + std::to_string(pid) + " -ex 'thread apply all bt' 2>/dev/null";
    if (FILE* gdb = popen(command.c_str(), "r")) {
        char buffer[4096];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, gdb)) > 0)
            text.append(buffer, n);
        pclose(gdb);
    }
    return text;
}

// The exit status of the process, 128 + signal when a signal ended it. A
// process still running after four minutes is a hang: the test fails with
// what the process was doing, and the process is killed.
int wait(pid_t pid)
{
    if (pid <= 0) {
        ADD_FAILURE() << "the binary could not be started";
        return -1;
    }
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(4);
    for (;;) {
        const pid_t ended = waitpid(pid, &status, WNOHANG);
        if (ended == pid)
            break;
        if (ended < 0) {
            ADD_FAILURE() << "waitpid: " << std::strerror(errno);
            return -1;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "kestrel (pid " << pid << ") did not end\n"
                          << describeStuckProcess(pid);
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int runKestrel(const std::vector<std::string>& arguments, const std::string& log)
{
    return wait(spawn(arguments, log));
}

JobList loadList(const std::string& path)
{
    JobList list;
    list.load(path);
    return list;
}

TEST(CliProfiles, StoredJobsMatchTheOptionsDialog)
{
    struct Expected {
        const char* profile;
        int status; // 6: the probe refuses (too little rate for the video)
        const char* profileState;
        std::array<std::int32_t, 16> settings;
    };
    // Settings: crop, fixedRate, ignoreErrors, joint, paramFile, videoCd, videoOnly, kbps,
    // rateKB, vbv, cropH, search, cropW, frameRateCode, audioIndex, audioRow. A new job's
    // paramFile holds the choices new jobs start with.
    const Expected mono[] = {
        {"auto",
         0,
         " 0  1  0",
         {0, 1, 1, 0, kNewJobChoices, 0, 0, 156, 19, 20, 64, 0, 96, 2, 1, 1}},
        {"internet-low",
         0,
         " 1  1  0",
         {0, 1, 1, 0, kNewJobChoices, 0, 0, 96, 12, 20, 0, 0, 0, 2, 1, 1}},
        {"half-screen",
         0,
         " 2  1  0",
         {0, 1, 1, 0, kNewJobChoices, 0, 0, 335, 41, 20, 0, 0, 0, 2, 1, 1}},
        {"full-screen",
         0,
         " 3  1  0",
         {0, 1, 1, 0, kNewJobChoices, 0, 0, 480, 60, 20, 0, 0, 0, 2, 1, 1}},
        {"ntsc",
         0,
         " 4  3  0",
         {0, 1, 1, 0, kNewJobChoices, 0, 0, 1098, 137, 20, 0, 0, 0, 5, 6, 1}},
        {"pal", 0, " 5  3  0", {0, 1, 1, 0, kNewJobChoices, 0, 0, 1098, 137, 20, 0, 0, 0, 3, 6, 1}},
        {"vcd",
         0,
         " 6  4  1",
         {0, 1, 1, 0, kNewJobChoices, 1, 0, 1150, 143, 20, 0, 0, 0, 4, 10, 1}},
    };
    const Expected stereo[] = {
        {"auto", 6, "", {}},
        {"internet-low", 6, "", {}},
        {"half-screen",
         0,
         " 2  3  1",
         {0, 1, 1, 0, kNewJobChoices, 0, 0, 335, 41, 20, 0, 0, 0, 2, 6, 1}},
        {"full-screen",
         0,
         " 3  3  1",
         {0, 1, 1, 0, kNewJobChoices, 0, 0, 480, 60, 20, 0, 0, 0, 2, 6, 1}},
        {"ntsc",
         0,
         " 4  3  1",
         {0, 1, 1, 0, kNewJobChoices, 0, 0, 1098, 137, 20, 0, 0, 0, 5, 6, 1}},
        {"pal", 0, " 5  3  1", {0, 1, 1, 0, kNewJobChoices, 0, 0, 1098, 137, 20, 0, 0, 0, 3, 6, 1}},
        {"vcd",
         0,
         " 6  4  1",
         {0, 1, 1, 0, kNewJobChoices, 1, 0, 1150, 143, 20, 0, 0, 0, 4, 10, 1}},
    };
    TempDir dir;
    const std::string log = dir.file("log.txt");
    for (const auto& [fixture, table] :
         {std::pair{"rgb555_s16_mono_22k.avi", std::span(mono)},
          std::pair{"rgb24_s16_stereo_44k.avi", std::span(stereo)}}) {
        for (const Expected& e : table) {
            const std::string list = dir.file(std::string(e.profile) + fixture + ".dat");
            const int status = runKestrel({"jobs", "--job-list", list, "add", fixturePath(fixture),
                                           "-o", dir.file("out.mpg"), "--profile", e.profile},
                                          log);
            ASSERT_EQ(status, e.status) << fixture << " " << e.profile;
            JobList jobs = loadList(list);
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
    const std::string list = dir.file("jobs.dat");
    const std::string log = dir.file("log.txt");
    for (const char* name : {"a", "b", "c"}) {
        const std::string source = dir.file(std::string(name) + ".avi");
        std::filesystem::copy_file(fixturePath("rgb555_s16_mono_22k.avi"), source);
        ASSERT_EQ(runKestrel({"jobs", "--job-list", list, "add", source}, log), 0);
    }
    std::filesystem::remove(dir.file("b.avi"));
    EXPECT_EQ(runKestrel({"jobs", "--job-list", list, "run"}, log), 2) << "source unusable";
    JobList jobs = loadList(list);
    ASSERT_EQ(jobs.size(), 3u);
    EXPECT_EQ(jobs.at(0).status.view(), "Done");
    EXPECT_EQ(jobs.at(1).status.view(), "Waiting");
    EXPECT_EQ(jobs.at(2).status.view(), "Waiting");
    EXPECT_TRUE(std::filesystem::exists(dir.file("a.mpg")));
    EXPECT_FALSE(std::filesystem::exists(dir.file("c.mpg")));

    // A list of only Done and Skip jobs runs and changes nothing.
    ASSERT_EQ(runKestrel({"jobs", "--job-list", list, "skip", "2"}, log), 0);
    ASSERT_EQ(runKestrel({"jobs", "--job-list", list, "skip", "3"}, log), 0);
    EXPECT_EQ(runKestrel({"jobs", "--job-list", list, "run"}, log), 0);
    EXPECT_EQ(loadList(list).at(0).status.view(), "Done");
}

TEST(CliRun, TwoProcessesShareOneList)
{
    TempDir dir;
    const std::string list = dir.file("jobs.dat");
    const std::string log = dir.file("log.txt");
    for (const char* name : {"a", "b", "c"}) {
        const std::string source = dir.file(std::string(name) + ".avi");
        std::filesystem::copy_file(fixturePath("bgra32_s16_stereo_22k.avi"), source);
        ASSERT_EQ(runKestrel({"jobs", "--job-list", list, "add", source, "--profile", "vcd"}, log),
                  0);
    }
    const pid_t first = spawn({"jobs", "--job-list", list, "run", "--job", "1"}, log);
    const pid_t third = spawn({"jobs", "--job-list", list, "run", "--job", "3"}, log);
    EXPECT_EQ(wait(first), 0);
    EXPECT_EQ(wait(third), 0);
    JobList jobs = loadList(list);
    EXPECT_EQ(jobs.at(0).status.view(), "Done");
    EXPECT_EQ(jobs.at(1).status.view(), "Waiting");
    EXPECT_EQ(jobs.at(2).status.view(), "Done");
    EXPECT_TRUE(std::filesystem::exists(dir.file("a.mpg")));
    EXPECT_TRUE(std::filesystem::exists(dir.file("c.mpg")));
}

TEST(CliRun, InterruptStopsTheJobAndLeavesItWaiting)
{
    TempDir dir;
    const std::string list = dir.file("jobs.dat");
    const std::string log = dir.file("log.txt");
    const std::string source = dir.file("long.avi");
    ASSERT_EQ(runKestrel({"sample", source, "--size", "352x240", "--fps", "25", "--seconds", "60",
                          "--audio", "none"},
                         log),
              0);
    ASSERT_EQ(
        runKestrel({"jobs", "--job-list", list, "add", source, "--profile", "pal", "--video-only"},
                   log),
        0);
    // One video thread: the clip then takes about a second to encode on a
    // quick machine, far longer than the wait below.
    setenv("KESTREL_THREADS", "1", 1);
    const pid_t run = spawn({"jobs", "--job-list", list, "run"}, log);
    unsetenv("KESTREL_THREADS");
    ASSERT_GT(run, 0);
    // Signal once the video stage has started: a fixed wait could outlast
    // the job.
    for (int wait = 0;
         wait < 20000 && fileContents(log).find("1.encoding video stream") == std::string::npos;
         ++wait)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    kill(run, SIGINT);
    EXPECT_EQ(wait(run), 4);
    EXPECT_EQ(loadList(list).at(0).status.view(), "Waiting");
    // The stopped stage ends its stream, but the target appears only when a
    // conversion is complete: nothing of the stopped job is left beside it.
    std::ifstream logText(log);
    std::string all((std::istreambuf_iterator<char>(logText)), std::istreambuf_iterator<char>());
    EXPECT_NE(all.find("video encoding complete,"), std::string::npos) << all;
    EXPECT_EQ(all.find("2. encoding audio stream"), std::string::npos) << all;
    EXPECT_FALSE(std::filesystem::exists(dir.file("long.mpg")));
    EXPECT_NE(all.find("kestrel: stopped: job 1 (" + dir.file("long.mpg") +
                       ") stays Waiting; nothing of it is left on disk"),
              std::string::npos)
        << all;
}

} // namespace
} // namespace kestrel

namespace kestrel {
namespace {

std::size_t count(const std::string& text, const std::string& what)
{
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// A complete system stream ends with the end code.
bool endsWithEndCode(const std::string& path)
{
    const std::string bytes = fileContents(path);
    return bytes.size() >= 4 && bytes.compare(bytes.size() - 4, 4, "\x00\x00\x01\xB9", 4) == 0;
}

// A list of `count` jobs jNN.avi -> jNN.mpg in `media`, made from one job
// that `jobs add` made (the others are copies of its record). Each job is
// long enough (some 40 ms on a quiet machine) that a run of them lasts many
// of the interrupt test's random waits; the sources are links to one file.
void makeList(const TempDir& dir, const std::string& list, const std::string& media, int count)
{
    const std::string log = dir.file("setup.txt");
    std::filesystem::create_directories(media);
    const std::string sample = media + "/sample.avi";
    ASSERT_EQ(runKestrel({"sample", sample, "--size", "64x48", "--fps", "25", "--seconds", "10",
                          "--audio", "22050:1:16"},
                         log),
              0);
    ASSERT_EQ(runKestrel({"jobs", "--job-list", list, "add", sample}, log), 0);
    JobList one = loadList(list);
    ASSERT_EQ(one.size(), 1u);
    JobList many;
    for (int i = 0; i < count; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "j%02d", i);
        const std::string source = media + "/" + name + ".avi";
        const std::string target = media + "/" + name + ".mpg";
        std::filesystem::create_hard_link(sample, source);
        auto job = std::make_unique<ConversionJob>(one.at(0));
        job->name.set(name);
        job->sourcePath.set(source);
        job->targetPath.set(target);
        job->outputPath.set(target);
        many.append(std::move(job));
    }
    std::filesystem::remove(sample);
    ASSERT_TRUE(many.save(list));
}

// Only sources and finished targets in the media folder.
void expectNoStrayFiles(const std::string& media)
{
    for (const auto& entry : std::filesystem::directory_iterator(media)) {
        const std::string ext = entry.path().extension().string();
        EXPECT_TRUE(ext == ".avi" || ext == ".mpg") << "stray file " << entry.path();
    }
}

TEST(CliRun, EveryInterruptEndsTheRunAndNothingUnconvertedIsDone)
{
    TempDir dir;
    const std::string list = dir.file("jobs.dat");
    const std::string media = dir.file("media");
    makeList(dir, list, media, 40);
    const unsigned seed = unsigned(std::chrono::steady_clock::now().time_since_epoch().count());
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    int interrupted = 0;
    for (int round = 0; round < 80; ++round) {
        const std::string log = dir.file("run" + std::to_string(round) + ".txt");
        const pid_t run = spawn({"jobs", "--job-list", list, "run"}, log);
        // The handler is in place once the run logs; then any moment, inside
        // a job or between two.
        for (int wait = 0; wait < 2000 && fileContents(log).empty(); ++wait)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 150000));
        // Signal only a run that is still going (not yet a zombie), so a
        // run that ends with 0 really had finished before the signal.
        siginfo_t info{};
        const bool finished =
            waitid(P_PID, id_t(run), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == run;
        if (!finished && run > 0)
            kill(run, SIGINT);
        const int status = wait(run);
        JobList jobs = loadList(list);
        std::size_t done = 0;
        for (const auto& job : jobs.jobs()) {
            if (job->status.view() != kStatusDone)
                continue;
            ++done;
            EXPECT_TRUE(endsWithEndCode(job->targetPath.str()))
                << job->name.view() << " is Done but was not converted";
        }
        if (finished) {
            EXPECT_EQ(status, 0);
            EXPECT_EQ(done, jobs.size());
            break;
        }
        ++interrupted;
        // A signal that lands after the last job was stored, while the
        // process is on its way out, finds nothing left to stop: exit 0 is
        // right then, and only then.
        if (status == 0 && done == jobs.size())
            break;
        EXPECT_EQ(status, 4) << "round " << round << "\n" << fileContents(log);
        if (done == jobs.size())
            break;
    }
    EXPECT_GT(interrupted, 5);
    std::cout << interrupted << " interrupted runs\n";
    expectNoStrayFiles(media);
}

TEST(CliRun, ParallelRunsConvertEveryJobExactlyOnce)
{
    TempDir dir;
    const std::string list = dir.file("lists/jobs.dat");
    const std::string media = dir.file("media");
    makeList(dir, list, media, 20);

    std::vector<pid_t> runs;
    std::vector<std::string> logs;
    for (int i = 0; i < 4; ++i) {
        logs.push_back(dir.file("run" + std::to_string(i) + ".txt"));
        runs.push_back(spawn({"jobs", "--job-list", list, "run"}, logs.back()));
    }
    // xargs -P 4 over every row, each run with its own log.
    const std::string script = "seq 1 20 | xargs -P 4 -I{} sh -c '\"$0\" jobs --job-list \"$1\" "
                               "run --job {} >\"$2\"/single{}.txt 2>&1' '" +
                               std::string(KESTREL_CLI) + "' '" + list + "' '" +
                               dir.path().string() + "'";
    const pid_t singles = [&] {
        std::vector<std::string> argv = {"/bin/sh", "-c", script};
        std::vector<char*> args;
        for (auto& a : argv)
            args.push_back(a.data());
        args.push_back(nullptr);
        pid_t pid = -1;
        posix_spawn(&pid, "/bin/sh", nullptr, nullptr, args.data(), environ);
        return pid;
    }();
    for (pid_t run : runs)
        EXPECT_EQ(wait(run), 0);
    EXPECT_EQ(wait(singles), 0);
    for (int row = 1; row <= 20; ++row)
        logs.push_back(dir.file("single" + std::to_string(row) + ".txt"));

    std::string all;
    for (const auto& log : logs)
        all += fileContents(log);
    JobList jobs = loadList(list);
    ASSERT_EQ(jobs.size(), 20u);
    for (const auto& job : jobs.jobs()) {
        const std::string name(job->name.view());
        EXPECT_EQ(job->status.view(), kStatusDone) << name;
        EXPECT_EQ(count(all, "1.encoding video stream to " + name + ".m1v\n"), 1u)
            << name << " converted more than once or never";
        EXPECT_TRUE(endsWithEndCode(job->targetPath.str())) << name;
    }
    expectNoStrayFiles(media);
}

TEST(CliMends, TargetIsTheSourceAndTheUsersOwnFiles)
{
    TempDir dir;
    const std::string log = dir.file("log.txt");
    const std::string source = dir.file("x.avi");
    std::filesystem::copy_file(fixturePath("rgb555_s16_mono_22k.avi"), source);
    const std::string original = fileContents(source);

    // Converting a file onto itself is refused, whatever the answers.
    for (const std::vector<std::string>& command :
         {std::vector<std::string>{"convert", source, "-o", source, "--yes"},
          std::vector<std::string>{"jobs", "--job-list", dir.file("list/jobs.dat"), "--yes", "add",
                                   source, "-o", source}}) {
        EXPECT_EQ(runKestrel(command, log), 1);
        EXPECT_EQ(fileContents(source), original);
    }
    EXPECT_NE(fileContents(log).find("is the source file itself"), std::string::npos);
    EXPECT_EQ(loadList(dir.file("list/jobs.dat")).size(), 0u);
    std::filesystem::remove_all(dir.file("list"));

    // The user's own x.mp2 and x.m1v beside x.mpg survive byte for byte.
    std::string mine(3000, '\0');
    for (std::size_t i = 0; i < mine.size(); ++i)
        mine[i] = char(i * 7);
    std::ofstream(dir.file("x.mp2"), std::ios::binary) << mine;
    std::ofstream(dir.file("x.m1v"), std::ios::binary) << "video of mine";
    ASSERT_EQ(runKestrel({"convert", source}, log), 0);
    EXPECT_EQ(fileContents(dir.file("x.mp2")), mine);
    EXPECT_EQ(fileContents(dir.file("x.m1v")), "video of mine");
    EXPECT_TRUE(endsWithEndCode(dir.file("x.mpg")));
    EXPECT_NE(fileContents(log).find("2. encoding audio stream to x.mp2"), std::string::npos);
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path()))
        ++files;
    EXPECT_EQ(files, 5u) << "x.avi, x.mpg, x.mp2, x.m1v and the log only";
}

TEST(CliMends, EditToAnotherJobsTargetIsRefused)
{
    TempDir dir;
    const std::string list = dir.file("jobs.dat");
    const std::string log = dir.file("log.txt");
    for (const char* name : {"a", "b"}) {
        const std::string source = dir.file(std::string(name) + ".avi");
        std::filesystem::copy_file(fixturePath("rgb555_s16_mono_22k.avi"), source);
        ASSERT_EQ(runKestrel({"jobs", "--job-list", list, "add", source}, log), 0);
    }
    const std::string before = fileContents(list);
    EXPECT_EQ(runKestrel(
                  {"jobs", "--job-list", list, "--yes", "edit", "2", "-o", dir.file("a.mpg")}, log),
              1);
    EXPECT_EQ(fileContents(list), before);
    EXPECT_NE(fileContents(log).find("There is a same job in the list!"), std::string::npos);
    // A run then converts both jobs to their own targets.
    EXPECT_EQ(runKestrel({"jobs", "--job-list", list, "run"}, log), 0);
    JobList jobs = loadList(list);
    EXPECT_EQ(jobs.at(0).status.view(), kStatusDone);
    EXPECT_EQ(jobs.at(1).status.view(), kStatusDone);
    EXPECT_TRUE(endsWithEndCode(dir.file("b.mpg")));
}

TEST(CliMends, LongNamesConvertAndOnlyTheListRefusesLongPaths)
{
    TempDir dir;
    const std::string log = dir.file("log.txt");
    const std::string deep = dir.file(std::string(120, 'd') + "/" + std::string(120, 'e'));
    std::filesystem::create_directories(deep);
    const std::string source = deep + "/" + std::string(40, 'n') + ".avi";
    ASSERT_GT(source.size(), 254u);
    std::filesystem::copy_file(fixturePath("rgb555_s16_mono_22k.avi"), source);
    EXPECT_EQ(runKestrel({"convert", source}, log), 0) << fileContents(log);
    EXPECT_TRUE(endsWithEndCode(deep + "/" + std::string(40, 'n') + ".mpg"));
    EXPECT_EQ(runKestrel({"jobs", "--job-list", dir.file("jobs.dat"), "add", source}, log), 1);
    EXPECT_NE(fileContents(log).find("at most 254 bytes"), std::string::npos);

    // A long file name in a short folder: the job's name is cut to 31 bytes.
    const std::string longName = dir.file(std::string(40, 'm') + ".avi");
    std::filesystem::copy_file(fixturePath("rgb555_s16_mono_22k.avi"), longName);
    ASSERT_EQ(runKestrel({"jobs", "--job-list", dir.file("jobs.dat"), "add", longName}, log), 0);
    EXPECT_EQ(loadList(dir.file("jobs.dat")).at(0).name.view(), std::string(31, 'm'));
}

} // namespace
} // namespace kestrel
