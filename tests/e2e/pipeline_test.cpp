// Whole conversions through the driver with the real stages, checked by an
// independent decoder (ffmpeg/ffprobe run as black boxes).
#include "jobs/conversion_driver.h"
#include "jobs/encoder_stages.h"
#include "mux/mux_test_support.h"
#include "support/recording_owner.h"

#include <filesystem>
#include <gtest/gtest.h>

namespace kestrel {
namespace {

using testing::FixturePath;
using testing::RecordingOwner;
using testing::TempDir;

std::string Capture(const std::string& command)
{
    std::string out;
    testing::RunCommand(command + " 2>&1", &out);
    return out;
}

struct Case {
    const char* fixture;
    bool videoOnly;
    bool videoCd;
    int audioRateIndex; // Layer II row
    const char* size;   // expected coded size
    const char* rate;   // expected frame rate
};

int Convert(const Case& c, const std::string& target, RecordingOwner& owner)
{
    ConversionJob job;
    job.sourcePath.Set(FixturePath(c.fixture));
    job.outputPath.Set(target);
    job.settings.fixedFrameRate = 0; // the rate follows the source
    job.settings.videoKbps = 1160;
    job.settings.videoRateKB = 145;
    job.settings.videoOnly = c.videoOnly;
    job.settings.videoCdFormat = c.videoCd;
    job.settings.audioRateIndex = c.audioRateIndex;
    if (c.videoCd)
        job.settings.fixedFrameRate = 1, job.settings.frameRateCode = 4;
    CurrentJob current = handOverJob(job);
    ConversionContext context;
    context.owner = &owner;
    auto stages = MakeEncoderStages();
    ConversionDriver driver(context, *stages);
    return driver.run(current);
}

TEST(Pipeline, ConvertibleFixturesDecodeCleanly)
{
    if (!testing::HaveTool("ffmpeg") || !testing::HaveTool("ffprobe"))
        GTEST_SKIP() << "ffmpeg is not installed";
    const Case cases[] = {
        {"rgb24_s16_stereo_44k.avi", false, false, 6, "96x64", "24/1"},
        {"pal8_u8_mono_11k.avi", false, false, 1, "96x64", "24/1"},
        {"rgb555_s16_mono_22k.avi", false, false, 1, "96x64", "24/1"},
        {"bgra32_s16_stereo_22k.avi", false, false, 10, "96x64", "24/1"},
        {"rgb24_60fps_s16_mono_44k.avi", false, false, 1, "64x48", "30/1"},
        {"ntsc_352x240_2997_s16_stereo_44k.avi", false, true, 10, "352x240", "30000/1001"},
        {"rgb24_noaudio.avi", true, false, 0, "96x64", "24/1"},
        {"odd_321x241_rgb24_25fps.avi", true, false, 0, "336x242", "25/1"},
        {"rgb24_10fps.avi", true, false, 0, "64x48", "24/1"},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fixture);
        RecordingOwner owner;
        const std::string target = dir.File(std::string(c.fixture) + ".mpg");
        ASSERT_EQ(Convert(c, target, owner), kDriverDone)
            << ::testing::PrintToString(owner.logLines) << owner.boxes.size() << " "
            << (owner.boxes.empty() ? "" : owner.boxes[0].text);
        EXPECT_TRUE(owner.boxes.empty()) << owner.boxes.front().text;
        EXPECT_EQ(Capture("ffmpeg -v error -i '" + target + "' -f null -"), "");
        const std::string streams =
            Capture("ffprobe -v error -show_entries stream=codec_name,width,height,r_frame_rate "
                    "-of compact '" +
                    target + "'");
        EXPECT_NE(streams.find("codec_name=mpeg1video"), std::string::npos) << streams;
        const std::string size = c.size;
        const std::string expectedSize = "width=" + size.substr(0, size.find('x')) +
                                         "|height=" + size.substr(size.find('x') + 1);
        EXPECT_NE(streams.find(expectedSize), std::string::npos) << streams;
        EXPECT_NE(streams.find(std::string("r_frame_rate=") + c.rate), std::string::npos)
            << streams;
        EXPECT_EQ(streams.find("codec_name=mp2") != std::string::npos, !c.videoOnly) << streams;
        // No temporary file is left beside the target.
        for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
            EXPECT_EQ(entry.path().extension() == ".m1v" || entry.path().extension() == ".mp2",
                      false)
                << entry.path();
    }
}

TEST(Pipeline, SameSourceConvertsToTheSameBytes)
{
    TempDir dir;
    const Case c{"rgb24_s16_stereo_44k.avi", false, false, 6, "96x64", "24/1"};
    RecordingOwner owner;
    ASSERT_EQ(Convert(c, dir.File("one.mpg"), owner), kDriverDone);
    // Another source in between must not leak into the next conversion.
    const Case other{"bgra32_s16_stereo_22k.avi", false, false, 10, "96x64", "24/1"};
    ASSERT_EQ(Convert(other, dir.File("other.mpg"), owner), kDriverDone);
    ASSERT_EQ(Convert(c, dir.File("two.mpg"), owner), kDriverDone);
    EXPECT_EQ(testing::ReadFileBytes(dir.File("one.mpg")),
              testing::ReadFileBytes(dir.File("two.mpg")));
}

} // namespace
} // namespace kestrel
