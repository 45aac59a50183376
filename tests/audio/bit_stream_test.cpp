// SPDX-License-Identifier: GPL-2.0-or-later
#include "audio/bit_stream.h"
#include "bits/bit_reader.h"
#include "support/recording_owner.h"

#include <cstdio>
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

        std::FILE* file = std::fopen(dir.file("r.bin").c_str(), "rb");
        ASSERT_NE(file, nullptr);
        bits::FileSource source(file);
        bits::BitReader in;
        ASSERT_TRUE(in.allocate(24));
        in.reset(&source);
        for (std::size_t i = 0; i < fields.size(); ++i) {
            ASSERT_EQ(in.get(fields[i].second), fields[i].first) << "field " << i;
        }
        EXPECT_FALSE(in.atEnd());
        EXPECT_EQ(in.bitPosition(), total);
        in.get(8); // beyond the last (padded) byte
        EXPECT_TRUE(in.atEnd());
        std::fclose(file);
    }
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
    // This Linux device opens normally but fails each write with a disk-full error; systems
    // without it skip the test.
    std::ifstream probe("/dev/full");
    if (!probe)
        GTEST_SKIP() << "/dev/full not available";
    RecordingOwner owner;
    StageReporter reporter(&owner);
    BitStream out(&reporter);
    ASSERT_TRUE(out.openWrite("/dev/full", 16));
    // 400 bytes through a 16-byte buffer force flushes long before the close. The failure has to
    // be remembered until closeWrite returns false.
    for (int i = 0; i < 100; ++i)
        out.putBits(0x12345678, 32);
    EXPECT_FALSE(out.closeWrite());
    ASSERT_FALSE(owner.boxes.empty());
    EXPECT_EQ(owner.boxes[0].text, "Could not write \"/dev/full\": No space left on device.\r\n");
    EXPECT_TRUE(owner.stopRequested.load());
}

} // namespace
} // namespace kestrel
