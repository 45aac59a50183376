// SPDX-License-Identifier: GPL-2.0-or-later
// Every message the command line puts a hint after, raised where the system
// raises it (the job list, the Options dialog's model, the driver, the
// stages), from a real bad input wherever one is cheap to make: it reaches
// the front end with its id, and the console prints its hint.
#include "avi/avi_sample.h"
#include "cli/console_front_end.h"
#include "cli/hints.h"
#include "jobs/conversion_driver.h"
#include "jobs/encoder_stages.h"
#include "jobs/job_editing.h"
#include "jobs/job_list.h"
#include "jobs/job_options.h"
#include "jobs/source_checks.h"
#include "support/recording_owner.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>

namespace kestrel::cli {
namespace {

using testing::fileContents;
using testing::fixturePath;
using testing::TempDir;

// Hands everything on to the console and keeps the ids that came with it.
class IdObserver : public RunObserver {
public:
    explicit IdObserver(ConsoleObserver& console) : m_console(console) {}
    void onLogLine(const std::string& line, MessageId id) override
    {
        lineIds.push_back(id);
        m_console.onLogLine(line, id);
    }
    void onProgress(int) override {}
    std::vector<MessageId> lineIds;

private:
    ConsoleObserver& m_console;
};

class IdPrompter : public Prompter {
public:
    explicit IdPrompter(ConsolePrompter& console) : m_console(console) {}
    BoxAnswer ask(const BoxRequest& request) override
    {
        boxIds.push_back(request.id);
        return m_console.ask(request);
    }
    std::vector<MessageId> boxIds;

private:
    ConsolePrompter& m_console;
};

// The front end of one case: the console's observer and prompter, behind
// the recorders, and an owner for the driver and the stages.
struct FrontEnd {
    ConsoleObserver consoleObserver{Verbosity::Info, false};
    ConsolePrompter consolePrompter{true, &consoleObserver};
    IdObserver observer{consoleObserver};
    IdPrompter prompter{consolePrompter};
    EncoderOwner owner{&observer, &prompter};
};

// A copy of a file with one entry of its index cut to a few bytes: the
// third chunk of the stream `chunkId` ("00db" pictures, "01wb" sound) can
// no longer be read whole.
std::string withCutChunk(const std::string& source, const std::string& target, const char* chunkId)
{
    std::string bytes = fileContents(source);
    const std::size_t index = bytes.rfind("idx1");
    if (index == std::string::npos)
        return {};
    int seen = 0;
    for (std::size_t at = index + 8; at + 16 <= bytes.size(); at += 16) {
        if (bytes.compare(at, 4, chunkId) == 0 && ++seen == 3) {
            const std::uint32_t size = 100;
            std::memcpy(&bytes[at + 12], &size, sizeof size);
            std::ofstream(target, std::ios::binary) << bytes;
            return target;
        }
    }
    return {};
}

std::string patchedCopy(const std::string& source, const std::string& target,
                        const std::string& from, const std::string& to)
{
    std::string bytes = fileContents(source);
    for (std::size_t at = bytes.find(from); at != std::string::npos; at = bytes.find(from, at))
        bytes.replace(at, from.size(), to);
    std::ofstream(target, std::ios::binary) << bytes;
    return target;
}

// Runs one job through the driver and the real stages.
void convert(FrontEnd& f, const std::string& source, const std::string& target,
             const std::function<void(JobSettings&)>& change = {})
{
    ConversionJob job;
    job.sourcePath.set(source);
    job.outputPath.set(target);
    job.settings.fixedFrameRate = 1;
    job.settings.frameRateCode = 2;
    job.settings.audioRateIndex = 6;
    job.settings.videoKbps = 1160;
    job.settings.videoRateKB = 145;
    job.settings.ignoreReadErrors = 0;
    if (change)
        change(job.settings);
    CurrentJob current = handOverJob(job);
    ConversionContext context;
    context.owner = &f.owner;
    const auto stages = makeEncoderStages();
    ConversionDriver driver(context, *stages);
    driver.setThreads(1);
    driver.run(current);
}

// Accepts the Options dialog's choices for a 320x240 source.
void accept(FrontEnd& f, bool stereoSource, const std::function<void(OptionsModel&)>& choose)
{
    SourceFacts facts;
    facts.width = 320;
    facts.height = 240;
    facts.frameRate = 25;
    facts.stereo = stereoSource;
    OptionsModel model(facts, "", JobSettings{}, false);
    choose(model);
    JobSettings settings;
    std::string state;
    model.accept(f.prompter, &settings, &state);
}

enum class Where { Box, Line, Both };

TEST(Hints, EveryHintedMessageReachesTheFrontEndWithItsIdAndGetsItsHint)
{
    TempDir dir;
    AviSampleOptions sample;
    sample.width = 32;
    sample.height = 32;
    sample.frames = 10;
    const std::string clip = dir.file("clip.avi");
    ASSERT_TRUE(writeSampleAvi(clip, sample));
    const std::string badFrame = withCutChunk(clip, dir.file("bad_frame.avi"), "00db");
    const std::string badAudio = withCutChunk(clip, dir.file("bad_audio.avi"), "01wb");
    ASSERT_FALSE(badFrame.empty());
    ASSERT_FALSE(badAudio.empty());
    const std::string unknownVideo = patchedCopy(fixturePath("mjpeg_s16_mono_44k.avi"),
                                                 dir.file("unknown_video.avi"), "MJPG", "QZXW");
    const std::string target = dir.file("film.mpg");

    const struct {
        MessageId id;
        Where where;
        const char* hint; // part of the hint the console prints
        std::function<void(FrontEnd&)> raise;
    } cases[] = {
        // Adding and editing jobs.
        {MessageId::NotASource, Where::Box, "is not a video file this program reads",
         [&](FrontEnd& f) {
             PendingJob pending;
             beginAdd(dir.file("notes.txt"), f.prompter, &pending);
         }},
        {MessageId::BadTargetName, Where::Box, "the target cannot be made",
         [&](FrontEnd& f) { checkOutputFile(dir.file("no/such/film.mpg"), f.prompter); }},
        {MessageId::TargetInUse, Where::Box, "another program holds the target open",
         [&](FrontEnd& f) { checkOutputFile(dir.path().string(), f.prompter); }},
        {MessageId::SameJob, Where::Box, "another job already has this target",
         [&](FrontEnd& f) {
             JobList list;
             CurrentJob current;
             current.sourcePath = fixturePath("rgb24_s16_stereo_44k.avi");
             current.outputPath = dir.file("same.mpg");
             ASSERT_NE(list.makeJob(current, ProbeResult::Ok, f.prompter), nullptr);
             list.makeJob(current, ProbeResult::Ok, f.prompter);
         }},
        {MessageId::BadTargetExtension, Where::Box, "must end in .mpg",
         [&](FrontEnd& f) { OptionsModel::acceptBrowsedOutput(dir.file("film.avi"), f.prompter); }},
        {MessageId::BadCropWidth, Where::Box, "the crop width must be",
         [&](FrontEnd& f) {
             accept(f, true, [](OptionsModel& m) { m.setCrop(true, "900", "40"); });
         }},
        {MessageId::BadCropHeight, Where::Box, "the crop height must be",
         [&](FrontEnd& f) {
             accept(f, true, [](OptionsModel& m) { m.setCrop(true, "32", "900"); });
         }},
        {MessageId::MonoFromStereo, Where::Box, "--stereo keeps both channels",
         [&](FrontEnd& f) { accept(f, true, [](OptionsModel& m) { m.clickMono(); }); }},
        {MessageId::StereoFromMono, Where::Box, "--mono codes the one channel once",
         [&](FrontEnd& f) { accept(f, false, [](OptionsModel& m) { m.clickStereo(); }); }},
        // The source check, whose verdicts the probe shows as boxes.
        {MessageId::AudioNoInfo, Where::Box, "the audio cannot be read",
         [&](FrontEnd& f) {
             SourceCheck check;
             check.problem = SourceProblem::NoAudioInfo;
             f.prompter.ask(BoxRequest{check.message(Wording::Box), kAppTitle, BoxIcon::Exclamation,
                                       BoxButtons::Ok, check.id()});
         }},
        {MessageId::AudioNoFormat, Where::Box, "the audio cannot be read",
         [&](FrontEnd& f) {
             SourceCheck check;
             check.problem = SourceProblem::NoAudioFormat;
             f.prompter.ask(BoxRequest{check.message(Wording::Box), kAppTitle, BoxIcon::Exclamation,
                                       BoxButtons::Ok, check.id()});
         }},
        // The driver: its probe's boxes and its own log lines.
        {MessageId::SourceNoFrame, Where::Both, "'kestrel probe SOURCE' names its codec",
         [&](FrontEnd& f) { convert(f, unknownVideo, target); }},
        {MessageId::AudioMissing, Where::Both, "the source has no audio",
         [&](FrontEnd& f) { convert(f, fixturePath("rgb24_noaudio.avi"), target); }},
        {MessageId::TooLittleRate, Where::Both, "raise --video-kbps",
         [&](FrontEnd& f) {
             convert(f, clip, target, [](JobSettings& s) {
                 s.videoRateKB = 20;
                 s.audioRateIndex = 7; // 128 kbit/s
             });
         }},
        {MessageId::BadTargetFolder, Where::Box, "the target's folder must exist",
         [&](FrontEnd& f) { convert(f, clip, dir.file("no/such/film.mpg")); }},
        // The stages, on sources they cannot read whole.
        {MessageId::UnreadableFrame, Where::Line, "replaces them with the previous good frame",
         [&](FrontEnd& f) {
             convert(f, badFrame, target, [](JobSettings& s) { s.videoOnly = 1; });
         }},
        {MessageId::UnreadableAudio, Where::Box, "replaces it with silence",
         [&](FrontEnd& f) { convert(f, badAudio, target); }},
        {MessageId::StageFailed, Where::Box, "a stage of the conversion failed",
         [&](FrontEnd& f) { convert(f, badAudio, target); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.id));
        FrontEnd f;
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        c.raise(f);
        const std::string out = ::testing::internal::GetCapturedStdout();
        const std::string err = ::testing::internal::GetCapturedStderr();
        const auto count = [&](const std::vector<MessageId>& ids) {
            return std::count(ids.begin(), ids.end(), c.id);
        };
        if (c.where != Where::Line) {
            EXPECT_GE(count(f.prompter.boxIds), 1) << out << err;
        }
        if (c.where != Where::Box) {
            EXPECT_GE(count(f.observer.lineIds), 1) << out << err;
        }
        const std::optional<std::string> hint = hintFor(c.id, f.consolePrompter.hintValues());
        ASSERT_TRUE(hint.has_value());
        EXPECT_NE(hint->find(c.hint), std::string::npos) << *hint;
        EXPECT_NE(err.find("kestrel: hint: " + *hint + "\n"), std::string::npos) << out << err;
        std::filesystem::remove(target);
    }
}

// The same words with no id get no hint, after a box or a log line: hints
// hang on ids alone.
TEST(Hints, TheWordsAloneGetNoHint)
{
    FrontEnd f;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    f.owner.AppendLogLine("\npossibly corrupt avi file, try -e option.");
    f.owner.AppendLogLine("Could not open avi audio stream!");
    f.owner.ask(BoxRequest{"Some problem in sub program..."});
    ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("hint"), std::string::npos) << err;
}

} // namespace
} // namespace kestrel::cli
