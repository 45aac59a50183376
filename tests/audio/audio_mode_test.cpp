// SPDX-License-Identifier: GPL-2.0-or-later
// The channel mode a job writes: the Mono/Stereo choice over the source's
// channel count, two channels for a Video CD, and only the pairs of rate and
// mode that Layer II allows. Checked against twolame's idea of the allowed
// pairs and decoded by ffmpeg.
#include "audio/audio_encoder.h"
#include "audio/audio_header.h"
#include "audio_test_support.h"
#include "support/recording_owner.h"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>

namespace kestrel::audio_testing {
namespace {

using testing::RecordingOwner;
using testing::TempDir;

bool haveTwolame()
{
    return std::system("command -v twolame >/dev/null 2>&1") == 0;
}

TEST(AudioMode, LayerIIPairsAreTheOnesTwolameAccepts)
{
    if (!haveTwolame())
        GTEST_SKIP() << "twolame is not installed";
    TempDir dir;
    const std::string raw = dir.file("silence.raw");
    {
        std::ofstream out(raw, std::ios::binary);
        const std::vector<char> silence(1152 * 2 * 2, 0);
        out.write(silence.data(), std::streamsize(silence.size()));
    }
    for (int index = 1; index < 15; ++index) {
        const int kbps = kBitRatesKbps[1][index];
        for (int channels : {1, 2}) {
            SCOPED_TRACE(std::to_string(kbps) + " kbit/s, " + std::to_string(channels) + " ch");
            const std::string command =
                "twolame --quiet -r -s 44100 -N " + std::to_string(channels) + " -m " +
                (channels == 1 ? "m" : "s") + " -b " + std::to_string(kbps) + " '" + raw + "' '" +
                dir.file("out.mp2") + "' >/dev/null 2>&1";
            const bool accepted = std::system(command.c_str()) == 0;
            EXPECT_EQ(layerAllowsChannels(2, kbps, channels), accepted);
        }
    }
    // Layer I has no such limits.
    for (int kbps : {32, 384, 448})
        for (int channels : {1, 2})
            EXPECT_TRUE(layerAllowsChannels(1, kbps, channels));
}

// One job and the header mode it must end in. The two flags are plain ints because they go
// unchanged into the settings; ChooseAudioMode gets them as bools.
struct ModeCase {
    const char* name;
    int sourceChannels;
    int choice; // kAudioModeFromSource, kAudioModeMono or kAudioModeStereo
    int kbps;
    int layer;
    int jointStereo;
    int videoCd;
    int mode; // header mode written
};

const ModeCase kCases[] = {
    {"stereo source, Mono 32", 2, kAudioModeMono, 32, 2, 0, 0, kModeSingleChannel},
    {"stereo source, Mono 48", 2, kAudioModeMono, 48, 2, 0, 0, kModeSingleChannel},
    {"stereo source, Mono 112", 2, kAudioModeMono, 112, 2, 0, 0, kModeSingleChannel},
    {"stereo source, no choice, 48", 2, kAudioModeFromSource, 48, 2, 0, 0, kModeSingleChannel},
    {"stereo source, Stereo 112", 2, kAudioModeStereo, 112, 2, 0, 0, kModeStereo},
    {"stereo source, Stereo 224", 2, kAudioModeStereo, 224, 2, 0, 0, kModeStereo},
    {"stereo source, joint Stereo 224", 2, kAudioModeStereo, 224, 2, 1, 0, kModeJointStereo},
    {"stereo source, no choice, 384", 2, kAudioModeFromSource, 384, 2, 0, 0, kModeStereo},
    {"mono source, Mono 48", 1, kAudioModeMono, 48, 2, 0, 0, kModeSingleChannel},
    {"mono source, no choice, 112", 1, kAudioModeFromSource, 112, 2, 0, 0, kModeSingleChannel},
    {"mono source, Stereo 96", 1, kAudioModeStereo, 96, 2, 0, 0, kModeStereo},
    {"mono source, Stereo 224", 1, kAudioModeStereo, 224, 2, 0, 0, kModeStereo},
    {"mono source, no choice, 224", 1, kAudioModeFromSource, 224, 2, 0, 0, kModeStereo},
    {"mono source, no choice, 384", 1, kAudioModeFromSource, 384, 2, 0, 0, kModeStereo},
    {"mono source, Video CD", 1, kAudioModeStereo, 224, 2, 0, 1, kModeStereo},
    {"stereo source, Video CD with Mono", 2, kAudioModeMono, 224, 2, 0, 1, kModeStereo},
    {"mono source, Layer I 384", 1, kAudioModeFromSource, 384, 1, 0, 0, kModeSingleChannel},
    {"stereo source, Layer I Mono 384", 2, kAudioModeMono, 384, 1, 0, 0, kModeSingleChannel},
};

TEST(AudioMode, ChoiceSourceAndRateGiveALegalModeThatDecodes)
{
    TempDir dir;
    std::vector<std::string> paths;
    std::vector<std::vector<std::int16_t>> sources;
    for (const ModeCase& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(chooseAudioMode(c.layer, c.kbps, c.sourceChannels, c.choice, c.jointStereo != 0,
                                  c.videoCd != 0),
                  c.mode);
        // Different tones on the two channels, so a mix-down is told apart
        // from either channel alone.
        sources.push_back(makeSignal(Signal::TwoTone, c.sourceChannels, 44100, 44100 / 4));
        MemoryAudioStream stream(toBytes(sources.back(), 16), c.sourceChannels, 16, 44100);
        RecordingOwner owner;
        ConversionContext context;
        prepareContext(context, stream, &owner, c.layer, std::uint32_t(c.kbps), c.jointStereo);
        context.settings.audioMode = c.choice;
        context.settings.videoCdFormat = c.videoCd;
        paths.push_back(dir.file(std::to_string(paths.size()) + ".mp2"));
        AudioEncoder encoder;
        encoder.EncodeAudioStream(paths.back(), context);
        EXPECT_TRUE(owner.boxes.empty()) << owner.boxes.front().text;

        const FrameWalk walk = walkFrames(readFile(paths.back()));
        ASSERT_TRUE(walk.ok) << walk.problem;
        ASSERT_FALSE(walk.frames.empty());
        const int channels = c.mode == kModeSingleChannel ? 1 : 2;
        for (const FrameInfo& f : walk.frames) {
            const int mode = f.header[3] >> 6;
            // Joint stereo frames may carry mode 1 or fall back per frame.
            if (c.mode == kModeJointStereo)
                ASSERT_TRUE(mode == kModeJointStereo || mode == kModeStereo);
            else
                ASSERT_EQ(mode, c.mode);
            const int index = (f.header[2] >> 4) & 15;
            ASSERT_TRUE(layerAllowsChannels(c.layer, kBitRatesKbps[c.layer - 1][index], channels));
        }
    }

    if (!ffmpegAvailable())
        GTEST_SKIP() << "ffmpeg is not installed";
    const std::vector<Decoded> decoded = decodeWithFfmpeg(paths, dir.path().string());
    ASSERT_EQ(decoded.front().messages, "");
    for (std::size_t i = 0; i < std::size(kCases); ++i) {
        const ModeCase& c = kCases[i];
        SCOPED_TRACE(c.name);
        const int channels = c.mode == kModeSingleChannel ? 1 : 2;
        const std::vector<std::int16_t> expected =
            toChannels(sources[i], c.sourceChannels, channels);
        ASSERT_GE(decoded[i].pcm.size(), expected.size());
        for (int ch = 0; ch < channels; ++ch) {
            const double snr = bestSnrDb(expected, decoded[i].pcm, channels, ch, 1200);
            EXPECT_GT(snr, 10.0) << "channel " << ch;
        }
        if (c.sourceChannels == 2 && channels == 1) {
            // The mix, not one of the source channels.
            std::vector<std::int16_t> leftOnly;
            for (std::size_t n = 0; n < sources[i].size(); n += 2)
                leftOnly.push_back(sources[i][n]);
            EXPECT_LT(bestSnrDb(leftOnly, decoded[i].pcm, 1, 0, 1200),
                      bestSnrDb(expected, decoded[i].pcm, 1, 0, 1200) - 3.0);
        }
    }
}

} // namespace
} // namespace kestrel::audio_testing
