// SPDX-License-Identifier: GPL-2.0-or-later
// The command line as a user types it: options before and after the
// subcommand, mistyped words, many sources, jobs named by target, the video
// bit rate, the exit statuses, the JSON of the list, the hints, and the
// progress line on a terminal.
#include "jobs/job_claims.h"
#include "jobs/job_list.h"
#include "jobs/job_logs.h"
#include "support/recording_owner.h"

#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace kestrel {
namespace {

using testing::fileContents;
using testing::fixturePath;
using testing::TempDir;

struct Outcome {
    int status = -1;
    std::string out; // stdout
    std::string err; // stderr
};

// Runs the binary with the arguments as given (no shell), stdin from
// /dev/null.
Outcome kestrel(const std::vector<std::string>& arguments)
{
    static int counter = 0;
    const std::string base =
        std::filesystem::temp_directory_path() /
        ("kestrel-cli-" + std::to_string(getpid()) + "-" + std::to_string(counter++));
    std::vector<std::string> all = {KESTREL_CLI};
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& a : all)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, (base + ".out").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, (base + ".err").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    Outcome run;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
        int status = 0;
        waitpid(pid, &status, 0);
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    posix_spawn_file_actions_destroy(&actions);
    run.out = fileContents(base + ".out");
    run.err = fileContents(base + ".err");
    std::filesystem::remove(base + ".out");
    std::filesystem::remove(base + ".err");
    return run;
}

nlohmann::json listJson(const std::string& list)
{
    const Outcome run = kestrel({"jobs", "--job-list", list, "list", "--json"});
    try {
        return nlohmann::json::parse(run.out);
    } catch (const nlohmann::json::exception& error) {
        ADD_FAILURE() << error.what() << "\n" << run.out;
        return nlohmann::json::array();
    }
}

std::vector<std::string> column(const nlohmann::json& jobs, const char* key)
{
    std::vector<std::string> values;
    for (const auto& job : jobs)
        values.push_back(job[key].is_string() ? job[key].get<std::string>() : job[key].dump());
    return values;
}

// Copies a fixture into the folder under a new name.
std::string fixtureCopy(const TempDir& dir, const std::string& name,
                        const char* fixture = "rgb555_s16_mono_22k.avi")
{
    const std::string path = dir.file(name);
    std::filesystem::copy_file(fixturePath(fixture), path);
    return path;
}

TEST(CliOptions, AcceptedBeforeAndAfterTheSubcommand)
{
    TempDir dir;
    const std::string source = fixtureCopy(dir, "clip.avi");
    const std::string list = dir.file("jobs.dat");
    // Each adds the same job, answering the duplicate question with --yes
    // wherever --yes stands; without it the question is answered No.
    const std::vector<std::vector<std::string>> lines = {
        {"jobs", "--job-list", list, "--yes", "add", source},
        {"jobs", "--job-list", list, "add", source, "--yes"},
        {"jobs", "add", source, "--job-list", list, "-y"},
        {"jobs", "add", "-y", "--job-list=" + list, source, "--profile", "half-screen"},
    };
    for (const auto& line : lines) {
        const Outcome run = kestrel(line);
        EXPECT_EQ(run.status, 0) << line[1] << " " << line[2] << "\n" << run.err;
    }
    EXPECT_EQ(listJson(list).size(), 1u);
    EXPECT_EQ(listJson(list)[0]["profile"], "half-screen");
    EXPECT_EQ(kestrel({"jobs", "add", source, "--job-list", list}).status, 1);
    // -q after `run` is the jobs' own quiet switch: nothing on stdout.
    const Outcome quiet = kestrel({"jobs", "run", "-q", "--job-list", list});
    EXPECT_EQ(quiet.status, 0) << quiet.err;
    EXPECT_EQ(quiet.out, "");
    EXPECT_EQ(listJson(list)[0]["status"], "Done");
}

