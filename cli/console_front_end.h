// SPDX-License-Identifier: GPL-2.0-or-later
// The front end of the command line: log lines on stdout, message boxes on
// stderr (questions answered by --yes, at a terminal prompt, or No), a
// progress line on stderr when it is a terminal, Ctrl-C as the Stop button.
#pragma once

#include "cli/hints.h"
#include "jobs/run_controller.h"
#include "pipeline/reporting.h"

#include <chrono>
#include <string>

namespace kestrel::cli {

enum class Verbosity { Quiet, Normal, Verbose };

// Log lines and the progress line. The stages offer progress per picture;
// at a terminal the line is redrawn at most five times a second and shows
// the stage, its percent, pictures per second (video), the time left of
// the stage and, in a run, "job 3/5".
class ConsoleObserver : public RunObserver {
public:
    explicit ConsoleObserver(Verbosity verbosity);
    // For tests and for output that is not a terminal.
    ConsoleObserver(Verbosity verbosity, bool terminal);

    void onLogLine(const std::string& line) override;
    void onProgress(int percent) override;
    void onStageStart(std::string_view stage) override;
    void onStatus(std::string_view text) override;
    void statusChanged(int row, std::string_view text) override;
    void jobStarted(int row) override;

    // The number of jobs the run will convert, for "job 3/5"; 0 (the
    // default) shows no counter.
    void setJobCount(int count) { m_jobCount = count; }
    // Ends the progress line so later output starts on a fresh line.
    void finishStatusLine();
    // How many times the progress line was drawn.
    int redraws() const { return m_redraws; }

    static constexpr std::chrono::milliseconds kRedrawInterval{200};

private:
    void drawStatusLine();

    Verbosity m_verbosity;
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
        : m_assumeYes(assumeYes), m_quiet(quiet), m_statusLine(statusLine)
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

// Prints "kestrel: TEXT" on stderr, then the hint for the text if any.
void printMessage(std::string_view text, const HintValues& values = {});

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
