// SPDX-License-Identifier: GPL-2.0-or-later
#include "jobs/conversion_driver.h"
#include "jobs/current_job.h"
#include "jobs/job_list.h"
#include "jobs/job_options.h"
#include "jobs/source_probe.h"
#include "support/recording_owner.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

namespace kestrel {
namespace {

using testing::fixturePath;
using testing::RecordingOwner;
using testing::TempDir;

CurrentJob probedJob(const std::string& source, const std::string& output, ProbeResult* result,
                     RecordingOwner& owner)
{
    CurrentJob current;
    current.sourcePath = source;
    current.outputPath = output;
    current.profileState = " 0  1  0";
    current.settings.fixedFrameRate = 1;
    current.settings.frameRateCode = 2;
    current.settings.audioRateIndex = 6;
    EncoderSettings settings;
    settings.audioBitrateKbps = 32;
    *result = ProbeSource(current, settings, owner);
    return current;
}

TEST(MakeJob, FillsTheListTexts)
{
    TempDir dir;
    RecordingOwner owner;
    JobList list;
    ProbeResult result = ProbeResult::Ok;
    CurrentJob current = probedJob(fixturePath("rgb24_s16_stereo_44k.avi"),
                                   dir.file("clip.part1.mpg"), &result, owner);
    ASSERT_EQ(result, ProbeResult::Ok);
    current.sourcePath = fixturePath("rgb24_s16_stereo_44k.avi");
    ConversionJob* job = list.makeJob(current, result, owner);
    ASSERT_NE(job, nullptr);
    EXPECT_EQ(job->name.view(), "rgb24_s16_stereo_44k");
    EXPECT_EQ(job->status.view(), "Waiting");
    EXPECT_EQ(job->videoText.view(), "96x64, 24bpp");
    EXPECT_EQ(job->audioText.view(), "stereo,44kHz,16bit");
    EXPECT_EQ(job->fpsText.view(), "15.00");
    EXPECT_EQ(job->sizeText.view(), "  364KB");
    EXPECT_EQ(job->audioRateText.view(), " 112KB");
    EXPECT_EQ(job->targetFpsText.view(), "24.00");
    EXPECT_EQ(job->targetPath.view(), dir.file("clip.part1.mpg"));
    EXPECT_EQ(job->profileState.view(), " 0  1  0");
    EXPECT_EQ(job->settings.videoOnly, 0);
}

TEST(MakeJob, SourceWithoutAudioBecomesVideoOnly)
{
    TempDir dir;
    RecordingOwner owner;
    JobList list;
    ProbeResult result = ProbeResult::Ok;
    CurrentJob current =
        probedJob(fixturePath("rgb24_noaudio.avi"), dir.file("a.mpg"), &result, owner);
    ASSERT_EQ(result, ProbeResult::NoAudio);
    ConversionJob* job = list.makeJob(current, result, owner);
    ASSERT_NE(job, nullptr);
    EXPECT_EQ(job->audioText.view(), "");
    EXPECT_EQ(job->audioRateText.view(), "");
    EXPECT_EQ(job->settings.videoOnly, 1);

    // After an edit to Video CD the rate text loses its padding.
    current.settings.videoCdFormat = 1;
    ASSERT_TRUE(JobList::refreshJob(*job, current, result, owner));
    EXPECT_EQ(job->videoRateText.view(), "140KB");
    EXPECT_EQ(job->settings.videoOnly, 1);
}

TEST(MakeJob, DuplicateTargetAndExistingOutput)
{
    TempDir dir;
    RecordingOwner owner;
    JobList list;
    ProbeResult result = ProbeResult::Ok;
    CurrentJob current =
        probedJob(fixturePath("rgb24_noaudio.avi"), dir.file("a.mpg"), &result, owner);
    ASSERT_NE(list.makeJob(current, result, owner), nullptr);
    current.profileState = " 1  1  0";

    owner.answers = {BoxAnswer::No}; // keep the listed job
    EXPECT_EQ(list.makeJob(current, result, owner), nullptr);
    EXPECT_EQ(list.size(), 1u);
    EXPECT_EQ(owner.boxes.back().title, "Kestrel MPEG Encoder 1.1 Tundra 1.1");

    owner.answers = {BoxAnswer::Yes}; // replace it
    ASSERT_NE(list.makeJob(current, result, owner), nullptr);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list.at(0).profileState.view(), " 1  1  0");

    // An existing output file asks whether to remake it.
    std::ofstream(dir.file("b.mpg")) << "old";
    current.outputPath = dir.file("b.mpg");
    owner.answers = {BoxAnswer::No};
    EXPECT_EQ(list.makeJob(current, result, owner), nullptr);
    EXPECT_EQ(owner.boxes.back().text, "There is a same mpeg file! Do you want to remake?");
    EXPECT_TRUE(std::filesystem::exists(dir.file("b.mpg")));