TEST(CliOptions, UnknownWordsAreNamedWithTheNearestCommand)
{
    const struct {
        std::vector<std::string> arguments;
        const char* message;
        const char* hint;
    } cases[] = {
        {{"conver", "x.avi"},
         "kestrel: 'conver' is not a kestrel command",
         "kestrel: hint: did you mean 'kestrel convert'?"},
        {{"porbe"},
         "kestrel: 'porbe' is not a kestrel command",
         "kestrel: hint: did you mean 'kestrel probe'?"},
        {{"jobs", "--job-list", "x.dat", "lsit"},
         "kestrel: 'lsit' is not a 'kestrel jobs' command",
         "kestrel: hint: did you mean 'kestrel jobs list'?"},
        {{"jobs", "-q", "retyr", "1"},
         "kestrel: 'retyr' is not a 'kestrel jobs' command",
         "kestrel: hint: did you mean 'kestrel jobs retry'?"},
        {{"frobnicate"},
         "kestrel: 'frobnicate' is not a kestrel command",
         "kestrel: hint: the commands are probe, sample, convert, jobs"},
        {{},
         "kestrel: a command is required",
         "kestrel: hint: 'kestrel --help' lists the commands"},
        {{"convert", "x.avi", "--profile", "nope"},
         "kestrel: --profile: nope not in {",
         "kestrel: hint: 'kestrel convert --help' lists the options"},
        {{"jobs", "add", "x.avi", "--video-kbps", "5"},
         "kestrel: --video-kbps: Value 5 not in range",
         "kestrel: hint: 'kestrel jobs add --help' lists the options"},
    };
    for (const auto& c : cases) {
        const Outcome run = kestrel(c.arguments);
        SCOPED_TRACE(c.message);
        EXPECT_EQ(run.status, 64);
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        EXPECT_NE(run.err.find(c.hint), std::string::npos) << run.err;
    }
}

