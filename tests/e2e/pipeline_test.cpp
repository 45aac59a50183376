// SPDX-License-Identifier: GPL-2.0-or-later
// Whole conversions through the driver with the real stages, checked by an
// independent decoder (ffmpeg/ffprobe run as black boxes).
#include "jobs/conversion_driver.h"
#include "jobs/encoder_stages.h"
#include "mux/mux_test_support.h"
#include "support/recording_owner.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iostream>

namespace kestrel {
namespace {

using testing::fixturePath;
using testing::RecordingOwner;
using testing::TempDir;

std::string capture(const std::string& command)
{
    std::string out;
    testing::runCommand(command + " 2>&1", &out);
    return out;
}

struct Case {
    const char* fixture;
    // Also sets the expectation: the target must have an mp2 stream exactly when this is false.
    bool videoOnly;
    bool videoCd;
    int audioRateIndex; // Layer II row
    const char* size;   // expected coded size
    // Kept as the fraction text ffprobe prints, because it is compared as a string; 29.97 would
    // not match 30000/1001.
    const char* rate;   // expected frame rate
};

int convert(const Case& c, const std::string& target, RecordingOwner& owner,
            const std::string& source = "")
{
    ConversionJob job;
    job.sourcePath.set(source.empty() ? fixturePath(c.fixture) : source);
    job.outputPath.set(target);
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
    auto stages = makeEncoderStages();
    ConversionDriver driver(context, *stages);
    return driver.run(current);
}

TEST(Pipeline, ConvertibleFixturesDecodeCleanly)
{
    if (!testing::haveTool("ffmpeg") || !testing::haveTool("ffprobe"))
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
        // Decoded by the codec layer.
        {"mjpeg_s16_mono_44k.avi", false, false, 1, "96x64", "24/1"},
        {"yuy2_s16_mono_44k.avi", false, false, 1, "96x64", "24/1"},
        {"rgb24_s16_stereo_48k.avi", false, false, 6, "96x64", "24/1"},
        {"rgb24_adpcm_mono_44k.avi", false, false, 1, "96x64", "24/1"},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fixture);
        RecordingOwner owner;
        const std::string target = dir.file(std::string(c.fixture) + ".mpg");
        ASSERT_EQ(convert(c, target, owner), kDriverDone)
            << ::testing::PrintToString(owner.logLines) << owner.boxes.size() << " "
            << (owner.boxes.empty() ? "" : owner.boxes[0].text);
        EXPECT_TRUE(owner.boxes.empty()) << owner.boxes.front().text;
        EXPECT_EQ(capture("ffmpeg -v error -i '" + target + "' -f null -"), "");
        const std::string streams =
            capture("ffprobe -v error -show_entries stream=codec_name,width,height,r_frame_rate "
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

// Mean PSNR of the luma of two raw 8-bit grey streams, frame by frame.
double meanPsnrY(const std::string& a, const std::string& b, std::size_t frameBytes,
                 std::size_t* frames)
{
    *frames = std::min(a.size(), b.size()) / frameBytes;
    double total = 0;
    for (std::size_t f = 0; f < *frames; ++f) {
        double sum = 0;
        for (std::size_t i = 0; i < frameBytes; ++i) {
            const double d = double(std::uint8_t(a[f * frameBytes + i])) -
                             double(std::uint8_t(b[f * frameBytes + i]));
            sum += d * d;
        }
        const double mse = sum / double(frameBytes);
        total += mse < 1e-9 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
    }
    return *frames ? total / double(*frames) : 0.0;
}

// A compressed source converts better than ffmpeg's own decode of it given
// as an uncompressed AVI: same frame count, luma at least 1 dB closer to the
// source's own samples (it is handed over as YUV, with no round trip through
// RGB). A damaged frame is replaced by the previous good one and counted.
TEST(Pipeline, CompressedSourcesConvertAsTheirDecode)
{
    if (!testing::haveTool("ffmpeg") || !testing::haveTool("ffprobe"))
        GTEST_SKIP() << "ffmpeg is not installed";
    // fpsMode: how ffmpeg's decode is lined up with the AVI's frames. Intra
    // codecs: constant rate, which repeats a dropped (empty) chunk's
    // predecessor as AVI playback does. B-frame codecs: passthrough, as
    // ffmpeg's time stamps for them are shifted by the codec's delay.
    const struct {
        const char* name;
        const char* codecs;
        const char* fpsMode;
        bool studioRange; // Y 16..235 (JPEG pictures are full range)
    } sources[] = {
        {"mjpeg_mp3", "-c:v mjpeg -q:v 4 -c:a libmp3lame -b:a 128k", "cfr", false},
        {"h264_ac3", "-c:v libx264 -bf 3 -g 12 -pix_fmt yuv420p -c:a ac3 -ac 6", "passthrough",
         true},
        {"mpeg4_pcm48k", "-c:v mpeg4 -bf 2 -q:v 4 -c:a pcm_s16le", "passthrough", true},
    };
    TempDir dir;
    for (const auto& s : sources) {
        SCOPED_TRACE(s.name);
        const std::string source = dir.file(std::string(s.name) + ".avi");
        if (testing::runCommand("ffmpeg -v error -y -f lavfi -i testsrc2=size=176x144:rate=25 "
                                "-f lavfi -i sine=f=440:r=48000 -t 2 " +
                                    std::string(s.codecs) + " '" + source + "'",
                                nullptr) != 0) {
            std::cout << "skipped " << s.name << ": ffmpeg cannot make it\n";
            continue;
        }
        // ffmpeg's decode, frame for frame, as an uncompressed AVI with the
        // audio as 44.1 kHz PCM.
        const std::string decoded = dir.file(std::string(s.name) + "_decoded.avi");
        ASSERT_EQ(testing::runCommand("ffmpeg -v error -i '" + source + "' -fps_mode " + s.fpsMode +
                                          " -f rawvideo -pix_fmt bgr24 - "
                                          "| ffmpeg -v error -y -f rawvideo -pix_fmt bgr24 -s "
                                          "176x144 -r 25 -i - -i '" +
                                          source +
                                          "' -map 0:v -map 1:a -c:v rawvideo -c:a pcm_s16le -ar "
                                          "44100 -ac 2 '" +
                                          decoded + "'",
                                      nullptr),
                  0);
        const Case c{"", false, false, 6, "176x144", "25/1"};
        RecordingOwner owner;
        const std::string fromSource = dir.file(std::string(s.name) + ".mpg");
        const std::string fromDecode = dir.file(std::string(s.name) + "_decoded.mpg");
        ASSERT_EQ(convert(c, fromSource, owner, source), kDriverDone)
            << ::testing::PrintToString(owner.logLines);
        ASSERT_EQ(convert(c, fromDecode, owner, decoded), kDriverDone);
        EXPECT_EQ(capture("ffmpeg -v error -i '" + fromSource + "' -f null -"), "");

        // The luma samples as coded, against the source's at the levels the
        // classic tuning codes (full range: a studio-range source's
        // stretched, rounded).
        const std::string grey =
            "' -vf extractplanes=y -f rawvideo -pix_fmt gray -fps_mode passthrough - 2>/dev/null";
        const std::string levels =
            s.studioRange ? ",lut=c0='clip(floor((val-16)*255/219+0.5),0,255)'" : "";
        const std::string reference =
            capture("ffmpeg -v error -i '" + source + "' -vf \"extractplanes=y" + levels +
                    "\" -f rawvideo -pix_fmt gray -fps_mode " + s.fpsMode + " - 2>/dev/null");
        const std::string ours = capture("ffmpeg -v error -i '" + fromSource + grey);
        const std::string viaDecode = capture("ffmpeg -v error -i '" + fromDecode + grey);
        std::size_t framesOurs = 0, framesDecode = 0;
        const double psnrOurs = meanPsnrY(ours, reference, 176 * 144, &framesOurs);
        const double psnrDecode = meanPsnrY(viaDecode, reference, 176 * 144, &framesDecode);
        EXPECT_EQ(ours.size(), viaDecode.size());
        EXPECT_EQ(framesOurs, framesDecode);
        EXPECT_GE(framesOurs, 49u);
        // Without the round trip through 8-bit RGB (measured: 3 to 4.6 dB).
        EXPECT_GT(psnrOurs, psnrDecode + 1.0) << psnrOurs << " vs " << psnrDecode;
        std::cout << s.name << ": PSNR-Y " << psnrOurs << " dB (via ffmpeg's decode " << psnrDecode
                  << " dB)\n";
    }

    // One damaged Motion JPEG frame.
    const std::string damaged = dir.file("damaged.avi");
    ASSERT_EQ(testing::runCommand("ffmpeg -v error -y -f lavfi -i testsrc2=size=96x64:rate=25 "
                                  "-frames:v 20 -c:v mjpeg '" +
                                      damaged + "'",
                                  nullptr),
              0);
    {
        // Chunk 9's data becomes bytes that hold no picture.
        std::fstream f(damaged, std::ios::in | std::ios::out | std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        std::size_t at = bytes.find("movi");
        for (int i = 0; i <= 9; ++i)
            at = bytes.find("00dc", at + 4);
        ASSERT_NE(at, std::string::npos);
        std::uint32_t size = 0;
        std::memcpy(&size, bytes.data() + at + 4, 4);
        f.seekp(std::streamoff(at + 8));
        f << std::string(size, '\x5a');
    }
    RecordingOwner owner;
    const Case c{"", true, false, 0, "96x64", "25/1"};
    const std::string target = dir.file("damaged.mpg");
    ASSERT_EQ(convert(c, target, owner, damaged), kDriverDone);
    EXPECT_NE(std::find(owner.logLines.begin(), owner.logLines.end(),
                        "*** WARNING: 1 CORRUPT VIDEO FRAMES REPLACED BY PREVIOUS GOOD FRAME!"),
              owner.logLines.end())
        << ::testing::PrintToString(owner.logLines);
    EXPECT_EQ(capture("ffmpeg -v error -i '" + target + "' -f null -"), "");
}

TEST(Pipeline, SameSourceConvertsToTheSameBytes)
{
    TempDir dir;
    const Case c{"rgb24_s16_stereo_44k.avi", false, false, 6, "96x64", "24/1"};
    RecordingOwner owner;
    ASSERT_EQ(convert(c, dir.file("one.mpg"), owner), kDriverDone);
    // Another source in between must not leak into the next conversion.
    const Case other{"bgra32_s16_stereo_22k.avi", false, false, 10, "96x64", "24/1"};
    ASSERT_EQ(convert(other, dir.file("other.mpg"), owner), kDriverDone);
    ASSERT_EQ(convert(c, dir.file("two.mpg"), owner), kDriverDone);
    EXPECT_EQ(testing::readFileBytes(dir.file("one.mpg")),
              testing::readFileBytes(dir.file("two.mpg")));
}

} // namespace
} // namespace kestrel
