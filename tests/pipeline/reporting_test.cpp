// SPDX-License-Identifier: GPL-2.0-or-later
// The reporting contract as a window uses it: the conversion runs on a worker
// thread, reports reach the observer there, and a question posted to the
// window is cancelled when the window closes.
#include "avi/avi_file.h"
#include "pipeline/preview_image.h"
#include "pipeline/queued_prompter.h"

#include <condition_variable>
#include <cstring>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>
#include <vector>

namespace kestrel {
namespace {

class ThreadRecordingObserver : public ConversionObserver {
public:
    void onLogLine(const std::string& line, MessageId id) override
    {
        record("log " + line + (id == MessageId::None ? "" : " #" + std::to_string(int(id))));
    }
    void onStatus(std::string_view text) override { record("status " + std::string(text)); }
    void onProgress(int percent) override { record("progress " + std::to_string(percent)); }
    bool wantsPreview() override { return ++m_previewAsks % 2 == 1; } // every other picture
    void onPreview(const PreviewImage& image) override
    {
        record("preview " + std::to_string(image.width) + "x" + std::to_string(image.height));
    }
    void onStageStart(std::string_view stage) override { record("stage " + std::string(stage)); }

    std::vector<std::string> events;
    std::vector<std::thread::id> threads;

private:
    void record(std::string event)
    {
        events.push_back(std::move(event));
        threads.push_back(std::this_thread::get_id());
    }
    int m_previewAsks = 0;
};

// A window's event queue: questions arrive from the worker.
struct QuestionQueue {
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<std::pair<std::uint64_t, BoxRequest>> questions;

    void post(std::uint64_t id, const BoxRequest& request)
    {
        std::lock_guard lock(mutex);
        questions.emplace_back(id, request);
        arrived.notify_all();
    }
    // Blocks until at least count questions have arrived since the start. Questions are not
    // removed when answered, so a count of 2 returns index 1, the second one. The copy is made
    // while the lock is still held.
    std::pair<std::uint64_t, BoxRequest> waitForQuestion(std::size_t count)
    {
        std::unique_lock lock(mutex);
        arrived.wait(lock, [&] { return questions.size() >= count; });
        return questions[count - 1];
    }
};

std::vector<std::uint8_t> tinyFrame()
{
    BitmapInfoHeader h{};
    h.biSize = sizeof h;
    h.biWidth = 2;
    h.biHeight = 2;
    h.biBitCount = 32;
    std::vector<std::uint8_t> dib(sizeof h + 16, 0x40);
    std::memcpy(dib.data(), &h, sizeof h);
    return dib;
}

TEST(ReportingContract, WorkerReportsAndACancelledBoxDoNotDeadlock)
{
    ThreadRecordingObserver observer;
    QuestionQueue window;
    QueuedPrompter prompter(
        [&](std::uint64_t id, const BoxRequest& request) { window.post(id, request); });
    EncoderOwner owner(&observer, &prompter);
    const std::vector<std::uint8_t> dib = tinyFrame();

    std::promise<BoxAnswer> firstAnswer;
    std::promise<BoxAnswer> secondAnswer;
    std::promise<bool> stopSeen;
    std::thread worker([&] {
        StageReporter reporter(&owner);
        owner.onStageStart("video");
        reporter.ReportLog("line one\r\n");
        reporter.ReportLog("\nline two", MessageId::UnreadableFrame);
        reporter.setProgress(40);
        reporter.ReportStatus("40%");
        PreviewFrame frame;
        frame.header = reinterpret_cast<const BitmapInfoHeader*>(dib.data());
        frame.pixels = dib.data() + sizeof(BitmapInfoHeader);
        reporter.preview(frame); // wanted
        reporter.preview(frame); // not wanted: no image made
        firstAnswer.set_value(reporter.messageBox(MessageId::UnreadableAudio, "Answer me",
                                                  BoxIcon::Question, BoxButtons::YesNo));
        secondAnswer.set_value(
            reporter.messageBox("Never answered", BoxIcon::Question, BoxButtons::YesNo));
        stopSeen.set_value(reporter.stopSignalled());
    });

    // The window answers the first question...
    const auto [firstId, first] = window.waitForQuestion(1);
    EXPECT_EQ(first.text, "Answer me");
    EXPECT_EQ(first.title, kAppTitle);
    EXPECT_EQ(first.id, MessageId::UnreadableAudio);
    prompter.answer(firstId, BoxAnswer::Yes);
    EXPECT_EQ(firstAnswer.get_future().get(), BoxAnswer::Yes);
    // ...and closes while the second is pending: the worker gets No and
    // sees the stop.
    EXPECT_EQ(window.waitForQuestion(2).second.id, MessageId::None);
    owner.requestClose();
    prompter.cancel();
    EXPECT_EQ(secondAnswer.get_future().get(), BoxAnswer::No);
    EXPECT_TRUE(stopSeen.get_future().get());
    const std::thread::id workerId = worker.get_id();
    worker.join();

    EXPECT_TRUE(owner.stopRequested);
    EXPECT_TRUE(owner.closePending);
    const std::vector<std::string> expected = {
        "stage video",
        "log line one",
        "log line two #" + std::to_string(int(MessageId::UnreadableFrame)),
        "progress 40",
        "status 40%",
        "preview 2x2"};
    EXPECT_EQ(observer.events, expected);
    for (const auto& id : observer.threads)
        EXPECT_EQ(id, workerId) << "observer calls come on the conversion thread";

    // After a cancel questions are answered at once, unposted, until reopened.
    EXPECT_EQ(prompter.ask(BoxRequest{"late", kAppTitle, BoxIcon::None, BoxButtons::YesNo}),
              BoxAnswer::No);
    EXPECT_EQ(prompter.ask(BoxRequest{"late"}), BoxAnswer::Ok);
    EXPECT_EQ(window.questions.size(), 2u);
    EXPECT_EQ(prompter.pending(), 0u);
}

TEST(ReportingContract, ReopenedPrompterPostsAgainAndIgnoresStaleAnswers)
{
    QuestionQueue window;
    QueuedPrompter prompter(
        [&](std::uint64_t id, const BoxRequest& request) { window.post(id, request); });
    prompter.cancel();
    prompter.reopen();
    // ask() blocks until it is answered, so it needs a thread of its own. A deferred task would
    // not start before get(), and waitForQuestion() would wait for ever.
    std::future<BoxAnswer> answer = std::async(std::launch::async, [&] {
        return prompter.ask(BoxRequest{"again", kAppTitle, BoxIcon::None, BoxButtons::YesNo});
    });
    const auto [id, request] = window.waitForQuestion(1);
    prompter.answer(id + 100, BoxAnswer::Yes); // no such question
    prompter.answer(id, BoxAnswer::No);
    // The No has already settled the question; this Yes must neither replace it nor disturb the
    // prompter.
    prompter.answer(id, BoxAnswer::Yes); // answered already
    EXPECT_EQ(answer.get(), BoxAnswer::No);
}

TEST(RunFlags, ResetClearsTheEventAndBothFlags)
{
    RunFlags flags;
    flags.requestClose();
    EXPECT_TRUE(flags.stopRequested);
    EXPECT_TRUE(flags.closePending);
    flags.resetForRun();
    EXPECT_FALSE(flags.stopRequested);
    EXPECT_FALSE(flags.closePending);
    EXPECT_FALSE(flags.stopEvent.poll());
    flags.requestStop();
    EXPECT_TRUE(flags.stopEvent.poll());
    EXPECT_FALSE(flags.stopEvent.poll()) << "the poll clears the event";
}

} // namespace
} // namespace kestrel
