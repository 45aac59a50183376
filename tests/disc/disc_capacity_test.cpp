// SPDX-License-Identifier: GPL-2.0-or-later
// Disc sizes as users give them, and tracks planned onto discs in order.
#include "disc/disc_capacity.h"

#include <gtest/gtest.h>

namespace kestrel {
namespace {

TEST(DiscCapacity, SizesInMinutesAndMegabytes)
{
    struct Case {
        const char* text;
        std::uint64_t sectors; // 0: refused
    } cases[] = {
        {"74", 333000},    {"80", 360000},    {"80min", 360000}, {"74m", 333000},
        {"74MIN", 333000}, {"650MB", 332800}, {"700M", 358400},  {"21min", 94500},
        {"0.5", 2250},     {"", 0},           {"abc", 0},        {"0", 0},
        {"-5", 0},         {"74 minutes", 0}, {"5000", 0},       {"2000MB", 0},
        {"0.1", 0},        {"74sec", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::string error;
        const auto capacity = parseDiscCapacity(c.text, &error);
        if (c.sectors == 0) {
            EXPECT_FALSE(capacity);
            EXPECT_NE(error.find("is no disc size"), std::string::npos) << error;
        } else {
            ASSERT_TRUE(capacity) << error;
            EXPECT_EQ(capacity->sectors, c.sectors);
        }
    }
}

TEST(DiscCapacity, TracksGoOntoDiscsInOrder)
{
    const DiscCapacity disc; // 74 minutes
    const std::uint64_t minute = 60 * kDiscSectorsPerSecond;
    struct Case {
        const char* name;
        std::vector<std::uint64_t> tracks;
        int discs;
        std::vector<int> discOfTrack;
        std::size_t tooLong;
    } cases[] = {
        {"nothing", {}, 0, {}, 0},
        {"one short track", {10 * minute}, 1, {0}, 0},
        {"two that fill one disc", {36 * minute, 37 * minute}, 1, {0, 0}, 0},
        {"the third does not fit", {30 * minute, 30 * minute, 30 * minute}, 2, {0, 0, 1}, 0},
        // Order is kept: the short last track does not go back to disc 1.
        {"kept in order", {50 * minute, 40 * minute, 10 * minute}, 2, {0, 1, 1}, 0},
        {"longer than a disc", {100 * minute}, 2, {1}, 1},
        {"a long one and a short one", {100 * minute, 5 * minute}, 2, {1, 1}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const DiscPlan plan = planDiscs(c.tracks, disc);
        EXPECT_EQ(plan.discs, c.discs);
        EXPECT_EQ(plan.discOfTrack, c.discOfTrack);
        EXPECT_EQ(plan.tooLong.size(), c.tooLong);
    }
}

TEST(DiscCapacity, MessagesSayFitsOrNeeds)
{
    const DiscCapacity disc;
    const std::uint64_t minute = 60 * kDiscSectorsPerSecond;
    // 10 minutes of track: the gaps and the file system take 825 sectors
    // (11 s), so 63.8 minutes stay.
    EXPECT_EQ(planDiscs({10 * minute}, disc).text(disc), "fits on 1 CD (63.8 min left of 74 min)");
    EXPECT_EQ(planDiscs({40 * minute, 40 * minute}, disc).text(disc), "needs 2 CDs of 74 min");
    const DiscCapacity large = *parseDiscCapacity("80", nullptr);
    EXPECT_EQ(planDiscs({40 * minute, 38 * minute}, large).text(large),
              "fits on 1 CD (1.8 min left of 80 min)");
}

} // namespace
} // namespace kestrel
