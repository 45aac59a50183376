// SPDX-License-Identifier: GPL-2.0-or-later
// What players and disc authoring make of whole conversions: a Video CD
// re-timed as a drive delivers it, built into a disc image and shown at 4:3;
// a static picture with high-rate audio probed with ffprobe's defaults.
#include "avi/avi_sample.h"
#include "avi/avi_writer.h"
#include "jobs/conversion_driver.h"
#include "jobs/encoder_stages.h"
#include "mux/mux_test_support.h"
#include "support/recording_owner.h"

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <gtest/gtest.h>
#include <sstream>

namespace kestrel {
namespace {

using testing::RecordingOwner;
using testing::TempDir;

int convertJob(ConversionJob& job, RecordingOwner& owner)
{
    CurrentJob current = handOverJob(job);
    ConversionContext context;
    context.owner = &owner;
    auto stages = makeEncoderStages();
    ConversionDriver driver(context, *stages);
    return driver.run(current);
}

int convertVideoCd(const std::string& source, const std::string& target, int frameRateCode,
                   RecordingOwner& owner)
{
    ConversionJob job;
    job.sourcePath.set(source);
    job.outputPath.set(target);
    job.profileState.set(" 6  4  1");
    job.settings.videoCdFormat = 1;
    job.settings.fixedFrameRate = 1;
    job.settings.frameRateCode = frameRateCode;
    job.settings.audioRateIndex = 10;
    job.settings.videoKbps = 1150;
    job.settings.videoRateKB = 143;
    return convertJob(job, owner);
}

double displayAspect(const std::string& file)
{
    std::string out;
    testing::runCommand("ffprobe -v error -select_streams v:0 -show_entries "
                        "stream=width,height,sample_aspect_ratio -of csv=p=0 '" +
                            file + "'",
                        &out);
    int width = 0, height = 0, num = 0, den = 0;
    if (std::sscanf(out.c_str(), "%d,%d,%d:%d", &width, &height, &num, &den) != 4 || !height ||
        !den)
        return 0;
    return double(width) * num / (double(height) * den);
}

// 60 s of a small 8-bit source (padded to 352 x 240): a Video CD whose
// packs a drive delivers at 75 sectors a second.
TEST(PlayerAcceptance, VideoCdIsWholeSectorsOnTheDiscClockAt4To3)
{
    TempDir dir;
    AviSampleOptions sample;
    sample.width = 176;
    sample.height = 120;
    sample.depth = 8;
    sample.fpsNumerator = 30000;
    sample.fpsDenominator = 1001;
    sample.seconds = 60;
    const std::string source = dir.file("long.avi");
    ASSERT_TRUE(writeSampleAvi(source, sample));
    const std::string target = dir.file("long.mpg");
    RecordingOwner owner;
    ASSERT_EQ(convertVideoCd(source, target, 4, owner), kDriverDone);
    EXPECT_TRUE(owner.boxes.empty());
    std::remove(source.c_str());

    const std::vector<std::uint8_t> bytes = testing::readFileBytes(target);
    const testing::ParsedStream parsed = testing::parseSystemStream(bytes);
    ASSERT_EQ(parsed.error, "");
    // Whole sectors, the end code in the last 4 bytes of the last one.
    EXPECT_EQ(bytes.size() % 2324, 0u);
    EXPECT_EQ(parsed.endCodes, 1);
    EXPECT_TRUE(parsed.endsWithEndCode);
    for (std::size_t i = 0; i < parsed.packs.size(); ++i)
        ASSERT_EQ(parsed.packs[i].scr.value(), parsed.packs[0].scr.value() + 1200 * i) << i;

    // As a drive delivers it: no picture and no audio frame arrives after
    // its time. The video's 143750 bytes/s beside 28000 of audio fit only
    // because the packs carry no fixed headers (with a system header and 21
    // bytes of packet header in every sector, 170475 payload bytes/s).
    const testing::ArrivalCheck arrival = testing::checkArrival(parsed, 75.0 * 2324);
    const auto& audio = arrival.streams.at(0xC0);
    const auto& video = arrival.streams.at(0xE0);
    EXPECT_GT(audio.units, 2200u);
    EXPECT_GT(video.units, 1790u);
    EXPECT_EQ(audio.late, 0u);
    EXPECT_EQ(video.late, 0u);
    for (const std::string& line : owner.logLines)
        EXPECT_EQ(line.find("timed out"), std::string::npos) << line;
    std::ostringstream figures;
    figures << "audio " << audio.late << " of " << audio.units << " late, video " << video.late
            << " of " << video.units << " late (worst " << video.worstLateTicks / 90000
            << " s), least margin video " << video.smallestMarginTicks / 90000 << " s, audio "
            << audio.smallestMarginTicks / 90000 << " s";
    RecordProperty("arrival", figures.str());
    std::printf("Video CD at 75 sectors/s: %s\n", figures.str().c_str());

    if (testing::haveTool("ffprobe")) {
        EXPECT_NEAR(displayAspect(target), 4.0 / 3.0, 0.01);
        // 625-line pictures (25 fps) too.
        AviSampleOptions pal = sample;
        pal.fpsNumerator = 25;
        pal.fpsDenominator = 1;
        pal.seconds = 1;
        ASSERT_TRUE(writeSampleAvi(dir.file("pal.avi"), pal));
        RecordingOwner palOwner;
        ASSERT_EQ(convertVideoCd(dir.file("pal.avi"), dir.file("pal.mpg"), 3, palOwner),
                  kDriverDone);
        EXPECT_NEAR(displayAspect(dir.file("pal.mpg")), 4.0 / 3.0, 0.01);
    }
    if (testing::haveTool("vcdimager")) {
        // The image is built with no complaint but the one about our
        // user-data text; for the 625-line disc too.
        for (const char* disc : {"long.mpg", "pal.mpg"}) {
            SCOPED_TRACE(disc);
            if (!std::filesystem::exists(dir.file(disc)))
                continue;
            const std::string image = std::string(disc).substr(0, std::string(disc).find('.'));
            std::string log;
            EXPECT_EQ(testing::runCommand("cd '" + dir.path().string() +
                                              "' && vcdimager -t vcd2 -c " + image + ".cue -b " +
                                              image + ".bin " + disc + " 2>&1",
                                          &log),
                      0);
            std::istringstream lines(log);
            for (std::string line; std::getline(lines, line);) {
                if (line.find("WARN") != std::string::npos) {
                    EXPECT_NE(line.find("unknown user data tag"), std::string::npos) << line;
                }
            }
            EXPECT_NE(log.find("finished ok"), std::string::npos) << log;
        }
    }
}

// A still picture costs almost no video bits, so the video buffer could run
// seconds ahead of its pictures and push the first audio packet deep into
// the file, where a prober with default limits never finds it. (The lead
// itself is checked packet by packet in the multiplexer's tests.)
TEST(PlayerAcceptance, StaticPictureWith384KbitAudioShowsBothStreamsToFfprobe)
{
    if (!testing::haveTool("ffprobe"))
        GTEST_SKIP() << "ffmpeg is not installed";
    TempDir dir;
    AviWriterOptions options;
    options.width = 320;
    options.height = 240;
    options.rate = 25;
    options.audioSampleRate = 44100;
    options.audioChannels = 2;
    const std::string source = dir.file("still.avi");
    auto writer = AviWriter::create(source, options);
    ASSERT_TRUE(writer);
    std::vector<std::uint8_t> frame(writer->frameBytes());
    for (std::size_t i = 0; i < frame.size(); ++i)
        frame[i] = std::uint8_t((i / 3 / 40) * 37 + i % 3 * 60);
    const std::size_t samplesPerFrame = 44100 / 25;
    std::vector<std::int16_t> pcm(samplesPerFrame * 2);
    for (int f = 0; f < 250; ++f) {
        for (std::size_t n = 0; n < samplesPerFrame; ++n) {
            const double t = double(f * samplesPerFrame + n) / 44100;
            pcm[2 * n] = std::int16_t(8000 * std::sin(2 * 3.14159265 * 440 * t));
            pcm[2 * n + 1] = std::int16_t(8000 * std::sin(2 * 3.14159265 * 660 * t));
        }
        ASSERT_TRUE(writer->addVideoFrame(frame.data(), frame.size()));
        ASSERT_TRUE(writer->addAudio(pcm.data(), pcm.size() * 2));
    }
    ASSERT_TRUE(writer->close());

    ConversionJob job;
    job.sourcePath.set(source);
    job.outputPath.set(dir.file("still.mpg"));
    job.profileState.set(" 2  5  1");
    job.settings.fixedFrameRate = 0;
    job.settings.videoKbps = 1160;
    job.settings.videoRateKB = 145;
    job.settings.audioRateIndex = 13; // 384 kbit/s
    RecordingOwner owner;
    ASSERT_EQ(convertJob(job, owner), kDriverDone);

    std::string out;
    testing::runCommand("ffprobe -show_entries stream=codec_type,channels -of csv=p=0 '" +
                            dir.file("still.mpg") + "' 2>&1",
                        &out);
    EXPECT_EQ(out.find("Could not find codec parameters"), std::string::npos) << out;
    EXPECT_NE(out.find("video"), std::string::npos) << out;
    EXPECT_NE(out.find("audio,2"), std::string::npos) << out;
}

} // namespace
} // namespace kestrel
