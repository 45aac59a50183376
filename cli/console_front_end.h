// SPDX-License-Identifier: GPL-2.0-or-later
// The front end of the command line: log lines on stdout, message boxes on
// stderr (questions answered by --yes, at a terminal prompt, or No), a
// progress line on stderr when it is a terminal or JSON lines of progress
// for programs, Ctrl-C as the Stop button.
#pragma once

#include "cli/hints.h"
#include "jobs/run_controller.h"
#include "pipeline/reporting.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace kestrel::cli {

// The log level (--log-level; -q is Error, -v Verbose), one meaning each:
//   Quiet    nothing but the exit status
//   Error    the messages that end or refuse something, with their hints
//   Warning  and warnings and notes (a job outside its ranges, a mono note)
//   Info     and the conversion's log lines, the summary, the progress line
//            at a terminal (the default)
//   Verbose  and, where there is no terminal, one line as each stage starts
//   Debug    and every status text of the stages
enum class Verbosity { Quiet, Error, Warning, Info, Verbose, Debug };

// The level by its name ("quiet" ... "debug"); nothing for another name.
std::optional<Verbosity> verbosityNamed(std::string_view name);
// The level printMessage and the warnings obey (Info until set).
void setMessageLevel(Verbosity level);
Verbosity messageLevel();

// Log lines and the progress line. The stages offer progress per picture;
// at a terminal the line is redrawn at most five times a second and shows
// the stage, its percent, pictures per second (video), the output's size,
// bit rate and speed against real time, the time left of the stage and,
// in a run, "job 3/5". Where there is no terminal no progress is shown,
// unless machine progress is asked for (setProgressFd): one JSON object a
// line for each start of a job, each percent of a stage and each end of a
// job.
class ConsoleObserver : public RunObserver {
public:
    explicit ConsoleObserver(Verbosity verbosity);
    // For tests and for output that is not a terminal.
    ConsoleObserver(Verbosity verbosity, bool terminal);
    ~ConsoleObserver() override;

    // JSON lines of progress on this file descriptor; -1 (the default) for
    // none. The terminal line is not drawn while they are written.
    void setProgressFd(int fd) { m_progressFd = fd; }
    // --progress none: no progress line at a terminal either.
    void hideProgressLine() { m_terminal = false; }
    // The job about to run: its target (the streams beside it are counted
    // as written), the source's length in seconds and its frame rate.
    void setJob(const std::string& target, double sourceSeconds, double frameRate);
    // The job ended: 0 done, a driver's code otherwise (JSON "end" line).
    void jobEnded(int code, bool stopAsked);

    void onLogLine(const std::string& line, MessageId id) override;
    void onProgress(int percent) override;
    void onStageStart(std::string_view stage) override;
    void onStatus(std::string_view text) override;
    void statusChanged(int row, std::string_view text) override;
    void jobStarted(int row) override;

    // The number of jobs the run will convert, for "job 3/5"; 0 (the
    // default) shows no counter.
    void setJobCount(int count) { m_jobCount = count; }
    // The number of jobs before the next one (its "job N/M" is one more).
    void setJobNumber(int before) { m_jobNumber = before; }
    // Ends the progress line so later output starts on a fresh line.
    void finishStatusLine();
    // How many times the progress line was drawn.
    int redraws() const { return m_redraws; }

    static constexpr std::chrono::milliseconds kRedrawInterval{200};

private:
    struct Measures {
        double elapsed = 0; // seconds since the stage started
        double picturesPerSecond = 0;
        double speed = 0;        // media seconds per real second
        std::int64_t bytes = 0;  // of the job's streams so far
        double kbps = 0;         // bytes over the media seconds done
        double secondsLeft = -1; // of the stage; -1 unknown
    };
    Measures measure() const;
    void drawStatusLine();
    void writeProgressJson(const char* event, int code = 0, bool stopAsked = false);

    Verbosity m_verbosity;
    int m_progressFd = -1;
    std::string m_target;
    double m_sourceSeconds = 0;
    double m_frameRate = 0;
    int m_lastJsonPercent = -1;
    bool m_terminal;
    bool m_statusShown = false;
    int m_percent = 0;
    int m_pictures = 0; // video pictures begun in this stage
    int m_jobCount = 0;
    int m_jobNumber = 0;
    int m_redraws = 0;
    bool m_finalDrawn = false;
    std::string m_status;
    std::string m_stage;
    std::chrono::steady_clock::time_point m_stageStart;
    std::chrono::steady_clock::time_point m_lastDrawn{};
};

// Message boxes on stderr as "kestrel: TEXT", each followed by its hint
// (hints.h) when it has one; questions answered by --yes, at a terminal
// prompt, or No. Quiet (-q) asks nothing: its questions are answered No
// unless --yes, and notes that need no answer are not shown.
class ConsolePrompter : public Prompter {
public:
    ConsolePrompter(bool assumeYes, ConsoleObserver* statusLine, bool quiet = false)
        : m_assumeYes(assumeYes), m_quiet(quiet || messageLevel() < Verbosity::Info),
          m_statusLine(statusLine)
    {
    }
    BoxAnswer ask(const BoxRequest& request) override;

    // Values the hints may quote (the choices of the job being made).
    HintValues& hintValues() { return m_hintValues; }
    // The text of the last box shown, for the probe's report.
    const std::string& lastBox() const { return m_lastBox; }

private:
    bool m_assumeYes;
    bool m_quiet;
    ConsoleObserver* m_statusLine;
    std::string m_lastNotice;
    std::string m_lastBox;
    HintValues m_hintValues;
};

// Prints "kestrel: TEXT" on stderr, then the hint for the message if any.
void printMessage(std::string_view text, const HintValues& values = {},
                  MessageId id = MessageId::None);

// Ctrl-C (and SIGTERM) while the object lives: the first requests a stop on
// the flags, a second one exits at once. The flags must outlive the object;
// once it is gone an interrupt no longer reaches them.
class InterruptHandler {
public:
    explicit InterruptHandler(RunFlags& flags);
    ~InterruptHandler();
    InterruptHandler(const InterruptHandler&) = delete;
    InterruptHandler& operator=(const InterruptHandler&) = delete;
};

} // namespace kestrel::cli
