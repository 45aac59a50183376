// SPDX-License-Identifier: GPL-2.0-or-later
// The multiplexer against real players: streams made by ffmpeg (used only as
// a black-box encoder here, until our own encoders deliver), multiplexed by
// us, then probed and decoded by ffmpeg/ffprobe and GStreamer.
#include "mux/mux_test_support.h"
#include "mux/pack_layout.h"
#include "mux/system_multiplexer.h"
#include "pipeline/conversion_context.h"
#include "support/recording_owner.h"

#include <cmath>
#include <gtest/gtest.h>
#include <sstream>

namespace kestrel {
namespace {

using testing::readFileBytes;
using testing::runCommand;

// One picture lasts about 33.4 ms. The sync checks also use this as their tolerance.
constexpr double kFrameSeconds = 1001.0 / 30000.0;

// name becomes the last part of the test's name, so it must be unique and made of letters, digits
// or underscores. videoCd selects the format and the extra checks on rate and timeouts;
// videoOptions goes into the encoder's command line as it stands.
struct PlayerCase {
    const char* name;
    int seconds;
    bool videoCd;
    const char* videoOptions;
};

// Frame times of one stream as ffprobe decodes them: first start, last end.
// Frames without a time (pictures that start in a packet after another one)
// follow the frame before them. The times ffprobe guesses for raw elementary
// streams are not presentation times, so those are laid end to end from 0.
struct StreamTimes {
    int frames = 0;
    double first = 0.0;
    // The latest end over the frames read, whatever order they come in.
    double end = 0.0;
};

StreamTimes probeTimes(const std::string& file, const char* stream, bool audio, bool raw)
{
    std::string out;
    std::string command = "ffprobe -v error -select_streams " + std::string(stream) +
                          " -show_entries frame=best_effort_timestamp_time" +
                          (audio ? ",nb_samples" : "") + " -of compact=p=0 '" + file + "'";
    EXPECT_EQ(runCommand(command, &out), 0) << command;
    StreamTimes times;
    double next = 0.0;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        std::size_t at = line.find("best_effort_timestamp_time=");
        if (at == std::string::npos)
            continue;
        double duration = kFrameSeconds;
        std::size_t samples = line.find("nb_samples=");
        if (samples != std::string::npos)
            duration = std::stod(line.substr(samples + 11)) / 44100.0;
        const std::string value = line.substr(at + 27);
        double pts = raw || value.rfind("N/A", 0) == 0 ? next : std::stod(value);
        if (times.frames == 0)
            times.first = pts;
        times.end = std::max(times.end, pts + duration);
        next = pts + duration;
        ++times.frames;
    }
    return times;
}

class PlayerTest : public ::testing::TestWithParam<PlayerCase> {};

TEST_P(PlayerTest, PlayersReadTheStreamInSync)
{
    const PlayerCase& c = GetParam();
    if (!testing::haveTool("ffmpeg") || !testing::haveTool("ffprobe"))
        GTEST_SKIP() << "ffmpeg/ffprobe not installed";

    testing::TempDir dir;
    const std::string video = dir.file("clip.m1v");
    const std::string audio = dir.file("clip.mp2");
    const std::string target = dir.file("clip.mpg");
    const std::string length = std::to_string(c.seconds);
    ASSERT_EQ(runCommand("ffmpeg -v error -y -f lavfi -i testsrc=size=352x240:rate=30000/1001 -t " +
                         length + " -c:v mpeg1video " + c.videoOptions +
                         " -g 15 -bf 2 -f mpeg1video '" + video + "'"),
              0);
    ASSERT_EQ(runCommand("ffmpeg -v error -y -f lavfi -i sine=f=440:r=44100 -ac 2 -t " + length +
                         " -c:a mp2 -b:a 224k '" + audio + "'"),
              0);
    // Our video encoder ends every sequence with the end code; this one does not.
    std::vector<std::uint8_t> videoBytes = readFileBytes(video);
    videoBytes.insert(videoBytes.end(), {0x00, 0x00, 0x01, 0xB7});
    testing::writeFileBytes(video, videoBytes);

    testing::RecordingOwner owner;
    ConversionContext context;
    context.owner = &owner;
    context.settings.videoCdFormat = c.videoCd ? 1 : 0;
    context.counters.videoTimeouts = 99; // reset by the call
    SystemMultiplexer mux;
    mux.MultiplexStreams(video, audio, target, context);
    EXPECT_TRUE(owner.boxes.empty()) << owner.boxes.front().text;
    EXPECT_FALSE(owner.closePending.load());
    ASSERT_TRUE(mux.result().written);

    const MuxFormat format = c.videoCd ? MuxFormat::videoCd() : MuxFormat::normal();
    const testing::ParsedStream parsed = testing::parseSystemStream(readFileBytes(target));
    ASSERT_EQ(parsed.error, "");
    ASSERT_FALSE(parsed.packs.empty());
    for (std::size_t i = 0; i + 1 < parsed.packs.size(); ++i)
        ASSERT_EQ(parsed.packs[i].size, format.sectorSize) << "pack " << i;
    EXPECT_LE(parsed.packs.back().size, format.sectorSize);
    for (std::size_t i = 0; i < parsed.packs.size(); ++i)
        ASSERT_EQ(parsed.packs[i].systemHeader, !c.videoCd || i == 0) << "pack " << i;
    EXPECT_EQ(parsed.endCodes, 1);
    EXPECT_TRUE(parsed.endsWithEndCode);
    EXPECT_EQ(parsed.packs.front().scr.value(),
              std::uint64_t(9 * 90000 / (mux.result().muxRate * 50.0)));
    EXPECT_EQ(parsed.payloads.at(0xE0), videoBytes);
    EXPECT_EQ(parsed.payloads.at(0xC0), readFileBytes(audio));
    if (c.videoCd) {
        EXPECT_EQ(mux.result().muxRate, 3528u);
        EXPECT_EQ(context.counters.videoTimeouts, 0u);
        EXPECT_EQ(context.counters.audioTimeouts, 0u);
    }

    // Both players decode the whole file without a complaint.
    std::string errors;
    EXPECT_EQ(runCommand("ffmpeg -v error -i '" + target + "' -f null - 2>&1", &errors), 0);
    EXPECT_EQ(errors, "");
    if (testing::haveTool("gst-launch-1.0")) {
        std::string gst;
        EXPECT_EQ(runCommand("timeout 300 gst-launch-1.0 -q filesrc location='" + target +
                                 "' ! decodebin name=d d. ! queue ! fakesink d. ! queue ! "
                                 "fakesink 2>&1",
                             &gst),
                  0)
            << gst;
    }

    std::string streams;
    ASSERT_EQ(runCommand("ffprobe -v error -show_entries "
                         "stream=codec_name,width,height,r_frame_rate,sample_rate,channels "
                         "-of default=nw=1 '" +
                             target + "'",
                         &streams),
              0);
    EXPECT_NE(streams.find("codec_name=mpeg1video"), std::string::npos) << streams;
    EXPECT_NE(streams.find("width=352\nheight=240"), std::string::npos) << streams;
    EXPECT_NE(streams.find("r_frame_rate=30000/1001"), std::string::npos) << streams;
    EXPECT_NE(streams.find("codec_name=mp2"), std::string::npos) << streams;
    EXPECT_NE(streams.find("sample_rate=44100\nchannels=2"), std::string::npos) << streams;

    // Durations as in the sources, start and end in step.
    const StreamTimes sourceVideo = probeTimes(video, "v:0", false, true);
    const StreamTimes sourceAudio = probeTimes(audio, "a:0", true, true);
    const StreamTimes muxVideo = probeTimes(target, "v:0", false, false);
    const StreamTimes muxAudio = probeTimes(target, "a:0", true, false);
    EXPECT_EQ(muxVideo.frames, sourceVideo.frames);
    EXPECT_EQ(muxAudio.frames, sourceAudio.frames);
    EXPECT_NEAR(muxVideo.end - muxVideo.first, sourceVideo.end - sourceVideo.first, kFrameSeconds);
    EXPECT_NEAR(muxAudio.end - muxAudio.first, sourceAudio.end - sourceAudio.first, kFrameSeconds);
    EXPECT_NEAR(muxAudio.first, muxVideo.first, kFrameSeconds);
    const double endGap = (muxVideo.end - muxVideo.first) - (muxAudio.end - muxAudio.first);
    const double sourceGap =
        (sourceVideo.end - sourceVideo.first) - (sourceAudio.end - sourceAudio.first);
    EXPECT_NEAR(muxVideo.end - muxAudio.end, endGap, kFrameSeconds);
    EXPECT_NEAR(endGap, sourceGap, 1e-3);
    std::printf("[%s] mux rate %u (%u bytes/s), start-up delay %.0f ticks, sectors v/a/pad "
                "%llu/%llu/%llu, timeouts video %u audio %u, first PTS a-v %+.4f s, "
                "end a-v %+.4f s\n",
                c.name, mux.result().muxRate, mux.result().muxRate * 50,
                mux.result().startupDelayTicks,
                static_cast<unsigned long long>(mux.result().videoSectors),
                static_cast<unsigned long long>(mux.result().audioSectors),
                static_cast<unsigned long long>(mux.result().paddingSectors),
                context.counters.videoTimeouts, context.counters.audioTimeouts,
                muxAudio.first - muxVideo.first, muxAudio.end - muxVideo.end);
}

// 327680 bits are 40 * 1024 bytes, matching the buffer size of 40 that the pack layout tests use
// with Video CD. Over sixty seconds an error that grows with each frame gets six times as large as
// over ten.
INSTANTIATE_TEST_SUITE_P(
    Mux, PlayerTest,
    ::testing::Values(PlayerCase{"normal10s", 10, false, "-b:v 1150k"},
                      PlayerCase{"videoCd10s", 10, true,
                                 "-b:v 1150k -minrate 1150k -maxrate 1150k -bufsize 327680"},
                      PlayerCase{"sync60s", 60, false,
                                 "-b:v 1150k -minrate 1150k -maxrate 1150k -bufsize 327680"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace kestrel