TEST(CliJobs, ManySourcesRetryMoveAndJobsNamedByTarget)
{
    TempDir dir;
    const std::string list = dir.file("jobs.dat");
    const std::string a = fixtureCopy(dir, "a.avi");
    const std::string b = fixtureCopy(dir, "b.avi");
    std::filesystem::create_directory(dir.file("other"));
    const std::string b2 = fixtureCopy(dir, "other/b.avi");
    Outcome run =
        kestrel({"jobs", "add", a, b, b2, "--job-list", list, "--profile", "half-screen"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("added job 3: b -> " + dir.file("other/b.mpg")), std::string::npos)
        << run.out;
    EXPECT_EQ(
        column(listJson(list), "targetPath"),
        (std::vector<std::string>{dir.file("a.mpg"), dir.file("b.mpg"), dir.file("other/b.mpg")}));
    // One target for several sources cannot be.
    EXPECT_EQ(kestrel({"jobs", "add", a, b, "-o", dir.file("x.mpg"), "--job-list", list}).status,
              64);

    // Two jobs have the target name b.mpg: the name alone is refused, the
    // path is not.
    run = kestrel({"jobs", "skip", "b.mpg", "--job-list", list});
    EXPECT_EQ(run.status, 64);
    EXPECT_NE(run.err.find("'b.mpg' names 2 jobs (rows 2, 3)"), std::string::npos) << run.err;
    EXPECT_EQ(kestrel({"jobs", "skip", dir.file("other/b.mpg"), "--job-list", list}).status, 0);
    EXPECT_EQ(column(listJson(list), "status"),
              (std::vector<std::string>{"Waiting", "Waiting", "Skip"}));

    // Moving renumbers; the target still names the same job afterwards.
    ASSERT_EQ(
        kestrel({"jobs", "move", dir.file("other/b.mpg"), "--to", "1", "--job-list", list}).status,
        0);
    EXPECT_EQ(
        column(listJson(list), "targetPath"),
        (std::vector<std::string>{dir.file("other/b.mpg"), dir.file("a.mpg"), dir.file("b.mpg")}));
    ASSERT_EQ(kestrel({"jobs", "move", "a.mpg", "--to", "99", "--job-list", list}).status, 0);
    EXPECT_EQ(
        column(listJson(list), "targetPath"),
        (std::vector<std::string>{dir.file("other/b.mpg"), dir.file("b.mpg"), dir.file("a.mpg")}));

    // Run one job by its target; retry puts a Done job back to Waiting in one step.
    run = kestrel({"jobs", "run", "--job", dir.file("a.mpg"), "--job-list", list});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("summary: 1 done, 0 failed, 0 skipped"), std::string::npos) << run.out;
    EXPECT_EQ(column(listJson(list), "status"),
              (std::vector<std::string>{"Skip", "Waiting", "Done"}));
    ASSERT_EQ(kestrel({"jobs", "retry", "a.mpg", "1", "--job-list", list}).status, 0);
    EXPECT_EQ(column(listJson(list), "status"),
              (std::vector<std::string>{"Waiting", "Waiting", "Waiting"}));
    ASSERT_EQ(kestrel({"jobs", "skip", "1", "--job-list", list}).status, 0);
    ASSERT_EQ(kestrel({"jobs", "reset", "--job-list", list}).status, 0);
    EXPECT_EQ(column(listJson(list), "status"),
              (std::vector<std::string>{"Waiting", "Waiting", "Waiting"}));

    // Names that match nothing change nothing.
    const std::string before = fileContents(list);
    for (const std::vector<std::string>& line :
         {std::vector<std::string>{"jobs", "remove", "2", "nothing.mpg", "--job-list", list},
          std::vector<std::string>{"jobs", "retry", "4", "--job-list", list},
          std::vector<std::string>{"jobs", "move", "0", "--to", "1", "--job-list", list}}) {
        EXPECT_EQ(kestrel(line).status, 64) << line[1];
        EXPECT_EQ(fileContents(list), before);
    }
    ASSERT_EQ(kestrel({"jobs", "remove", "a.mpg", dir.file("b.mpg"), "--job-list", list}).status,
              0);
    EXPECT_EQ(column(listJson(list), "targetPath"),
              (std::vector<std::string>{dir.file("other/b.mpg")}));
}

// --video-kbps is the Options dialog's video bit-rate field: videoKbps = N,
// videoRateKB = N / 8, and the probe's floor (more than 15000 bit/s left for
// the video after the audio and 32768 bit/s) applies.
TEST(CliJobs, VideoKbpsIsStoredAsTheDialogStoresIt)
{
    TempDir dir;
    const std::string source = fixtureCopy(dir, "clip.avi", "rgb24_s16_stereo_44k.avi");
    const struct {
        std::vector<std::string> options;
        int status;
        int videoKbps;
        int videoRateKB;
    } cases[] = {
        {{"--video-kbps", "600"}, 0, 600, 75},
        {{"--video-kbps", "1001"}, 0, 1001, 125},
        {{"--profile", "ntsc", "--video-kbps", "2000"}, 0, 2000, 250},
        // 20 x 8192 - 112 x 1024 - 32768 = 16384 bit/s left: enough.
        {{"--video-kbps", "167"}, 0, 167, 20},
        // 19 x 8192 - 112 x 1024 - 32768 = 8192: refused.
        {{"--video-kbps", "159"}, 6, 0, 0},
        {{"--video-kbps", "159", "--mono", "--audio-rate", "32"}, 0, 159, 19},
        {{"--video-kbps", "8", "--video-only"}, 0, 8, 1},
        {{"--video-kbps", "600", "--profile", "vcd"}, 64, 0, 0},
        {{"--video-kbps", "10000"}, 64, 0, 0},
    };
    int row = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options[1] + " " + std::to_string(c.options.size()));
        const std::string list = dir.file("jobs" + std::to_string(row++) + ".dat");
        std::vector<std::string> line = {"jobs", "add", source, "--job-list", list};
        line.insert(line.end(), c.options.begin(), c.options.end());
        const Outcome run = kestrel(line);
        EXPECT_EQ(run.status, c.status) << run.err;
        const nlohmann::json jobs = listJson(list);
        if (c.status != 0) {
            EXPECT_EQ(jobs.size(), 0u);
            continue;
        }
        ASSERT_EQ(jobs.size(), 1u);
        EXPECT_EQ(jobs[0]["videoKbps"], c.videoKbps);
        EXPECT_EQ(jobs[0]["settings"]["videoKbps"], c.videoKbps);
        EXPECT_EQ(jobs[0]["settings"]["videoRateKB"], c.videoRateKB);
    }
    // Edit takes it too and keeps the rest of the job.
    const std::string list = dir.file("jobs0.dat");
    ASSERT_EQ(
        kestrel({"jobs", "edit", "clip.mpg", "--video-kbps", "777", "--job-list", list}).status, 0);
    const nlohmann::json jobs = listJson(list);
    EXPECT_EQ(jobs[0]["settings"]["videoRateKB"], 97);
    EXPECT_EQ(jobs[0]["audioKbps"], 112);
}

