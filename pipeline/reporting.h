// SPDX-License-Identifier: GPL-2.0-or-later
// The channel between the encoding stages and the front end that owns them:
// log lines, failures, the job's status text, progress, message boxes, the
// preview frame, and the stop request.
//
// Who calls what, on which thread
// -------------------------------
// * The conversion thread (a worker in the window, the main thread in the
//   console) runs the driver and the stages. Everything a stage does goes
//   through its StageReporter into the EncoderOwner of the job, and from
//   there to the front end's ConversionObserver and Prompter. So:
//     - ConversionObserver: every call comes on the conversion thread. An
//       implementation must not block for long; it copies what it needs and
//       hands it to its own thread (queued signals, a coalescing buffer).
//       Progress, status and preview are offered per picture: coalesce them.
//     - Prompter::ask: called on whichever thread runs core code that needs
//       an answer: the conversion thread during a run, the front end's own
//       thread while a job is added or edited. It blocks that thread until
//       the question is answered. A window that asks across threads uses
//       QueuedPrompter (queued_prompter.h), whose cancel() wakes a pending
//       question with its default answer, so closing the window while a box
//       is pending cannot deadlock.
// * RunFlags may be read and written from any thread and from a signal
//   handler: they are lock-free atomics and nothing else.
#pragma once

