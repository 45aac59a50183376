// SPDX-License-Identifier: GPL-2.0-or-later
#include "avi/avi_sample.h"
#include "jobs/conversion_driver.h"
#include "jobs/job_list.h"
#include "jobs/source_probe.h"
#include "support/recording_owner.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <limits>

namespace kestrel {
namespace {

using testing::fileContents;
using testing::fixturePath;
using testing::RecordingOwner;
using testing::TempDir;

// Stand-in stages: write a marker file per stage and record the calls; may
// request a stop or report a failure while "running".
class FakeStages : public ConversionStages {
public:
    void encodeVideo(const std::string& path, ConversionContext& context) override
    {
        calls.push_back("video " + path);
        std::ofstream(path) << "video";
        context.counters.vbvUnderflows = 2;
        if (stopDuringVideo)
            context.owner->requestStop();
        if (failDuringVideo)
            context.owner->onEncoderFailed();
        if (duringVideo)
            duringVideo(context);
    }
    void encodeAudio(const std::string& path, ConversionContext& context) override
    {
        calls.push_back("audio " + path);
        std::ofstream(path) << "audio";
        audioFormat = context.source.audioFormat;
        audioLength = context.source.audioInfo.length;
        if (failDuringAudio)
            context.owner->onEncoderFailed();
        if (duringAudio)
            duringAudio(context);
    }
    void multiplex(const std::string& video, const std::string& audio, const std::string& target,
                   ConversionContext& context) override
    {
        calls.push_back("mux " + video + " " + audio + " " + target);
        std::ofstream(target) << "mpg";
        context.counters.audioTimeouts = 3;
    }
    std::vector<std::string> calls;
    WaveFormatEx audioFormat{}; // as the audio stage saw the source
    std::uint32_t audioLength = 0;
    bool stopDuringVideo = false;
    bool failDuringVideo = false;
    bool failDuringAudio = false;
    std::function<void(ConversionContext&)> duringVideo;
    std::function<void(ConversionContext&)> duringAudio;
};

struct DriverFixture {
    RecordingOwner owner;
    ConversionContext context;
    FakeStages stages;
    // The context points at the owner in this same object, so a copied fixture would still report
    // to the owner of the first one.
    DriverFixture() { context.owner = &owner; }

