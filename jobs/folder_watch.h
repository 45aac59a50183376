// SPDX-License-Identifier: GPL-2.0-or-later
// Waits for a change in a few folders (a file written, renamed into place,
// made or removed), for a stop, or for a timeout, whichever comes first. A
// farm worker waits with it while other workers hold the last jobs: it
// looks again as soon as the list or a claim changes instead of sleeping
// out its poll time. On file systems that send no change events (network
// mounts) the wait is the timeout, as before.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

namespace kestrel {

class FolderWatch {
public:
    explicit FolderWatch(const std::vector<std::string>& folders);
    ~FolderWatch();
    FolderWatch(const FolderWatch&) = delete;
    FolderWatch& operator=(const FolderWatch&) = delete;

    // Whether any folder is watched (false: wait() is a plain sleep).
    bool watching() const { return m_watches > 0; }

    // True when something changed before the timeout; false after it or
    // once `stop` holds (looked at every 50 ms).
    bool wait(std::chrono::milliseconds timeout, const std::atomic<bool>& stop);

private:
    int m_fd = -1;
    int m_watches = 0;
};

} // namespace kestrel
