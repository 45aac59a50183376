// SPDX-License-Identifier: GPL-2.0-or-later
// The job list file shared by every front end and process that works on
// it. Reading needs no lock (a save replaces the file in one rename);
// every change is a locked read-modify-write: take "<list>.lock", read the
// file as it is now, apply the change, save, release. So a window that
// holds the list for hours and a command line that edits it meanwhile never
// lose each other's changes, and refresh() tells the window when the file
// changed under it.
//
// Threads: one SharedJobList belongs to one thread at a time; the lock is
// between processes (and between SharedJobList objects).
#pragma once

#include "jobs/job_list.h"

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <sys/types.h>

namespace kestrel {

// An exclusive flock on "<list>.lock", held while the object lives.
class JobListLock {
public:
    JobListLock() = default;
    JobListLock(JobListLock&& other) noexcept : m_fd(other.m_fd) { other.m_fd = -1; }
    JobListLock& operator=(JobListLock&& other) noexcept;
    JobListLock(const JobListLock&) = delete;
    JobListLock& operator=(const JobListLock&) = delete;
    ~JobListLock();

    // Waits for the lock on "<real list file>.lock" (a wait interrupted by a
    // signal is resumed). False with *error set when the lock file cannot
    // be made or locked.
    bool acquire(const std::string& listPath, std::string* error);
    bool held() const { return m_fd >= 0; }

private:
    int m_fd = -1;
};

class SharedJobList {
public:
    explicit SharedJobList(std::string path) : m_path(std::move(path)) {}

    const std::string& path() const { return m_path; }
    const JobList& list() const { return m_list; }

    // Reads the file (a missing file is an empty list).
    void load();
    // Reads the file again when it changed since this object last read or
    // wrote it; true when it did.
    bool refresh();
    // Grows with every reload and every change saved; a view compares it to
    // know when to redraw.
    std::uint64_t changeCount() const { return m_changes; }

    enum class Applied { Changed, Unchanged, Failed };
    // The locked read-modify-write: the mutation gets the list as the file
    // holds it now and returns true when it changed it; then the list is
    // saved under the same lock. The mutation may ask questions; the lock is
    // held meanwhile. Failed (with *error) when the lock or the save failed;
    // the list then holds what the file holds.
    Applied apply(const std::function<bool(JobList&)>& mutation, std::string* error = nullptr);

private:
    struct Stamp {
        bool exists = false;
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        std::int64_t modifiedNs = 0;
        bool operator==(const Stamp&) const = default;
    };
    Stamp stamp() const;
    void readFile();

    std::string m_path;
    JobList m_list;
    Stamp m_stamp;
    bool m_loaded = false;
    std::uint64_t m_changes = 0;
};

} // namespace kestrel