    // A name that cannot be created.
    current.outputPath = dir.file("missing/c.mpg");
    EXPECT_EQ(list.makeJob(current, result, owner), nullptr);
    EXPECT_EQ(owner.boxes.back().text, "Please, Check your mpeg file name.\nthe folder " +
                                           dir.file("missing") + ": No such file or directory");
    EXPECT_EQ(list.size(), 1u);
}

TEST(MakeJob, LongNamesAreCutAndLongPathsRefused)
{
    TempDir dir;
    RecordingOwner owner;
    JobList list;
    ProbeResult result = ProbeResult::Ok;
    CurrentJob current =
        probedJob(fixturePath("rgb24_noaudio.avi"), dir.file("a.mpg"), &result, owner);
    current.outputPath = dir.file(std::string(260, 'x') + ".mpg");
    EXPECT_EQ(list.makeJob(current, result, owner), nullptr);
    EXPECT_NE(owner.boxes.back().text.find("at most 254 bytes"), std::string::npos);
    EXPECT_EQ(list.size(), 0u);

    // The name field holds 31 bytes: a longer name is cut, never inside a
    // character ("é" is two bytes and would straddle the cut).
    current.outputPath = dir.file("a.mpg");
    current.sourcePath = "/in/" + std::string(30, 'n') + "\xc3\xa9tude.avi";
    ConversionJob* job = list.makeJob(current, result, owner);
    ASSERT_NE(job, nullptr);
    EXPECT_EQ(job->name.view(), std::string(30, 'n'));
    EXPECT_EQ(displayName("/in/" + std::string(29, 'n') + "\xc3\xa9tude.avi"),
              std::string(29, 'n') + "\xc3\xa9");
    EXPECT_EQ(displayName("/in/short.avi"), "short");
}

TEST(MakeJob, RefusesTheSourceAsTarget)
{
    TempDir dir;
    RecordingOwner owner;
    JobList list;
    ProbeResult result = ProbeResult::Ok;
    const std::string source = dir.file("clip.avi");
    std::filesystem::copy_file(fixturePath("rgb24_noaudio.avi"), source);
    std::filesystem::create_symlink(source, dir.file("link.mpg"));
    const auto before = std::filesystem::file_size(source);
    for (const std::string& target : {source, dir.file("link.mpg")}) {
        SCOPED_TRACE(target);
        CurrentJob current = probedJob(source, target, &result, owner);
        owner.answers = {BoxAnswer::Yes, BoxAnswer::Yes}; // would remake and replace
        EXPECT_EQ(list.makeJob(current, result, owner), nullptr);
        EXPECT_NE(owner.boxes.back().text.find("is the source file itself"), std::string::npos);
        EXPECT_FALSE(checkNewTarget(source, target, owner));
    }
    EXPECT_EQ(list.size(), 0u);
    EXPECT_EQ(std::filesystem::file_size(source), before);
}

SourceFacts facts(bool stereo)
{
    return SourceFacts{320, 240, 15.0f, stereo, ""};
}

TEST(OptionsModel, NewJobGetsTheDefaultChoice)
{
    RecordingOwner owner;
    JobSettings in;
    in.frameRateCode = 2;
    OptionsModel stereo(facts(true), "", in, false);
    EXPECT_EQ(stereo.profile(), kProfileAuto);
    EXPECT_EQ(stereo.audioRateButton(), 3);
    EXPECT_EQ(stereo.audioModeButton(), kAudioModeStereo);
    OptionsModel mono(facts(false), "", in, false);
    EXPECT_EQ(mono.audioRateButton(), 1);
    EXPECT_EQ(mono.audioModeButton(), kAudioModeMono);

    JobSettings out;
    std::string state;
    ASSERT_TRUE(stereo.accept(owner, &out, &state));
    EXPECT_EQ(state, " 0  3  1");
    EXPECT_EQ(out.audioRateIndex, 6);
    EXPECT_EQ(out.audioRateRow, 1);
    EXPECT_EQ(out.fixedFrameRate, 1);
    EXPECT_EQ(out.frameRateCode, 2); // 15 fps -> 24
    EXPECT_EQ(out.videoKbps, 0);     // empty rate field: the probe computes it
}

TEST(OptionsModel, ProfilesAndAudioButtons)
{
    RecordingOwner owner;
    JobSettings in;
    OptionsModel model(facts(true), "", in, false);
    model.clickMono(); // "112" chosen: Default, then "48"
    EXPECT_EQ(model.audioRateButton(), 1);
    EXPECT_FALSE(model.audioRateEnabled(4));
    model.clickProfile(kProfileNtsc);
    model.clickMono();
    EXPECT_EQ(model.audioRateButton(), 3);
    EXPECT_EQ(model.frameRateIndex(), 4);

    model.clickProfile(kProfileVideoCd);
    EXPECT_EQ(model.videoKbpsText(), "1150");
    JobSettings out;
    std::string state;
    ASSERT_TRUE(model.accept(owner, &out, &state));
    EXPECT_EQ(out.videoCdFormat, 1);
    EXPECT_EQ(out.audioRateIndex, 10);
    EXPECT_EQ(out.frameRateCode, 4);
    EXPECT_EQ(out.videoRateKB, 143);

    // A mono source with Video CD: the stereo-from-mono warning, and OK all the same.
    OptionsModel monoVcd(facts(false), "", in, false);
    monoVcd.clickProfile(kProfileVideoCd);
    ASSERT_TRUE(monoVcd.accept(owner, &out, &state));
    EXPECT_EQ(out.videoCdFormat, 1);
    EXPECT_EQ(owner.boxes.back().text,
              "You are attemping to create a Stereo audio from a Mono source,\nthe one channel "
              "will be coded in both channels\n");

    OptionsModel automatic(facts(true), "", in, false);
    automatic.clickProfile(kProfileAuto);
    EXPECT_EQ(automatic.videoKbpsText(), "1160");
}

// The Video CD profile and Default choose the disc by the source's TV
// system: 25 and 50 fps (and rates within 1 % of them) the PAL disc, any
// other rate the NTSC one; opening an edited job keeps its stored choice.
TEST(OptionsModel, VideoCdFollowsTheSourcesTvSystem)
{
    const struct {
        float rate;
        int position; // 2: 25 (PAL), 3: 29.97 (NTSC)
        const char* description;
    } cases[] = {
        {25.0f, 2, "PAL (352x288, 25 fps)"},       {24.99f, 2, "PAL (352x288, 25 fps)"},
        {50.0f, 2, "PAL (352x288, 25 fps)"},       {29.97f, 3, "NTSC (352x240, 29.97 fps)"},
        {23.976f, 3, "NTSC (352x240, 29.97 fps)"}, {24.0f, 3, "NTSC (352x240, 29.97 fps)"},
        {30.0f, 3, "NTSC (352x240, 29.97 fps)"},   {59.94f, 3, "NTSC (352x240, 29.97 fps)"},
        {15.0f, 3, "NTSC (352x240, 29.97 fps)"},   {0.0f, 3, "NTSC (352x240, 29.97 fps)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate);
        RecordingOwner owner;
        JobSettings in;
        OptionsModel clicked(SourceFacts{352, 288, c.rate, true, ""}, "", in, false);
        clicked.clickProfile(kProfileVideoCd);
        EXPECT_EQ(clicked.frameRateIndex(), c.position);
        JobSettings out;
        std::string state;
        ASSERT_TRUE(clicked.accept(owner, &out, &state));
        EXPECT_EQ(out.frameRateCode, c.position + 1);
        EXPECT_EQ(videoCdDescription(out.frameRateCode), c.description);

        // Default with the profile stored: the same choice.
        OptionsModel reopened(SourceFacts{352, 288, c.rate, true, ""}, state, out, false);
        EXPECT_EQ(reopened.frameRateIndex(), c.position);
        // An edited job keeps the disc it was given.
        JobSettings ntsc = out;
        ntsc.frameRateCode = 4;
        OptionsModel edited(SourceFacts{352, 288, c.rate, true, ""}, state, ntsc, true);
        EXPECT_EQ(edited.frameRateIndex(), 3);
    }
}

TEST(OptionsModel, CropLimits)
{
    RecordingOwner owner;
    JobSettings in;
    JobSettings out;
    std::string state;
    // A crop that cuts stays within the source; with fit and fill the
    // fields are the output picture's size, any the stream can carry.
    const struct {
        int fit;
        const char* width;
        const char* height;
        bool accepted;
    } cases[] = {{kFitCrop, "352", "242", true},  {kFitCrop, "353", "242", false},
                 {kFitCrop, "352", "243", false}, {kFitCrop, "0", "100", false},
                 {kFitCrop, "x", "100", false},   {kFitFit, "704", "576", true},
                 {kFitFit, "4095", "4095", true}, {kFitFit, "4096", "100", false},
                 {kFitFit, "100", "4096", false}, {kFitFill, "720", "480", true},
                 {kFitFill, "0", "480", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.fit) + " " + c.width + "x" + c.height);
        OptionsModel model(SourceFacts{350, 241, 25.0f, true, ""}, "", in, false);
        model.setFitChoice(c.fit);
        model.setCrop(true, c.width, c.height);
        EXPECT_EQ(model.accept(owner, &out, &state), c.accepted);
        if (c.accepted) {
            EXPECT_EQ(fitChoiceOf(out), c.fit);
        }
    }
}

} // namespace
} // namespace kestrel
