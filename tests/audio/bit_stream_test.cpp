// SPDX-License-Identifier: GPL-2.0-or-later
#include "audio/bit_stream.h"
#include "support/recording_owner.h"

#include <fstream>
#include <gtest/gtest.h>
#include <random>
#include <vector>

namespace kestrel {
namespace {

using testing::RecordingOwner;
using testing::TempDir;

std::vector<std::uint8_t> readAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeAll(const std::string& path, const std::vector<std::uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

TEST(BitStreamTest, WritesMostSignificantBitFirstAndPadsTheLastByteWithZeros)
{
    TempDir dir;
    RecordingOwner owner;
    StageReporter reporter(&owner);
    BitStream out(&reporter);
    ASSERT_TRUE(out.openWrite(dir.file("a.bin"), 4096));
    out.putBits(0xFFF, 12);
    out.putBit(1);
    out.putBits(2, 2);
    out.putBit(1);
    out.putBits(0xB, 4);
    out.putBits(0x5, 3); // 1011 then 101 and one 0 bit of padding: 0xBA
    EXPECT_EQ(out.bitPosition(), 23);
    ASSERT_TRUE(out.closeWrite());
    EXPECT_EQ(readAll(dir.file("a.bin")), (std::vector<std::uint8_t>{0xFF, 0xFD, 0xBA}));
    EXPECT_TRUE(owner.boxes.empty());
}

// Random field widths through a tiny buffer (many refills and flushes), read
// back field by field; the seed is printed so a failure can be replayed.
TEST(BitStreamTest, RandomFieldsRoundTripAcrossBufferBoundaries)
{
    for (std::uint32_t seed : {1u, 2u, 3u}) {
        SCOPED_TRACE(seed);
        std::mt19937 rng(seed);
        std::vector<std::pair<std::uint32_t, int>> fields;
        for (int i = 0; i < 5000; ++i) {
            int n = int(rng() % 32) + 1;
            std::uint32_t value = n == 32 ? rng() : rng() & ((1u << n) - 1u);
            fields.emplace_back(value, n);
        }
        TempDir dir;
        BitStream out;
        ASSERT_TRUE(out.openWrite(dir.file("r.bin"), 16));
        std::int64_t total = 0;
        for (auto [value, n] : fields) {
            out.putBits(value, n);
            total += n;
        }
        EXPECT_EQ(out.bitPosition(), total);
        ASSERT_TRUE(out.closeWrite());
        EXPECT_EQ(std::int64_t(readAll(dir.file("r.bin")).size()), (total + 7) / 8);

        BitStream in;
        ASSERT_TRUE(in.openRead(dir.file("r.bin"), 24));
        EXPECT_FALSE(in.isHexText());
        for (std::size_t i = 0; i < fields.size(); ++i) {
            ASSERT_EQ(in.getBits(fields[i].second), fields[i].first) << "field " << i;
        }
        EXPECT_FALSE(in.endOfStream());
        EXPECT_EQ(in.bitPosition(), total);
        in.getBits(8); // beyond the last (padded) byte
        EXPECT_TRUE(in.endOfStream());
        in.closeRead();
    }
}

TEST(BitStreamTest, EndFlagIsSetOnlyByAReadPastTheData)
{
    TempDir dir;
    writeAll(dir.file("two.bin"), {0xA5, 0x3C});
    BitStream in;
    ASSERT_TRUE(in.openRead(dir.file("two.bin"), 4096));
    EXPECT_EQ(in.getBits(16), 0xA53Cu);
    EXPECT_FALSE(in.endOfStream());
    EXPECT_EQ(in.getBit(), 0u);
    EXPECT_TRUE(in.endOfStream());

    writeAll(dir.file("empty.bin"), {});
    BitStream empty;
    ASSERT_TRUE(empty.openRead(dir.file("empty.bin"), 4096));
    EXPECT_EQ(empty.getBits(8), 0u);
    EXPECT_TRUE(empty.endOfStream());
}

TEST(BitStreamTest, SeekSyncFindsPatternsAfterTheByteBoundaryAndStopsAtTheEnd)
{
    TempDir dir;
    // A stray bit, junk, a video start code, junk, an audio sync word.
    writeAll(dir.file("s.bin"), {0x80, 0x12, 0x00, 0x00, 0x01, 0xB3, 0x77, 0xFF, 0xFD, 0x00});
    BitStream in;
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

TEST(BitStreamTest, HexTextFilesAreReadAsTheBytesTheyDescribe)
{
    TempDir dir;
    const std::string text = "FFFD\r\nB0\r\n0\n0\x1A";
    writeAll(dir.file("h.txt"), std::vector<std::uint8_t>(text.begin(), text.end()));
    BitStream in;
    ASSERT_TRUE(in.openRead(dir.file("h.txt"), 16));
    EXPECT_TRUE(in.isHexText());
    EXPECT_EQ(in.getBits(32), 0xFFFDB000u);
    EXPECT_FALSE(in.endOfStream());
    in.getBits(8);
    EXPECT_TRUE(in.endOfStream());

    // One byte outside the hex alphabet makes the whole file binary.
    writeAll(dir.file("b.txt"), {'F', 'F', 'g'});
    BitStream bin;
    ASSERT_TRUE(bin.openRead(dir.file("b.txt"), 16));
    EXPECT_FALSE(bin.isHexText());
    EXPECT_EQ(bin.getBits(24), 0x464667u);
}

TEST(BitStreamTest, OpenFailuresAreReportedAndLaterWritesAreIgnored)
{
    TempDir dir;
    RecordingOwner owner;
    StageReporter reporter(&owner);
    BitStream out(&reporter);
    const std::string badPath = dir.file("no/such/folder/x.mp2");
    EXPECT_FALSE(out.openWrite(badPath, 4096));
    out.putBits(0xFFFF, 16);           // must not crash or write anywhere
    ASSERT_EQ(owner.boxes.size(), 2u); // ours, then the owner's failure box
    EXPECT_EQ(owner.boxes[0].text, "Could not create \"" + badPath + "\".\r\n");
    EXPECT_EQ(owner.boxes[0].icon, BoxIcon::Exclamation);
    EXPECT_TRUE(owner.stopRequested.load());

    RecordingOwner readOwner;
    StageReporter readReporter(&readOwner);
    BitStream in(&readReporter);
    EXPECT_FALSE(in.openRead(dir.file("missing.m1v"), 4096));
    ASSERT_FALSE(readOwner.boxes.empty());
    EXPECT_EQ(readOwner.boxes[0].text, "Could not find \"" + dir.file("missing.m1v") + "\".\r\n");
    EXPECT_TRUE(readOwner.closePending.load());
}

TEST(BitStreamTest, MoreThan32BitsIsLoggedAndCarriedOut)
{
    TempDir dir;
    RecordingOwner owner;
    StageReporter reporter(&owner);
    BitStream out(&reporter);
    ASSERT_TRUE(out.openWrite(dir.file("w.bin"), 4096));
    out.putBits(0xFFFFFFFFu, 40);
    EXPECT_EQ(out.bitPosition(), 40);
    ASSERT_TRUE(out.closeWrite());
    EXPECT_TRUE(owner.logged("Cannot read or write more than 32 bits at a time."));
    EXPECT_EQ(readAll(dir.file("w.bin")),
              (std::vector<std::uint8_t>{0x00, 0xFF, 0xFF, 0xFF, 0xFF}));
}

TEST(BitStreamTest, FullDiskIsReportedAsAFailure)
{
    std::ifstream probe("/dev/full");
    if (!probe)
        GTEST_SKIP() << "/dev/full not available";
    RecordingOwner owner;
    StageReporter reporter(&owner);
    BitStream out(&reporter);
    ASSERT_TRUE(out.openWrite("/dev/full", 16));
    for (int i = 0; i < 100; ++i)
        out.putBits(0x12345678, 32);
    EXPECT_FALSE(out.closeWrite());
    ASSERT_FALSE(owner.boxes.empty());
    EXPECT_EQ(owner.boxes[0].text, "Could not write \"/dev/full\": No space left on device.\r\n");
    EXPECT_TRUE(owner.stopRequested.load());
}

} // namespace
} // namespace kestrel
