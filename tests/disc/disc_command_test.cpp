// SPDX-License-Identifier: GPL-2.0-or-later
// The command line's verify and disc, and the capacity messages of probe
// and jobs list, as a user runs them.
#include "disc/disc_image.h"
#include "disc/disc_test_support.h"
#include "mux/mux_test_support.h"
#include "support/recording_owner.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kestrel {
namespace {

using testing::TempDir;

struct CliRun {
    int status = -1;
    std::string output; // stdout and stderr
};

CliRun kestrel(const std::vector<std::string>& arguments, const std::string& list = {})
{
    std::vector<std::string> argv = {KESTREL_CLI};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    if (!list.empty()) {
        argv.push_back("--job-list");
        argv.push_back(list);
    }
    CliRun run;
    run.status = runProgram(argv, "", &run.output);
    return run;
}

TEST(VerifyCommand, VerdictAndExitStatus)
{
    TempDir dir;
    ASSERT_TRUE(testing::convertSample(dir.path().string(), dir.file("clean.mpg"), 2, false));
    const auto bytes = testing::readFileBytes(dir.file("clean.mpg"));
    testing::writeFileBytes(dir.file("cut.mpg"),
                            std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 30000));
    testing::writeFileBytes(dir.file("late.mpg"),
                            testing::withPaddingSectors(bytes, 2324, 40, 150));
    testing::writeFileBytes(dir.file("text.mpg"), {'n', 'o', '\n'});
    struct Case {
        const char* file;
        int status;
        const char* verdict;
    } cases[] = {
        {"clean.mpg", 0,
         "clean: Video CD (NTSC, 352x240), 2.0 s, plays on a drive at 75 sectors/s"},
        {"cut.mpg", 1, "not clean: truncated: the file ends inside a packet"},
        {"late.mpg", 1, "arrive after their time at 75 sectors/s"},
        {"text.mpg", 1, "not an MPEG-1 system stream"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const CliRun text = kestrel({"verify", dir.file(c.file)});
        EXPECT_EQ(text.status, c.status) << text.output;
        EXPECT_NE(text.output.find(c.verdict), std::string::npos) << text.output;
        const CliRun json = kestrel({"verify", "--json", dir.file(c.file)});
        EXPECT_EQ(json.status, c.status);
        const auto parsed = nlohmann::json::parse(json.output, nullptr, false);
        ASSERT_FALSE(parsed.is_discarded()) << json.output;
        EXPECT_EQ(parsed["clean"], c.status == 0);
        EXPECT_NE(parsed["verdict"].get<std::string>().find(c.verdict), std::string::npos);
    }
    const CliRun figures = kestrel({"verify", "--json", dir.file("clean.mpg")});
    const auto parsed = nlohmann::json::parse(figures.output);
    EXPECT_EQ(parsed["system"]["sectorSize"], 2324);
    EXPECT_EQ(parsed["arrival"]["bytesPerSecond"], 174300.0);
    EXPECT_EQ(parsed["arrival"]["video"]["late"], 0);
    EXPECT_EQ(parsed["video"]["underflows"], 0);
}

// Jobs of 40 minutes each: one fits on a disc, two do not.
TEST(DiscCommand, CapacityIsToldBeforeAnythingIsConverted)
{
    TempDir dir;
    const std::string list = dir.file("jobList.dat");
    const std::string source = dir.file("long.avi");
    ASSERT_EQ(kestrel({"sample", source, "--size", "32x32", "--fps", "1", "--seconds", "2400",
                       "--depth", "8", "--audio", "11025:2:8"})
                  .status,
              0);
    const CliRun probe = kestrel({"probe", source});
    EXPECT_NE(probe.output.find("videoCd: fits on 1 CD (33.8 min left of 74 min)"),
              std::string::npos)
        << probe.output;
    for (const char* target : {"a.mpg", "b.mpg"})
        ASSERT_EQ(
            kestrel({"jobs", "add", "-q", "--profile", "vcd", source, "-o", dir.file(target)}, list)
                .status,
            0);
    const CliRun listed = kestrel({"jobs", "list"}, list);
    EXPECT_NE(listed.output.find("Video CD job 1: fits on 1 CD (33.8 min left of 74 min)"),
              std::string::npos)
        << listed.output;
    EXPECT_NE(listed.output.find("Video CD jobs together: needs 2 CDs of 74 min"),
              std::string::npos)
        << listed.output;
    const CliRun json = kestrel({"jobs", "list", "--json"}, list);
    EXPECT_EQ(nlohmann::json::parse(json.output)[1]["disc"],
              "fits on 1 CD (33.8 min left of 74 min)");

    if (!findProgram("vcdimager"))
        GTEST_SKIP() << "vcdimager is not installed";
    const CliRun refused = kestrel({"disc", "-o", dir.file("disc")}, list);
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.output.find("the tracks need 2 CDs of 74 min"), std::string::npos)
        << refused.output;
    EXPECT_NE(refused.output.find("the first 1 fit on one (up to job 1 (long))"), std::string::npos)
        << refused.output;
    const CliRun small = kestrel({"disc", "--capacity", "30min", "1"}, list);
    EXPECT_EQ(small.status, 1);
    EXPECT_NE(small.output.find("is longer than a disc: convert it with --split-at-disc"),
              std::string::npos)
        << small.output;
    // Nothing was converted.
    EXPECT_FALSE(std::filesystem::exists(dir.file("a.mpg")));
    EXPECT_NE(kestrel({"jobs", "list"}, list).output.find("Waiting"), std::string::npos);
}

