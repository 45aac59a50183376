// SPDX-License-Identifier: GPL-2.0-or-later
// The command line as a user types it: options before and after the
// subcommand, mistyped words, many sources, jobs named by target, the video
// bit rate, the exit statuses, the JSON of the list, the hints, and the
// progress line on a terminal.
#include "cli/text_width.h"
#include "jobs/job_claims.h"
#include "jobs/job_list.h"
#include "jobs/job_logs.h"
#include "support/program_run.h"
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
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>


namespace kestrel {
namespace {

using testing::fileContents;
using testing::fixturePath;
using testing::TempDir;

using Outcome = testing::ProgramOutcome;

// Runs the binary with the arguments as given (no shell), stdin from
// /dev/null.
Outcome kestrel(const std::vector<std::string>& arguments)
{
    return testing::runProgram(KESTREL_CLI, arguments);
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
         "kestrel: --profile: 'nope' is not a profile (auto, internet-low, half-screen, "
         "full-screen, ntsc, pal, vcd, vcd-pal, vcd-ntsc)",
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

// --audio-kbps takes every rate of the Layer II row, with the pairs of rate
// and mode the layer allows; the job stores the row's index, so the list
// record keeps its layout. A refusal names the rates the mode allows.
TEST(CliJobs, AudioKbpsTakesEveryLayer2RateTheModeAllows)
{
    TempDir dir;
    const std::string source = fixtureCopy(dir, "clip.avi", "rgb24_s16_stereo_44k.avi");
    const struct {
        std::vector<std::string> options;
        int status;
        int audioKbps;
        int index; // audioRateIndex stored
        const char* refusal;
    } cases[] = {
        {{"--mono", "--audio-kbps", "56"}, 0, 56, 2, nullptr},
        {{"--mono", "--audio-kbps", "80"}, 0, 80, 4, nullptr},
        {{"--mono", "--audio-kbps", "192"}, 0, 192, 9, nullptr},
        {{"--stereo", "--audio-kbps", "64"}, 0, 64, 3, nullptr},
        {{"--stereo", "--audio-kbps", "256"}, 0, 256, 11, nullptr},
        {{"--audio-kbps", "320"}, 0, 320, 12, nullptr}, // the stereo source's mode
        {{"--stereo", "--audio-rate", "160"}, 0, 160, 8, nullptr},
        {{"--mono", "--audio-kbps", "48"}, 0, 48, 1, nullptr}, // a button's rate
        {{"--mono", "--audio-kbps", "224"},
         64,
         0,
         0,
         "--mono (32, 48, 56, 64, 80, 96, 112, 128, 160 or 192 kbit/s)"},
        {{"--stereo", "--audio-kbps", "80"},
         64,
         0,
         0,
         "--stereo (64, 96, 112, 128, 160, 192, 224, 256, 320 or 384 kbit/s)"},
        {{"--audio-kbps", "100"}, 64, 0, 0, "100"},
    };
    int row = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options[c.options.size() - 2] + " " + c.options.back());
        const std::string list = dir.file("rates" + std::to_string(row++) + ".dat");
        // A budget that leaves the video enough beside any audio rate.
        std::vector<std::string> line = {"jobs", "add",          source, "--job-list",
                                         list,   "--video-kbps", "2000"};
        line.insert(line.end(), c.options.begin(), c.options.end());
        const Outcome run = kestrel(line);
        EXPECT_EQ(run.status, c.status) << run.err;
        if (c.refusal) {
            EXPECT_NE(run.err.find(c.refusal), std::string::npos) << run.err;
        }
        const nlohmann::json jobs = listJson(list);
        if (c.status != 0) {
            EXPECT_EQ(jobs.size(), 0u);
            continue;
        }
        ASSERT_EQ(jobs.size(), 1u);
        EXPECT_EQ(jobs[0]["audioKbps"], c.audioKbps);
        EXPECT_EQ(jobs[0]["settings"]["audioRateIndex"], c.index);
        EXPECT_EQ(jobs[0]["settings"]["audioRateRow"], 1);
    }
    // An edit that does not touch the audio keeps a rate no button offers;
    // another mode drops it for that mode's default.
    const std::string list = dir.file("rates1.dat");
    ASSERT_EQ(
        kestrel({"jobs", "edit", "clip.mpg", "--video-kbps", "777", "--job-list", list}).status, 0);
    EXPECT_EQ(listJson(list)[0]["audioKbps"], 80);
    ASSERT_EQ(kestrel({"jobs", "edit", "clip.mpg", "--stereo", "--job-list", list}).status, 0);
    EXPECT_EQ(listJson(list)[0]["audioKbps"], 112);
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
    EXPECT_EQ(worker.status, 9) << worker.err; // some jobs failed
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

// A failing job among good ones: --keep-going converts the rest, the summary
// names the failure with its reason, the list shows it (and how often) until
// a retry, and the exit status says some jobs failed; a worker the same. The
// plain run still ends at the first failure with that failure's status.
TEST(CliRun, FailuresShowAndCount)
{
    TempDir dir;
    const std::string list = dir.file("jobs.dat");
    const std::string gone = fixtureCopy(dir, "gone.avi");
    ASSERT_EQ(kestrel({"jobs", "add", fixtureCopy(dir, "a.avi"), gone, fixtureCopy(dir, "c.avi"),
                       "--job-list", list})
                  .status,
              0);
    std::filesystem::remove(gone);

    const Outcome plain = kestrel({"jobs", "run", "--job-list", list});
    EXPECT_EQ(plain.status, 2) << plain.err; // the source cannot be used
    EXPECT_EQ(column(listJson(list), "status"),
              (std::vector<std::string>{"Done", "Waiting", "Waiting"}));

    for (const char* how : {"--keep-going", "--worker"}) {
        SCOPED_TRACE(how);
        ASSERT_EQ(kestrel({"jobs", "reset", "--job-list", list}).status, 0);
        const Outcome run = kestrel({"jobs", "run", how, "--job-list", list});
        EXPECT_EQ(run.status, 9) << run.err;
        EXPECT_EQ(column(listJson(list), "status"),
                  (std::vector<std::string>{"Done", "Waiting", "Done"}));
        // The summary names the failed job with the reason its log holds.
        EXPECT_NE(run.out.find("job 2  " + dir.file("gone.mpg") + "  failed ("), std::string::npos)
            << run.out;
        EXPECT_NE(run.out.find(", stays Waiting"), std::string::npos) << run.out;
    }
    // The reset between the runs was a retry: one failure counts, not three.
    const nlohmann::json jobs = listJson(list);
    EXPECT_EQ(jobs[0]["failures"], 0);
    EXPECT_TRUE(jobs[0]["lastFailure"].is_null());
    EXPECT_EQ(jobs[1]["failures"], 1);
    ASSERT_TRUE(jobs[1]["lastFailure"].is_string());
    const std::string reason = jobs[1]["lastFailure"];
    EXPECT_NE(reason.find("(code -1)"), std::string::npos) << reason;
    EXPECT_EQ(jobs[1]["status"], "Waiting") << "the list file keeps its own status";
    const std::string table = kestrel({"jobs", "list", "--job-list", list}).out;
    // The table shows the reason's start (the JSON holds it whole).
    EXPECT_NE(table.find("Waiting (failed 1\u00d7: " + reason.substr(0, 30)), std::string::npos)
        << table;

    // Failing again (the worker skips a job it failed, a plain run does not).
    EXPECT_EQ(kestrel({"jobs", "run", "-k", "--job-list", list}).status, 9);
    EXPECT_EQ(listJson(list)[1]["failures"], 2);
    EXPECT_NE(kestrel({"jobs", "list", "--job-list", list}).out.find("Waiting (failed 2\u00d7: "),
              std::string::npos);
    // Nothing left to fail: a clean run.
    ASSERT_EQ(kestrel({"jobs", "skip", "2", "--job-list", list}).status, 0);
    EXPECT_EQ(kestrel({"jobs", "run", "-k", "--job-list", list}).status, 0);
    EXPECT_EQ(
        kestrel({"jobs", "run", "--worker", "--stop-on-failure", "-k", "--job-list", list}).status,
        64);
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
        // A crop that cuts stays within the source; scaled, it may be any
        // size the stream carries.
        {{"convert", stereo, "--fit", "crop", "--crop", "200x64"},
         "kestrel: Some error in crop width...",
         "kestrel: hint: --crop 200x64: the width must be 1..96 for this source"},
        {{"convert", stereo, "--fit", "crop", "--crop", "96x70"},
         "kestrel: Some error in crop height...",
         "kestrel: hint: --crop 96x70: the height must be 1..64 for this source"},
        {{"convert", stereo, "--crop", "4096x64"},
         "kestrel: Some error in crop width...",
         "kestrel: hint: --crop 4096x64: the width must be 1..4095"},
        {{"convert", silent},
         "kestrel: Could not open avi audio stream!",
         "kestrel: hint: the source has no audio: pass --video-only"},
        {{"convert", dir.file("x.txt")},
         "kestrel: You have to choose an avi file...",
         "kestrel: hint: the source is not a video file this program reads (AVI, MP4, MOV, MKV, "
         "WebM, MPEG-TS, MPEG-PS, FLV, ASF/WMV, Ogg, DV), or has no video stream"},
    };
    // A video-only job asked for no audio: the audio's message is not shown,
    // and nor is its hint.
    {
        const Outcome run = kestrel({"convert", silent, "--video-only", "-o", dir.file("v.mpg")});
        EXPECT_EQ(run.err.find("Could not open avi audio stream!"), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find("kestrel: hint:"), std::string::npos) << run.err;
    }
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
        {"kestrel convert x.avi --audio-rate 3", "32 320 384"},
        {"kestrel convert x.avi --audio-kbps 1", "112 128 160 192"},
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

// Folder sources and an output folder: the .avi files of a tree (spaces,
// non-ASCII names; hidden folders and other files left out) are converted
// into a mirror of the tree; collisions and existing targets stop the batch
// before anything starts; -n skips existing targets, -y overwrites them.
TEST(CliBatch, FoldersIntoAnOutputFolder)
{
    TempDir dir;
    namespace fs = std::filesystem;
    const std::string tree = dir.file("my films");
    for (const char* folder : {"sub dir/\u65e5\u672c", ".hidden"})
        fs::create_directories(tree + "/" + folder);
    const std::vector<std::string> sources = {"a.avi", "sub dir/b c.avi",
                                              "sub dir/\u65e5\u672c/\u00fc.avi"};
    for (const std::string& name : sources)
        fs::copy_file(fixturePath("rgb555_s16_mono_22k.avi"), tree + "/" + name);
    fs::copy_file(fixturePath("rgb555_s16_mono_22k.avi"), tree + "/.hidden/h.avi");
    std::ofstream(tree + "/notes.txt") << "not a source";
    const std::string out = dir.file("batch out");
    auto targets = [&] {
        std::vector<std::string> found;
        if (fs::exists(out)) {
            for (const auto& entry : fs::recursive_directory_iterator(out))
                if (entry.is_regular_file())
                    found.push_back(fs::relative(entry.path(), out).string());
        }
        std::sort(found.begin(), found.end());
        return found;
    };
    const std::vector<std::string> mirrored = {"a.mpg", "sub dir/b c.mpg",
                                               "sub dir/\u65e5\u672c/\u00fc.mpg"};

    // Without -r only the folder's own files.
    Outcome run = kestrel({"convert", tree, "-O", out});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(targets(), std::vector<std::string>{"a.mpg"});
    fs::remove_all(out);
    run = kestrel({"convert", tree, "-r", "-O", out});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(targets(), mirrored);
    EXPECT_NE(run.out.find("summary: 3 done, 0 failed, 0 skipped"), std::string::npos) << run.out;

    // Existing targets: named before anything starts, without a terminal.
    const auto stamp = fs::last_write_time(out + "/a.mpg");
    run = kestrel({"convert", tree, "-r", "-O", out});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("3 of the 3 targets exist already; nothing was started"),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("  " + out + "/sub dir/b c.mpg\n"), std::string::npos) << run.err;
    run = kestrel({"convert", tree, "-r", "-O", out, "-n"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("skipped " + tree + "/a.avi: " + out + "/a.mpg exists already"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(fs::last_write_time(out + "/a.mpg"), stamp);
    fs::remove(out + "/sub dir/b c.mpg");
    run = kestrel({"convert", tree, "-r", "-O", out, "--no-overwrite"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("summary: 1 done, 0 failed, 2 skipped"), std::string::npos) << run.out;
    EXPECT_EQ(targets(), mirrored);
    run = kestrel({"convert", tree, "-r", "-O", out, "-y"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("summary: 3 done"), std::string::npos) << run.out;
    EXPECT_EQ(kestrel({"convert", tree, "-O", out, "-y", "-n"}).status, 64);

    // jobs add takes the same sources and targets.
    const std::string list = dir.file("jobs.dat");
    const std::string other = dir.file("other out");
    run = kestrel({"jobs", "add", tree, "-r", "-O", other, "--job-list", list});
    EXPECT_EQ(run.status, 0) << run.err;
    const std::vector<std::string> expected = {other + "/a.mpg", other + "/sub dir/b c.mpg",
                                               other + "/sub dir/\u65e5\u672c/\u00fc.mpg"};
    EXPECT_EQ(column(listJson(list), "targetPath"), expected);
    EXPECT_TRUE(fs::is_directory(other + "/sub dir/\u65e5\u672c")) << "made for the run";
    // The table lines its columns up by display width: the Video column
    // starts at one column on every line, whatever the names before it.
    std::istringstream table(kestrel({"jobs", "list", "--job-list", list}).out);
    std::vector<std::size_t> columns;
    for (std::string line; std::getline(table, line);) {
        const auto at = line.find(line.find("Video") != std::string::npos ? "Video" : "96x64");
        ASSERT_NE(at, std::string::npos) << line;
        columns.push_back(cli::displayWidth(line.substr(0, at)));
    }
    ASSERT_EQ(columns.size(), 4u);
    EXPECT_EQ(std::count(columns.begin(), columns.end(), columns.front()), 4) << columns[3];

    // Two sources for one target: nothing starts, both are named.
    fs::copy_file(fixturePath("rgb555_s16_mono_22k.avi"), tree + "/a.AVI");
    const std::string third = dir.file("third");
    run = kestrel({"convert", tree, "-O", third});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find(third + "/a.mpg would be made from 2 sources: " + tree + "/a.AVI, " +
                           tree + "/a.avi"),
              std::string::npos)
        << run.err;
    EXPECT_FALSE(fs::exists(third));
    EXPECT_EQ(kestrel({"jobs", "add", tree, "-O", third, "--job-list", list}).status, 1);
    EXPECT_EQ(listJson(list).size(), 3u);

    // Misuses and folders without sources.
    fs::create_directories(dir.file("deeper/down"));
    fs::copy_file(fixturePath("rgb555_s16_mono_22k.avi"), dir.file("deeper/down/x.avi"));
    const struct {
        std::vector<std::string> arguments;
        int status;
        const char* message;
    } misuses[] = {
        {{"convert", tree + "/a.avi", "-o", out}, 5, "is a folder; -o names the target file"},
        {{"convert", tree + "/a.avi", tree + "/a.AVI", "-o", "x.mpg"},
         64,
         "it cannot be given with 2 sources"},
        {{"convert", tree + "/.hidden/h.avi", "-o", "x.mpg", "-O", out},
         64,
         "it cannot be given with -O"},
        {{"convert", dir.file("deeper")}, 2, "hold no .avi files (-r looks in its subfolders too)"},
        {{"convert", tree + "/a.avi", "-O", tree + "/notes.txt"}, 5, "is not a folder"},
    };
    for (const auto& misuse : misuses) {
        run = kestrel(misuse.arguments);
        SCOPED_TRACE(misuse.message);
        EXPECT_EQ(run.status, misuse.status) << run.err;
        EXPECT_NE(run.err.find(misuse.message), std::string::npos) << run.err;
    }
}

// Several sources: one that cannot be used does not stop the others; the
// summary gives its reason and the status says some failed.
TEST(CliBatch, ConvertsTheRestAfterAFailedSource)
{
    TempDir dir;
    const std::string good = fixtureCopy(dir, "a.avi");
    const std::string broken = dir.file("b.avi");
    std::ofstream(broken) << "RIFF not really";
    const std::string last = fixtureCopy(dir, "c.avi");
    const Outcome run = kestrel({"convert", good, broken, last});
    EXPECT_EQ(run.status, 9) << run.err;
    EXPECT_TRUE(std::filesystem::exists(dir.file("a.mpg")));
    EXPECT_TRUE(std::filesystem::exists(dir.file("c.mpg")));
    EXPECT_FALSE(std::filesystem::exists(dir.file("b.mpg")));
    EXPECT_NE(run.out.find("summary: 2 done, 1 failed, 0 skipped"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("  " + broken + "  failed (status 2: "), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("\\x"), std::string::npos) << "the reason as shown: " << run.out;
}

// -q at a terminal asks nothing: the question is answered No, the target is
// left as it is, and only the message is printed.
TEST(CliQuiet, AsksNothingAtATerminal)
{
    TempDir dir;
    const std::string source = fixtureCopy(dir, "clip.avi");
    std::ofstream(dir.file("clip.mpg")) << "mine";
    int terminal = -1;
    const pid_t pid = forkpty(&terminal, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        execl(KESTREL_CLI, KESTREL_CLI, "convert", source.c_str(), "-q", nullptr);
        _exit(127);
    }
    std::string screen;
    char buffer[4096];
    for (;;) {
        pollfd fd{terminal, POLLIN, 0};
        if (poll(&fd, 1, 20000) <= 0)
            break; // a question would wait here for an answer
        const ssize_t n = read(terminal, buffer, sizeof buffer);
        if (n <= 0)
            break;
        screen.append(buffer, std::size_t(n));
    }
    kill(pid, SIGKILL); // when it did wait
    int status = 0;
    waitpid(pid, &status, 0);
    close(terminal);
    ASSERT_TRUE(WIFEXITED(status)) << screen;
    EXPECT_EQ(WEXITSTATUS(status), 1) << screen;
    EXPECT_EQ(screen.find("[y/N]"), std::string::npos) << screen;
    EXPECT_NE(screen.find("--quiet asks nothing"), std::string::npos) << screen;
    EXPECT_EQ(fileContents(dir.file("clip.mpg")), "mine");
}

// --progress json: stdout holds JSON lines only (the log goes to stderr),
// each with the fields programs read; within a stage the percent never goes
// back, the stages come in order, and each job ends with an "end" line whose
// byte count is the target's size.
TEST(CliProgress, JsonLinesForPrograms)
{
    TempDir dir;
    const std::string a = fixtureCopy(dir, "a.avi");
    const std::string b = fixtureCopy(dir, "b.avi");
    const std::string list = dir.file("jobs.dat");
    ASSERT_EQ(kestrel({"jobs", "add", a, b, "--job-list", list}).status, 0);
    const std::vector<std::vector<std::string>> commands = {
        {"convert", a, b, "-O", dir.file("out"), "--progress", "json"},
        {"jobs", "run", "--job-list", list, "--progress", "json"},
    };
    for (const auto& command : commands) {
        SCOPED_TRACE(command.front());
        const Outcome run = kestrel(command);
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_NE(run.err.find("multiplexing complete."), std::string::npos) << "the log";
        std::istringstream lines(run.out);
        std::string text;
        int job = 0;
        std::string stage;
        int percent = -1;
        std::vector<std::string> ends;
        const std::vector<std::string> order = {"starting", "video", "audio", "multiplex"};
        while (std::getline(lines, text)) {
            nlohmann::json line;
            ASSERT_NO_THROW(line = nlohmann::json::parse(text)) << text;
            SCOPED_TRACE(text);
            const std::string event = line.at("event");
            EXPECT_EQ(line.at("jobs"), 2);
            ASSERT_TRUE(line.at("target").is_string());
            if (event == "start") {
                EXPECT_EQ(line.at("job"), job + 1);
                job = line.at("job");
                stage = "starting";
                percent = -1;
                continue;
            }
            EXPECT_EQ(line.at("job"), job);
            if (event == "end") {
                EXPECT_EQ(line.at("result"), "done");
                EXPECT_EQ(line.at("bytesWritten").get<std::uintmax_t>(),
                          std::filesystem::file_size(line.at("target").get<std::string>()));
                ends.push_back(line.at("target"));
                continue;
            }
            ASSERT_EQ(event, "progress");
            for (const char* key : {"percent", "pictures", "picturesPerSecond", "speed",
                                    "bytesWritten", "bitRateKbps"})
                EXPECT_TRUE(line.at(key).is_number()) << key;
            EXPECT_TRUE(line.at("secondsLeft").is_number() || line.at("secondsLeft").is_null());
            const std::string now = line.at("stage");
            const auto at = std::find(order.begin(), order.end(), now);
            ASSERT_NE(at, order.end());
            ASSERT_GE(at, std::find(order.begin(), order.end(), stage)) << "stages in order";
            if (now != stage)
                percent = -1;
            stage = now;
            EXPECT_GE(line.at("percent").get<int>(), percent);
            EXPECT_LE(line.at("percent").get<int>(), 100);
            percent = line.at("percent");
        }
        EXPECT_EQ(ends.size(), 2u) << run.out;
        EXPECT_EQ(job, 2);
    }
}

// Where there is no terminal and no --progress, no progress lines: -v adds
// one line per stage, the log lines come once each; the levels below info
// leave out the log, and quiet prints nothing at all.
TEST(CliLogLevels, OneMeaningEach)
{
    TempDir dir;
    const std::string source = fixtureCopy(dir, "clip.avi");
    Outcome run = kestrel({"convert", source, "-v"});
    ASSERT_EQ(run.status, 0) << run.err;
    auto count = [](const std::string& text, const std::string& what) {
        int n = 0;
        for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++n;
        return n;
    };
    EXPECT_EQ(count(run.err, "kestrel: video stage\n"), 1) << run.err;
    EXPECT_EQ(count(run.err, "kestrel: multiplex stage\n"), 1) << run.err;
    EXPECT_EQ(count(run.err, "%"), 0) << run.err;
    EXPECT_EQ(count(run.out, "multiplexing complete."), 1) << run.out;

    const std::string gone = dir.file("gone.avi");
    const struct {
        std::vector<std::string> level;
        bool log;     // the conversion's log lines on stdout
        bool message; // the refusal on stderr
    } cases[] = {
        {{"--log-level", "quiet"}, false, false},
        {{"--log-level", "error"}, false, true},
        {{"-q"}, false, true},
        {{"--log-level", "warning"}, false, true},
        {{"--log-level", "info"}, true, true},
        {{"--log-level", "debug"}, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.level.back());
        std::vector<std::string> arguments = {"convert", source, "-y"};
        arguments.insert(arguments.end(), c.level.begin(), c.level.end());
        run = kestrel(arguments);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out.find("multiplexing complete.") != std::string::npos, c.log) << run.out;
        arguments[1] = gone;
        run = kestrel(arguments);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.err.find("gone.avi") != std::string::npos, c.message) << run.err;
        if (!c.message) {
            EXPECT_EQ(run.out + run.err, "");
        }
    }
    EXPECT_EQ(kestrel({"convert", source, "--log-level", "loud"}).status, 64);
    EXPECT_EQ(kestrel({"jobs", "list", "--progress", "json"}).status, 64);
}

// Help where users look: help COMMAND, version and -V, the nearest option
// or profile for a mistyped one, profiles in any case, and the profiles
// with the settings each makes.
TEST(CliHelp, WhereUsersLook)
{
    const Outcome help = kestrel({"help", "jobs", "run"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("--keep-going"), std::string::npos) << help.out;
    EXPECT_EQ(help.out, kestrel({"jobs", "run", "--help"}).out);
    EXPECT_NE(kestrel({"help"}).out.find("profiles"), std::string::npos);
    for (const std::vector<std::string>& version :
         {std::vector<std::string>{"version"}, {"-V"}, {"--version"}}) {
        const Outcome run = kestrel(version);
        SCOPED_TRACE(version.front());
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out.rfind("kestrel 1.1\nlibavcodec ", 0), 0u) << run.out;
        EXPECT_NE(run.out.find("video kernels: "), std::string::npos) << run.out;
    }

    TempDir dir;
    const std::string source = fixtureCopy(dir, "clip.avi");
    const struct {
        std::vector<std::string> arguments;
        const char* message;
        const char* hint;
    } mistakes[] = {
        {{"convert", source, "--profil", "vcd"},
         "kestrel: unknown option '--profil' for 'kestrel convert'",
         "kestrel: hint: did you mean '--profile'?"},
        {{"jobs", "run", "--keep-goign"}, "unknown option '--keep-goign'", "'--keep-going'"},
        {{"convert", source, "--profile", "VDC"},
         "'VDC' is not a profile; did you mean 'vcd'?",
         "--help' lists the options"},
        {{"help", "jbos"}, "kestrel: 'jbos' is not a command", "did you mean 'kestrel help jobs'?"},
        {{"convert", source, "--video-kbps", "2G"},
         "'2G' is no bit rate (2000, 2000k or 2M)",
         "--help"},
    };
    for (const auto& mistake : mistakes) {
        const Outcome run = kestrel(mistake.arguments);
        SCOPED_TRACE(mistake.message);
        EXPECT_EQ(run.status, 64);
        EXPECT_NE(run.err.find(mistake.message), std::string::npos) << run.err;
        EXPECT_NE(run.err.find(mistake.hint), std::string::npos) << run.err;
    }

    // Any case, and rates with units: the same job as the plain spelling.
    const std::string list = dir.file("jobs.dat");
    ASSERT_EQ(kestrel({"jobs", "add", source, "--profile", "Full-Screen", "--video-kbps", "1.2M",
                       "--job-list", list})
                  .status,
              0);
    const nlohmann::json job = listJson(list).at(0);
    EXPECT_EQ(job["profile"], "full-screen");
    EXPECT_EQ(job["videoKbps"], 1200);
    const Outcome made = kestrel({"convert", source, "-y", "--video-kbps", "2000k"});
    EXPECT_EQ(made.status, 0) << made.err;
    EXPECT_NE(made.out.find("video stream 1966.4 kbit/s (the 2000 kbit/s budget less 48 kbit/s of "
                            "audio and 32 kbit/s for the multiplex)"),
              std::string::npos)
        << made.out;

    // The profiles: every one, with what it sets for this source.
    const Outcome profiles = kestrel({"profiles", "--json", "--for", source});
    ASSERT_EQ(profiles.status, 0) << profiles.err;
    const nlohmann::json listed = nlohmann::json::parse(profiles.out);
    ASSERT_EQ(listed.size(), 7u);
    EXPECT_EQ(listed[6]["profile"], "vcd");
    EXPECT_EQ(listed[6]["videoStreamBitRate"], 1150000);
    EXPECT_EQ(listed[3]["profile"], "full-screen");
    EXPECT_EQ(listed[3]["videoKbps"], 480);
    EXPECT_EQ(listed[3]["videoStreamBitRate"],
              480 / 8 * 8192 - listed[3]["audioKbps"].get<int>() * 1024 - 32768);
    const Outcome text = kestrel({"profiles"});
    EXPECT_EQ(text.status, 0);
    EXPECT_NE(text.out.find("auto          chosen from the source"), std::string::npos) << text.out;
    EXPECT_EQ(kestrel({"profiles", "--for", dir.file("none.avi")}).status, 2);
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
    // What has been written, at what rate and speed.
    EXPECT_NE(screen.find(" MB  "), std::string::npos) << screen;
    EXPECT_NE(screen.find(" kbit/s  "), std::string::npos) << screen;
    EXPECT_NE(screen.find("x  "), std::string::npos) << screen;
}

} // namespace
} // namespace kestrel
