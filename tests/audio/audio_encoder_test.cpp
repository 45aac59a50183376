// SPDX-License-Identifier: GPL-2.0-or-later
#include "audio/audio_encoder.h"
#include "audio_test_support.h"
#include "support/recording_owner.h"

#include <cmath>
#include <gtest/gtest.h>
#include <numbers>
#include <string>
#include <vector>

namespace kestrel::audio_testing {
namespace {

using testing::RecordingOwner;
using testing::TempDir;

class PumpCounter : public RecordingOwner {
public:
    void onPump() override { ++pumps; }
    int pumps = 0;
};

TEST(AudioEncoderTest, EveryFrameReportsProgressStatusAndPumpsOnce)
{
    TempDir dir;
    PumpCounter owner;
    const auto pcm = makeSignal(Signal::Tone, 1, 44100, 1152 * 10);
    MemoryAudioStream stream(toBytes(pcm, 16), 1, 16, 44100);
    ConversionContext context;
    prepareContext(context, stream, &owner, 2, 48);
    AudioEncoder encoder;
    encoder.EncodeAudioStream(dir.file("p.mp2"), context);
    ASSERT_EQ(owner.progress.size(), 10u);
    ASSERT_EQ(owner.statuses.size(), 10u);
    EXPECT_EQ(owner.pumps, 10);
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(owner.progress[i], 10 * (i + 1));
    EXPECT_EQ(owner.statuses.front(), " 10.0% complete");
    EXPECT_EQ(owner.statuses.back(), "100.0% complete");
    EXPECT_TRUE(owner.boxes.empty());
    EXPECT_EQ(walkFrames(readFile(dir.file("p.mp2"))).frames.size(), 10u);
}

TEST(AudioEncoderTest, UnreadableSamplesAreCountedAndCodedAsSilence)
{
    TempDir dir;
    RecordingOwner owner;
    const auto pcm = makeSignal(Signal::Tone, 2, 22050, 5000);
    MemoryAudioStream stream(toBytes(pcm, 16), 2, 16, 22050);
    stream.deliverSamples = 4900;
    ConversionContext context;
    prepareContext(context, stream, &owner, 2, 224);
    context.settings.ignoreReadErrors = 1;
    AudioEncoder encoder;
    encoder.EncodeAudioStream(dir.file("c.mp2"), context);
    EXPECT_EQ(context.counters.corruptAudioSamples, 100u);
    EXPECT_TRUE(owner.boxes.empty());
    const FrameWalk walk = walkFrames(readFile(dir.file("c.mp2")));
    ASSERT_TRUE(walk.ok) << walk.problem;
    EXPECT_EQ(walk.frames.size(), (5000u * 2 + 1151) / 1152);

    // Without the permission the same file fails the stage, once per frame
    // that came back short, and the frames are still whole.
    RecordingOwner strictOwner;
    MemoryAudioStream strictStream(toBytes(pcm, 16), 2, 16, 22050);
    strictStream.deliverSamples = 4900;
    ConversionContext strict;
    prepareContext(strict, strictStream, &strictOwner, 2, 224);
    strict.settings.ignoreReadErrors = 0;
    AudioEncoder strictEncoder;
    strictEncoder.EncodeAudioStream(dir.file("s.mp2"), strict);
    EXPECT_EQ(strict.counters.corruptAudioSamples, 0u);
    ASSERT_FALSE(strictOwner.boxes.empty());
    EXPECT_NE(strictOwner.boxes[0].text.find("Hit end of audio data"), std::string::npos);
    EXPECT_TRUE(strictOwner.closePending.load());
    EXPECT_TRUE(walkFrames(readFile(dir.file("s.mp2"))).ok);
}

TEST(AudioEncoderTest, AnEmptyAudioStreamGivesAnEmptyFile)
{
    TempDir dir;
    RecordingOwner owner;
    MemoryAudioStream stream({}, 2, 16, 44100);
    ConversionContext context;
    prepareContext(context, stream, &owner, 2, 224);
    AudioEncoder encoder;
    encoder.EncodeAudioStream(dir.file("e.mp2"), context);
    EXPECT_TRUE(owner.boxes.empty());
    EXPECT_TRUE(owner.progress.empty());
    EXPECT_TRUE(readFile(dir.file("e.mp2")).empty());
}

// The quality tuning's model and allocation change which bits a frame
// spends where, never the frame's layout: at rates from the narrowest table
// to the widest, mono and stereo (joint stereo asked for), every frame has a
// valid header, the stream has as many frames as the classic one, the
// decoder takes it without a word, frame for frame, and each channel comes
// back.
TEST(AudioEncoderTest, QualityTuningWritesStreamsTheDecoderTakes)
{
    TempDir dir;
    struct Case {
        int channels;
        std::uint32_t kbps;
    };
    const Case cases[] = {{1, 32}, {1, 56}, {1, 192}, {2, 64}, {2, 112}, {2, 224}, {2, 384}};
    std::vector<std::string> paths;
    std::vector<std::vector<std::int16_t>> sources;
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.channels << " ch " << c.kbps);
        sources.push_back(makeSignal(Signal::TwoTone, c.channels, 44100, 44100 / 2));
        std::size_t frames[2] = {};
        for (int tuning : {kTuningClassic, kTuningQuality}) {
            MemoryAudioStream stream(toBytes(sources.back(), 16), c.channels, 16, 44100);
            RecordingOwner owner;
            ConversionContext context;
            prepareContext(context, stream, &owner, 2, c.kbps, c.channels == 2 ? 1 : 0);
            context.settings.tuning = tuning;
            const std::string path =
                dir.file(std::to_string(paths.size()) + "_" + std::to_string(tuning) + ".mp2");
            AudioEncoder encoder;
            encoder.EncodeAudioStream(path, context);
            EXPECT_TRUE(owner.boxes.empty());
            const FrameWalk walk = walkFrames(readFile(path));
            ASSERT_TRUE(walk.ok) << walk.problem;
            frames[tuning] = walk.frames.size();
            if (tuning == kTuningQuality) {
                paths.push_back(path);
                // Its first frames keep one mode, so that a decoder probing
                // the start for frames alike takes every one.
                for (std::size_t f = 1; f < 16 && f < walk.frames.size(); ++f)
                    ASSERT_EQ(walk.frames[f].header[3] >> 6, walk.frames[0].header[3] >> 6) << f;
            }
        }
        EXPECT_EQ(frames[kTuningQuality], frames[kTuningClassic]);
    }
    if (!ffmpegAvailable())
        GTEST_SKIP() << "ffmpeg is not installed";
    const std::vector<Decoded> decoded = decodeWithFfmpeg(paths, dir.path().string());
    ASSERT_EQ(decoded.front().messages, "");
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(::testing::Message() << cases[i].channels << " ch " << cases[i].kbps);
        // Every frame decoded: none dropped for a header that changed.
        EXPECT_EQ(decoded[i].pcm.size(),
                  walkFrames(readFile(paths[i])).frames.size() * 1152 * cases[i].channels);
        for (int ch = 0; ch < cases[i].channels; ++ch)
            EXPECT_GT(bestSnrDb(sources[i], decoded[i].pcm, cases[i].channels, ch, 2500), 10.0)
                << "channel " << ch;
    }
}