#include "pipeline/message_id.h"

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kestrel {

inline constexpr const char* kAppTitle = "Kestrel MPEG Encoder 1.1";

enum class BoxIcon { None, Information, Exclamation, Error, Question };
enum class BoxButtons { Ok, YesNo };
enum class BoxAnswer { Ok, Yes, No };

// The answer a question gets when nobody can answer it: OK, or No.
inline BoxAnswer defaultAnswer(BoxButtons buttons)
{
    return buttons == BoxButtons::YesNo ? BoxAnswer::No : BoxAnswer::Ok;
}

// Auto-reset stop flag: Signal() sets it, Poll() reports and clears it, so
// only the first stage loop that polls after a request sees it.
class StopEvent {
public:
    void signal() { m_signalled.store(true, std::memory_order_release); }
    void reset() { m_signalled.store(false, std::memory_order_release); }
    bool poll() { return m_signalled.exchange(false, std::memory_order_acq_rel); }

private:
    std::atomic<bool> m_signalled{false};
};
static_assert(std::atomic<bool>::is_always_lock_free, "the flags are set from signal handlers");

// The run's flags. stopRequested ends the rest of the job and the run (the
// driver and the run controller read it between steps); the event stops the
// stage loop that polls next; closePending asks the front end to close once
// the run has unwound (a stage failure, or the window closed during a run).
struct RunFlags {
    StopEvent stopEvent;
    std::atomic<bool> stopRequested{false};
    std::atomic<bool> closePending{false};
    // Set by requestStop() only: tells a stop that was asked for (Stop, a
    // signal, the window closing) from a stage that failed.
    std::atomic<bool> stopAsked{false};

    // A stop: stopRequested first, then the event.
    void requestStop()
    {
        stopAsked.store(true);
        stopRequested.store(true);
        stopEvent.signal();
    }
    // The window closes during a run: stop, and close when the run is over.
    void requestClose()
    {
        closePending.store(true);
        requestStop();
    }
    // Once before a run: clears the event and both flags.
    void resetForRun()
    {
        stopEvent.reset();
        stopAsked.store(false);
        stopRequested.store(false);
        closePending.store(false);
    }
};

// Removes every carriage return and line feed; a log line is one line.
std::string cleanLogLine(std::string_view text);

struct BitmapInfoHeader;
struct PreviewImage;

// Stage side of the preview: the picture being coded, as 4:2:0 planes of
// Y, Cb, Cr (BT.601), or a packed DIB (header, for 8-bit frames the palette,
// then the rows). Front ends never see it; they get a PreviewImage.
struct PreviewFrame {
    const BitmapInfoHeader* header = nullptr;
    const std::uint8_t* pixels = nullptr;  // first byte of the first stored row
    const std::uint8_t* palette = nullptr; // 8-bit frames only, 4 bytes an entry
    // The planes, when set, are shown instead of the DIB: planeWidth x
    // planeHeight luma samples (chroma halved both ways), rows top down.
    const std::uint8_t* planes[3] = {};
    int planeStride[3] = {}; // bytes
    int planeWidth = 0;
    int planeHeight = 0;
    bool studioLevels = false; // Y 16..235 rather than 0..255
    int pictureType = 0;       // 1 I, 2 P
    // Width over height the picture is meant to be shown at; 0: as its
    // pixels are (square).
    double displayAspect = 0.0;
};

// One message box: the text as the system shows it, its title, and which
// message it is (None for the many nothing looks for).
struct BoxRequest {
    std::string text;
    std::string title = kAppTitle;
    BoxIcon icon = BoxIcon::None;
    BoxButtons buttons = BoxButtons::Ok;
    MessageId id = MessageId::None;
};

// What a front end shows of a conversion. Conversion thread only (above).
class ConversionObserver {
public:
    virtual ~ConversionObserver() = default;

    // One log line, carriage returns and line feeds already removed, and
    // which message it is (None for most).
    virtual void onLogLine(const std::string& line, MessageId id) = 0;
    // The current job's status text ("45%", "Got 10 picture headers. 50%").
    virtual void onStatus(std::string_view text) = 0;
    // 0..100.
    virtual void onProgress(int percent) = 0;
    // Asked before every I and P picture; the frame is converted into a
    // PreviewImage only when this says yes, so a front end that shows a new
    // picture a few times a second pays for no more than it shows.
    virtual bool wantsPreview() { return false; }
    virtual void onPreview(const PreviewImage& /*image*/) {}
    // The driver starts a stage: "video", "audio" or "multiplex".
    virtual void onStageStart(std::string_view /*stage*/) {}
};

// Message boxes. ask() blocks the calling thread until there is an answer
// (see the top of this file for which thread that is).
class Prompter {
public:
    virtual ~Prompter() = default;
    virtual BoxAnswer ask(const BoxRequest& request) = 0;
};

// The owner a conversion reports to: the flags of the run, and the window
// side of the stage messages. By default it hands everything on to the
// observer and the prompter it was made with; tests and benchmarks may
// instead override the on... hooks directly.
class EncoderOwner : public RunFlags, public Prompter {
public:
    EncoderOwner() = default;
    EncoderOwner(ConversionObserver* observer, Prompter* prompter)
        : m_observer(observer), m_prompter(prompter)
    {
    }
    EncoderOwner(const EncoderOwner&) = delete;
    EncoderOwner& operator=(const EncoderOwner&) = delete;

    void setObserver(ConversionObserver* observer) { m_observer = observer; }
    void setPrompter(Prompter* prompter) { m_prompter = prompter; }

    // Window side of the log message: cleans the text and hands it on.
    void AppendLogLine(std::string_view text, MessageId id = MessageId::None)
    {
        onLogLine(cleanLogLine(text), id);
    }

    // Window side of the failure message: the box, then both run flags.
    void onEncoderFailed();

    virtual void onLogLine(const std::string& line, MessageId id);
    virtual void onStatus(std::string_view text);
    virtual void onProgress(int percent);
    virtual BoxAnswer onMessageBox(std::string_view text, std::string_view title, BoxIcon icon,
                                   BoxButtons buttons, MessageId id);
    // One step of keeping the front end alive between units of work; a
    // front end whose conversions run on a worker thread does nothing here.
    virtual void onPump() {}
    // Converts the frame for the observer when it wants one.
    virtual void onPreview(const PreviewFrame& frame);
    virtual void onStageStart(std::string_view stage);

    // Prompter: the same boxes, for code that only needs to ask.
    BoxAnswer ask(const BoxRequest& request) override
    {
        return onMessageBox(request.text, request.title, request.icon, request.buttons, request.id);
    }

    // The name the stage tests know.
    void resetRunFlags() { resetForRun(); }

private:
    ConversionObserver* m_observer = nullptr;
    Prompter* m_prompter = nullptr;
};

// Stage side: what every stage object holds, bound to its owner. Texts are
// formatted into one 516-byte buffer, as the stages always have. Every call
// comes from the conversion thread.
class StageReporter {
public:
    static constexpr std::size_t kMessageBufferSize = 516;

    explicit StageReporter(EncoderOwner* owner = nullptr) : m_owner(owner) {}
    void bind(EncoderOwner* owner) { m_owner = owner; }
    EncoderOwner* owner() const { return m_owner; }

    // A message a front end may look for carries its id (message_id.h).
    void ReportLog(std::string_view text, MessageId id = MessageId::None);
    void ReportFailure();
    void ReportStatus(std::string_view text);
    void setProgress(int percent);
    // Zero-timeout poll of the stop event (clears it when signalled).
    bool stopSignalled();
    void pump();
    BoxAnswer messageBox(std::string_view text, BoxIcon icon = BoxIcon::Exclamation,
                         BoxButtons buttons = BoxButtons::Ok, std::string_view title = kAppTitle);
    BoxAnswer messageBox(MessageId id, std::string_view text, BoxIcon icon = BoxIcon::Exclamation,
                         BoxButtons buttons = BoxButtons::Ok, std::string_view title = kAppTitle);
    void preview(const PreviewFrame& frame);

    // printf-style formatting into the shared message buffer; the result
    // stays valid until the next Format.
    const char* format(const char* format, ...) __attribute__((format(printf, 2, 3)));

private:
    EncoderOwner* m_owner;
    char m_buffer[kMessageBufferSize] = {};
};

} // namespace kestrel
