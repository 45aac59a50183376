// SPDX-License-Identifier: GPL-2.0-or-later
// The stream check on streams a conversion made and on the same streams
// spoilt: late on the disc clock, cut short, or no MPEG at all.
#include "disc/disc_test_support.h"
#include "disc/stream_check.h"
#include "mux/mux_test_support.h"
#include "support/recording_owner.h"

#include <gtest/gtest.h>

namespace kestrel {
namespace {

using testing::TempDir;

class StreamCheckTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_dir = new TempDir;
        ASSERT_TRUE(
            testing::convertSample(s_dir->path().string(), s_dir->file("vcd.mpg"), 4, true));
        ASSERT_TRUE(testing::convertSample(s_dir->path().string(), s_dir->file("normal.mpg"), 2,
                                           false, false));
    }
    static void TearDownTestSuite()
    {
        delete s_dir;
        s_dir = nullptr;
    }
    static std::string file(const char* name) { return s_dir->file(name); }
    static TempDir* s_dir;
};
TempDir* StreamCheckTest::s_dir = nullptr;

TEST_F(StreamCheckTest, VideoCdFromAConversionIsClean)
{
    const StreamCheck c = checkStream(file("vcd.mpg"));
    EXPECT_TRUE(c.clean()) << c.verdict();
    EXPECT_TRUE(c.videoCd);
    EXPECT_EQ(c.sectorSize, 2324u);
    EXPECT_EQ(c.oddSizedSectors, 0u);
    EXPECT_EQ(c.deliveryBytesPerSecond, 75.0 * 2324);
    EXPECT_GT(c.videoArrival.units, 90u);
    EXPECT_GT(c.audioArrival.units, 140u);
    EXPECT_EQ(c.videoArrival.late + c.audioArrival.late, 0u);
    EXPECT_LE(c.videoArrival.peakBufferBytes, 40u * 1024);
    EXPECT_EQ(c.badAudioHeaders, 0u);
    EXPECT_NEAR(c.durationSeconds, 4.0, 0.1);
    EXPECT_NEAR(c.audioStart, c.videoStart, 0.001);
    EXPECT_EQ(c.verdict().rfind("clean: Video CD (PAL", 0), 0u) << c.verdict();
}

TEST_F(StreamCheckTest, NormalStreamIsCleanButNotAVideoCd)
{
    const StreamCheck c = checkStream(file("normal.mpg"));
    EXPECT_TRUE(c.clean()) << c.verdict();
    EXPECT_FALSE(c.videoCd);
    ASSERT_FALSE(c.notVideoCdReasons.empty());
    EXPECT_NE(c.verdict().find("not a Video CD (2048-byte packs"), std::string::npos)
        << c.verdict();
    EXPECT_EQ(c.deliveryBytesPerSecond, c.muxRate * 50.0);
}

TEST_F(StreamCheckTest, PaddingPutInMakesPicturesLateOnTheDriveClock)
{
    const auto bytes = testing::readFileBytes(file("vcd.mpg"));
    // Two seconds of nothing after the first hundred sectors: the buffers
    // hold far less than that.
    testing::writeFileBytes(file("late.mpg"), testing::withPaddingSectors(bytes, 2324, 100, 150));
    const StreamCheck c = checkStream(file("late.mpg"));
    EXPECT_FALSE(c.clean());
    EXPECT_TRUE(c.syntaxError.empty()) << c.syntaxError;
    EXPECT_GT(c.videoArrival.late, 0u);
    EXPECT_GT(c.audioArrival.late, 0u);
    EXPECT_GT(c.videoArrival.worstLateSeconds, 1.0);
    EXPECT_LT(c.videoArrival.worstLateSeconds, 2.1);
    EXPECT_NE(c.verdict().find("arrive after their time at 75 sectors/s"), std::string::npos)
        << c.verdict();

    // One sector is within what the buffers hold.
    testing::writeFileBytes(file("one.mpg"), testing::withPaddingSectors(bytes, 2324, 100, 1));
    EXPECT_EQ(checkStream(file("one.mpg")).videoArrival.late, 0u);
}

TEST_F(StreamCheckTest, CutFilesAreTruncated)
{
    const auto bytes = testing::readFileBytes(file("vcd.mpg"));
    struct Case {
        const char* name;
        std::size_t keep;
    } cases[] = {
        {"inside a packet", bytes.size() / 2 + 1000},
        {"inside a pack header", 2324 * 50 + 5},
        {"on a sector boundary", 2324 * 50},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        testing::writeFileBytes(file("cut.mpg"), std::vector<std::uint8_t>(
                                                     bytes.begin(), bytes.begin() + long(k.keep)));
        const StreamCheck c = checkStream(file("cut.mpg"));
        EXPECT_FALSE(c.clean());
        EXPECT_TRUE(c.truncated);
        EXPECT_EQ(c.verdict().rfind("not clean: truncated", 0), 0u) << c.verdict();
    }
}

TEST_F(StreamCheckTest, FilesThatAreNoSystemStreamAreNamed)
{
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        StreamKind kind;
    } cases[] = {
        {"text.mpg", {'h', 'e', 'l', 'l', 'o', '\n'}, StreamKind::NotMpeg},
        {"empty.mpg", {}, StreamKind::Empty},
        {"video.mpg", {0, 0, 1, 0xB3, 0x16, 0x00, 0xF0, 0x13}, StreamKind::VideoElementary},
        {"mpeg2.mpg", {0, 0, 1, 0xBA, 0x44, 0, 4, 0, 4, 1}, StreamKind::Mpeg2Program},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        testing::writeFileBytes(file(k.name), k.bytes);
        const StreamCheck c = checkStream(file(k.name));
        EXPECT_EQ(c.kind, k.kind);
        EXPECT_FALSE(c.clean());
        EXPECT_EQ(c.verdict().rfind("not an MPEG-1 system stream", 0), 0u) << c.verdict();
    }
    const StreamCheck missing = checkStream(file("none.mpg"));
    EXPECT_EQ(missing.kind, StreamKind::Missing);
    EXPECT_FALSE(missing.clean());
}

// A broken audio frame header in the middle of the sound.
TEST_F(StreamCheckTest, BrokenAudioHeaderIsFound)
{
    auto bytes = testing::readFileBytes(file("vcd.mpg"));
    const testing::ParsedStream parsed = testing::parseSystemStream(bytes);
    ASSERT_EQ(parsed.error, "");
    // The first audio packet after the first 20 sectors that starts a
    // frame right at its payload: its sync word is spoilt.
    bool spoilt = false;
    for (std::size_t i = 20; i < parsed.packs.size() && !spoilt; ++i) {
        for (const auto& p : parsed.packs[i].packets) {
            if (p.streamId != 0xC0 || !p.hasPts)
                continue;
            for (std::size_t b = p.payloadOffset; b + 1 < p.payloadOffset + p.payloadSize; ++b) {
                if (bytes[b] == 0xFF && (bytes[b + 1] & 0xF8) == 0xF8) {
                    bytes[b + 1] = 0x00;
                    spoilt = true;
                    break;
                }
            }
            break;
        }
    }
    ASSERT_TRUE(spoilt);
    testing::writeFileBytes(file("audio.mpg"), bytes);
    const StreamCheck c = checkStream(file("audio.mpg"));
    EXPECT_FALSE(c.clean());
    EXPECT_EQ(c.badAudioHeaders, 1u);
}

} // namespace
} // namespace kestrel
