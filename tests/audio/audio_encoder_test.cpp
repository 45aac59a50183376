// SPDX-License-Identifier: GPL-2.0-or-later
#include "audio/audio_encoder.h"
#include "audio_test_support.h"
#include "support/recording_owner.h"

#include <gtest/gtest.h>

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

} // namespace
} // namespace kestrel::audio_testing
