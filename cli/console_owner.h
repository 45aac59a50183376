// The front end of the command line: log lines on stdout, message boxes on
// stderr (questions answered by --yes, at a terminal prompt, or No), a status
// line on stderr when it is a terminal, Ctrl-C as the Stop button.
#pragma once

#include "pipeline/reporting.h"

#include <chrono>
#include <string>

namespace kestrel::cli {

enum class Verbosity { Quiet, Normal, Verbose };

class ConsoleOwner : public EncoderOwner {
public:
    ConsoleOwner(bool assumeYes, Verbosity verbosity);

    void OnLogLine(const std::string& line) override;
    void OnStatus(std::string_view text) override;
    void OnProgress(int percent) override;
    BoxAnswer OnMessageBox(std::string_view text, std::string_view title, BoxIcon icon,
                           BoxButtons buttons) override;

    // Stage name shown on the status line ("video", "audio", "multiplex").
    void OnStageStart(std::string_view stage) override;
    // Ends the status line so later output starts on a fresh line.
    void FinishStatusLine();

    // Ctrl-C: the first one requests a stop, a second one exits at once.
    void InstallInterruptHandler();
    bool interrupted() const;

private:
    void DrawStatusLine();

    bool assumeYes_;
    Verbosity verbosity_;
    bool terminal_;
    bool statusShown_ = false;
    int percent_ = 0;
    std::string status_;
    std::string stage_;
    std::chrono::steady_clock::time_point stageStart_;
};

} // namespace kestrel::cli
