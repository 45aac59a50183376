// SPDX-License-Identifier: GPL-2.0-or-later
// The video stage on several threads (the next picture read ahead, the
// macroblock rows shared out, a classic picture done ahead) against the same stage on one: the
// stream, the log, the progress, the boxes and the counters must not differ, also when a read fails
// or a stop comes in the middle of the clip.
#include "tests/support/recording_owner.h"
#include "video/sequence.h"
#include "video/video_encoder.h"
#include "video/worker_pool.h"
#include "video_test_support.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace kestrel {
namespace {

// Signals a stop when the status of picture `stopAt` is shown, so the poll
// before the next picture sees it (0: never).
struct StoppingOwner : testing::RecordingOwner {
    int stopAt = 0;
    void onStatus(std::string_view text) override
    {
        RecordingOwner::onStatus(text);
        if (int(statuses.size()) == stopAt)
            requestStop();
    }
};

struct Scenario {
    const char* name;
    std::int32_t tuning;
    int width, height, bitCount, frames;
    std::vector<std::int64_t> failing; // unreadable source frames
    int ignoreReadErrors;
    int stopAt;
};

void PrintTo(const Scenario& s, std::ostream* os)
{
    *os << s.name;
}

struct StageRun {
    int result = -1;
    std::string stream;
    std::vector<std::string> log;
    std::vector<std::string> statuses;
    std::vector<int> progress;
    std::vector<std::string> boxes;
    std::vector<int> reconstructed; // display numbers, in coding order
    std::uint32_t corruptFrames = 0;
    bool stopRequested = false;
};

// With `observe` off no observer is passed: B pictures are then not
// reconstructed at all, which must not change the stream.
StageRun encode(const Scenario& s, int threads, bool observe = true)
{
    testing::TempDir dir;
    StoppingOwner owner;
    owner.stopAt = s.stopAt;
    ConversionContext context;
    context.owner = &owner;
    context.settings = testing::videoOnlySettings();
    context.settings.tuning = s.tuning;
    context.settings.ignoreReadErrors = s.ignoreReadErrors;
    context.threads = threads;
    testing::SyntheticSource source;
    source.width = s.width;
    source.height = s.height;
    source.bitCount = s.bitCount;
    source.frames = s.frames;
    testing::openSynthetic(context, source)->failing = s.failing;

    VideoEncoder encoder;
    StageRun run;
    const std::string path = dir.file("out.m1v");
    ReconstructionObserver observer;
    if (observe)
        observer = [&](const VideoEncoder&, int f, const Picture&) {
            run.reconstructed.push_back(f);
        };
    run.result = EncodeVideoStream(encoder, path, context, observer);
    run.stream = testing::fileContents(path);
    run.log = owner.logLines;
    run.statuses = owner.statuses;
    run.progress = owner.progress;
    for (const testing::RecordedBox& box : owner.boxes)
        run.boxes.push_back(box.text);
    run.corruptFrames = context.counters.corruptVideoFrames;
    run.stopRequested = owner.stopRequested.load();
    return run;
}

class ThreadedSequence : public ::testing::TestWithParam<Scenario> {};

TEST_P(ThreadedSequence, GivesWhatOneThreadGives)
{
    const Scenario& s = GetParam();
    const StageRun one = encode(s, 1);
    ASSERT_EQ(one.result, 1);
    ASSERT_GT(one.stream.size(), 12u); // at least the headers and the end code
    for (int threads : {2, 8}) {
        SCOPED_TRACE(threads);
        const StageRun many = encode(s, threads);
        EXPECT_EQ(many.result, one.result);
        EXPECT_TRUE(many.stream == one.stream) << "streams differ";
        EXPECT_EQ(many.log, one.log);
        EXPECT_EQ(many.statuses, one.statuses);
        EXPECT_EQ(many.progress, one.progress);
        EXPECT_EQ(many.boxes, one.boxes);
        EXPECT_EQ(many.reconstructed, one.reconstructed);
        EXPECT_EQ(many.corruptFrames, one.corruptFrames);
        EXPECT_EQ(many.stopRequested, one.stopRequested);
        const StageRun unobserved = encode(s, threads, false);
        EXPECT_TRUE(unobserved.stream == one.stream) << "streams differ without an observer";
        EXPECT_EQ(unobserved.log, one.log);
    }
}

// Pictures of 11 x 8 macroblocks: enough rows and columns for the rows to
// overlap on the threads. Frame 9 is the 8th picture in coding order
// (I0 P3 B1 B2 P6 B4 B5 P9 B7 B8 ...).
const Scenario kScenarios[] = {
    {"classic", kTuningClassic, 176, 128, 24, 40, {}, 1, 0},
    {"quality", kTuningQuality, 176, 128, 24, 40, {}, 1, 0},
    {"classic_odd_size_16bit", kTuningClassic, 90, 70, 16, 20, {}, 1, 0},
    {"quality_palette", kTuningQuality, 120, 96, 8, 20, {}, 1, 0},
    {"classic_read_failure", kTuningClassic, 176, 128, 24, 40, {9}, 0, 0},
    {"quality_read_failure", kTuningQuality, 176, 128, 24, 40, {9}, 0, 0},
    {"failure_at_first_picture", kTuningClassic, 176, 128, 24, 40, {0}, 0, 0},
    {"failure_at_last_picture", kTuningQuality, 176, 128, 24, 40, {38}, 0, 0},
    {"replaced_frames", kTuningClassic, 176, 128, 24, 40, {0, 9, 10, 30}, 1, 0},
    {"classic_stop", kTuningClassic, 176, 128, 24, 40, {}, 1, 11},
    {"quality_stop", kTuningQuality, 176, 128, 24, 40, {}, 1, 11},
    // The stop comes while the picture after it, which fails, is read ahead.
    {"stop_before_a_failing_read", kTuningClassic, 176, 128, 24, 40, {9}, 0, 7},
    // Classic pictures after a B picture (B2, P6, ...) are read, estimated
    // and transformed beside the coding of that B picture: a failed read
    // there, and a stop while P6 is done ahead.
    {"classic_failure_done_ahead", kTuningClassic, 176, 128, 24, 40, {2}, 0, 0},
    {"classic_stop_with_a_picture_ahead", kTuningClassic, 176, 128, 24, 40, {}, 1, 4},
};

INSTANTIATE_TEST_SUITE_P(Scenarios, ThreadedSequence, ::testing::ValuesIn(kScenarios),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ThreadedSequenceFailures, FailedReadIsReportedAtItsPicture)
{
    // What the runs above are compared with: the failure is logged at its
    // own picture and nothing is coded from there on, though the worker
    // read that picture while the one before it was coded.
    const StageRun run = encode(kScenarios[4], 2);
    EXPECT_EQ(run.reconstructed, (std::vector<int>{0, 3, 1, 2, 6, 4, 5}));
    EXPECT_NE(std::find_if(run.log.begin(), run.log.end(),
                           [](const std::string& line) {
                               return line.find("could not retrieve video frame 9!") !=
                                      std::string::npos;
                           }),
              run.log.end());
    EXPECT_TRUE(run.stopRequested);
    const StageRun stopped = encode(kScenarios[11], 2);
    EXPECT_EQ(stopped.reconstructed, (std::vector<int>{0, 3, 1, 2, 6, 4, 5}));
    EXPECT_TRUE(stopped.log.empty());
}

TEST(WorkerPool, PostedTasksRunOnceAndSharedTasksOnEveryWorker)
{
    for (int workers : {0, 1, 3}) {
        SCOPED_TRACE(workers);
        WorkerPool pool(workers);
        ASSERT_EQ(pool.workers(), workers);
        std::atomic<int> runs{0};
        WorkerPool::Task single;
        single.run = [](void* arg) { static_cast<std::atomic<int>*>(arg)->fetch_add(1); };
        single.arg = &runs;
        for (int n = 0; n < 5; ++n) {
            pool.post(single);
            pool.wait(single);
        }
        EXPECT_EQ(runs.load(), 5);

        // Each worker joins a sharing once; Unshare waits for those inside.
        struct Shared {
            std::atomic<int> joined{0};
            std::atomic<int> inside{0};
        } shared;
        WorkerPool::Task task;
        task.run = [](void* arg) {
            auto* s = static_cast<Shared*>(arg);
            s->inside.fetch_add(1);
            s->joined.fetch_add(1);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            s->inside.fetch_sub(1);
        };
        task.arg = &shared;
        for (int round = 1; round <= 3; ++round) {
            pool.share(task);
            while (shared.joined.load() < round * workers)
                std::this_thread::yield();
            pool.unshare(task);
            EXPECT_EQ(shared.inside.load(), 0);
            EXPECT_EQ(shared.joined.load(), round * workers);
        }
    }
}

} // namespace
} // namespace kestrel
