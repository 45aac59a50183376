// SPDX-License-Identifier: GPL-2.0-or-later
// The sequence loop as a whole: stops, failed reads, empty sequences and
// files that cannot be created.
#include "tests/support/recording_owner.h"
#include "video/sequence.h"
#include "video/video_encoder.h"
#include "video_test_support.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <set>

namespace kestrel {
namespace {

std::vector<std::uint8_t> readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Signals a stop while picture `stopAfter` - 1 is announced, so the poll
// before picture `stopAfter` sees it.
struct StoppingOwner : testing::RecordingOwner {
    int stopAfter = 0;
    void onStatus(std::string_view text) override
    {
        RecordingOwner::onStatus(text);
        if (int(statuses.size()) == stopAfter)
            requestStop();
    }
};

class SequenceTest : public ::testing::Test {
protected:
    testing::SyntheticFrameReader* open(int frames, testing::RecordingOwner& owner)
    {
        context.owner = &owner;
        context.settings = testing::videoOnlySettings();
        testing::SyntheticSource s;
        s.width = 48;
        s.height = 32;
        s.frames = frames;
        return testing::openSynthetic(context, s);
    }

    testing::TempDir dir;
    ConversionContext context;
    VideoEncoder encoder;
};

TEST_F(SequenceTest, StopLeavesADecodableStreamOfTheCodedPictures)
{
    StoppingOwner owner;
    owner.stopAfter = 5;
    open(30, owner);
    std::set<int> coded;
    const std::string path = dir.file("stopped.m1v");
    ASSERT_EQ(
        EncodeVideoStream(encoder, path, context,
                          [&](const VideoEncoder&, int f, const Picture&) { coded.insert(f); }),
        1);
    // Coding order I0 P3 B1 B2 P6: five pictures, then the stop.
    EXPECT_EQ(coded, (std::set<int>{0, 1, 2, 3, 6}));
    EXPECT_EQ(owner.statuses.size(), 5u);
    EXPECT_EQ(owner.statuses.back(), "13%"); // 4 * 100 / 29
    ASSERT_FALSE(owner.progress.empty());
    EXPECT_EQ(owner.progress.back(), 0);
    EXPECT_TRUE(testing::endsWithSequenceEnd(path));
    if (!testing::haveFfmpeg())
        GTEST_SKIP() << "ffmpeg/ffprobe not installed";
    const testing::DecodedStream d = testing::decodeWithFfmpeg(path);
    EXPECT_EQ(d.messages, "");
    EXPECT_EQ(d.frames.size(), 5u);
    EXPECT_EQ(d.pictureTypes, "IBBPP");
}

TEST_F(SequenceTest, UnreadableFrameEndsTheSequenceAsAStageFailure)
{
    testing::RecordingOwner owner;
    auto* reader = open(30, owner);
    context.settings.ignoreReadErrors = 0;
    reader->failing = {4};
    const std::string path = dir.file("failed.m1v");
    int pictures = 0;
    ASSERT_EQ(EncodeVideoStream(encoder, path, context,
                                [&](const VideoEncoder&, int, const Picture&) { ++pictures; }),
              1);
    // Display 4 is the sixth picture in coding order (I0 P3 B1 B2 P6 B4).
    EXPECT_EQ(pictures, 5);
    EXPECT_TRUE(owner.logged("could not retrieve video frame 4!"));
    EXPECT_TRUE(owner.stopRequested.load());
    EXPECT_TRUE(owner.closePending.load());
    EXPECT_TRUE(testing::endsWithSequenceEnd(path));
    if (testing::haveFfmpeg()) {
        const testing::DecodedStream d = testing::decodeWithFfmpeg(path);
        EXPECT_EQ(d.messages, "");
        EXPECT_EQ(d.frames.size(), 5u);
    }
}

TEST_F(SequenceTest, ReadErrorsAreCountedWhenIgnored)
{
    testing::RecordingOwner owner;
    auto* reader = open(12, owner);
    reader->failing = {4, 5};
    ASSERT_EQ(EncodeVideoStream(encoder, dir.file("counted.m1v"), context), 1);
    EXPECT_EQ(context.counters.corruptVideoFrames, 2u);
    EXPECT_FALSE(owner.stopRequested.load());
}

TEST_F(SequenceTest, OneFrameSourceCodesOneDecodablePicture)
{
    testing::RecordingOwner owner;
    open(1, owner); // the count 1 - 1 = 0 is raised to one picture
    const std::string path = dir.file("one.m1v");
    int pictures = 0;
    ASSERT_EQ(EncodeVideoStream(encoder, path, context,
                                [&](const VideoEncoder&, int f, const Picture&) {
                                    EXPECT_EQ(f, 0);
                                    ++pictures;
                                }),
              1);
    EXPECT_EQ(encoder.sequence().framesToCode, 1);
    EXPECT_EQ(pictures, 1);
    EXPECT_TRUE(testing::endsWithSequenceEnd(path));
    if (!testing::haveFfmpeg())
        GTEST_SKIP() << "ffmpeg/ffprobe not installed";
    const testing::DecodedStream d = testing::decodeWithFfmpeg(path);
    EXPECT_EQ(d.messages, "");
    EXPECT_EQ(d.frames.size(), 1u);
    EXPECT_EQ(d.pictureTypes, "I");
}

TEST_F(SequenceTest, EmptySequenceHoldsHeadersAndTheEndCode)
{
    testing::RecordingOwner owner;
    open(1, owner);
    context.source.fileInfo.length = 0; // a header that announces no frame
    const std::string path = dir.file("empty.m1v");
    ASSERT_EQ(EncodeVideoStream(encoder, path, context), 1);
    EXPECT_LE(encoder.sequence().framesToCode, 0);
    const std::vector<std::uint8_t> bytes = readFile(path);
    ASSERT_GE(bytes.size(), 12u);
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 4),
              (std::vector<std::uint8_t>{0, 0, 1, 0xB3}));
    const std::string text(bytes.begin(), bytes.end());
    EXPECT_NE(text.find(std::string("\0\0\1\xB2"
                                    "encoded by KestrelE ver 0.5",
                                    31)),
              std::string::npos);
    EXPECT_TRUE(testing::endsWithSequenceEnd(path));
    EXPECT_TRUE(owner.statuses.empty());
}

