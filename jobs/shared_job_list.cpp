// SPDX-License-Identifier: GPL-2.0-or-later
#include "jobs/shared_job_list.h"

#include "jobs/shared_folders.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrel {

JobListLock& JobListLock::operator=(JobListLock&& other) noexcept
{
    if (this != &other) {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = other.m_fd;
        other.m_fd = -1;
    }
    return *this;
}

JobListLock::~JobListLock()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

bool JobListLock::acquire(const std::string& listPath, std::string* error)
{
    // Beside the real file: a list reached through a link and through its
    // own name is one list with one lock.
    const std::string realPath = resolvedListPath(listPath);
    const std::string lockPath = realPath + ".lock";
    auto failed = [&](const char* what) {
        if (error)
            *error = std::string("cannot ") + what + " the job list lock " + lockPath + ": " +
                     std::strerror(errno);
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
        return false;
    };
    std::error_code ec;
    const std::filesystem::path parent = std::filesystem::path(realPath).parent_path();
    if (!parent.empty())
        std::filesystem::create_directories(parent, ec);
    if (m_fd >= 0)
        ::close(m_fd);
    // Never through a link, and never a FIFO (whose opening would wait).
    m_fd = openRegularFile(lockPath, O_RDWR | O_CREAT);
    if (m_fd < 0)
        return failed("open");
    while (::flock(m_fd, LOCK_EX) != 0) {
        if (errno != EINTR)
            return failed("take");
    }
    return true;
}

SharedJobList::Stamp SharedJobList::stamp() const
{
    Stamp s;
    struct stat st {};
    // A missing file gives the default stamp, so a list that stays missing compares equal and is
    // not reloaded.
    if (::stat(m_path.c_str(), &st) != 0)
        return s;
    s.exists = true;
    s.device = st.st_dev;
    s.inode = st.st_ino;
    s.size = st.st_size;
    s.modifiedNs = std::int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    return s;
}

void SharedJobList::readFile()
{
    // The stamp first: a save that lands between the two is then seen as
    // a change by the next refresh rather than missed.
    m_stamp = stamp();
    m_list = JobList();
    m_list.load(m_path);
    m_loaded = true;
    ++m_changes;
}

void SharedJobList::load()
{
    readFile();
}

bool SharedJobList::refresh()
{
    if (m_loaded && stamp() == m_stamp)
        return false;
    readFile();
    return true;
}

SharedJobList::Applied SharedJobList::apply(const std::function<bool(JobList&)>& mutation,
                                            std::string* error)
{
    // Released by the destructor on every return, so the stamp taken after the save is still made
    // under the lock.
    JobListLock lock;
    if (!lock.acquire(m_path, error)) {
        // Nothing is changed without the lock, but the caller still gets to see the file's present
        // content.
        refresh();
        return Applied::Failed;
    }
    removeStaleTemporaryLists(m_path);
    readFile();
    if (!mutation(m_list))
        return Applied::Unchanged;
    if (!m_list.save(m_path, error)) {
        // Throws the unsaved mutation out of memory again.
        readFile();
        return Applied::Failed;
    }
    // Without a new stamp the next refresh() would take this object's own save for a foreign
    // change.
    m_stamp = stamp();
    ++m_changes;
    return Applied::Changed;
}

} // namespace kestrel
