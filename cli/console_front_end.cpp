// SPDX-License-Identifier: GPL-2.0-or-later
#include "cli/console_front_end.h"

#include "jobs/path_names.h"
#include "jobs/job_target.h"

#include <atomic>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrel::cli {

namespace {

std::atomic<RunFlags*> gInterruptTarget{nullptr};
std::atomic<Verbosity> gMessageLevel{Verbosity::Info};

constexpr const char* kLevelNames[] = {"quiet", "error", "warning", "info", "verbose", "debug"};

// The size of a file; 0 when there is none.
std::int64_t fileSize(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? std::int64_t(st.st_size) : 0;
}

// What a job has written so far: its target, and the temporary files the
// driver makes beside it (".<name>.kestrel-<owner>-XXXXXX.m1v", ".mp2", and
// the multiplexer's ".part").
std::int64_t bytesWritten(const std::string& target)
{
    if (target.empty())
        return 0;
    std::int64_t bytes = fileSize(target);
    const std::string folder = FolderPart(target);
    std::string prefix = ".";
    prefix.append(FileNamePart(target)).append(".kestrel-");
    DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
    if (!dir)
        return bytes;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.size() <= prefix.size() + 4 || name.compare(0, prefix.size(), prefix) != 0)
            continue;
        const std::string suffix = name.substr(name.size() - 4);
        if (suffix == ".m1v" || suffix == ".mp2" || name.ends_with(".part"))
            bytes += fileSize((folder.empty() ? std::string() : folder + "/") + name);
    }
    ::closedir(dir);
    return bytes;
}

// One line to the descriptor, whole (a pipe takes lines up to 4 KiB at once).
void writeLine(int fd, const std::string& line)
{
    std::size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return; // a reader that went away takes no more progress
        done += std::size_t(n);
    }
}
std::atomic<int> gInterrupts{0};

extern "C" void onInterrupt(int)
{
    // fetch_add returns the count before this signal: 0 for the first, which requests the stop,
    // and 1 for the second, which ends here. _exit may be called in a signal handler, unlike exit,
    // but flushes no streams. 130 is the shell convention of 128 plus SIGINT's 2.
    if (gInterrupts.fetch_add(1) >= 1)
        _exit(130);
    if (RunFlags* flags = gInterruptTarget.load())
        flags->requestStop();
}

// Minutes and seconds without hours: 125 gives "2:05" and 3725 gives "62:05".
std::string clock(long seconds)
{
    char text[32];
    std::snprintf(text, sizeof text, "%ld:%02ld", seconds / 60, seconds % 60);
    return text;
}

} // namespace

std::optional<Verbosity> verbosityNamed(std::string_view name)
{
    for (int i = 0; i < int(std::size(kLevelNames)); ++i) {
        if (name == kLevelNames[i])
            return Verbosity(i);
    }
    return std::nullopt;
}

void setMessageLevel(Verbosity level)
{
    gMessageLevel.store(level);
}

Verbosity messageLevel()
{
    return gMessageLevel.load();
}

