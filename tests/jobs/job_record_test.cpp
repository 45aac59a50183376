// SPDX-License-Identifier: GPL-2.0-or-later
#include "jobs/job_list.h"
#include "jobs/path_names.h"
#include "support/recording_owner.h"

#include <algorithm>
#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <limits>
#include <random>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kestrel {
namespace {

using testing::TempDir;

std::vector<std::uint8_t> readAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeAll(const std::string& path, const std::vector<std::uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

TEST(SizeText, ThresholdsAndFormats)
{
    const struct {
        std::int64_t size;
        const char* text;
    } cases[] = {
        {0, "    0B"},           {1023, " 1023B"},     {1024, "    1KB"},
        {1048575, " 1023KB"},    {1048576, " 1.00MB"}, {1073741824, " 1.00GB"},
        {3221225472, " 3.00GB"}, // beyond 2 GiB the size stays positive
    };
    for (const auto& c : cases)
        EXPECT_EQ(sizeText(c.size), c.text) << c.size;
}

TEST(ListTexts, AudioAndRateTexts)
{
    EXPECT_EQ(audioText(1, 11025, 8), "mono, 11kHz, 8bit");
    EXPECT_EQ(audioText(2, 44100, 16), "stereo,44kHz,16bit");
    EXPECT_EQ(audioRateText(224), " 224KB");
    EXPECT_EQ(fpsText(15.0), "15.00");
    JobSettings settings;
    settings.videoRateKB = 145;
    EXPECT_EQ(videoRateText(settings, true), " 145KB");
    settings.videoCdFormat = 1;
    EXPECT_EQ(videoRateText(settings, true), " 140KB");
    EXPECT_EQ(videoRateText(settings, false), "140KB");
}

TEST(PathNames, SplitAsTheDriverNeeds)
{
    EXPECT_EQ(FileNamePart("/video/clip.part1.avi"), "clip.part1.avi");
    EXPECT_EQ(StripExtension(FileNamePart("/video/clip.part1.avi")), "clip.part1");
    EXPECT_EQ(StripExtension("clip.avi"), "clip");
    // A dot at the start of a name does not begin an extension.
    EXPECT_EQ(StripExtension(".hidden"), ".hidden");
    // A dot in a folder name does not count; the search for an extension stops at the last slash.
    EXPECT_EQ(StripExtension("/in.d/clip"), "/in.d/clip");
    EXPECT_EQ(ExtensionPart("/out/film.mpg"), ".mpg");
    EXPECT_EQ(ExtensionPart("/out.d/film"), "");
    EXPECT_EQ(FolderPart("/out/film.mpg"), "/out");
    EXPECT_EQ(FolderPart("film.mpg"), "");
    // For a file directly under the root the slash is kept, since an empty result already means
    // that the path names no folder.
    EXPECT_EQ(FolderPart("/film.mpg"), "/");
}

ConversionJob sampleJob(const std::string& target)
{
    ConversionJob job;
    job.name.set("clip");
    job.status.set("Waiting");
    job.videoText.set("96x64, 24bpp");
    job.targetPath.set(target);
    job.sourcePath.set("/in/clip.avi");
    job.outputPath.set(target);
    job.profileState.set(" 6  4  1");
    job.settings.videoCdFormat = 1;
    job.settings.frameRateCode = 3;
    job.settings.audioRateIndex = 10;
    job.settings.videoKbps = -1;
    return job;
}

TEST(JobRecord, FieldsSitAtTheirOffsets)
{
    ConversionJob job = sampleJob("/out/clip.mpg");
    std::vector<std::uint8_t> record(ConversionJob::kRecordSize, 0xEE);
    job.serialize(record.data());
    auto text = [&](std::size_t offset) {
        return std::string(reinterpret_cast<char*>(&record[offset]));
    };
    EXPECT_EQ(text(0), "clip");
    EXPECT_EQ(text(32), "Waiting");
    EXPECT_EQ(text(48), "96x64, 24bpp");
    EXPECT_EQ(text(248), "/out/clip.mpg");
    EXPECT_EQ(text(503), "/in/clip.avi");
    EXPECT_EQ(text(758), "/out/clip.mpg");
    EXPECT_EQ(text(1013), " 6  4  1");
    // Settings: index 5 videoCdFormat, 7 videoKbps (-1), 13 frameRateCode, 14 audioRateIndex.
    auto setting = [&](int index) {
        const std::uint8_t* p = &record[1268 + 4 * index];
        return std::int32_t(p[0] | p[1] << 8 | p[2] << 16 | std::uint32_t(p[3]) << 24);
    };
    EXPECT_EQ(setting(5), 1);
    EXPECT_EQ(setting(7), -1);
    EXPECT_EQ(setting(9), 20);
    EXPECT_EQ(setting(13), 3);
    EXPECT_EQ(setting(14), 10);
    EXPECT_EQ(setting(15), 1);
}

TEST(JobListFile, LoadsWholeRecordsAndRoundTripsByteExactly)
{
    TempDir dir;
    // Three records of arbitrary bytes (texts with junk after their NULs,
    // as files of other origins have) plus a partial fourth.
    std::mt19937 random(7);
    std::vector<std::uint8_t> bytes(3 * ConversionJob::kRecordSize + 100);
    for (auto& b : bytes)
        b = std::uint8_t(random());
    const std::string path = dir.file("jobList.dat");
    writeAll(path, bytes);

    JobList list;
    list.load(path);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list.partialRecordBytes(), 100u);

    // The partial record is not dropped by a save: the save is refused,
    // with a reason, and the file stays as it was.
    std::string error;
    EXPECT_FALSE(list.save(path, &error));
    EXPECT_NE(error.find("partial record (100 bytes)"), std::string::npos) << error;
    EXPECT_EQ(readAll(path), bytes);

    // Cut to whole records, the list round-trips byte for byte.
    bytes.resize(3 * ConversionJob::kRecordSize);
    writeAll(path, bytes);
    JobList whole;
    whole.load(path);
    ASSERT_EQ(whole.size(), 3u);
    EXPECT_EQ(whole.partialRecordBytes(), 0u);
    const std::string copy = dir.file("copy.dat");
    ASSERT_TRUE(whole.save(copy));
    EXPECT_EQ(readAll(copy), bytes);
}

TEST(JobListFile, EmptyListMissingFileAndEditedList)
{
    TempDir dir;
    JobList empty;
    empty.load(dir.file("missing.dat"));
    EXPECT_EQ(empty.size(), 0u);
    ASSERT_TRUE(empty.save(dir.file("sub/dir/jobList.dat")));
    EXPECT_TRUE(readAll(dir.file("sub/dir/jobList.dat")).empty());

    JobList list;
    list.append(std::make_unique<ConversionJob>(sampleJob("/out/a.mpg")));
    list.append(std::make_unique<ConversionJob>(sampleJob("/out/b.mpg")));
    const std::string path = dir.file("jobList.dat");
    ASSERT_TRUE(list.save(path));
    JobList again;
    again.load(path);
    ASSERT_EQ(again.size(), 2u);
    again.findJob("/out/b.mpg")->status.set("Done");
    ASSERT_TRUE(again.save(path));
    JobList third;
    third.load(path);
    EXPECT_EQ(third.at(1).status.view(), "Done");
    EXPECT_EQ(third.at(0).status.view(), "Waiting");
    EXPECT_EQ(third.at(1).settings, again.at(1).settings);
}

TEST(JobListFile, FailedSaveKeepsTheOldList)
{
    TempDir dir;
    const std::string path = dir.file("jobList.dat");
    JobList one;
    one.append(std::make_unique<ConversionJob>(sampleJob("/out/a.mpg")));
    ASSERT_TRUE(one.save(path));
    const auto before = readAll(path);

    // A save that runs out of space half-way (file size limit: the write
    // fails with EFBIG) must leave the old file as it was.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{2000, 2000};
        setrlimit(RLIMIT_FSIZE, &limit);
        JobList three;
        for (const char* target : {"/out/a.mpg", "/out/b.mpg", "/out/c.mpg"})
            three.append(std::make_unique<ConversionJob>(sampleJob(target)));
        std::string error;
        const bool saved = three.save(path, &error);
        _exit(!saved && !error.empty() ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the save must report its failure";
    EXPECT_EQ(readAll(path), before);
    // No temporary file is left behind.
    int entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path()))
        ++entries;
    EXPECT_EQ(entries, 1);
}