TEST(CliExit, EachStatusHasOneMeaning)
{
    TempDir dir;
    const std::string good = fixtureCopy(dir, "good.avi");
    const std::string silent = fixtureCopy(dir, "silent.avi", "rgb24_noaudio.avi");
    const std::string stereo = fixtureCopy(dir, "stereo.avi", "rgb24_s16_stereo_44k.avi");
    ASSERT_EQ(kestrel({"convert", good, "-o", dir.file("done.mpg")}).status, 0);
    std::filesystem::create_directory(dir.file("notalist"));
    const struct {
        const char* meaning;
        std::vector<std::string> arguments;
        int status;
    } cases[] = {
        {"done", {"convert", good, "-o", dir.file("fresh.mpg")}, 0},
        {"refused (existing output, no --yes)", {"convert", good, "-o", dir.file("done.mpg")}, 1},
        {"source unusable", {"convert", dir.file("missing.avi")}, 2},
        {"audio unusable without --video-only", {"convert", silent}, 3},
        {"audio unusable, jobs add", {"jobs", "add", silent, "--job-list", dir.file("j.dat")}, 3},
        {"target folder unusable",
         {"convert", good, "-o", dir.file("no/such/folder/x.mpg"), "--yes"},
         5},
        {"too little rate", {"convert", stereo, "--profile", "internet-low"}, 6},
        {"job list unusable", {"jobs", "add", good, "--job-list", dir.file("notalist")}, 8},
        {"usage", {"convert", good, "--mono", "--stereo"}, 64},
        {"no such job", {"jobs", "skip", "7", "--job-list", dir.file("j.dat")}, 64},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.meaning);
        const Outcome run = kestrel(c.arguments);
        EXPECT_EQ(run.status, c.status) << run.err;
    }
    EXPECT_FALSE(std::filesystem::exists(dir.file("silent.mpg")))
        << "no silent video-only stream from a source whose audio cannot be used";
    EXPECT_EQ(kestrel({"convert", silent, "--video-only"}).status, 0);
    EXPECT_TRUE(std::filesystem::exists(dir.file("silent.mpg")));
}

