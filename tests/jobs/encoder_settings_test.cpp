// SPDX-License-Identifier: GPL-2.0-or-later
#include "jobs/encoder_settings.h"

#include <gtest/gtest.h>

namespace kestrel {
namespace {

// A job as the record holds it, handed over as Convert does.
CurrentJob handedOver(const JobSettings& stored, std::string profileState = " 0  3  1")
{
    CurrentJob job;
    job.sourcePath = "/in/clip.avi";
    job.outputPath = "/out/clip.mpg";
    job.profileState = std::move(profileState);
    job.settings = stored;
    return handOverJob(std::move(job));
}

JobSettings typical()
{
    JobSettings s;
    s.fixedFrameRate = 1;
    s.videoKbps = 1160;
    s.videoRateKB = 145;
    s.frameRateCode = 3;
    s.audioRateIndex = 6; // 112 kbit/s
    s.audioRateRow = 1;
    return s;
}

TEST(EncoderSettingsFor, EveryFieldFromTheJob)
{
    struct Case {
        const char* name;
        JobSettings stored;
        std::string profileState;
        EncoderSettings want;
    };
    std::vector<Case> cases;
    {
        Case c{"a typical Layer II job", typical(), " 0  3  1", {}};
        c.want.videoRateKB = 145;
        c.want.audioBitrateKbps = 112;
        c.want.audioLayer = 2;
        c.want.audioMode = 1;
        c.want.frameRateCode = 3;
        c.want.fixedFrameRate = 1;
        cases.push_back(c);
    }
    {
        Case c{"Layer I, mono, every flag and number its own", typical(), " 2  1  0", {}};
        c.stored.audioRateRow = 0;
        c.stored.audioRateIndex = 3; // 128 kbit/s in the Layer I row
        c.stored.jointStereo = 1;
        c.stored.ignoreReadErrors = 0;
        c.stored.vbvBufferSize = 12;
        c.stored.searchMagnitude = 3;
        c.stored.fixedFrameRate = 0;
        c.stored.frameRateCode = 5;
        c.want.videoRateKB = 145;
        c.want.audioBitrateKbps = 128;
        c.want.audioLayer = 1;
        c.want.jointStereo = 1;
        c.want.audioMode = 0;
        c.want.ignoreReadErrors = 0;
        c.want.vbvBufferSize = 12;
        c.want.searchMagnitude = 3;
        c.want.fixedFrameRate = 0;
        c.want.frameRateCode = 5;
        cases.push_back(c);
    }
    {
        // The crop size reaches the stages only with cropping on.
        Case c{"crop size without cropping", typical(), "", {}};
        c.stored.cropWidth = 320;
        c.stored.cropHeight = 200;
        c.want.videoRateKB = 145;
        c.want.audioBitrateKbps = 112;
        c.want.frameRateCode = 3;
        c.want.fixedFrameRate = 1;
        cases.push_back(c);
        c.name = "cropping";
        c.stored.cropEnabled = 1;
        c.want.cropEnabled = 1;
        c.want.cropWidth = 320;
        c.want.cropHeight = 200;
        cases.push_back(c);
    }
    {
        // Video CD: the fixed rates and Layer II without joint stereo,
        // whatever the job holds.
        Case c{"Video CD", typical(), " 6  4  1", {}};
        c.stored.videoCdFormat = 1;
        c.stored.jointStereo = 1;
        c.stored.audioRateRow = 0;
        c.stored.videoRateKB = 20;
        c.want.videoCdFormat = 1;
        c.want.videoRateKB = 141;
        c.want.audioBitrateKbps = 224;
        c.want.audioLayer = 2;
        c.want.audioMode = 1;
        c.want.frameRateCode = 3;
        c.want.fixedFrameRate = 1;
        cases.push_back(c);
    }
    {
        // A video-only job's audio pair is not range-checked: outside the
        // table it looks up 0. A negative rate reads as 0 (the default).
        Case c{"video only, audio pair and rate out of range", typical(), "xx", {}};
        c.stored.videoOnly = 1;
        c.stored.audioRateIndex = 99;
        c.stored.audioRateRow = -7;
        c.stored.videoRateKB = -3;
        c.want.videoOnly = 1;
        c.want.audioLayer = -6;
        c.want.frameRateCode = 3;
        c.want.fixedFrameRate = 1;
        cases.push_back(c);
    }
    {
        Case c{"the quality tuning bit beside the resampling bit", typical(), " 0  3  9", {}};
        c.stored.useParameterFile = kQualityTuningBit | kResampleFilterBit;
        c.want.videoRateKB = 145;
        c.want.audioBitrateKbps = 112;
        c.want.tuning = kTuningQuality;
        c.want.frameRateCode = 3;
        c.want.fixedFrameRate = 1;
        cases.push_back(c);
    }
    {
        Case c{"a new job's choices: quality, fit, deinterlaced where marked", typical(),
               " 0  3  1", {}};
        c.stored.useParameterFile = kNewJobChoices;
        c.want.videoRateKB = 145;
        c.want.audioBitrateKbps = 112;
        c.want.audioMode = 1;
        c.want.tuning = kTuningQuality;
        c.want.fitMode = FitMode::Fit;
        c.want.deinterlace = DeinterlaceMode::Auto;
        c.want.frameRateCode = 3;
        c.want.fixedFrameRate = 1;
        cases.push_back(c);
        c.name = "fill, always deinterlaced";
        c.stored.useParameterFile = (kFitFill << kFitChoiceShift) |
                                    (kDeinterlaceOn << kDeinterlaceChoiceShift);
        c.want.tuning = kTuningClassic;
        c.want.fitMode = FitMode::Fill;
        c.want.deinterlace = DeinterlaceMode::On;
        cases.push_back(c);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const EncoderSettings got = encoderSettingsFor(handedOver(c.stored, c.profileState));
        const EncoderSettings& w = c.want;
        EXPECT_EQ(got.videoRateKB, w.videoRateKB);
        EXPECT_EQ(got.audioBitrateKbps, w.audioBitrateKbps);
        EXPECT_EQ(got.audioLayer, w.audioLayer);
        EXPECT_EQ(got.jointStereo, w.jointStereo);
        EXPECT_EQ(got.audioMode, w.audioMode);
        EXPECT_EQ(got.videoCdFormat, w.videoCdFormat);
        EXPECT_EQ(got.ignoreReadErrors, w.ignoreReadErrors);
        EXPECT_EQ(got.videoOnly, w.videoOnly);
        EXPECT_EQ(got.vbvBufferSize, w.vbvBufferSize);
        EXPECT_EQ(got.searchMagnitude, w.searchMagnitude);
        EXPECT_EQ(got.cropEnabled, w.cropEnabled);
        EXPECT_EQ(got.cropWidth, w.cropWidth);
        EXPECT_EQ(got.cropHeight, w.cropHeight);
        EXPECT_EQ(got.fixedFrameRate, w.fixedFrameRate);
        EXPECT_EQ(got.frameRateCode, w.frameRateCode);
        EXPECT_EQ(got.frameRateRatio, w.frameRateRatio);
        EXPECT_EQ(got.tuning, w.tuning);
        EXPECT_EQ(got.fitMode, w.fitMode);
        EXPECT_EQ(got.deinterlace, w.deinterlace);
    }
}

TEST(ProbeInputsFor, TheJobsRateAudioAndChoices)
{
    const struct {
        const char* name;
        std::int32_t videoRateKB, videoOnly, videoCdFormat, row, index;
        std::uint32_t wantRate, wantAudio;
    } cases[] = {
        {"a stored rate and Layer II at 112", 145, 0, 0, 1, 6, 145, 112},
        {"no rate yet: the probe computes the default", 0, 0, 0, 1, 6, 0, 112},
        {"a negative rate asks for the default too", -5, 0, 0, 0, 3, 0, 128},
        {"video only: no audio rate whatever the pair", 145, 1, 0, 1, 6, 145, 0},
        {"Video CD keeps the job's own inputs", 20, 0, 1, 1, 10, 20, 224},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        JobSettings stored;
        stored.videoRateKB = c.videoRateKB;
        stored.videoOnly = c.videoOnly;
        stored.videoCdFormat = c.videoCdFormat;
        stored.audioRateRow = c.row;
        stored.audioRateIndex = c.index;
        const EncoderSettings got = probeInputsFor(stored);
        EXPECT_EQ(got.videoRateKB, c.wantRate);
        EXPECT_EQ(got.audioBitrateKbps, c.wantAudio);
        EXPECT_EQ(got.videoOnly, c.videoOnly);
        EXPECT_EQ(got.videoCdFormat, c.videoCdFormat);
    }
}

} // namespace
} // namespace kestrel
