// SPDX-License-Identifier: GPL-2.0-or-later
// The wait a worker does while others hold the last jobs: a change in a
// watched folder ends it, a stop ends it, otherwise it lasts its timeout.

#include "jobs/folder_watch.h"
#include "support/recording_owner.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <thread>

namespace kestrel {
namespace {

using namespace std::chrono_literals;

TEST(FolderWatch, ChangesAndStopsEndTheWait)
{
    testing::TempDir dir;
    std::atomic<bool> stop{false};
    struct Case {
        const char* what;
        std::function<void()> change;
        bool changed;
    };
    const Case cases[] = {
        {"a file written", [&] { std::ofstream(dir.file("list.dat")) << "x"; }, true},
        {"a file renamed into place",
         [&] {
             std::ofstream(dir.file("list.tmp")) << "y";
             std::filesystem::rename(dir.file("list.tmp"), dir.file("list.dat"));
         },
         true},
        {"a file removed", [&] { std::filesystem::remove(dir.file("list.dat")); }, true},
        {"nothing", [] {}, false},
        {"a stop", [&] { stop = true; }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FolderWatch watch({dir.path().string()});
        ASSERT_TRUE(watch.watching());
        std::thread other([&] {
            std::this_thread::sleep_for(50ms);
            c.change();
        });
        EXPECT_EQ(watch.wait(c.changed ? 60s : 400ms, stop), c.changed);
        other.join();
        stop = false;
    }
}

TEST(FolderWatch, WithoutAFolderToWatchItSleepsItsTimeout)
{
    FolderWatch watch({"/nonexistent/folder", ""});
    EXPECT_FALSE(watch.watching());
    const std::atomic<bool> stop{false};
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(watch.wait(120ms, stop));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 120ms);
}

} // namespace
} // namespace kestrel
