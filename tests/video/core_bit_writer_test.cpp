// SPDX-License-Identifier: GPL-2.0-or-later
// The video bit writer: word packing, buffering to the file in 64 KiB
// blocks, alignment, flushing, the 64-bit bit count, and a random round trip
// through a reader.

#include "video/bit_writer.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <random>
#include <vector>

namespace kestrel {
namespace {

// A scratch file removed when the test ends.
class ScratchFile {
public:
    ScratchFile() : m_file(std::tmpfile()) {}
    ~ScratchFile()
    {
        if (m_file != nullptr)
            std::fclose(m_file);
    }
    std::FILE* get() const { return m_file; }
    std::vector<std::uint8_t> bytes() const
    {
        std::fflush(m_file);
        std::vector<std::uint8_t> bytes;
        std::rewind(m_file);
        int c;
        while ((c = std::fgetc(m_file)) != EOF)
            bytes.push_back(std::uint8_t(c));
        std::fseek(m_file, 0, SEEK_END);
        return bytes;
    }

private:
    std::FILE* m_file;
};

TEST(BitWriter, FullWordIsStoredAtOnce)
{
    BitWriter w;
    w.init(nullptr);
    w.PutBits(0x1B3, 32);
    EXPECT_EQ(w.bitsFree(), 32);
    EXPECT_EQ(w.wordCount(), 1);
    EXPECT_EQ(w.BitCount(), 32);
}

TEST(BitWriter, PacksMostSignificantFirstAndAligns)
{
    ScratchFile file;
    BitWriter w;
    w.init(file.get());
    w.PutBits(5, 3);
    w.PutBits(0xFFFF, 16);
    w.AlignToByte(); // 5 zero bits
    EXPECT_EQ(w.BitCount(), 24);
    w.FlushBits(); // 8 free bits: the 3 bytes and one zero byte
    EXPECT_EQ(file.bytes(), (std::vector<std::uint8_t>{0xBF, 0xFF, 0xE0, 0x00}));
}

TEST(BitWriter, HigherBitsOfTheValueAreIgnored)
{
    ScratchFile file;
    BitWriter w;
    w.init(file.get());
    w.PutBits(0xFFFFFFF0u | 0x5, 3); // -> 101
    w.PutBits(std::uint32_t(-1), 5); // -> 11111
    w.PutBits(0xABCD1234u, 24);      // -> CD1234
    w.FlushBits();
    // 32 free bits after a full word: one all-zero word follows.
    EXPECT_EQ(file.bytes(),
              (std::vector<std::uint8_t>{0xBF, 0xCD, 0x12, 0x34, 0x00, 0x00, 0x00, 0x00}));
}

TEST(BitWriter, BitCountCountsWordsAndPendingBits)
{
    BitWriter w;
    w.init(nullptr);
    for (int i = 0; i < 10; ++i)
        w.PutBits(0xFFFFFFFFu, 32);
    w.PutBits(0xABC, 12);
    EXPECT_EQ(w.BitCount(), 332);
}

TEST(BitWriter, FileReceivesWholeBuffersOnly)
{
    ScratchFile file;
    BitWriter w;
    w.init(file.get());
    for (int i = 0; i < BitWriter::kBufferWords - 1; ++i)
        w.PutBits(std::uint32_t(i), 32);
    EXPECT_TRUE(file.bytes().empty());
    w.PutBits(0x12345678, 32);
    const std::vector<std::uint8_t> bytes = file.bytes();
    ASSERT_EQ(bytes.size(), 65536u);
    EXPECT_EQ(bytes[65532], 0x12);
    EXPECT_EQ(bytes[65535], 0x78);
    EXPECT_EQ(w.wordCount(), 0);
}

// Long sequences: the count must stay exact past 2^31 bits (256 MiB).
TEST(BitWriter, BitCountIsExactBeyondTwoToTheThirtyOne)
{
    BitWriter w;
    w.init(nullptr); // counted, not stored
    const std::int64_t words = (std::int64_t(1) << 31) / 32 + 3;
    for (std::int64_t i = 0; i < words; ++i)
        w.PutBits(0, 32);
    w.PutBits(1, 7);
    EXPECT_EQ(w.BitCount(), words * 32 + 7);
    EXPECT_GT(w.BitCount(), std::int64_t(1) << 31);
}

TEST(BitWriter, ReportsAShortWrite)
{
    // A file opened for reading refuses writes.
    std::FILE* readOnly = std::tmpfile();
    ASSERT_NE(readOnly, nullptr);
    std::FILE* reopened = std::freopen(nullptr, "rb", readOnly);
    if (reopened == nullptr)
        GTEST_SKIP() << "cannot reopen a temporary file read-only here";
    BitWriter w;
    w.init(reopened);
    w.PutBits(1, 1);
    w.FlushBits();
    EXPECT_TRUE(w.writeFailed());
    std::fclose(reopened);
}

// Random field widths and values written and read back bit by bit.
TEST(BitWriter, RandomRoundTrip)
{
    const std::uint32_t seed = 4242;
    std::mt19937 rng(seed);
    ScratchFile file;
    BitWriter w;
    w.init(file.get());
    struct Field {
        std::uint32_t value;
        int n;
    };
    std::vector<Field> fields;
    std::int64_t total = 0;
    for (int i = 0; i < 200000; ++i) {
        Field f{std::uint32_t(rng()), int(1 + rng() % 32)};
        if (rng() % 50 == 0) {
            w.AlignToByte();
            total = (total + 7) / 8 * 8;
            fields.push_back({0, 0}); // alignment marker
        }
        w.PutBits(f.value, f.n);
        total += f.n;
        fields.push_back(f);
    }
    ASSERT_EQ(w.BitCount(), total);
    w.FlushBits();
    const std::vector<std::uint8_t> bytes = file.bytes();
    ASSERT_EQ(bytes.size() % 4, 0u);
    ASSERT_GE(std::int64_t(bytes.size()) * 8, total);
    std::int64_t pos = 0;
    auto readBits = [&](int n) {
        std::uint32_t v = 0;
        for (int k = 0; k < n; ++k, ++pos)
            v = (v << 1) | ((bytes[std::size_t(pos / 8)] >> (7 - pos % 8)) & 1u);
        return v;
    };
    for (const Field& f : fields) {
        if (f.n == 0) {
            const int pad = int((8 - pos % 8) % 8);
            ASSERT_EQ(readBits(pad), 0u);
            continue;
        }
        const std::uint32_t mask = f.n == 32 ? 0xFFFFFFFFu : (1u << f.n) - 1;
        ASSERT_EQ(readBits(f.n), f.value & mask) << "seed " << seed << " at bit " << pos;
    }
    while (pos < std::int64_t(bytes.size()) * 8)
        ASSERT_EQ(readBits(1), 0u);
}

} // namespace
} // namespace kestrel