// A lone tone per channel (1 kHz and 1.2 kHz, half of full scale) at low
// rates: its subband needs nearly every bit of the frame, the neighbours
// that hold nothing but the rounding of the 16-bit input must not take them,
// and the 1.2 kHz tone, which the filterbank also carries in the subband
// above, needs that subband's noise low as well. The quality tuning codes
// each tone cleaner than the classic tuning, by more the scarcer the bits.
TEST(AudioEncoderTest, QualityTuningGivesALoneToneTheBitsItsSubbandsNeed)
{
    if (!ffmpegAvailable())
        GTEST_SKIP() << "ffmpeg is not installed";
    TempDir dir;
    struct Case {
        int channels;
        std::uint32_t kbps;
        double gainDb; // the least SNR gain over the classic tuning
    };
    const Case cases[] = {{1, 32, 9.0}, {2, 64, 9.0}, {2, 96, 5.0}, {2, 112, 3.0}};
    constexpr std::uint32_t kSamples = 44100;
    auto tones = [](int channels) {
        std::vector<std::int16_t> pcm(std::size_t(kSamples) * channels);
        for (std::uint32_t n = 0; n < kSamples; ++n)
            for (int ch = 0; ch < channels; ++ch)
                pcm[std::size_t(n) * channels + ch] = std::int16_t(
                    std::lround(16384.0 * std::sin(2.0 * std::numbers::pi * (1000.0 + 200.0 * ch) *
                                                   n / 44100)));
        return pcm;
    };
    std::vector<std::string> paths;
    for (const Case& c : cases) {
        for (int tuning : {kTuningClassic, kTuningQuality}) {
            MemoryAudioStream stream(toBytes(tones(c.channels), 16), c.channels, 16, 44100);
            RecordingOwner owner;
            ConversionContext context;
            prepareContext(context, stream, &owner, 2, c.kbps, c.channels == 2 ? 1 : 0);
            context.settings.tuning = tuning;
            paths.push_back(dir.file(std::to_string(paths.size()) + ".mp2"));
            AudioEncoder encoder;
            encoder.EncodeAudioStream(paths.back(), context);
            EXPECT_TRUE(owner.boxes.empty());
        }
    }
    const std::vector<Decoded> decoded = decodeWithFfmpeg(paths, dir.path().string());
    ASSERT_EQ(decoded.front().messages, "");
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        const std::vector<std::int16_t> source = tones(c.channels);
        for (int ch = 0; ch < c.channels; ++ch) {
            SCOPED_TRACE(::testing::Message()
                         << c.channels << " ch " << c.kbps << " kbit/s, channel " << ch);
            const double classic = bestSnrDb(source, decoded[2 * i].pcm, c.channels, ch, 2500);
            const double quality = bestSnrDb(source, decoded[2 * i + 1].pcm, c.channels, ch, 2500);
            EXPECT_GE(quality, classic + c.gainDb);
        }
    }
}

} // namespace
} // namespace kestrel::audio_testing
