// SPDX-License-Identifier: GPL-2.0-or-later
// The buffer walk fed in pieces, as the stream check feeds it packet by
// packet: start codes and headers cut anywhere give the walk of the whole.
#include "video/buffer_walk.h"

#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <random>

namespace kestrel {
namespace {

// Sequence header (352x288, 25 fps, 1150 kbit/s, 40 KB), then pictures of
// varied sizes with vbv_delay set, a GOP header every 6 and a sequence
// header repeated every 12.
std::vector<std::uint8_t> sampleStream()
{
    std::vector<std::uint8_t> s;
    auto sequenceHeader = [&] {
        // 352, 288, aspect 1, rate 3, 2875 x 400 bit/s, marker, vbv 20, no matrices
        const std::uint8_t h[] = {0, 0, 1, 0xB3, 0x16, 0x01, 0x20, 0x13, 0x02, 0xCE, 0xE0, 0xA0};
        s.insert(s.end(), std::begin(h), std::end(h));
    };
    sequenceHeader();
    for (int n = 0; n < 40; ++n) {
        if (n % 12 == 0 && n > 0)
            sequenceHeader();
        if (n % 6 == 0) {
            const std::uint8_t g[] = {0, 0, 1, 0xB8, 0x00, 0x08, 0x00, 0x40};
            s.insert(s.end(), std::begin(g), std::end(g));
        }
        const std::uint32_t delay = 9000 + 97 * std::uint32_t(n);
        const std::uint32_t fields = std::uint32_t(n % 12) << 22 | 1u << 19 | delay << 3;
        s.insert(s.end(), {0, 0, 1, 0x00, std::uint8_t(fields >> 24), std::uint8_t(fields >> 16),
                           std::uint8_t(fields >> 8), std::uint8_t(fields)});
        const std::size_t body = 600 + std::size_t(n * 131 % 4000);
        for (std::size_t b = 0; b < body; ++b)
            s.push_back(std::uint8_t(0x40 + b % 61));
    }
    s.insert(s.end(), {0, 0, 1, 0xB7});
    return s;
}

TEST(BufferWalk, PiecesGiveTheWalkOfTheWhole)
{
    const std::vector<std::uint8_t> stream = sampleStream();
    VideoBufferWalker whole;
    whole.feed(stream.data(), stream.size());
    const BufferWalk expected = whole.finish();
    ASSERT_TRUE(expected.parsed);
    EXPECT_EQ(expected.pictures, 40);
    EXPECT_EQ(expected.bitRate, 1150000.0);
    EXPECT_EQ(whole.sequenceHeaders(), 4u);
    EXPECT_EQ(whole.width(), 352u);
    EXPECT_EQ(whole.height(), 288u);

    unsigned seed = std::random_device{}();
    if (const char* given = std::getenv("KESTREL_SEED"))
        seed = unsigned(std::strtoul(given, nullptr, 10));
    SCOPED_TRACE("seed " + std::to_string(seed) + " (KESTREL_SEED)");
    std::mt19937 random(seed);
    for (int maxPiece : {1, 3, 7, 64, 2273}) {
        SCOPED_TRACE("pieces up to " + std::to_string(maxPiece));
        VideoBufferWalker walker;
        for (std::size_t at = 0; at < stream.size();) {
            const std::size_t n =
                std::min<std::size_t>(stream.size() - at, 1 + random() % unsigned(maxPiece));
            walker.feed(stream.data() + at, n);
            at += n;
        }
        const BufferWalk got = walker.finish();
        EXPECT_EQ(got.pictures, expected.pictures);
        EXPECT_EQ(got.underflows, expected.underflows);
        EXPECT_EQ(got.overflows, expected.overflows);
        EXPECT_EQ(got.worstDelayError, expected.worstDelayError);
        EXPECT_EQ(got.lowestFullness, expected.lowestFullness);
        EXPECT_EQ(got.highestFullness, expected.highestFullness);
        EXPECT_EQ(walker.pictureStarts(), whole.pictureStarts());
        EXPECT_EQ(walker.streamBytes(), stream.size());
        EXPECT_EQ(walker.sequenceHeaders(), 4u);
    }
}

} // namespace
} // namespace kestrel