TEST(CliJson, ListSchemaWithNamedFieldsAndValidUtf8)
{
    TempDir dir;
    const std::string list = dir.file("jobs.dat");
    // A name that is not UTF-8 (Latin-1 "é") and one that is.
    const std::string latin = fixtureCopy(dir, "caf\xe9.avi");
    const std::string utf8 = fixtureCopy(dir, "caf\xc3\xa9.avi", "rgb24_noaudio.avi");
    ASSERT_EQ(kestrel({"jobs", "add", latin, "--job-list", list, "--profile", "pal", "--crop",
                       "96x64", "--frame-rate", "25"})
                  .status,
              0);
    ASSERT_EQ(kestrel({"jobs", "add", utf8, "--job-list", list, "--video-only"}).status, 0);
    const std::string text = kestrel({"jobs", "list", "--json", "--job-list", list}).out;
    nlohmann::json jobs;
    ASSERT_NO_THROW(jobs = nlohmann::json::parse(text)) << text;
    ASSERT_EQ(jobs.size(), 2u);

    const nlohmann::json& first = jobs[0];
    EXPECT_EQ(first["row"], 1);
    EXPECT_EQ(first["name"], "caf\\xE9");
    EXPECT_EQ(first["sourcePath"], dir.file("caf\\xE9.avi"));
    EXPECT_EQ(first["profile"], "pal");
    EXPECT_EQ(first["videoKbps"], 1098);
    EXPECT_EQ(first["audioKbps"], 112);
    EXPECT_EQ(first["videoOnly"], false);
    EXPECT_DOUBLE_EQ(first["targetFrameRate"].get<double>(), 25.0);
    EXPECT_EQ(first["crop"], (nlohmann::json{{"width", 96}, {"height", 64}}));
    EXPECT_TRUE(first["source"]["frameRate"].is_number());
    // The list shows the size rounded to KB.
    EXPECT_EQ(first["source"]["fileSize"].get<std::int64_t>() / 1024,
              std::int64_t(std::filesystem::file_size(latin) / 1024));
    EXPECT_EQ(first["settings"].size(), 16u);
    for (const auto& [key, value] : first["settings"].items())
        EXPECT_TRUE(value.is_number_integer()) << key;

    const nlohmann::json& second = jobs[1];
    EXPECT_EQ(second["name"], "caf\xc3\xa9");
    EXPECT_EQ(second["videoOnly"], true);
    EXPECT_TRUE(second["audioKbps"].is_null());
    EXPECT_TRUE(second["crop"].is_null());
    EXPECT_EQ(second["targetPath"], dir.file("caf\xc3\xa9.mpg"));
}

// The farm from the command line: which jobs are being converted where,
// the worker's options, and a worker that goes on after a failed job.
TEST(CliFarm, ListShowsClaimsAndAWorkerGoesOnAfterAFailure)
{
    TempDir dir;
    const std::string list = dir.file("jobs.dat");
    const std::string gone = fixtureCopy(dir, "gone.avi");
    ASSERT_EQ(
        kestrel({"jobs", "add", gone, fixtureCopy(dir, "kept.avi"), "--job-list", list}).status, 0);
    const std::string claims = LockFileClaims::directoryFor(list);
    std::filesystem::create_directories(claims);
    const std::string claim = LockFileClaims(claims).pathFor(dir.file("kept.mpg"));
    std::ofstream(claim) << "kestrel claim\nhost=node7\npid=4242\nsince=1700000000\nkey="
                         << dir.file("kept.mpg") << "\n";

    const std::string table = kestrel({"jobs", "list", "--job-list", list}).out;
    EXPECT_NE(table.find(" #  Converting"), std::string::npos) << table;
    EXPECT_NE(table.find(" 2  node7 pid 4242 since "), std::string::npos) << table;
    const nlohmann::json jobs = listJson(list);
    EXPECT_TRUE(jobs[0]["converting"].is_null());
    EXPECT_EQ(jobs[1]["converting"]["host"], "node7");
    EXPECT_EQ(jobs[1]["converting"]["pid"], 4242);
    EXPECT_EQ(jobs[1]["converting"]["since"], "2023-11-14T22:13:20Z");
    EXPECT_EQ(jobs[1]["converting"]["stale"], false);
    std::filesystem::remove(claim);
    EXPECT_EQ(kestrel({"jobs", "list", "--job-list", list}).out.find("Converting"),
              std::string::npos);

    struct Misuse {
        std::vector<std::string> arguments;
        const char* message;
    };
    const Misuse misuses[] = {
        {{"--worker", "--job", "1"}, "cannot be given with --job"},
        {{"--max-jobs", "2"}, "go with --worker"},
        {{"--worker", "--max-jobs", "0"}, "--max-jobs"},
    };
    for (const Misuse& misuse : misuses) {
        std::vector<std::string> arguments = {"jobs", "run", "--job-list", list};
        arguments.insert(arguments.end(), misuse.arguments.begin(), misuse.arguments.end());
        const Outcome run = kestrel(arguments);
        SCOPED_TRACE(run.err);
        EXPECT_EQ(run.status, 64); // usage
        EXPECT_NE(run.err.find(misuse.message), std::string::npos);
    }

    std::filesystem::remove(gone);
    const Outcome worker = kestrel({"jobs", "run", "--worker", "--job-list", list});
    EXPECT_EQ(worker.status, 0) << worker.err;
    EXPECT_NE(worker.out.find(": 1 done, 1 failed (logged in " + list + ".logs)"),
              std::string::npos)
        << worker.out;
    EXPECT_EQ(column(listJson(list), "status"), (std::vector<std::string>{"Waiting", "Done"}));
    const JobLogs logs(JobLogs::directoryFor(list));
    EXPECT_EQ(logs.failuresSinceRetry(dir.file("gone.mpg")), 1);
    EXPECT_NE(fileContents(logs.pathFor(dir.file("gone.mpg"))).find("  message: "),
              std::string::npos);
    EXPECT_EQ(kestrel({"jobs", "retry", "1", "--job-list", list}).status, 0);
    EXPECT_EQ(logs.failuresSinceRetry(dir.file("gone.mpg")), 0);
}

