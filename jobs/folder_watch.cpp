// SPDX-License-Identifier: GPL-2.0-or-later
#include "jobs/folder_watch.h"

#include <algorithm>
#include <poll.h>
#include <sys/inotify.h>
#include <thread>
#include <unistd.h>

namespace kestrel {

namespace {

constexpr std::chrono::milliseconds kStopCheck{50};

constexpr std::uint32_t kChanges =
    IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_DELETE | IN_ATTRIB;

// Reads and forgets every queued event; true when there was one.
bool drain(int fd)
{
    alignas(inotify_event) char buffer[4096];
    bool any = false;
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got <= 0)
            return any;
        any = true;
    }
}

} // namespace

FolderWatch::FolderWatch(const std::vector<std::string>& folders)
{
    m_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (m_fd < 0)
        return;
    for (const std::string& folder : folders) {
        if (!folder.empty() &&
            ::inotify_add_watch(m_fd, folder.c_str(), kChanges | IN_ONLYDIR) >= 0)
            ++m_watches;
    }
}

FolderWatch::~FolderWatch()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

bool FolderWatch::wait(std::chrono::milliseconds timeout, const std::atomic<bool>& stop)
{
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (stop.load())
            return false;
        const auto now = std::chrono::steady_clock::now();
        if (now >= until)
            return false;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now);
        const auto slice = std::min(left, kStopCheck);
        if (!watching()) {
            std::this_thread::sleep_for(slice);
            continue;
        }
        pollfd entry{m_fd, POLLIN, 0};
        const int ready = ::poll(&entry, 1, int(slice.count()));
        if (ready > 0 && drain(m_fd))
            return true;
    }
}

} // namespace kestrel