TEST(JobSettingsRanges, EachSettingOutsideItsRangeIsRefusedByName)
{
    const JobSettings valid = sampleJob("/out/a.mpg").settings;
    EXPECT_EQ(settingsProblem(valid), "");
    constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
    constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
    const struct {
        const char* field;
        std::int32_t value;
        bool cropping; // with cropEnabled 1
    } cases[] = {
        {"cropEnabled", 2, false},
        {"fixedFrameRate", -1, false},
        {"ignoreReadErrors", 7, false},
        {"jointStereo", 2, false},
        {"useParameterFile", 64, false},
        {"useParameterFile", -1, false},
        // A two-bit choice (fitting in bits 2-3, deinterlacing in 4-5) of 3.
        {"useParameterFile", 12, false},
        {"useParameterFile", 49, false},
        {"videoCdFormat", kMin, false},
        {"videoOnly", 2, false},
        {"videoKbps", -2, false},
        {"videoKbps", kMax, false},
        {"videoRateKB", -1, false},
        {"videoRateKB", 12800, false},
        {"vbvBufferSize", 9, false},
        {"vbvBufferSize", 31, false},
        {"cropHeight", 0, true},
        {"cropHeight", 4097, true},
        {"searchMagnitude", 5, false},
        {"cropWidth", 0, true},
        {"cropWidth", 16000, true},
        {"frameRateCode", 0, false},
        {"frameRateCode", 6, false},
        {"frameRateCode", kMax, false},
        {"audioRateIndex", 14, false},
        {"audioRateIndex", -1, false},
        {"audioRateIndex", kMin, false},
        {"audioRateRow", 2, false},
        {"audioRateRow", -1, false},
    };
    static const char* const kFields[JobSettings::kCount] = {
        "cropEnabled",      "fixedFrameRate", "ignoreReadErrors", "jointStereo",
        "useParameterFile", "videoCdFormat",  "videoOnly",        "videoKbps",
        "videoRateKB",      "vbvBufferSize",  "cropHeight",       "searchMagnitude",
        "cropWidth",        "frameRateCode",  "audioRateIndex",   "audioRateRow"};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.field) + " = " + std::to_string(c.value));
        JobSettings s = valid;
        s.fixedFrameRate = 1;
        if (c.cropping) {
            s.cropEnabled = 1;
            s.cropWidth = 352;
            s.cropHeight = 240;
        }
        const int index =
            int(std::find_if(std::begin(kFields), std::end(kFields),
                             [&](const char* f) { return std::string(f) == c.field; }) -
                std::begin(kFields));
        ASSERT_LT(index, JobSettings::kCount);
        s[index] = c.value;
        const std::string problem = settingsProblem(s);
        EXPECT_NE(
            problem.find(std::string("setting ") + c.field + " is " + std::to_string(c.value)),
            std::string::npos)
            << problem;
    }

    // What only applies sometimes: the crop size without cropping, the
    // audio rate of a video-only job, the code of a rate taken from the
    // source.
    JobSettings s = valid;
    s.cropWidth = 0;
    s.cropHeight = 16000;
    s.videoOnly = 1;
    s.audioRateIndex = -1;
    s.audioRateRow = 99;
    s.fixedFrameRate = 0;
    s.frameRateCode = 0;
    EXPECT_EQ(settingsProblem(s), "");
    // The edges are in range.
    s = valid;
    s.cropEnabled = 1;
    s.cropWidth = s.cropHeight = 4096;
    s.videoRateKB = kMaxVideoRateKB;
    s.videoKbps = -1;
    s.audioRateIndex = 13;
    s.audioRateRow = 0;
    s.frameRateCode = 5;
    EXPECT_EQ(settingsProblem(s), "");
}

// The places are tried in order: the list's own variable, then the configuration folder, then
// .config under the home folder. Each is unset before the next is tested, as an earlier one would
// hide it.
TEST(JobListLocation, EnvironmentChoosesTheFile)
{
    const char* saved = std::getenv("KESTREL_JOB_LIST");
    // The value is copied because the pointer from getenv may no longer be valid once setenv
    // changes the variable.
    const std::string keep = saved ? saved : "";
    setenv("KESTREL_JOB_LIST", "/tmp/x/jobs.dat", 1);
    EXPECT_EQ(defaultJobListPath(), "/tmp/x/jobs.dat");
    unsetenv("KESTREL_JOB_LIST");
    setenv("XDG_CONFIG_HOME", "/cfg", 1);
    EXPECT_EQ(defaultJobListPath(), "/cfg/kestrel/jobList.dat");
    unsetenv("XDG_CONFIG_HOME");
    setenv("HOME", "/home/u", 1);
    EXPECT_EQ(defaultJobListPath(), "/home/u/.config/kestrel/jobList.dat");
    if (saved)
        setenv("KESTREL_JOB_LIST", keep.c_str(), 1);
}

} // namespace
} // namespace kestrel
