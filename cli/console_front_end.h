// The front end of the command line: log lines on stdout, message boxes on
// stderr (questions answered by --yes, at a terminal prompt, or No), a status
// line on stderr when it is a terminal, Ctrl-C as the Stop button.
#pragma once

#include "jobs/run_controller.h"
#include "pipeline/reporting.h"

#include <chrono>
#include <string>

namespace kestrel::cli {

enum class Verbosity { Quiet, Normal, Verbose };

// Log lines and the status line. The stages offer progress per picture; the
// status line is redrawn at most five times a second.
class ConsoleObserver : public RunObserver {
public:
    explicit ConsoleObserver(Verbosity verbosity);

    void onLogLine(const std::string& line) override;
    void onProgress(int percent) override;
    void onStageStart(std::string_view stage) override;
    void onStatus(std::string_view text) override;
    void statusChanged(int row, std::string_view text) override;

    // Ends the status line so later output starts on a fresh line.
    void finishStatusLine();

    static constexpr std::chrono::milliseconds kRedrawInterval{200};

private:
    void drawStatusLine();

    Verbosity m_verbosity;
    bool m_terminal;
    bool m_statusShown = false;
    int m_percent = 0;
    std::string m_status;
    std::string m_stage;
    std::chrono::steady_clock::time_point m_stageStart;
    std::chrono::steady_clock::time_point m_lastDrawn{};
};

class ConsolePrompter : public Prompter {
public:
    ConsolePrompter(bool assumeYes, ConsoleObserver* statusLine)
        : m_assumeYes(assumeYes), m_statusLine(statusLine)
    {
    }
    BoxAnswer ask(const BoxRequest& request) override;

private:
    bool m_assumeYes;
    ConsoleObserver* m_statusLine;
    std::string m_lastNotice;
};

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