InterruptHandler::InterruptHandler(RunFlags& flags)
{
    // Stored before the handler is installed, so that a signal arriving right afterwards finds its
    // flags.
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

// Tests stderr because the progress line goes there; it still appears when stdout is redirected to
// a file.
ConsoleObserver::ConsoleObserver(Verbosity verbosity)
    : ConsoleObserver(verbosity, isatty(STDERR_FILENO) != 0)
{
}

ConsoleObserver::ConsoleObserver(Verbosity verbosity, bool terminal)
    : m_verbosity(verbosity), m_terminal(terminal), m_stageStart(std::chrono::steady_clock::now())
{
}

ConsoleObserver::~ConsoleObserver() = default;

void ConsoleObserver::setJob(const std::string& target, double sourceSeconds, double frameRate)
{
    m_target = target;
    m_sourceSeconds = sourceSeconds;
    m_frameRate = frameRate;
}

void ConsoleObserver::onLogLine(const std::string& line, MessageId id)
{
    if (m_verbosity < Verbosity::Info)
        return;
    finishStatusLine();
    // Log lines quote paths and texts from records and sources.
    std::cout << escapedControls(line) << '\n' << std::flush;
    if (const auto hint = hintFor(id)) {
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
    m_lastJsonPercent = -1;
    if (m_verbosity >= Verbosity::Verbose && !m_terminal) {
        std::cout << std::flush;
        std::cerr << "kestrel: " << m_stage << " stage\n" << std::flush;
    }
    if (m_progressFd >= 0) {
        writeProgressJson("progress");
        m_lastJsonPercent = 0;
    }
}

void ConsoleObserver::jobStarted(int)
{
    ++m_jobNumber;
    m_stage.clear();
    m_percent = 0;
    m_pictures = 0;
    m_lastJsonPercent = -1;
    if (m_progressFd >= 0)
        writeProgressJson("start");
}

void ConsoleObserver::jobEnded(int code, bool stopAsked)
{
    if (m_progressFd >= 0)
        writeProgressJson("end", code, stopAsked);
}

void ConsoleObserver::onStatus(std::string_view text)
{
    // The video stage reports its status once per picture it begins.
    if (m_stage == "video")
        ++m_pictures;
    m_status = std::string(text);
    if (m_verbosity >= Verbosity::Debug && !m_terminal)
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
    m_percent = percent;
    if (m_progressFd >= 0) {
        // One line per percent, and never one that goes back.
        if (percent > m_lastJsonPercent) {
            m_lastJsonPercent = percent;
            writeProgressJson("progress");
        }
        return;
    }
    if (m_verbosity < Verbosity::Info || !m_terminal)
        return;
    const auto now = std::chrono::steady_clock::now();
    if (m_redraws == 0 || now - m_lastDrawn >= kRedrawInterval) {
        m_lastDrawn = now;
        drawStatusLine();
    }
}

ConsoleObserver::Measures ConsoleObserver::measure() const
{
    Measures m;
    m.elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - m_stageStart).count();
    if (m_stage == "video" && m.elapsed > 0 && m_pictures > 0)
        m.picturesPerSecond = m_pictures / m.elapsed;
    // The media time the stage has done, from its percent of the source.
    const double mediaSeconds = m_sourceSeconds * m_percent / 100.0;
    if (m.elapsed > 0 && mediaSeconds > 0)
        m.speed = mediaSeconds / m.elapsed;
    m.bytes = bytesWritten(m_target);
    if (mediaSeconds > 0 && m_stage != "multiplex")
        m.kbps = double(m.bytes) * 8 / mediaSeconds / 1000;
    if (m_percent > 0 && m_percent < 100)
        m.secondsLeft = m.elapsed * (100 - m_percent) / m_percent;
    else if (m_percent >= 100)
        m.secondsLeft = 0;
    return m;
}

void ConsoleObserver::writeProgressJson(const char* event, int code, bool stopAsked)
{
    const Measures m = measure();
    auto rounded = [](double value) { return std::round(value * 100) / 100; };
    nlohmann::ordered_json line;
    line["event"] = event;
    line["job"] = m_jobNumber > 0 ? m_jobNumber : 1;
    line["jobs"] = m_jobCount > 0 ? m_jobCount : 1;
    line["target"] = m_target;
    if (std::string_view(event) == "end") {
        line["result"] = code == 0                             ? "done"
                         : code == kDriverStopped && stopAsked ? "stopped"
                                                               : "failed";
        line["bytesWritten"] = m.bytes;
    } else {
        line["stage"] = m_stage.empty() ? std::string("starting") : m_stage;
        line["percent"] = m_percent;
        line["pictures"] = m_pictures;
        line["picturesPerSecond"] = rounded(m.picturesPerSecond);
        line["speed"] = rounded(m.speed);
        line["bytesWritten"] = m.bytes;
        line["bitRateKbps"] = rounded(m.kbps);
        line["secondsLeft"] = m.secondsLeft < 0 ? nlohmann::ordered_json(nullptr)
                                                : nlohmann::ordered_json(rounded(m.secondsLeft));
    }
    writeLine(m_progressFd,
              line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
}

void ConsoleObserver::drawStatusLine()
{
    const Measures m = measure();
    std::string line;
    if (m_jobCount > 0)
        line += "job " + std::to_string(m_jobNumber) + "/" + std::to_string(m_jobCount) + "  ";
    char part[96];
    std::snprintf(part, sizeof part, "%s %3d%%", m_stage.empty() ? "starting" : m_stage.c_str(),
                  m_percent);
    line += part;
    if (m.picturesPerSecond > 0) {
        std::snprintf(part, sizeof part, "  %.1f pictures/s", m.picturesPerSecond);
        line += part;
    }
    if (m.bytes > 0) {
        std::snprintf(part, sizeof part, "  %.2f MB", double(m.bytes) / 1e6);
        line += part;
    }
    if (m.kbps > 0) {
        std::snprintf(part, sizeof part, "  %.0f kbit/s", m.kbps);
        line += part;
    }
    if (m.speed > 0) {
        std::snprintf(part, sizeof part, "  %.1fx", m.speed);
        line += part;
    }
    if (m.secondsLeft > 0 && m_percent < 100)
        line += "  " + clock(long(m.secondsLeft + 0.5)) + " left";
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

void printMessage(std::string_view text, const HintValues& values, MessageId id)
{
    if (messageLevel() < Verbosity::Error)
        return;
    std::string message = escapedControls(text, true);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r'))
        message.pop_back();
    std::cout << std::flush;
    std::cerr << "kestrel: " << message << '\n';
    if (const auto hint = hintFor(id, values))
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
    // A video-only job asked for no audio: what is wrong with the source's
    // is no news to its user.
    if (isAudioProblem(request.id) && request.buttons == BoxButtons::Ok &&
        m_hintValues.find("videoOnly") != m_hintValues.end())
        return BoxAnswer::Ok;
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
    // Quiet with --yes: a question answered yes is no error to show.
    if (m_quiet && m_assumeYes && request.buttons != BoxButtons::Ok)
        return BoxAnswer::Yes;
    // Below Warning the errors only: a note (an information box) is left out.
    if (messageLevel() < Verbosity::Warning && request.buttons == BoxButtons::Ok &&
        request.icon == BoxIcon::Information)
        return BoxAnswer::Ok;
    printMessage(message, m_hintValues, request.id);
    if (request.buttons == BoxButtons::Ok)
        return BoxAnswer::Ok;
    if (m_assumeYes) {
        if (messageLevel() >= Verbosity::Error)
            std::cerr << "  -> yes (--yes)\n";
        return BoxAnswer::Yes;
    }
    if (m_quiet) {
        if (messageLevel() >= Verbosity::Error)
            std::cerr << "  -> no (--quiet asks nothing; pass --yes to answer yes)\n";
        return BoxAnswer::No;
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
