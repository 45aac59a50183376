// SPDX-License-Identifier: GPL-2.0-or-later
#include "pipeline/video_budget.h"

#include <cstdint>
#include <gtest/gtest.h>

namespace kestrel {
namespace {

struct BudgetCase {
    std::int64_t rateKB;
    std::int64_t audioKbps;
    bool videoOnly;
    bool videoCd;
    std::int64_t expected;
};

TEST(VideoBudget, LeavesTheVideoWhatAudioAndMultiplexDoNotTake)
{
    const BudgetCase cases[] = {
        {144, 224, false, false, 1179648 - 229376 - 32768}, // 1152 kbit/s, 224 kbit/s audio
        {144, 224, true, false, 1179648},                   // video only: the whole budget
        {144, 224, false, true, 1150000},                   // Video CD: fixed
        {0, 0, true, true, 1150000},                        // Video CD ignores the budget
        {6, 8, false, false, 49152 - 8192 - 32768},         // leaves 8192 bit/s
        {4, 32, false, false, 32768 - 32768 - 32768},       // audio takes more than all
    };
    for (const BudgetCase& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.rateKB << " KB, " << c.audioKbps << " kbit/s, "
                                          << c.videoOnly << c.videoCd);
        EXPECT_EQ(videoBudget(c.rateKB, c.audioKbps, c.videoOnly, c.videoCd), c.expected);
    }
}

TEST(VideoBudget, NeedsMoreThan15000)
{
    EXPECT_FALSE(leavesEnoughForVideo(-32768));
    EXPECT_FALSE(leavesEnoughForVideo(15000));
    EXPECT_TRUE(leavesEnoughForVideo(15001));
}

} // namespace
} // namespace kestrel
