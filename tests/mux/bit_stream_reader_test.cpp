// SPDX-License-Identifier: GPL-2.0-or-later
// The multiplexer's stream reader: the end of the data, start-code search,
// hex text files and a missing file.
#include "mux/bit_stream_reader.h"
#include "mux/mux_test_support.h"
#include "support/recording_owner.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace kestrel {
namespace {

using testing::RecordingOwner;
using testing::TempDir;

void writeAll(const std::string& path, const std::vector<std::uint8_t>& bytes)
{
    testing::writeFileBytes(path, bytes);
}

TEST(BitStreamReaderTest, EndFlagIsSetOnlyByAReadPastTheData)
{
    TempDir dir;
    writeAll(dir.file("two.bin"), {0xA5, 0x3C});
    BitStreamReader in;
    ASSERT_TRUE(in.openRead(dir.file("two.bin"), 4096));
    EXPECT_EQ(in.getBits(16), 0xA53Cu);
    EXPECT_FALSE(in.endOfStream());
    EXPECT_EQ(in.getBit(), 0u);
    EXPECT_TRUE(in.endOfStream());

    writeAll(dir.file("empty.bin"), {});
    BitStreamReader empty;
    ASSERT_TRUE(empty.openRead(dir.file("empty.bin"), 4096));
    EXPECT_EQ(empty.getBits(8), 0u);
    EXPECT_TRUE(empty.endOfStream());
}

TEST(BitStreamReaderTest, SeekSyncFindsPatternsAfterTheByteBoundaryAndStopsAtTheEnd)
{
    TempDir dir;
    // A stray bit, junk, a video start code, junk, an audio sync word.
    writeAll(dir.file("s.bin"), {0x80, 0x12, 0x00, 0x00, 0x01, 0xB3, 0x77, 0xFF, 0xFD, 0x00});
    BitStreamReader in;
    ASSERT_TRUE(in.openRead(dir.file("s.bin"), 16));
    in.getBit();
    ASSERT_EQ(in.seekSync(0x000001B3, 32), 1);
    EXPECT_EQ(in.bitPosition(), 6 * 8);
    ASSERT_EQ(in.seekSync(0xFFF, 12), 1);
    EXPECT_EQ(in.bitPosition(), 7 * 8 + 12);
    EXPECT_EQ(in.getBits(4), 0xDu);
    EXPECT_EQ(in.seekSync(0xFFF, 12), 0);
    EXPECT_TRUE(in.endOfStream());
}

TEST(BitStreamReaderTest, HexTextFilesAreReadAsTheBytesTheyDescribe)
{
    TempDir dir;
    const std::string text = "FFFD\r\nB0\r\n0\n0\x1A";
    writeAll(dir.file("h.txt"), std::vector<std::uint8_t>(text.begin(), text.end()));
    BitStreamReader in;
    ASSERT_TRUE(in.openRead(dir.file("h.txt"), 16));
    EXPECT_TRUE(in.isHexText());
    EXPECT_EQ(in.getBits(32), 0xFFFDB000u);
    EXPECT_FALSE(in.endOfStream());
    in.getBits(8);
    EXPECT_TRUE(in.endOfStream());

    // One byte outside the hex alphabet makes the whole file binary.
    writeAll(dir.file("b.txt"), {'F', 'F', 'g'});
    BitStreamReader bin;
    ASSERT_TRUE(bin.openRead(dir.file("b.txt"), 16));
    EXPECT_FALSE(bin.isHexText());
    EXPECT_EQ(bin.getBits(24), 0x464667u);
}

TEST(BitStreamReaderTest, AMissingFileIsReportedAndReadsAsTheEnd)
{
    TempDir dir;
    RecordingOwner owner;
    StageReporter reporter(&owner);
    BitStreamReader in(&reporter);
    EXPECT_FALSE(in.openRead(dir.file("missing.m1v"), 4096));
    ASSERT_FALSE(owner.boxes.empty());
    EXPECT_EQ(owner.boxes[0].text, "Could not find \"" + dir.file("missing.m1v") + "\".\r\n");
    EXPECT_TRUE(owner.closePending.load());
    EXPECT_EQ(in.getBits(8), 0u);
    EXPECT_TRUE(in.endOfStream());
    EXPECT_EQ(in.seekSync(0x000001, 24), 0);
}

TEST(BitStreamReaderTest, MoreThan32BitsIsLoggedAndKeepsTheLast32)
{
    TempDir dir;
    writeAll(dir.file("w.bin"), {0x00, 0x12, 0x34, 0x56, 0x78, 0x9A});
    RecordingOwner owner;
    StageReporter reporter(&owner);
    BitStreamReader in(&reporter);
    ASSERT_TRUE(in.openRead(dir.file("w.bin"), 4096));
    EXPECT_EQ(in.getBits(40), 0x12345678u);
    EXPECT_EQ(in.bitPosition(), 40);
    EXPECT_TRUE(owner.logged("Cannot read or write more than 32 bits at a time."));
    EXPECT_EQ(in.getBits(8), 0x9Au);
}

} // namespace
} // namespace kestrel
