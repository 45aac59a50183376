/*
 * Turns the encoder's callbacks into terminal output and turns SIGINT and SIGTERM into a stop
 * request. OnProgress redraws one line in place, and OnLogLine and OnMessageBox erase it through
 * FinishStatusLine before they print. OnStageStart resets the percentage and the clock from which
 * DrawStatusLine estimates the remaining time. The signal handler reaches the object through a
 * file-level pointer set by InstallInterruptHandler, so the object must stay alive while signals
 * can arrive.
 */
#include "cli/console_owner.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <unistd.h>

namespace kestrel::cli {

namespace {

std::atomic<ConsoleOwner*> gInterruptTarget{nullptr};
std::atomic<int> gInterrupts{0};

extern "C" void OnInterrupt(int)
{
    // fetch_add returns the count before this signal: the first sees 0 and goes on to RequestStop,
    // the next sees 1 and leaves with 130 (128 plus SIGINT's number 2). _exit runs no destructors
    // or atexit handlers, which must not run inside a signal handler.
    if (gInterrupts.fetch_add(1) >= 1)
        _exit(130);
    if (ConsoleOwner* owner = gInterruptTarget.load())
        owner->RequestStop();
}

std::string Clock(long seconds)
{
    char text[32];
    std::snprintf(text, sizeof text, "%ld:%02ld", seconds / 60, seconds % 60);
    return text;
}

} // namespace

ConsoleOwner::ConsoleOwner(bool assumeYes, Verbosity verbosity)
    : assumeYes_(assumeYes), verbosity_(verbosity), terminal_(isatty(STDERR_FILENO) != 0),
      stageStart_(std::chrono::steady_clock::now())
{
}

void ConsoleOwner::InstallInterruptHandler()
{
    // Stored before the handlers are registered, so the first signal already finds its owner.
    gInterruptTarget.store(this);
    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

bool ConsoleOwner::interrupted() const
{
    return gInterrupts.load() > 0;
}

void ConsoleOwner::OnLogLine(const std::string& line)
{
    if (verbosity_ == Verbosity::Quiet)
        return;
    FinishStatusLine();
    std::cout << line << '\n' << std::flush;
}

void ConsoleOwner::OnStageStart(std::string_view stage)
{
    stage_ = std::string(stage);
    stageStart_ = std::chrono::steady_clock::now();
    percent_ = 0;
}

void ConsoleOwner::OnStatus(std::string_view text)
{
    status_ = std::string(text);
    if (verbosity_ == Verbosity::Verbose && !terminal_)
        std::cerr << stage_ << ": " << status_ << '\n';
}

void ConsoleOwner::OnProgress(int percent)
{
    const int previous = percent_;
    percent_ = percent;
    if (verbosity_ == Verbosity::Quiet)
        return;
    // Without a terminal a line appears only when the tens change: 19 to 20 prints, 20 to 21 does
    // not.
    if (terminal_)
        DrawStatusLine();
    else if (percent / 10 != previous / 10 && percent > 0 && verbosity_ == Verbosity::Verbose)
        std::cerr << stage_ << ": " << percent << "%\n";
}

void ConsoleOwner::DrawStatusLine()
{
    const long elapsed = long(std::chrono::duration_cast<std::chrono::seconds>(
                                  std::chrono::steady_clock::now() - stageStart_)
                                  .count());
    std::string remaining = "--:--";
    // 30 s at 25 percent gives 30 * 75 / 25 = 90 s, shown as "1:30". At 0 the division is
    // impossible, so the dashes stay.
    if (percent_ > 0 && percent_ <= 100)
        remaining = Clock(elapsed * (100 - percent_) / percent_);
    std::fprintf(stderr, "\r\033[K%3d%%  %-9s elapsed %s  remaining %s", percent_, stage_.c_str(),
                 Clock(elapsed).c_str(), remaining.c_str());
    std::fflush(stderr);
    statusShown_ = true;
}

void ConsoleOwner::FinishStatusLine()
{
    if (statusShown_) {
        std::fputs("\r\033[K", stderr);
        std::fflush(stderr);
        statusShown_ = false;
    }
}

BoxAnswer ConsoleOwner::OnMessageBox(std::string_view text, std::string_view title, BoxIcon,
                                     BoxButtons buttons)
{
    FinishStatusLine();
    std::string message(text);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r'))
        message.pop_back();
    std::cerr << (title.empty() ? std::string("kestrel") : std::string(title)) << ": " << message
              << '\n';
    if (buttons == BoxButtons::Ok)
        return BoxAnswer::Ok;
    if (assumeYes_) {
        std::cerr << "  -> yes (--yes)\n";
        return BoxAnswer::Yes;
    }
    // An empty line or end of input leaves the answer empty, which counts as No.
    if (isatty(STDIN_FILENO)) {
        std::cerr << "  [y/N] " << std::flush;
        std::string answer;
        std::getline(std::cin, answer);
        return !answer.empty() && (answer[0] == 'y' || answer[0] == 'Y') ? BoxAnswer::Yes
                                                                         : BoxAnswer::No;
    }
    std::cerr << "  -> no (not a terminal; pass --yes to answer yes)\n";
    return BoxAnswer::No;
}

} // namespace kestrel::cli
