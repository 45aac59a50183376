// SPDX-License-Identifier: GPL-2.0-or-later
// The multiplexer's scan of a video stream while the video stage writes it:
// a thread of its own reads the file as it grows (the stage writes it from
// start to end and never goes back) and scans it into memory, so that once
// the last picture is written little of the scan is left.
#pragma once

#include "mux/stream_scan.h"
#include "pipeline/output_file.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace kestrel {

// What the scan thread tells as it goes: after each unit it adds, and once
// at its end (complete: it read the finished stream to its end and found no
// fault). Both run on the scan thread; `cancelled` turns true when the scan
// is to end at once.
class VideoScanListener {
public:
    virtual ~VideoScanListener() = default;
    virtual void unitAdded(const VideoScan& scan, const std::atomic<bool>& cancelled) = 0;
    virtual void scanEnded(const VideoScan& scan, bool complete,
                           const std::atomic<bool>& cancelled) = 0;
};

class VideoScanAhead {
public:
    VideoScanAhead() = default;
    ~VideoScanAhead() { cancel(); }
    VideoScanAhead(const VideoScanAhead&) = delete;
    VideoScanAhead& operator=(const VideoScanAhead&) = delete;

    // Starts following the stream at `videoPath` (its stage about to write
    // it); false, nothing started, when it cannot be opened. A scan still
    // going is cancelled first. The listener, when given, hears from the
    // scan thread until take() or cancel() has returned.
    bool start(const std::string& videoPath, const StageFiles* files,
               VideoScanListener* listener = nullptr);
    // The stage has written the whole stream: the scan reads to its end.
    void finish();
    // Ends the scan at once (the stage was stopped or failed); its result
    // is dropped.
    void cancel();
    // Waits for the scan of the finished stream at `videoPath` and hands it
    // over: nothing when none was made for that stream, it found a fault or
    // it read other than `fileLength` bytes.
    std::optional<VideoScan> take(const std::string& videoPath, std::uint64_t fileLength);
    bool running() const { return m_thread.joinable(); }

    // How the follower reads: at the end of what was written so far it
    // waits for more until finish() or cancel() (public for the stream's
    // callbacks).
    struct Growing {
        int fd = -1;
        std::uint64_t position = 0;
        std::uint64_t bytesRead = 0; // the furthest position read
        std::atomic<bool> complete{false};
        std::atomic<bool> cancelled{false};
        std::mutex mutex;
        std::condition_variable changed;
    };

private:
    void join();

    std::string m_path;
    Growing m_growing;
    std::thread m_thread;
    VideoScan m_scan;
    bool m_opened = false;
};

} // namespace kestrel