TEST_F(SequenceTest, FileThatCannotBeCreatedIsLogged)
{
    testing::RecordingOwner owner;
    open(6, owner);
    const std::string path = dir.file("missing-folder/out.m1v");
    EXPECT_EQ(EncodeVideoStream(encoder, path, context), 0);
    EXPECT_TRUE(owner.logged("Couldn't create video stream file " + path));
    EXPECT_TRUE(owner.statuses.empty());
}

TEST_F(SequenceTest, FailedWritesFailTheStage)
{
    if (!std::filesystem::exists("/dev/full"))
        GTEST_SKIP() << "no /dev/full";
    testing::RecordingOwner owner;
    open(6, owner);
    EXPECT_EQ(EncodeVideoStream(encoder, "/dev/full", context), 1);
    EXPECT_TRUE(owner.logged("Error writing video stream file /dev/full"));
    EXPECT_TRUE(owner.stopRequested.load());
}

TEST_F(SequenceTest, ProgressCountsPicturesAndReturnsToZero)
{
    testing::RecordingOwner owner;
    open(8, owner); // 7 pictures
    ASSERT_EQ(EncodeVideoStream(encoder, dir.file("progress.m1v"), context), 1);
    EXPECT_EQ(owner.progress, (std::vector<int>{0, 14, 28, 42, 57, 71, 85, 0}));
    EXPECT_EQ(owner.statuses.front(), "0%");
    EXPECT_EQ(owner.statuses.back(), "85%");
    EXPECT_GT(context.counters.encodeStartTime, 0);
}

} // namespace
} // namespace kestrel