// Every hint follows its message and quotes what the user needs here.
TEST(CliHints, FollowTheMessagesThatNeedThem)
{
    TempDir dir;
    const std::string stereo = fixtureCopy(dir, "stereo.avi", "rgb24_s16_stereo_44k.avi");
    const std::string silent = fixtureCopy(dir, "silent.avi", "rgb24_noaudio.avi");
    const struct {
        std::vector<std::string> arguments;
        const char* message;
        const char* hint; // nullptr: no hint expected
    } cases[] = {
        {{"convert", stereo, "--video-kbps", "100"},
         "kestrel: Specified parameters would result in video bitrate of less than 15000!",
         "kestrel: hint: a video rate of 100 kbit/s with 112 kbit/s of audio leaves -49152 bit/s"},
        {{"convert", stereo, "--crop", "200x64"},
         "kestrel: Some error in crop width...",
         "kestrel: hint: --crop 200x64: the width must be 1..96 for this source"},
        {{"convert", stereo, "--crop", "96x70"},
         "kestrel: Some error in crop height...",
         "kestrel: hint: --crop 96x70: the height must be 1..64 for this source"},
        {{"convert", silent},
         "kestrel: Could not open avi audio stream!",
         "kestrel: hint: the source has no audio: pass --video-only"},
        {{"convert", dir.file("x.txt")},
         "kestrel: You have to choose an avi file...",
         "kestrel: hint: the source is not a video file this program reads (AVI, MP4, MOV, MKV, "
         "WebM, MPEG-TS, MPEG-PS, FLV, ASF/WMV, Ogg, DV), or has no video stream"},
        {{"convert", silent, "--video-only", "-o", dir.file("v.mpg")},
         "kestrel: Could not open avi audio stream!",
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        const Outcome run = kestrel(c.arguments);
        const auto at = run.err.find(c.message);
        ASSERT_NE(at, std::string::npos) << run.err;
        const auto next = run.err.find('\n', at);
        if (c.hint) {
            EXPECT_EQ(run.err.compare(next + 1, std::strlen(c.hint), c.hint), 0) << run.err;
        } else {
            EXPECT_EQ(run.err.find("kestrel: hint:"), std::string::npos) << run.err;
        }
    }
}

// The bash completion, made from the option table, completes commands,
// options (those of `jobs` after its subcommand too) and option values.
TEST(CliCompletion, BashCompletesCommandsOptionsAndValues)
{
    TempDir dir;
    const Outcome script = kestrel({"completion", "bash"});
    ASSERT_EQ(script.status, 0);
    std::ofstream(dir.file("kestrel.bash")) << script.out;
    const struct {
        const char* words; // the line so far, the word being completed last
        const char* expected;
    } cases[] = {
        {"kestrel co", "convert"},
        {"kestrel jobs re", "remove retry reset"},
        {"kestrel jobs add x.avi --vid", "--video-kbps --video-only"},
        {"kestrel jobs run --job-l", "--job-list"},
        {"kestrel convert x.avi --profile ha", "half-screen"},
        {"kestrel convert x.avi --audio-rate 3", "32 384"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.words);
        const std::string command =
            "source " + dir.file("kestrel.bash") + "; COMP_WORDS=(" + c.words +
            "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _kestrel; echo \"${COMPREPLY[*]}\"";
        std::ofstream(dir.file("complete.sh")) << command;
        std::string out;
        FILE* pipe = popen(("bash " + dir.file("complete.sh")).c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        char buffer[512];
        while (fgets(buffer, sizeof buffer, pipe))
            out += buffer;
        pclose(pipe);
        EXPECT_EQ(out, std::string(c.expected) + "\n");
    }
}

// The progress line on a terminal: redrawn at most five times a second,
// with the stage, pictures per second, time left and the job counter.
TEST(CliProgress, RedrawnAtMostFiveTimesASecond)
{
    TempDir dir;
    const std::string list = dir.file("jobs.dat");
    for (const char* name : {"a.avi", "b.avi"}) {
        // Pictures large enough, and one video thread, that each job's video
        // stage outlasts a redraw interval even on a quick machine.
        ASSERT_EQ(kestrel({"sample", dir.file(name), "--size", "640x480", "--fps", "25",
                           "--seconds", "12", "--depth", "8"})
                      .status,
                  0);
        ASSERT_EQ(
            kestrel({"jobs", "add", dir.file(name), "--profile", "vcd", "--job-list", list}).status,
            0);
    }
    int terminal = -1;
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = forkpty(&terminal, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO); // the log lines; the progress line is on stderr
        setenv("KESTREL_THREADS", "1", 1);
        execl(KESTREL_CLI, KESTREL_CLI, "jobs", "run", "--job-list", list.c_str(), nullptr);
        _exit(127);
    }
    std::string screen;
    char buffer[4096];
    for (;;) {
        pollfd fd{terminal, POLLIN, 0};
        if (poll(&fd, 1, 60000) <= 0)
            break;
        const ssize_t n = read(terminal, buffer, sizeof buffer);
        if (n <= 0)
            break; // EIO once the child has gone
        screen.append(buffer, std::size_t(n));
    }
    int status = 0;
    waitpid(pid, &status, 0);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    close(terminal);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << screen;

    // A redraw is "\r\033[K" followed by text; a bare one clears the line.
    int redraws = 0;
    for (std::size_t at = screen.find("\r\033[K"); at != std::string::npos;
         at = screen.find("\r\033[K", at + 1)) {
        if (at + 4 < screen.size() && screen[at + 4] != '\r' && screen[at + 4] != '\n')
            ++redraws;
    }
    EXPECT_GT(redraws, 0) << screen;
    EXPECT_LE(redraws, int(seconds * 5) + 2) << redraws << " redraws in " << seconds << " s";
    EXPECT_NE(screen.find("job 1/2  video"), std::string::npos) << screen;
    EXPECT_NE(screen.find("job 2/2  "), std::string::npos) << screen;
    EXPECT_NE(screen.find(" pictures/s"), std::string::npos) << screen;
    EXPECT_NE(screen.find(" left"), std::string::npos) << screen;
}

} // namespace
} // namespace kestrel