    int run(const std::string& source, const std::string& target, bool videoOnly = false,
            bool videoCd = false, const std::function<void(JobSettings&)>& change = {})
    {
        ConversionJob job;
        job.sourcePath.set(source);
        job.outputPath.set(target);
        job.settings.fixedFrameRate = 1;
        job.settings.frameRateCode = 2;
        job.settings.audioRateIndex = 6;
        job.settings.videoKbps = 1160;
        job.settings.videoRateKB = 145;
        job.settings.videoOnly = videoOnly;
        job.settings.videoCdFormat = videoCd;
        if (change)
            change(job.settings);
        CurrentJob current = handOverJob(job);
        ConversionDriver driver(context, stages);
        return driver.run(current);
    }
};

// The names of the files in a folder, sorted.
std::vector<std::string> filesIn(const std::filesystem::path& dir)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(ConversionDriver, RunsTheThreeStagesAndCleansUp)
{
    TempDir dir;
    DriverFixture f;
    const std::string target = dir.file("film.mpg");
    // The user's own files with the names the log gives the temporaries.
    std::ofstream(dir.file("film.mp2"), std::ios::binary) << "my own audio\x01\x02";
    std::ofstream(dir.file("film.m1v"), std::ios::binary) << "my own video";
    ASSERT_EQ(f.run(fixturePath("rgb24_s16_stereo_44k.avi"), target), kDriverDone);
    ASSERT_EQ(f.stages.calls.size(), 3u);
    // Unique names beside the target, never the user's.
    const std::string video = f.stages.calls[0].substr(6);
    const std::string audio = f.stages.calls[1].substr(6);
    EXPECT_EQ(f.stages.calls[0].substr(0, 6), "video ");
    EXPECT_EQ(f.stages.calls[1].substr(0, 6), "audio ");
    EXPECT_EQ(std::filesystem::path(video).parent_path(), dir.path());
    EXPECT_EQ(std::filesystem::path(audio).parent_path(), dir.path());
    EXPECT_TRUE(video.starts_with(dir.file(".film.mpg.kestrel-")) && video.ends_with(".m1v"))
        << video;
    EXPECT_TRUE(audio.starts_with(dir.file(".film.mpg.kestrel-")) && audio.ends_with(".mp2"))
        << audio;
    EXPECT_NE(video, dir.file("film.m1v"));
    EXPECT_NE(audio, dir.file("film.mp2"));
    EXPECT_EQ(f.stages.calls[2], "mux " + video + " " + audio + " " + target);
    EXPECT_EQ(fileContents(dir.file("film.mp2")), "my own audio\x01\x02");
    EXPECT_EQ(fileContents(dir.file("film.m1v")), "my own video");
    EXPECT_EQ(filesIn(dir.path()), (std::vector<std::string>{"film.m1v", "film.mp2", "film.mpg"}));

    // Settings as the stages read them: the hand-over's +1 undone, the
    // Layer II rate of index 6.
    EXPECT_EQ(f.context.settings.frameRateCode, 2);
    EXPECT_EQ(f.context.settings.audioBitrateKbps, 112u);
    EXPECT_EQ(f.context.settings.audioLayer, 2);
    // The job's own rate, not a default computed because nothing ran before.
    EXPECT_EQ(f.context.settings.videoRateKB, 145u);

    const std::vector<std::string> expected = {
        "1.encoding video stream to film.m1v",
        "*** WARNING: VBV_BUFFER UNDERFLOWED 2 TIMES.",
        "video encoding complete,",
        "elapsed time = 0 seconds",
        "",
        "2. encoding audio stream to film.mp2",
        "audio stream encoding complete.",
        "",
        "3. multiplexing video and audio streams to under...",
        target,
        "multiplexing complete.",
        "***WARNING: audio strean timed out 3 times.",
        "deleting temporary video and audio files.",
        std::string(57, '-'),
    };
    EXPECT_EQ(f.owner.logLines, expected);
}

TEST(ConversionDriver, VideoOnlyTargetAppearsOnlyWhenTheStageSucceeds)
{
    TempDir dir;
    const std::string target = dir.file("film.mpg");
    {
        DriverFixture f;
        ASSERT_EQ(f.run(fixturePath("rgb24_noaudio.avi"), target, true), kDriverDone);
        ASSERT_EQ(f.stages.calls.size(), 1u);
        // Written beside the target under another name, then renamed.
        const std::string written = f.stages.calls[0].substr(6);
        EXPECT_NE(written, target);
        EXPECT_EQ(std::filesystem::path(written).parent_path(), dir.path());
        EXPECT_EQ(fileContents(target), "video");
        EXPECT_EQ(filesIn(dir.path()), (std::vector<std::string>{"film.mpg"}));
        EXPECT_FALSE(f.owner.logged("deleting"));
    }
    // A stop or a failure leaves the target that was there as it was.
    for (bool stop : {true, false}) {
        SCOPED_TRACE(stop ? "stop" : "failure");
        std::ofstream(target) << "the old film";
        DriverFixture f;
        f.stages.stopDuringVideo = stop;
        f.stages.failDuringVideo = !stop;
        EXPECT_EQ(f.run(fixturePath("rgb24_noaudio.avi"), target, true), kDriverStopped);
        EXPECT_EQ(fileContents(target), "the old film");
        EXPECT_EQ(filesIn(dir.path()), (std::vector<std::string>{"film.mpg"}));
    }
}

TEST(ConversionDriver, SettingsOutsideTheirRangeAreRefusedBeforeAnyStage)
{
    TempDir dir;
    constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
    const struct {
        const char* field;
        std::function<void(JobSettings&)> change;
    } cases[] = {
        {"cropWidth",
         [](JobSettings& s) { s.cropEnabled = 1, s.cropWidth = 0, s.cropHeight = 64; }},
        {"cropWidth",
         [](JobSettings& s) { s.cropEnabled = 1, s.cropWidth = 16000, s.cropHeight = 64; }},
        // Larger than this 96x64 source allows (its width made a multiple
        // of 16, its height even).
        {"cropWidth",
         [](JobSettings& s) { s.cropEnabled = 1, s.cropWidth = 112, s.cropHeight = 64; }},
        {"cropHeight",
         [](JobSettings& s) { s.cropEnabled = 1, s.cropWidth = 96, s.cropHeight = 66; }},
        // The hand-over adds one to these: no overflow on the way.
        {"frameRateCode", [](JobSettings& s) { s.frameRateCode = kMax; }},
        {"audioRateIndex", [](JobSettings& s) { s.audioRateIndex = kMax; }},
        {"audioRateRow", [](JobSettings& s) { s.audioRateRow = 5; }},
        {"videoRateKB", [](JobSettings& s) { s.videoRateKB = kMax; }},
        {"vbvBufferSize", [](JobSettings& s) { s.vbvBufferSize = 0; }},
        {"searchMagnitude", [](JobSettings& s) { s.searchMagnitude = -3; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.field);
        DriverFixture f;
        EXPECT_EQ(f.run(fixturePath("rgb24_s16_stereo_44k.avi"), dir.file("film.mpg"), false, false,
                        c.change),
                  kDriverBadSettings);
        EXPECT_TRUE(f.stages.calls.empty());
        ASSERT_EQ(f.owner.boxes.size(), 1u) << "one message, not one per frame";
        EXPECT_NE(f.owner.boxes[0].text.find(std::string("setting ") + c.field), std::string::npos)
            << f.owner.boxes[0].text;
        EXPECT_EQ(f.owner.boxes[0].id, MessageId::SettingsRefused);
        EXPECT_EQ(f.owner.logIds.back(), MessageId::SettingsRefused);
        EXPECT_TRUE(filesIn(dir.path()).empty());
    }
    // A video-only job's audio fields are not checked: whatever they hold,
    // the job converts (and the hand-over's shift back does not overflow).
    for (std::int32_t value : {kMax, std::numeric_limits<std::int32_t>::min(), -1}) {
        SCOPED_TRACE(value);
        DriverFixture f;
        EXPECT_EQ(f.run(fixturePath("rgb24_noaudio.avi"), dir.file("silent.mpg"), true, false,
                        [value](JobSettings& s) { s.audioRateIndex = value, s.audioRateRow = value; }),
                  kDriverDone);
    }
    // The largest crop the source allows is taken.
    DriverFixture f;
    EXPECT_EQ(f.run(fixturePath("rgb24_s16_stereo_44k.avi"), dir.file("film.mpg"), false, false,
                    [](JobSettings& s) { s.cropEnabled = 1, s.cropWidth = 96, s.cropHeight = 64; }),
              kDriverDone);
}

TEST(HandOver, ShiftsTheThreeFieldsAndStoredSettingsUndoesIt)
{
    constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
    constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
    for (std::int32_t value : {0, 4, -1, kMax, kMin}) {
        SCOPED_TRACE(value);
        CurrentJob job;
        job.settings.frameRateCode = value;
        job.settings.audioRateIndex = value;
        job.settings.audioRateRow = value;
        job.settings.videoRateKB = 77;
        const CurrentJob handed = handOverJob(job);
        const std::int32_t next = value == kMax ? kMin : value + 1;
        EXPECT_EQ(handed.settings.frameRateCode, next);
        EXPECT_EQ(handed.settings.audioRateIndex, next);
        EXPECT_EQ(handed.settings.audioRateRow, next);
        EXPECT_EQ(handed.settings.videoRateKB, 77);
        const JobSettings stored = storedSettings(handed.settings);
        EXPECT_EQ(stored.frameRateCode, value);
        EXPECT_EQ(stored.audioRateIndex, value);
        EXPECT_EQ(stored.audioRateRow, value);
        EXPECT_EQ(stored.videoRateKB, 77);
    }
}

TEST(ConversionDriver, VideoCdJobAlwaysUsesTheVideoCdRates)
{
    TempDir dir;
    DriverFixture f;
    ASSERT_EQ(
        f.run(fixturePath("ntsc_352x240_2997_s16_stereo_44k.avi"), dir.file("v.mpg"), false, true),
        kDriverDone);
    EXPECT_EQ(f.context.settings.videoRateKB, 141u);
    EXPECT_EQ(f.context.settings.audioBitrateKbps, 224u);
    EXPECT_EQ(f.context.settings.audioLayer, 2);
    EXPECT_EQ(f.context.settings.jointStereo, 0);
}

TEST(ConversionDriver, ARateTheProbeRefusesEndsTheJobBeforeAnyStage)
{
    // 20 x 8192 bit/s with 128 kbit/s of audio leaves the video nothing.
    const struct {
        const char* name;
        bool videoOnly, videoCd;
        int result;
    } cases[] = {
        {"with audio", false, false, kDriverBadSettings},
        {"video only: the audio takes nothing", true, false, kDriverDone},
        {"Video CD: its own fixed rates", false, true, kDriverDone},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        DriverFixture f;
        const std::string target = dir.file("film.mpg");
        const int result =
            f.run(fixturePath("rgb24_s16_stereo_44k.avi"), target, c.videoOnly, c.videoCd,
                  [](JobSettings& s) {
                      s.videoRateKB = 20;
                      s.audioRateIndex = 7; // 128 kbit/s
                  });
        EXPECT_EQ(result, c.result);
        if (c.result == kDriverDone)
            continue;
        EXPECT_TRUE(f.stages.calls.empty());
        EXPECT_EQ(filesIn(dir.path()), std::vector<std::string>{});
        ASSERT_FALSE(f.owner.boxes.empty());
        EXPECT_EQ(f.owner.boxes.front().text, tooLittleRateMessage());
        EXPECT_EQ(f.owner.boxes.front().id, MessageId::TooLittleRate);
        EXPECT_EQ(f.owner.logLines.back(), tooLittleRateMessage());
        EXPECT_EQ(f.owner.logIds.back(), MessageId::TooLittleRate);
    }
}

// The choices kept in useParameterFile reach the stages' settings; a job of
// a list written before (0 there) is classic, cropped and not
// deinterlaced, a new one fitted and deinterlaced where marked.
TEST(ConversionDriver, StoredChoicesReachTheEncoderSettings)
{
    const struct {
        std::int32_t bits;
        std::int32_t tuning;
        FitMode fit;
        DeinterlaceMode deinterlace;
    } cases[] = {
        {0, kTuningClassic, FitMode::Crop, DeinterlaceMode::Off},
        {kNewJobChoices, kTuningQuality, FitMode::Fit, DeinterlaceMode::Auto},
        {kQualityTuningBit | kResampleFilterBit | (kFitFill << kFitChoiceShift) |
             (kDeinterlaceOn << kDeinterlaceChoiceShift),
         kTuningQuality, FitMode::Fill, DeinterlaceMode::On},
        {kFitCrop << kFitChoiceShift | kDeinterlaceAuto << kDeinterlaceChoiceShift, kTuningClassic,
         FitMode::Crop, DeinterlaceMode::Auto},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bits);
        TempDir dir;
        DriverFixture f;
        // What an earlier job left behind must not stand.
        f.context.settings.fitMode = FitMode::Fill;
        f.context.settings.deinterlace = DeinterlaceMode::On;
        ASSERT_EQ(f.run(fixturePath("rgb24_s16_stereo_44k.avi"), dir.file("film.mpg"), false, false,
                        [&](JobSettings& s) { s.useParameterFile = c.bits; }),
                  kDriverDone);
        EXPECT_EQ(f.context.settings.tuning, c.tuning);
        EXPECT_EQ(f.context.settings.fitMode, c.fit);
        EXPECT_EQ(f.context.settings.deinterlace, c.deinterlace);
    }
    // A two-bit field holding 3 is no choice: refused before anything runs.
    for (const std::int32_t bits : {3 << kFitChoiceShift, 3 << kDeinterlaceChoiceShift}) {
        SCOPED_TRACE(bits);
        TempDir dir;
        DriverFixture f;
        EXPECT_EQ(f.run(fixturePath("rgb24_s16_stereo_44k.avi"), dir.file("film.mpg"), false, false,
                        [&](JobSettings& s) { s.useParameterFile = bits; }),
                  kDriverBadSettings);
        EXPECT_TRUE(f.stages.calls.empty());
    }
}

// A crop larger than the source is refused when it cuts; with fit and fill
// it is the size the picture is scaled to, and the job runs.
TEST(ConversionDriver, CropBeyondTheSourceOnlyWhenScaled)
{
    for (const int fit : {kFitCrop, kFitFit, kFitFill}) {
        SCOPED_TRACE(fit);
        TempDir dir;
        DriverFixture f;
        const int result = f.run(fixturePath("rgb24_s16_stereo_44k.avi"), dir.file("film.mpg"),
                                 false, false, [&](JobSettings& s) {
                                     setFitChoice(s, fit);
                                     s.cropEnabled = 1;
                                     s.cropWidth = 704;
                                     s.cropHeight = 576;
                                 });
        EXPECT_EQ(result, fit == kFitCrop ? kDriverBadSettings : kDriverDone);
        EXPECT_EQ(f.stages.calls.empty(), fit == kFitCrop);
    }
}

// A copy of a fixture with every occurrence of one byte string replaced
// (a codec no decoder knows, a damaged format).
std::string patchedCopy(const std::string& fixture, const std::string& target,
                        const std::string& from, const std::string& to)
{
    std::ifstream in(fixturePath(fixture), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (std::size_t at = bytes.find(from); at != std::string::npos; at = bytes.find(from, at))
        bytes.replace(at, from.size(), to);
    std::ofstream(target, std::ios::binary) << bytes;
    return target;
}

// WAVEFORMAT of the fixtures: tag, channels, rate.
const std::string kAdpcmMono44k("\x02\x00\x01\x00\x44\xac\x00\x00", 8);
// The length is given because the bytes include zeros, at which a plain C string would end.
const std::string kPcmStereo48k("\x01\x00\x02\x00\x80\xbb\x00\x00", 8);

TEST(ConversionDriver, RefusesSourcesWithTheirMessages)
{
    TempDir dir;
    const std::string unknownVideo =
        patchedCopy("mjpeg_s16_mono_44k.avi", dir.file("unknown_video.avi"), "MJPG", "QZXW");
    const std::string unknownAudio =
        patchedCopy("rgb24_adpcm_mono_44k.avi", dir.file("unknown_audio.avi"), kAdpcmMono44k,
                    std::string("\x77\x77\x01\x00\x44\xac\x00\x00", 8));
    const std::string noRate =
        patchedCopy("rgb24_s16_stereo_48k.avi", dir.file("no_rate.avi"), kPcmStereo48k,
                    std::string("\x01\x00\x02\x00\x00\x00\x00\x00", 8));
    const struct {
        std::string source;
        int code;
        std::string line;
        MessageId id;       // the line's
        std::string reason; // part of the reader's reason on the next line; none when empty
    } cases[] = {
        {dir.file("missing.avi"), kDriverSourceUnusable,
         "could not open filename " + dir.file("missing.avi") + "!", MessageId::SourceCannotOpen,
         "No such file or directory"},
        {fixturePath("README.md"), kDriverSourceUnusable,
         fixturePath("README.md") + " does not appear to be an AVI file!", MessageId::SourceNotAvi,
         "RIFF"},
        {unknownVideo, kDriverSourceUnusable,
         "could not retrieve video details!you probably do not have a codec for this compression "
         "scheme!or avi file may be corrupt!",
         MessageId::SourceNoFrame, "unsupported video compression 'QZXW'"},
        {fixturePath("rgb24_noaudio.avi"), kDriverAudioUnreadable,
         "Could not open avi audio stream!", MessageId::AudioMissing, ""},
        {noRate, kDriverAudioUnsupported,
         "input avi audio sample rate must = 11.025, 22.05, or 44.1 kHz!", MessageId::AudioBadRate,
         ""},
        {unknownAudio, kDriverAudioUnsupported, "input avi audio must be uncompressed PCM!",
         MessageId::AudioNotPcm, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        DriverFixture f;
        EXPECT_EQ(f.run(c.source, dir.file("out.mpg")), c.code) << c.source;
        const std::vector<std::string>& lines = f.owner.logLines;
        ASSERT_GE(lines.size(), c.reason.empty() ? 1u : 2u) << c.source;
        const std::vector<MessageId>& ids = f.owner.logIds;
        if (c.reason.empty()) {
            EXPECT_EQ(lines.back(), c.line);
            EXPECT_EQ(ids.back(), c.id);
        } else {
            EXPECT_EQ(lines[lines.size() - 2], c.line);
            EXPECT_EQ(ids[ids.size() - 2], c.id);
            EXPECT_TRUE(lines.back().starts_with("Reason: ")) << lines.back();
            EXPECT_NE(lines.back().find(c.reason), std::string::npos) << lines.back();
            EXPECT_EQ(ids.back(), MessageId::None) << "the reason is no message of its own";
        }
        EXPECT_TRUE(f.stages.calls.empty());
    }
}

// Compressed video and audio the AVI service decodes convert; the audio stage
// sees 16-bit PCM at 44.1 kHz of the source's length.
TEST(ConversionDriver, DecodesCompressedSources)
{
    TempDir dir;
    const struct {
        const char* file;
        std::uint16_t channels;
        std::uint32_t samples; // at 44.1 kHz
    } cases[] = {
        {"mjpeg_s16_mono_44k.avi", 1, 35280},  // as stored
        {"yuy2_s16_mono_44k.avi", 1, 35280},   // as stored
        {"rgb24_s16_stereo_48k.avi", 2, 35280}, // 38400 at 48 kHz, resampled
        {"rgb24_adpcm_mono_44k.avi", 1, 0},    // decoded; length checked below
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        DriverFixture f;
        ASSERT_EQ(f.run(fixturePath(c.file), dir.file("out.mpg")), kDriverDone);
        EXPECT_EQ(f.stages.calls.size(), 3u);
        EXPECT_EQ(f.context.source.frame0Header.biBitCount, 24);
        EXPECT_EQ(f.stages.audioFormat.wFormatTag, 1);
        EXPECT_EQ(f.stages.audioFormat.nSamplesPerSec, 44100u);
        EXPECT_EQ(f.stages.audioFormat.wBitsPerSample, 16);
        EXPECT_EQ(f.stages.audioFormat.nChannels, c.channels);
        if (c.samples)
            EXPECT_EQ(f.stages.audioLength, c.samples);
        else // 12 frames at 15 fps: 0.8 s, give or take one ADPCM block
            EXPECT_NEAR(double(f.stages.audioLength), 35280.0, 2048.0);
    }
}

TEST(ConversionDriver, SourceWithoutExtensionGetsAvi)
{
    TempDir dir;
    std::filesystem::copy_file(fixturePath("rgb24_noaudio.avi"), dir.file("clip.avi"));
    DriverFixture f;
    EXPECT_EQ(f.run(dir.file("clip"), dir.file("out.mpg"), true), kDriverDone);
}

TEST(ConversionDriver, UnusableFolderEndsBeforeAnyFile)
{
    TempDir dir;
    for (const std::string& target : {std::string("film.mpg"), dir.file("no/such/film.mpg")}) {
        DriverFixture f;
        EXPECT_EQ(f.run(fixturePath("rgb24_s16_stereo_44k.avi"), target), kDriverBadFolder);
        ASSERT_FALSE(f.owner.boxes.empty());
        // The box's text, then the folder and the system's reason.
        EXPECT_EQ(f.owner.boxes.back().text.rfind("Please, Check your mpeg folder name.\n", 0), 0u);
        EXPECT_EQ(f.owner.boxes.back().id, MessageId::BadTargetFolder);
        EXPECT_TRUE(f.stages.calls.empty());
    }
}

TEST(ConversionDriver, StopDuringVideoSkipsTheRest)
{
    TempDir dir;
    DriverFixture f;
    f.stages.stopDuringVideo = true;
    EXPECT_EQ(f.run(fixturePath("rgb24_s16_stereo_44k.avi"), dir.file("film.mpg")), kDriverStopped);
    EXPECT_EQ(f.stages.calls.size(), 1u);
    EXPECT_TRUE(f.owner.logged("video encoding complete,"));
    EXPECT_TRUE(f.owner.logged("elapsed time"));
    // The stopped job's temporaries go too: nothing is left in the folder.
    EXPECT_TRUE(filesIn(dir.path()).empty());
}

TEST(ConversionDriver, FailureDuringAudioEndsTheJobAfterTheStage)
{
    TempDir dir;
    DriverFixture f;
    f.stages.failDuringAudio = true;
    EXPECT_EQ(f.run(fixturePath("rgb24_s16_stereo_44k.avi"), dir.file("film.mpg")), kDriverStopped);
    EXPECT_EQ(f.stages.calls.size(), 2u);
    ASSERT_FALSE(f.owner.boxes.empty());
    EXPECT_EQ(f.owner.boxes.back().text, "Some problem in sub program...");
    EXPECT_EQ(f.owner.boxes.back().id, MessageId::StageFailed);
    EXPECT_TRUE(f.owner.closePending);
    EXPECT_TRUE(filesIn(dir.path()).empty());
}

// Unreadable pictures beyond a tenth of the job (and beyond 25) fail it,
// naming the count; fewer convert with the warning.
TEST(ConversionDriver, TooManyUnreadablePicturesFailTheJob)
{
    const struct {
        std::uint32_t frames;
        std::uint32_t unreadable;
        bool fails;
    } cases[] = {{100, 25, false}, {100, 26, true}, {300, 30, false}, {300, 31, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.unreadable) + " of " + std::to_string(c.frames));
        TempDir dir;
        const std::string fixture = dir.file("clip.avi");
        AviSampleOptions options;
        options.width = 32;
        options.height = 32;
        options.frames = c.frames;
        options.audioRate = 0;
        ASSERT_TRUE(writeSampleAvi(fixture, options));
        const std::uint32_t frames = c.frames;
        DriverFixture f;
        f.stages.duringVideo = [&](ConversionContext& context) {
            context.counters.corruptVideoFrames = c.unreadable;
        };
        const std::string target = dir.file("film.mpg");
        const int result = f.run(fixture, target, /*videoOnly=*/true);
        const std::string warning = "*** WARNING: " + std::to_string(c.unreadable) +
                                    " CORRUPT VIDEO FRAMES REPLACED BY PREVIOUS GOOD FRAME!";
        EXPECT_NE(std::find(f.owner.logLines.begin(), f.owner.logLines.end(), warning),
                  f.owner.logLines.end());
        if (c.fails) {
            EXPECT_EQ(result, kDriverSourceUnusable);
            EXPECT_EQ(f.owner.logLines.back(),
                      std::to_string(c.unreadable) + " of the source's " + std::to_string(frames) +
                          " video frames could not be read: the source is too damaged to "
                          "convert.");
            EXPECT_EQ(f.owner.logIds.back(), MessageId::SourceTooDamaged);
            ASSERT_GE(f.owner.boxes.size(), 2u);
            EXPECT_EQ(f.owner.boxes[f.owner.boxes.size() - 2].id, MessageId::SourceTooDamaged);
            EXPECT_EQ(f.owner.boxes.back().id, MessageId::StageFailed);
            EXPECT_FALSE(std::filesystem::exists(target));
        } else {
            EXPECT_EQ(result, kDriverDone);
            EXPECT_TRUE(std::filesystem::exists(target));
        }
    }
}

// A source that grows, shrinks or is rewritten while a stage reads it
// fails the job; nothing finished is left.
TEST(ConversionDriver, ASourceChangedDuringTheRunFailsTheJob)
{
    for (const bool duringVideo : {true, false}) {
        for (const bool shrink : {true, false}) {
            SCOPED_TRACE(std::string(duringVideo ? "video" : "audio") +
                         (shrink ? " shrinks" : " grows"));
            TempDir dir;
            const std::string source = dir.file("clip.avi");
            std::filesystem::copy_file(fixturePath("rgb24_s16_stereo_44k.avi"), source);
            DriverFixture f;
            auto change = [&](ConversionContext&) {
                if (shrink)
                    std::filesystem::resize_file(source, 0);
                else
                    std::ofstream(source, std::ios::app | std::ios::binary) << "more";
            };
            (duringVideo ? f.stages.duringVideo : f.stages.duringAudio) = change;
            const std::string target = dir.file("film.mpg");
            EXPECT_EQ(f.run(source, target), kDriverSourceUnusable);
            EXPECT_EQ(f.owner.logLines.back(), "the source changed while it was converted");
            EXPECT_EQ(f.owner.logIds.back(), MessageId::SourceChanged);
            ASSERT_FALSE(f.owner.boxes.empty());
            EXPECT_EQ(f.owner.boxes.front().id, MessageId::SourceChanged);
            EXPECT_FALSE(std::filesystem::exists(target));
            // The stages after the change did not run.
            EXPECT_EQ(f.stages.calls.size(), duringVideo ? 1u : 2u);
        }
    }
}

TEST(DefaultVideoRate, FollowsTheSizeAndRateCurve)
{
    // The rate grows with the frame rate between the two limits. From 1160 at 15 frames per
    // second, 20 gives about 1160 * 20 / 15 = 1547, and 10 gives about 773. The second figure is
    // the first divided by eight and rounded down: 1547 / 8 gives 193.
    const struct {
        std::uint32_t width, height;
        float fps;
        std::int32_t kbps, rateKB;
    } cases[] = {
        {320, 240, 15.0f, 1160, 145},
        {320, 240, 30.0f, 1547, 193}, // clamped to 20 frames per second
        {320, 240, 5.0f, 773, 96},    // raised to 10 frames per second
    };
    for (const auto& c : cases) {
        std::int32_t kbps = 0, rateKB = 0;
        defaultVideoRate(c.width, c.height, c.fps, &kbps, &rateKB);
        EXPECT_EQ(kbps, c.kbps) << c.width << "x" << c.height << "@" << c.fps;
        EXPECT_EQ(rateKB, c.rateKB);
    }
    std::int32_t kbps = 0, rateKB = 0;
    // Only the sign is checked, as the exact rate for such a size does not matter here.
    defaultVideoRate(4095, 4095, 25.0f, &kbps, &rateKB);
    EXPECT_GT(kbps, 0) << "very large frames still get a usable rate";
}

TEST(ProbeSource, ChecksAndFacts)
{
    RecordingOwner owner;
    CurrentJob job;
    job.sourcePath = fixturePath("rgb24_s16_stereo_44k.avi");
    EncoderSettings settings;
    settings.videoRateKB = 0;
    settings.audioBitrateKbps = 32;
    EXPECT_EQ(ProbeSource(job, settings, owner), ProbeResult::Ok);
    EXPECT_EQ(job.sourceWidth, 96u);
    EXPECT_EQ(job.sourceHeight, 64u);
    EXPECT_EQ(job.sourceBitsPerPixel, 24u);
    EXPECT_FLOAT_EQ(job.sourceFrameRate, 15.0f);
    EXPECT_EQ(job.sourceLengthText, "0 sec");
    EXPECT_EQ(job.audio.channels, 2); // a packed field: compare a copy
    EXPECT_GT(job.settings.videoRateKB, 0);
    EXPECT_EQ(settings.videoRateKB, std::uint32_t(job.settings.videoRateKB));

    // Too little rate left for the video.
    settings.videoRateKB = 20;
    settings.audioBitrateKbps = 128;
    EXPECT_EQ(ProbeSource(job, settings, owner), ProbeResult::TooLittleRate);
    EXPECT_EQ(owner.boxes.back().text,
              "Specified parameters would result in video bitrate of less than 15000!         Try "
              "adjusting audio bit-rate, or use video only stream ");
    settings.videoOnly = 1;
    EXPECT_EQ(ProbeSource(job, settings, owner), ProbeResult::Ok);

    const struct {
        const char* file;
        ProbeResult result;
        const char* box;
    } cases[] = {
        {"rgb24_noaudio.avi", ProbeResult::NoAudio, "Could not open avi audio stream!"},
        {"no_rate.avi", ProbeResult::BadAudio,
         "Input avi audio sample rate must = 11.025, 22.05, or 44.1 kHz!"},
        {"unknown_audio.avi", ProbeResult::BadAudio, "Input avi audio must be uncompressed PCM!"},
        {"unknown_video.avi", ProbeResult::Unusable,
         "Could not retrieve video details!\nyou probably do not have a codec for this "
         "compression scheme!\nor avi file may be corrupt!\nReason: unsupported video "
         "compression 'QZXW' (no decoder for this compression)"},
    };
    TempDir dir;
    patchedCopy("mjpeg_s16_mono_44k.avi", dir.file("unknown_video.avi"), "MJPG", "QZXW");
    patchedCopy("rgb24_adpcm_mono_44k.avi", dir.file("unknown_audio.avi"), kAdpcmMono44k,
                std::string("\x77\x77\x01\x00\x44\xac\x00\x00", 8));
    patchedCopy("rgb24_s16_stereo_48k.avi", dir.file("no_rate.avi"), kPcmStereo48k,
                std::string("\x01\x00\x02\x00\x00\x00\x00\x00", 8));
    for (const auto& c : cases) {
        CurrentJob other;
        other.sourcePath =
            std::string(c.file) == "rgb24_noaudio.avi" ? fixturePath(c.file) : dir.file(c.file);
        EncoderSettings fresh;
        fresh.audioBitrateKbps = 32;
        EXPECT_EQ(ProbeSource(other, fresh, owner), c.result) << c.file;
        EXPECT_EQ(owner.boxes.back().text, c.box);
    }
}

} // namespace
} // namespace kestrel
