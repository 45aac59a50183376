// SPDX-License-Identifier: GPL-2.0-or-later
#include "jobs/job_logs.h"

#include "jobs/job_claims.h"
#include "jobs/job_list.h"
#include "jobs/job_target.h"
#include "jobs/shared_folders.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrel {

namespace {

std::string utcNow()
{
    const std::time_t now = std::time(nullptr);
    // gmtime_r fills this local struct, where gmtime would share a static one between threads.
    struct tm parts {};
    ::gmtime_r(&now, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

// One line of the log: a record's texts may hold anything, and a line feed
// would start a record of its own, a terminal sequence act when the log is
// shown. Every control character is written as an escape.
std::string oneLine(std::string_view text)
{
    return escapedControls(text);
}

// The whole log; empty when there is none (or it is no regular file).
std::string readLog(const std::string& directory, const std::string& name)
{
    const int folder = openSharedFolder(directory, false, nullptr);
    if (folder < 0)
        return {};
    const int fd = openInFolder(folder, name, O_RDONLY);
    ::close(folder);
    if (fd < 0)
        return {};
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        text.append(buffer, std::size_t(got));
    }
    ::close(fd);
    return text;
}

} // namespace

std::string JobLogs::directoryFor(const std::string& listPath)
{
    // Links are resolved first, so a list opened through a symbolic link and by its real name
    // shares one log folder.
    return resolvedListPath(listPath) + ".logs";
}

std::string JobLogs::pathFor(const std::string& key) const
{
    return m_directory + "/" + keyHash(key) + ".log";
}

bool JobLogs::append(const std::string& key, std::string_view event, std::string_view detail,
                     const std::vector<std::string>& lines, std::string* error) const
{
    auto failed = [&](const std::string& what) {
        if (error)
            *error = what + ": " + std::strerror(errno);
        return false;
    };
    std::string folderError;
    const int folder = openSharedFolder(m_directory, true, &folderError);
    if (folder < 0) {
        if (error)
            *error = folderError;
        return false;
    }
    std::string record = "== ";
    record.append(utcNow()).append(" ").append(hostName()).append(" pid ");
    record.append(std::to_string(::getpid())).append(" ").append(event);
    if (!detail.empty())
        record.append(" ").append(oneLine(detail));
    record.append("\n");
    for (const std::string& line : lines)
        record.append("  ").append(oneLine(line)).append("\n");
    const std::string path = pathFor(key);
    const int fd = openInFolder(folder, keyHash(key) + ".log", O_WRONLY | O_CREAT | O_APPEND);
    const int openErrno = errno;
    ::close(folder);
    errno = openErrno;
    if (fd < 0)
        return failed("cannot open the job log " + path +
                      (errno == ELOOP    ? " (a symbolic link is not followed)"
                       : errno == EINVAL ? " (it is not a regular file)"
                                         : ""));
    std::size_t done = 0;
    while (done < record.size()) {
        const ssize_t wrote = ::write(fd, record.data() + done, record.size() - done);
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0) {
            const int writeErrno = errno;
            ::close(fd);
            errno = writeErrno;
            return failed("cannot write the job log " + path);
        }
        done += std::size_t(wrote);
    }
    if (::close(fd) != 0)
        return failed("cannot write the job log " + path);
    return true;
}

std::vector<std::string> JobLogs::events(const std::string& key) const
{
    std::vector<std::string> out;
    for (Event& record : records(key))
        out.push_back(std::move(record.name));
    return out;
}

std::vector<JobLogs::Event> JobLogs::records(const std::string& key) const
{
    std::vector<Event> out;
    std::istringstream in(readLog(m_directory, keyHash(key) + ".log"));
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("== ", 0) != 0)
            continue;
        // "== <time> <host> pid <pid> <event> ...": the sixth word.
        std::size_t at = 0;
        for (int word = 0; word < 5 && at != std::string::npos; ++word) {
            at = line.find(' ', at);
            if (at != std::string::npos)
                ++at;
        }
        if (at == std::string::npos)
            continue;
        const std::size_t end = line.find(' ', at);
        Event record;
        record.name = line.substr(at, end == std::string::npos ? end : end - at);
        if (end != std::string::npos)
            record.detail = line.substr(end + 1);
        out.push_back(std::move(record));
    }
    return out;
}

int JobLogs::failuresSinceRetry(const std::string& key) const
{
    int failures = 0;
    for (const std::string& event : events(key)) {
        // The events "failed", "failed", "retry", "failed" give 1. A "done" does not reset the
        // count.
        if (event == "retry")
            failures = 0;
        else if (event == "failed")
            ++failures;
    }
    return failures;
}

std::string JobLogs::lastFailure(const std::string& key) const
{
    std::string reason;
    for (const Event& record : records(key)) {
        if (record.name == "retry")
            reason.clear();
        else if (record.name == "failed")
            reason = record.detail;
    }
    return reason;
}

int JobLogs::count(const std::string& key, std::string_view event) const
{
    int n = 0;
    for (const std::string& e : events(key))
        n += e == event;
    return n;
}

} // namespace kestrel
