// SPDX-License-Identifier: GPL-2.0-or-later
// Per-job logs of a farm: what happened to each job, in one file per job
// beside the list ("<real list file>.logs/<hash of the target>.log"), so a
// failure on any machine can be read afterwards and a job that keeps
// failing is not tried again and again by every worker.
//
// A log is a sequence of records, each one header line
//   "== 2026-12-15T18:00:00Z <host> pid <pid> <event> [<detail>]"
// followed by the conversion's own log lines, each indented by two spaces.
// Events: "started", "done", "failed", "stopped" and "retry" (written by
// `jobs retry`, which starts the failure count again). A record is appended
// with one write by the process that holds the job's claim.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kestrel {

class JobLogs {
public:
    explicit JobLogs(std::string directory) : m_directory(std::move(directory)) {}
    // "<real list file>.logs".
    static std::string directoryFor(const std::string& listPath);

    std::string pathFor(const std::string& key) const;
    // Appends one record (the folder is made when missing). False with
    // *error set when it cannot be written.
    bool append(const std::string& key, std::string_view event, std::string_view detail,
                const std::vector<std::string>& lines, std::string* error = nullptr) const;
    // "failed" records after the last "retry" record (0 without a log).
    int failuresSinceRetry(const std::string& key) const;
    // The detail of the last "failed" record after the last "retry" record
    // (its reason), or empty when there is none.
    std::string lastFailure(const std::string& key) const;
    // Number of records of this event in the whole log.
    int count(const std::string& key, std::string_view event) const;

private:
    struct Event {
        std::string name;
        std::string detail;
    };
    std::vector<Event> records(const std::string& key) const;
    std::vector<std::string> events(const std::string& key) const;
    std::string m_directory;
};

} // namespace kestrel
