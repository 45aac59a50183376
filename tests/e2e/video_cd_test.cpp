// SPDX-License-Identifier: GPL-2.0-or-later
// The built-in sample converted as a Video CD job, checked as players and
// the system stream layout demand.
#include "avi/avi_file.h"
#include "avi/avi_sample.h"
#include "jobs/conversion_driver.h"
#include "jobs/encoder_stages.h"
#include "mux/mux_test_support.h"
#include "support/recording_owner.h"

#include <cmath>
#include <gtest/gtest.h>
#include <sstream>

namespace kestrel {
namespace {

using testing::RecordingOwner;
using testing::TempDir;

double probeValue(const std::string& file, const std::string& stream, const std::string& entry)
{
    std::string out;
    testing::runCommand("ffprobe -v error -select_streams " + stream + " -show_entries stream=" +
                            entry + " -of default=nw=1:nk=1 '" + file + "'",
                        &out);
    return std::atof(out.c_str());
}

TEST(VideoCd, SampleConvertsToACompliantSystemStream)
{
    TempDir dir;
    AviSampleOptions sample;
    sample.width = 352;
    sample.height = 240;
    sample.fpsNumerator = 30000;
    sample.fpsDenominator = 1001;
    sample.seconds = 10;
    const std::string source = dir.file("sample.avi");
    ASSERT_TRUE(writeSampleAvi(source, sample));

    ConversionJob job;
    job.sourcePath.set(source);
    job.outputPath.set(dir.file("sample.mpg"));
    job.settings.videoCdFormat = 1;
    job.settings.fixedFrameRate = 1;
    job.settings.frameRateCode = 4;
    job.settings.audioRateIndex = 10;
    job.settings.videoKbps = 1150;
    job.settings.videoRateKB = 143;
    CurrentJob current = handOverJob(job);
    RecordingOwner owner;
    ConversionContext context;
    context.owner = &owner;
    auto stages = makeEncoderStages();
    ConversionDriver driver(context, *stages);
    ASSERT_EQ(driver.run(current), kDriverDone);
    EXPECT_TRUE(owner.boxes.empty());
    EXPECT_FALSE(owner.logged("timed out"));
    EXPECT_EQ(context.counters.videoTimeouts + context.counters.audioTimeouts, 0u);

    const std::string target = dir.file("sample.mpg");
    const testing::ParsedStream parsed = testing::parseSystemStream(testing::readFileBytes(target));
    ASSERT_EQ(parsed.error, "");
    ASSERT_GT(parsed.packs.size(), 10u);
    for (std::size_t i = 0; i + 1 < parsed.packs.size(); ++i)
        ASSERT_EQ(parsed.packs[i].size, 2324u) << "pack " << i;
    EXPECT_LE(parsed.packs.back().size, 2324u);
    EXPECT_EQ(parsed.endCodes, 1);
    EXPECT_TRUE(parsed.endsWithEndCode);
    EXPECT_EQ(parsed.packs.front().muxRate, 3528u);

    if (!testing::haveTool("ffprobe"))
        GTEST_SKIP() << "ffmpeg is not installed";
    std::string errors;
    EXPECT_EQ(testing::runCommand("ffmpeg -v error -i '" + target + "' -f null - 2>&1", &errors),
              0);
    EXPECT_EQ(errors, "");
    if (testing::haveTool("gst-launch-1.0")) {
        // Every stream decodebin exposes gets its own sink: an unlinked
        // audio pad could stall the pipeline now and then. The timeout turns
        // a stall into a failure rather than a test that never ends.
        std::string gst;
        EXPECT_EQ(testing::runCommand("timeout 300 gst-launch-1.0 -q filesrc location='" + target +
                                          "' ! decodebin name=d d. ! queue ! fakesink d. ! queue "
                                          "! fakesink 2>&1",
                                      &gst),
                  0)
            << gst;
    }
    const double frame = 1001.0 / 30000;
    const double videoStart = probeValue(target, "v:0", "start_time");
    const double audioStart = probeValue(target, "a:0", "start_time");
    const double videoEnd = videoStart + probeValue(target, "v:0", "duration");
    const double audioEnd = audioStart + probeValue(target, "a:0", "duration");
    EXPECT_LE(std::fabs(videoStart - audioStart), frame);
    // Within one frame of the source's length (the sequence codes one
    // picture fewer than the source has; the audio ends on a whole frame).
    auto avi = AviFile::open(source);
    ASSERT_TRUE(avi);
    const double sourceSeconds = avi->info().length * frame;
    EXPECT_NEAR(videoEnd - videoStart, sourceSeconds, frame + 0.001);
    EXPECT_NEAR(audioEnd - audioStart, sourceSeconds, frame + 0.001);
    std::ostringstream figures;
    figures << "start difference " << (audioStart - videoStart) << " s, end difference "
            << (audioEnd - videoEnd) << " s";
    RecordProperty("sync", figures.str());
    std::printf("Video CD sample: %s\n", figures.str().c_str());
}

} // namespace
} // namespace kestrel
