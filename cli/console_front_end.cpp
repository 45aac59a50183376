#include "cli/console_front_end.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <unistd.h>

namespace kestrel::cli {

namespace {

std::atomic<RunFlags*> gInterruptTarget{nullptr};
std::atomic<int> gInterrupts{0};

extern "C" void onInterrupt(int)
{
    if (gInterrupts.fetch_add(1) >= 1)
        _exit(130);
    if (RunFlags* flags = gInterruptTarget.load())
        flags->requestStop();
}

std::string clock(long seconds)
{
    char text[32];
    std::snprintf(text, sizeof text, "%ld:%02ld", seconds / 60, seconds % 60);
    return text;
}

} // namespace

InterruptHandler::InterruptHandler(RunFlags& flags)
{
    gInterruptTarget.store(&flags);
    struct sigaction action {};
    action.sa_handler = onInterrupt;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

// The handler stays: an interrupt on the way out is counted (a second one
// still exits at once) but touches no flags that are gone.
InterruptHandler::~InterruptHandler()
{
    gInterruptTarget.store(nullptr);
}

ConsoleObserver::ConsoleObserver(Verbosity verbosity)
    : m_verbosity(verbosity), m_terminal(isatty(STDERR_FILENO) != 0),
      m_stageStart(std::chrono::steady_clock::now())
{
}

void ConsoleObserver::onLogLine(const std::string& line)
{
    if (m_verbosity == Verbosity::Quiet)
        return;
    finishStatusLine();
    std::cout << line << '\n' << std::flush;
}

void ConsoleObserver::onStageStart(std::string_view stage)
{
    m_stage = std::string(stage);
    m_stageStart = std::chrono::steady_clock::now();
    m_lastDrawn = {};
    m_percent = 0;
}

void ConsoleObserver::onStatus(std::string_view text)
{
    m_status = std::string(text);
    if (m_verbosity == Verbosity::Verbose && !m_terminal)
        std::cerr << m_stage << ": " << m_status << '\n';
}

void ConsoleObserver::statusChanged(int, std::string_view text)
{
    // "Done"/"Waiting" at the end of a job are the list's business; the
    // stages' texts are what a console shows.
    if (text == kStatusDone || text == kStatusWaiting)
        return;
    onStatus(text);
}

void ConsoleObserver::onProgress(int percent)
{
    const int previous = m_percent;
    m_percent = percent;
    if (m_verbosity == Verbosity::Quiet)
        return;
    if (m_terminal) {
        const auto now = std::chrono::steady_clock::now();
        if (now - m_lastDrawn >= kRedrawInterval || percent >= 100) {
            m_lastDrawn = now;
            drawStatusLine();
        }
    } else if (percent / 10 != previous / 10 && percent > 0 && m_verbosity == Verbosity::Verbose) {
        std::cerr << m_stage << ": " << percent << "%\n";
    }
}

void ConsoleObserver::drawStatusLine()
{
    const long elapsed = long(std::chrono::duration_cast<std::chrono::seconds>(
                                  std::chrono::steady_clock::now() - m_stageStart)
                                  .count());
    std::string remaining = "--:--";
    if (m_percent > 0 && m_percent <= 100)
        remaining = clock(elapsed * (100 - m_percent) / m_percent);
    std::fprintf(stderr, "\r\033[K%3d%%  %-9s elapsed %s  remaining %s", m_percent, m_stage.c_str(),
                 clock(elapsed).c_str(), remaining.c_str());
    std::fflush(stderr);
    m_statusShown = true;
}

void ConsoleObserver::finishStatusLine()
{
    if (m_statusShown) {
        std::fputs("\r\033[K", stderr);
        std::fflush(stderr);
        m_statusShown = false;
    }
}

BoxAnswer ConsolePrompter::ask(const BoxRequest& request)
{
    if (m_statusLine)
        m_statusLine->finishStatusLine();
    std::string message(request.text);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r'))
        message.pop_back();
    if (request.buttons == BoxButtons::Ok) {
        // Opening the Options dialog checks the audio again and would
        // repeat, word for word, the message the source probe just gave.
        if (message == m_lastNotice)
            return BoxAnswer::Ok;
        m_lastNotice = message;
    } else {
        m_lastNotice.clear();
    }
    std::cerr << (request.title.empty() ? std::string("kestrel") : request.title) << ": " << message
              << '\n';
    if (request.buttons == BoxButtons::Ok)
        return BoxAnswer::Ok;
    if (m_assumeYes) {
        std::cerr << "  -> yes (--yes)\n";
        return BoxAnswer::Yes;
    }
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
