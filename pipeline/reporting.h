// The channel between the encoding stages and the front end that owns them:
// log lines, failures, the job's status text, progress, message boxes,
// the preview frame, and the stop request.
#pragma once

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

// Auto-reset stop flag: Signal() sets it, Poll() reports and clears it, so
// only the first stage loop that polls after a request sees it.
class StopEvent {
public:
    void Signal() { signalled_.store(true, std::memory_order_release); }
    void Reset() { signalled_.store(false, std::memory_order_release); }
    bool Poll() { return signalled_.exchange(false, std::memory_order_acq_rel); }

private:
    std::atomic<bool> signalled_{false};
};

// Removes every carriage return and line feed; a log line is one line.
std::string CleanLogLine(std::string_view text);

struct BitmapInfoHeader;

// A decoded source frame handed to the preview: a packed DIB (header, for
// 8-bit frames the palette, then the rows bottom-up).
struct PreviewFrame {
    const BitmapInfoHeader* header = nullptr;
    const std::uint8_t* pixels = nullptr;  // first byte of the bottom row
    const std::uint8_t* palette = nullptr; // 8-bit frames only, 4 bytes an entry
    int pictureType = 0;                   // 1 I, 2 P
};

// Implemented by each front end (desktop window, console, tests). Stages run
// on a worker thread in the front ends; implementations marshal as needed.
class EncoderOwner {
public:
    virtual ~EncoderOwner() = default;

    // Window side of the log message: cleans the text and hands it on.
    void AppendLogLine(std::string_view text) { OnLogLine(CleanLogLine(text)); }

    // Window side of the failure message: the box, then both run flags.
    void OnEncoderFailed();

    virtual void OnLogLine(const std::string& line) = 0;
    virtual void OnStatus(std::string_view text) = 0;
    virtual void OnProgress(int percent) = 0;
    virtual BoxAnswer OnMessageBox(std::string_view text, std::string_view title, BoxIcon icon,
                                   BoxButtons buttons) = 0;
    // One step of keeping the front end alive between units of work; a
    // front end whose conversions run on a worker thread does nothing here.
    virtual void OnPump() {}
    virtual void OnPreview(const PreviewFrame& /*frame*/) {}
    // The driver starts a stage: "video", "audio" or "multiplex".
    virtual void OnStageStart(std::string_view /*stage*/) {}

    // A stop: stopRequested first, then the event.
    void RequestStop()
    {
        stopRequested.store(true);
        stopEvent.Signal();
    }
    // Before a run: clears the event and both flags.
    void ResetRunFlags()
    {
        stopEvent.Reset();
        stopRequested.store(false);
        closePending.store(false);
    }

    StopEvent stopEvent;
    std::atomic<bool> stopRequested{false};
    std::atomic<bool> closePending{false};
};

// Stage side: what every stage object holds, bound to its owner. Texts are
// formatted into one 516-byte buffer, as the stages always have.
class StageReporter {
public:
    static constexpr std::size_t kMessageBufferSize = 516;

    explicit StageReporter(EncoderOwner* owner = nullptr) : owner_(owner) {}
    void Bind(EncoderOwner* owner) { owner_ = owner; }
    EncoderOwner* owner() const { return owner_; }

    void ReportLog(std::string_view text);
    void ReportFailure();
    void ReportStatus(std::string_view text);
    void SetProgress(int percent);
    // Zero-timeout poll of the stop event (clears it when signalled).
    bool StopSignalled();
    void Pump();
    BoxAnswer MessageBox(std::string_view text, BoxIcon icon = BoxIcon::Exclamation,
                         BoxButtons buttons = BoxButtons::Ok, std::string_view title = kAppTitle);
    void Preview(const PreviewFrame& frame);

    // printf-style formatting into the shared message buffer; the result
    // stays valid until the next Format.
    const char* Format(const char* format, ...) __attribute__((format(printf, 2, 3)));

private:
    EncoderOwner* owner_;
    char buffer_[kMessageBufferSize] = {};
};

} // namespace kestrel
