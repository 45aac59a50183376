// SPDX-License-Identifier: GPL-2.0-or-later
// The audio stage running beside the video stage: the same bytes, log,
// boxes, return codes and files as when the stages run one after the other.
#include "avi/avi_sample.h"
#include "jobs/conversion_driver.h"
#include "jobs/encoder_stages.h"
#include "jobs/job_list.h"
#include "pipeline/cpu_budget.h"
#include "support/recording_owner.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <sched.h>
#include <thread>

namespace kestrel {
namespace {

using testing::fileContents;
using testing::fixturePath;
using testing::RecordedBox;
using testing::RecordingOwner;
using testing::TempDir;

std::vector<std::string> filesIn(const std::filesystem::path& dir)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// What a run leaves: its result, log (the elapsed time line aside, which
// counts wall seconds), boxes, flags and the folder's files and bytes.
struct Outcome {
    int result = 0;
    std::vector<std::string> log;
    std::vector<std::string> boxes;
    // The log's length when each box was shown.
    std::vector<std::size_t> boxAt;
    bool stopRequested = false;
    bool closePending = false;
    std::vector<std::string> files;
    std::string target;
    // Every file the run left in the target's folder (the parts of a split
    // stream among them), in the order of `files`.
    std::vector<std::string> contents;
};

void expectSame(const Outcome& a, const Outcome& b)
{
    EXPECT_EQ(a.result, b.result);
    EXPECT_EQ(a.log, b.log);
    EXPECT_EQ(a.boxes, b.boxes);
    EXPECT_EQ(a.boxAt, b.boxAt);
    EXPECT_EQ(a.stopRequested, b.stopRequested);
    EXPECT_EQ(a.closePending, b.closePending);
    EXPECT_EQ(a.files, b.files);
    EXPECT_TRUE(a.target == b.target) << "the targets differ";
    EXPECT_TRUE(a.contents == b.contents) << "the files left differ";
}

Outcome convert(ConversionStages& stages, const std::string& source, int threads,
                bool videoCd = false, bool quality = false,
                const std::function<void(CurrentJob&)>& adjust = {})
{
    TempDir dir;
    RecordingOwner owner;
    Outcome out;
    owner.whileShown = [&](const RecordedBox&) { out.boxAt.push_back(owner.logLines.size()); };
    ConversionContext context;
    context.owner = &owner;
    ConversionJob job;
    job.sourcePath.set(source);
    job.outputPath.set(dir.file("film.mpg"));
    job.settings.fixedFrameRate = 1;
    job.settings.frameRateCode = 2;
    job.settings.audioRateIndex = 10;
    job.settings.videoKbps = 1160;
    job.settings.videoRateKB = 145;
    job.settings.videoCdFormat = videoCd;
    if (quality)
        job.settings.useParameterFile |= kQualityTuningBit;
    CurrentJob current = handOverJob(job);
    if (adjust)
        adjust(current);
    ConversionDriver driver(context, stages);
    driver.setThreads(threads);
    out.result = driver.run(current);
    for (const std::string& line : owner.logLines) {
        if (line.starts_with("elapsed time"))
            continue;
        std::string named = line == dir.file("film.mpg") ? "<target>" : line;
        // The parts of a split stream are named in their lines.
        const std::string folder = dir.path().string();
        for (std::size_t at; (at = named.find(folder)) != std::string::npos;)
            named.replace(at, folder.size(), "<folder>");
        out.log.push_back(named);
    }
    for (const auto& box : owner.boxes)
        out.boxes.push_back(box.text);
    out.stopRequested = owner.stopRequested;
    out.closePending = owner.closePending;
    out.files = filesIn(dir.path());
    out.target = fileContents(dir.file("film.mpg"));
    for (const std::string& name : out.files)
        out.contents.push_back(fileContents(dir.file(name)));
    return out;
}

TEST(AudioBesideVideo, TargetsAreByteIdenticalForOneTwoAndEightThreads)
{
    TempDir clips;
    AviSampleOptions options;
    options.width = 352;
    options.height = 240;
    options.fpsNumerator = 30000;
    options.fpsDenominator = 1001;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    options.seconds = 2.0;
#else
    options.seconds = 10.0;
#endif
    const std::string clip = clips.file("clip.avi");
    ASSERT_TRUE(writeSampleAvi(clip, options));
    const struct {
        std::string source;
        bool videoCd;
    } cases[] = {
        {clip, true},
        {fixturePath("rgb24_s16_stereo_44k.avi"), false},
        {fixturePath("ntsc_352x240_2997_s16_stereo_44k.avi"), true},
        {fixturePath("pal8_u8_mono_11k.avi"), false},
        {fixturePath("rgb24_adpcm_mono_44k.avi"), false},
    };
    for (const auto& c : cases) {
        for (bool quality : {false, true}) {
            SCOPED_TRACE(c.source + (quality ? " quality" : " classic"));
            const Outcome one = convert(*makeEncoderStages(), c.source, 1, c.videoCd, quality);
            ASSERT_EQ(one.result, kDriverDone);
            ASSERT_GT(one.target.size(), 2048u);
            for (int threads : {2, 8}) {
                SCOPED_TRACE(threads);
                expectSame(convert(*makeEncoderStages(), c.source, threads, c.videoCd, quality),
                           one);
            }
        }
    }
}

// With threads to spare, the packs are written while the video stage writes
// its stream; the jobs of every kind give what the stages in turn give.
TEST(StreamedMultiplex, EveryKindOfJobGivesTheBytesOfTheStagesInTurn)
{
    TempDir clips;
    AviSampleOptions options;
    options.width = 352;
    options.height = 240;
    options.fpsNumerator = 30000;
    options.fpsDenominator = 1001;
    options.seconds = 5.0;
    const std::string clip = clips.file("clip.avi");
    ASSERT_TRUE(writeSampleAvi(clip, options));
    const struct {
        const char* name;
        std::string source;
        bool videoCd;
        std::function<void(CurrentJob&)> adjust;
        std::size_t files;
    } cases[] = {
        {"Video CD", clip, true, {}, 1},
        {"sound and pictures", fixturePath("rgb24_s16_stereo_44k.avi"), false, {}, 1},
        {"video only", clip, false, [](CurrentJob& job) { job.settings.videoOnly = 1; }, 1},
        {"split parts", clip, true, [](CurrentJob& job) { job.splitSeconds = 2; }, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome inTurn =
            convert(*makeEncoderStages(), c.source, 1, c.videoCd, false, c.adjust);
        ASSERT_EQ(inTurn.result, kDriverDone);
        ASSERT_EQ(inTurn.files.size(), c.files);
        for (const std::string& content : inTurn.contents)
            EXPECT_GT(content.size(), 2048u);
        for (int threads : {2, 4}) {
            SCOPED_TRACE(threads);
            expectSame(convert(*makeEncoderStages(), c.source, threads, c.videoCd, false, c.adjust),
                       inTurn);
        }
    }
}

// A run keeps one set of stages for all its jobs: the second conversion of
// a file must give what the first gave, warnings and bytes alike.
TEST(EncoderStages, NothingCarriesOverToTheNextJob)
{
    for (const bool quality : {false, true}) {
        for (const char* name :
             {"ntsc_352x240_2997_s16_stereo_44k.avi", "rgb24_s16_stereo_44k.avi"}) {
            SCOPED_TRACE(std::string(name) + (quality ? " quality" : " classic"));
            const auto stages = makeEncoderStages();
            const Outcome first = convert(*stages, fixturePath(name), 1, true, quality);
            ASSERT_EQ(first.result, kDriverDone);
            expectSame(convert(*stages, fixturePath(name), 1, true, quality), first);
            expectSame(convert(*makeEncoderStages(), fixturePath(name), 1, true, quality), first);
        }
    }
}

// Real audio stage; a video stage that waits until the audio stage has
// started (when it runs beside it) and then stops or fails. The audio stage
// may be told to fail at once, and asks its own question first.
class ScriptedStages : public ConversionStages {
public:
    void encodeVideo(const std::string& path, ConversionContext& context) override
    {
        std::ofstream(path) << "video";
        StageReporter reporter(context.owner);
        reporter.ReportLog("video stage runs");
        if (waitForAudio) {
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (!audioStarted && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            EXPECT_TRUE(audioStarted);
            if (audioFails) {
                // The failure is held: the stage's box waits for its turn.
                while (!audioAsked && std::chrono::steady_clock::now() < until)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        if (stopDuringVideo)
            context.owner->requestStop();
        if (failDuringVideo)
            reporter.ReportFailure();
    }
    void encodeAudio(const std::string& path, ConversionContext& context) override
    {
        audioStarted = true;
        StageReporter reporter(context.owner);
        reporter.ReportLog("audio stage runs");
        reporter.ReportStatus("audio status");
        audioAsked = true;
        if (reporter.messageBox("Go on with the audio?", BoxIcon::Question, BoxButtons::YesNo) !=
                BoxAnswer::Yes ||
            audioFails) {
            reporter.ReportFailure();
            return;
        }
        m_real->encodeAudio(path, context);
    }
    void multiplex(const std::string& video, const std::string& audio, const std::string& target,
                   ConversionContext& context) override
    {
        m_real->multiplex(video, audio, target, context);
    }
    bool audioBesideVideo() const override { return true; }

    // These four are set before the conversion starts and only read by the stages, so plain bools
    // will do.
    bool waitForAudio = false;
    bool stopDuringVideo = false;
    bool failDuringVideo = false;
    bool audioFails = false;
    // Written by the audio stage and polled by the video stage on another thread, hence atomic.
    std::atomic<bool> audioStarted{false};
    std::atomic<bool> audioAsked{false};

private:
    std::unique_ptr<ConversionStages> m_real = makeEncoderStages();
};

TEST(AudioBesideVideo, StopsAndFailuresEndTheJobAsWhenTheStagesRunInTurn)
{
    const struct {
        const char* name;
        bool stopDuringVideo;
        bool failDuringVideo;
        bool audioFails;
        int result; // 0: whatever the run in turn gives
    } cases[] = {
        {"stop during the video stage", true, false, false, kDriverStopped},
        {"failure of the video stage", false, true, false, kDriverStopped},
        {"failure of the audio stage", false, false, true, kDriverStopped},
        {"no trouble", false, false, false, 0},
    };
    const std::string source = fixturePath("rgb24_s16_stereo_44k.avi");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The video stage here writes no real stream: the multiplexer then
        // refuses it, which ends the job as a stop too.
        ScriptedStages inTurn;
        inTurn.stopDuringVideo = c.stopDuringVideo;
        inTurn.failDuringVideo = c.failDuringVideo;
        inTurn.audioFails = c.audioFails;
        const Outcome expected = convert(inTurn, source, 1);
        if (c.result != 0) {
            EXPECT_EQ(expected.result, c.result);
        }
        EXPECT_FALSE(inTurn.audioStarted && (c.stopDuringVideo || c.failDuringVideo));

        ScriptedStages beside;
        beside.waitForAudio = true;
        beside.stopDuringVideo = c.stopDuringVideo;
        beside.failDuringVideo = c.failDuringVideo;
        beside.audioFails = c.audioFails;
        expectSame(convert(beside, source, 2), expected);
        EXPECT_TRUE(beside.audioStarted);
        // Nothing is left beside the target but what the run in turn leaves.
        EXPECT_TRUE(expected.files.empty() ||
                    expected.files == std::vector<std::string>{"film.mpg"});
    }
}

TEST(AudioBesideVideo, ThreadCountComesFromTheEnvironment)
{
    const char* saved = std::getenv("KESTREL_THREADS");
    const std::string keep = saved ? saved : "";
    const auto cores = unsigned(usableCpus());
    const struct {
        const char* value;
        int threads;
    } cases[] = {{"1", 1},           {"8", 8},        {"0", int(cores)}, {"two", int(cores)},
                 {"3x", int(cores)}, {"", int(cores)}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        ::setenv("KESTREL_THREADS", c.value, 1);
        EXPECT_EQ(conversionThreads(), c.threads);
    }
    // Without the variable: what the affinity mask allows, here narrowed
    // to two processors (on this thread, which asks).
    ::unsetenv("KESTREL_THREADS");
    cpu_set_t all;
    CPU_ZERO(&all);
    ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
    if (CPU_COUNT(&all) >= 2) {
        cpu_set_t two;
        CPU_ZERO(&two);
        for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu) {
            if (CPU_ISSET(cpu, &all)) {
                CPU_SET(cpu, &two);
                ++taken;
            }
        }
        ASSERT_EQ(::sched_setaffinity(0, sizeof two, &two), 0);
        EXPECT_EQ(conversionThreads(), std::min(2, usableCpus()));
        EXPECT_LE(conversionThreads(), 2);
        ASSERT_EQ(::sched_setaffinity(0, sizeof all, &all), 0);
    }
    if (saved)
        ::setenv("KESTREL_THREADS", keep.c_str(), 1);
}

} // namespace
} // namespace kestrel
