// SPDX-License-Identifier: GPL-2.0-or-later
#include "cli/console_front_end.h"

#include "jobs/job_target.h"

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
    : ConsoleObserver(verbosity, isatty(STDERR_FILENO) != 0)
{
}

ConsoleObserver::ConsoleObserver(Verbosity verbosity, bool terminal)
    : m_verbosity(verbosity), m_terminal(terminal), m_stageStart(std::chrono::steady_clock::now())
{
}

void ConsoleObserver::onLogLine(const std::string& line)
{
    if (m_verbosity == Verbosity::Quiet)
        return;
    finishStatusLine();
    // Log lines quote paths and texts from records and sources.
    std::cout << escapedControls(line) << '\n' << std::flush;
    if (const auto hint = hintFor(line)) {
        std::cout << std::flush;
        std::cerr << "kestrel: hint: " << *hint << '\n' << std::flush;
    }
}

void ConsoleObserver::onStageStart(std::string_view stage)
{
    m_stage = std::string(stage);
    m_stageStart = std::chrono::steady_clock::now();
    m_percent = 0;
    m_pictures = 0;
}

void ConsoleObserver::jobStarted(int)
{
    ++m_jobNumber;
    m_stage.clear();
    m_percent = 0;
    m_pictures = 0;
}

void ConsoleObserver::onStatus(std::string_view text)
{
    // The video stage reports its status once per picture it begins.
    if (m_stage == "video")
        ++m_pictures;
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
        if (m_redraws == 0 || now - m_lastDrawn >= kRedrawInterval) {
            m_lastDrawn = now;
            drawStatusLine();
        }
    } else if (percent / 10 != previous / 10 && percent > 0 && m_verbosity == Verbosity::Verbose) {
        std::cerr << m_stage << ": " << percent << "%\n";
    }
}

void ConsoleObserver::drawStatusLine()
{
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - m_stageStart).count();
    std::string line;
    if (m_jobCount > 0)
        line += "job " + std::to_string(m_jobNumber) + "/" + std::to_string(m_jobCount) + "  ";
    char part[96];
    std::snprintf(part, sizeof part, "%s %3d%%", m_stage.empty() ? "starting" : m_stage.c_str(),
                  m_percent);
    line += part;
    if (m_stage == "video" && elapsed > 0 && m_pictures > 0) {
        std::snprintf(part, sizeof part, "  %.1f pictures/s", m_pictures / elapsed);
        line += part;
    }
    if (m_percent > 0 && m_percent < 100)
        line += "  " + clock(long(elapsed * (100 - m_percent) / m_percent + 0.5)) + " left";
    else
        line += "  --:-- left";
    std::fprintf(stderr, "\r\033[K%s", line.c_str());
    std::fflush(stderr);
    m_statusShown = true;
    ++m_redraws;
}

void ConsoleObserver::finishStatusLine()
{
    if (m_statusShown) {
        std::fputs("\r\033[K", stderr);
        std::fflush(stderr);
        m_statusShown = false;
    }
}

void printMessage(std::string_view text, const HintValues& values)
{
    std::string message = escapedControls(text, true);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r'))
        message.pop_back();
    std::cout << std::flush;
    std::cerr << "kestrel: " << message << '\n';
    if (const auto hint = hintFor(message, values))
        std::cerr << "kestrel: hint: " << *hint << '\n';
    std::cerr << std::flush;
}

BoxAnswer ConsolePrompter::ask(const BoxRequest& request)
{
    if (m_statusLine)
        m_statusLine->finishStatusLine();
    std::string message(request.text);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r'))
        message.pop_back();
    m_lastBox = request.text;
    if (request.buttons == BoxButtons::Ok) {
        // Opening the Options dialog checks the audio again and would
        // repeat, word for word, the message the source probe just gave.
        if (message == m_lastNotice)
            return BoxAnswer::Ok;
        m_lastNotice = message;
    } else {
        m_lastNotice.clear();
    }
    printMessage(message, m_hintValues);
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