TEST(DiscCommand, TwoWaitingJobsAreConvertedAndMadeIntoOneImage)
{
    if (!findProgram("vcdimager"))
        GTEST_SKIP() << "vcdimager is not installed";
    TempDir dir;
    const std::string list = dir.file("jobList.dat");
    ASSERT_EQ(
        kestrel({"sample", dir.file("a.avi"), "--size", "176x144", "--fps", "25", "--seconds", "3"})
            .status,
        0);
    ASSERT_EQ(
        kestrel({"sample", dir.file("b.avi"), "--size", "176x144", "--fps", "25", "--seconds", "2"})
            .status,
        0);
    for (const char* name : {"a", "b"})
        ASSERT_EQ(kestrel({"jobs", "add", "-q", "--profile", "vcd", "--frame-rate", "25",
                           dir.file(std::string(name) + ".avi")},
                          list)
                      .status,
                  0);
    const CliRun made = kestrel({"disc", "-q", "-o", dir.file("films"), "--label", "films"}, list);
    ASSERT_EQ(made.status, 0) << made.output;
    EXPECT_TRUE(std::filesystem::exists(dir.file("a.mpg")));
    EXPECT_TRUE(std::filesystem::exists(dir.file("b.mpg")));
    const DiscInfo info = readDiscImage(dir.file("films.cue"));
    ASSERT_TRUE(info.ok) << info.message;
    EXPECT_EQ(info.format, "VCD 2.0");
    EXPECT_EQ(info.volumeId, "FILMS");
    ASSERT_EQ(info.tracks.size(), 2u);
    EXPECT_NEAR(info.tracks[0].seconds, 3.0, 0.25);
    EXPECT_NEAR(info.tracks[1].seconds, 2.0, 0.25);
    const CliRun listed = kestrel({"jobs", "list"}, list);
    EXPECT_EQ(listed.output.find("Waiting"), std::string::npos) << listed.output;

    // Made again: the image exists and is kept without -y.
    const CliRun again = kestrel({"disc", "-o", dir.file("films")}, list);
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.output.find("exists (-y replaces it)"), std::string::npos) << again.output;
    // A file that is no Video CD stream is named.
    testing::writeFileBytes(dir.file("text.mpg"), {'n', 'o'});
    const CliRun wrong = kestrel({"disc", "-y", dir.file("a.mpg"), dir.file("text.mpg")}, list);
    EXPECT_EQ(wrong.status, 1);
    EXPECT_NE(wrong.output.find("text.mpg is not a Video CD stream"), std::string::npos)
        << wrong.output;
}

// A job converted in parts makes an image of each, named after the job.
TEST(DiscCommand, SplitJobMakesAnImageOfEachPart)
{
    if (!findProgram("vcdimager"))
        GTEST_SKIP() << "vcdimager is not installed";
    TempDir dir;
    const std::string list = dir.file("jobList.dat");
    ASSERT_EQ(kestrel({"sample", dir.file("film.avi"), "--size", "176x144", "--fps", "25",
                       "--seconds", "3"})
                  .status,
              0);
    ASSERT_EQ(kestrel({"jobs", "add", "-q", "--profile", "vcd", "--frame-rate", "25",
                       dir.file("film.avi")},
                      list)
                  .status,
              0);
    ASSERT_EQ(kestrel({"jobs", "run", "-q", "--split-duration", "1.2"}, list).status, 0);
    EXPECT_NE(kestrel({"jobs", "list"}, list).output.find("Video CD job 1: 3 parts, a CD each"),
              std::string::npos);
    const CliRun made = kestrel({"disc", "-q", "1"}, list);
    ASSERT_EQ(made.status, 0) << made.output;
    for (const char* name : {"film-1.cue", "film-2.cue", "film-3.cue"}) {
        SCOPED_TRACE(name);
        const DiscInfo info = readDiscImage(dir.file(name));
        ASSERT_TRUE(info.ok) << info.message;
        ASSERT_EQ(info.tracks.size(), 1u);
        EXPECT_NEAR(info.tracks[0].seconds, name[5] == '3' ? 0.6 : 1.2, 0.2);
    }
}

} // namespace
} // namespace kestrel
