// SPDX-License-Identifier: GPL-2.0-or-later
// The bit writer: packing, buffer hand-over, flushing, the range check, and
// random operation sequences read back through the bit reader.

#include "bits/bit_reader.h"
#include "bits/bit_writer.h"
#include "bits_test_support.h"

#include <gtest/gtest.h>
#include <random>
#include <variant>
#include <vector>

namespace kestrel::bits {
namespace {

using testing::MemorySink;
using testing::MemorySource;

TEST(BitWriter, PacksMostSignificantBitFirstAndFlushPadsWithZeros)
{
    MemorySink sink;
    BitWriter w;
    ASSERT_TRUE(w.allocate(64));
    w.reset(&sink);
    w.put(3, 5);
    w.put(16, 0xFFFF);
    w.put(1, 1);
    EXPECT_EQ(w.bitCount(), 20);
    w.flush(); // four zero bits complete the third byte
    EXPECT_EQ(sink.bytes, (std::vector<std::uint8_t>{0xBF, 0xFF, 0xF0}));
    EXPECT_EQ(w.bitCount(), 24);
    EXPECT_EQ(w.bitsFree(), 32);
    // Bits after a flush start on a byte boundary of the same stream.
    w.put(8, 0xA5);
    w.flush();
    EXPECT_EQ(sink.bytes, (std::vector<std::uint8_t>{0xBF, 0xFF, 0xF0, 0xA5}));
    EXPECT_EQ(w.bitCount(), 32);
}

TEST(BitWriter, AWholeWordIsStoredAtOnceAndAFullBufferGoesOutAtItsLastWord)
{
    MemorySink sink;
    BitWriter w;
    ASSERT_TRUE(w.allocate(16)); // four words
    w.reset(&sink);
    w.put(32, 0x000001B3);
    EXPECT_EQ(w.bitsFree(), 32);
    EXPECT_EQ(w.bufferedWords(), 1u);
    w.put(32, 1);
    w.put(32, 2);
    EXPECT_TRUE(sink.bytes.empty());
    w.put(31, 3);
    EXPECT_TRUE(sink.bytes.empty()) << "the fourth word is not complete yet";
    w.put(1, 1);
    ASSERT_EQ(sink.writes, (std::vector<std::size_t>{16}));
    EXPECT_EQ(w.bufferedWords(), 0u);
    EXPECT_EQ(w.storedBytes(), 16);
    EXPECT_EQ(sink.bytes[3], 0xB3);
    EXPECT_EQ(sink.bytes[15], 0x07);
}

TEST(BitWriter, PadToByteAddsOnlyTheMissingBits)
{
    BitWriter w;
    ASSERT_TRUE(w.allocate(8));
    w.reset(nullptr);
    w.padToByte();
    EXPECT_EQ(w.bitCount(), 0);
    w.put(5, 0x1F);
    w.padToByte();
    EXPECT_EQ(w.bitCount(), 8);
    w.put(12, 0xABC);
    w.padToByte();
    EXPECT_EQ(w.bitCount(), 24);
}

TEST(BitWriter, OutOfRangePutsAreRefused)
{
    struct Case {
        int n;
        std::uint32_t value;
    };
    for (const Case c :
         {Case{0, 0}, Case{33, 0}, Case{-1, 0}, Case{3, 8}, Case{1, 2}, Case{31, 0x80000000u}}) {
        SCOPED_TRACE(::testing::Message() << "n " << c.n << " value " << c.value);
        MemorySink sink;
        BitWriter w;
        ASSERT_TRUE(w.allocate(8));
        w.reset(&sink);
        w.put(4, 0xA);
        EXPECT_DEBUG_DEATH(w.put(c.n, c.value), "out of range");
#ifdef NDEBUG
        EXPECT_TRUE(w.rangeError());
        EXPECT_EQ(w.bitCount(), 4) << "a refused put writes nothing";
        w.flush();
        EXPECT_EQ(sink.bytes, (std::vector<std::uint8_t>{0xA0}));
#endif
    }
    BitWriter w;
    ASSERT_TRUE(w.allocate(8));
    w.reset(nullptr);
    w.put(32, 0xFFFFFFFFu);
    w.put(1, 1);
    EXPECT_FALSE(w.rangeError());
}

TEST(BitWriter, ARefusingSinkIsRememberedAndNotAskedAgain)
{
    MemorySink sink;
    sink.refuse = true;
    BitWriter w;
    ASSERT_TRUE(w.allocate(4));
    w.reset(&sink);
    w.put(32, 1);
    EXPECT_TRUE(w.sinkFailed());
    sink.refuse = false;
    w.put(32, 2);
    w.flush();
    EXPECT_TRUE(sink.bytes.empty());
    w.reset(&sink);
    EXPECT_FALSE(w.sinkFailed());
}

// Random sequences of puts, byte pads and flushes through buffers of random
// size, read back field by field with readers of random buffer size. The
// expected bytes come from a bit-by-bit model.
TEST(BitWriter, RandomOperationsRoundTripThroughTheReader)
{
    const std::uint32_t seed = testing::announceSeed();
    std::mt19937 rng(seed);
    for (int round = 0; round < 50; ++round) {
        SCOPED_TRACE(::testing::Message() << "seed " << seed << " round " << round);
        MemorySink sink;
        BitWriter w;
        const std::size_t bufferBytes = 1 + rng() % 64;
        ASSERT_TRUE(w.allocate(bufferBytes));
        w.reset(&sink);

        std::vector<bool> model;
        struct Field {
            int n;
            std::uint32_t value;
            std::int64_t at;
        };
        std::vector<Field> fields;
        const int operations = 1 + int(rng() % 2000);
        for (int op = 0; op < operations; ++op) {
            const std::uint32_t kind = rng() % 100;
            if (kind < 90) {
                const int n = 1 + int(rng() % 32);
                const std::uint32_t value = n == 32 ? rng() : rng() & ((1u << n) - 1u);
                fields.push_back({n, value, std::int64_t(model.size())});
                w.put(n, value);
                for (int b = n - 1; b >= 0; --b)
                    model.push_back(((value >> b) & 1u) != 0);
            } else {
                if (kind < 95)
                    w.padToByte();
                else
                    w.flush();
                while (model.size() % 8 != 0)
                    model.push_back(false);
            }
            ASSERT_EQ(w.bitCount(), std::int64_t(model.size())) << "operation " << op;
        }
        w.flush();
        while (model.size() % 8 != 0)
            model.push_back(false);
        ASSERT_FALSE(w.rangeError());
        ASSERT_EQ(sink.bytes.size(), model.size() / 8);
        for (std::size_t i = 0; i < sink.bytes.size(); ++i) {
            std::uint8_t expected = 0;
            for (int b = 0; b < 8; ++b)
                expected = std::uint8_t(expected << 1 | (model[8 * i + std::size_t(b)] ? 1 : 0));
            ASSERT_EQ(sink.bytes[i], expected) << "byte " << i;
        }
        for (std::size_t size : sink.writes)
            ASSERT_LE(size, w.bufferBytes());

        MemorySource source(sink.bytes);
        BitReader r;
        ASSERT_TRUE(r.allocate(1 + rng() % 64));
        r.reset(&source);
        for (std::size_t i = 0; i < fields.size(); ++i) {
            // Skip the padding written before this field.
            while (r.bitPosition() < fields[i].at)
                ASSERT_EQ(r.get(1), 0u);
            ASSERT_EQ(r.get(fields[i].n), fields[i].value) << "field " << i;
        }
        EXPECT_FALSE(r.atEnd());
    }
}

} // namespace
} // namespace kestrel::bits
