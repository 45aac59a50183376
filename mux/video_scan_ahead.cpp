// SPDX-License-Identifier: GPL-2.0-or-later
#include "mux/video_scan_ahead.h"

#include "mux/bit_stream_reader.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <unistd.h>

namespace kestrel {

namespace {

constexpr std::int32_t kScanBufferSize = 4096;

ssize_t readGrowing(void* cookie, char* buffer, std::size_t size)
{
    using namespace std::chrono_literals;
    auto& growing = *static_cast<VideoScanAhead::Growing*>(cookie);
    for (;;) {
        // Once the stage has ended, what it wrote is all there.
        const bool complete = growing.complete.load();
        if (growing.cancelled.load())
            return 0;
        const ssize_t got = ::pread(growing.fd, buffer, size, off_t(growing.position));
        if (got > 0) {
            growing.position += std::uint64_t(got);
            growing.bytesRead = std::max(growing.bytesRead, growing.position);
            return got;
        }
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return -1;
        if (complete)
            return 0;
        std::unique_lock lock(growing.mutex);
        growing.changed.wait_for(
            lock, 2ms, [&] { return growing.complete.load() || growing.cancelled.load(); });
    }
}

int seekGrowing(void* cookie, off64_t* offset, int whence)
{
    auto& growing = *static_cast<VideoScanAhead::Growing*>(cookie);
    std::int64_t to = *offset;
    if (whence == SEEK_CUR)
        to += std::int64_t(growing.position);
    else if (whence != SEEK_SET)
        return -1; // the end is not known yet
    if (to < 0)
        return -1;
    growing.position = std::uint64_t(to);
    *offset = to;
    return 0;
}

int closeGrowing(void* cookie)
{
    auto& growing = *static_cast<VideoScanAhead::Growing*>(cookie);
    const int result = ::close(growing.fd);
    growing.fd = -1;
    return result;
}

} // namespace

bool VideoScanAhead::start(const std::string& videoPath, const StageFiles* files,
                           VideoScanListener* listener)
{
    cancel();
    std::FILE* held = openStageFileForReading(files, videoPath);
    if (!held)
        return false;
    const int fd = ::dup(::fileno(held));
    std::fclose(held);
    if (fd < 0)
        return false;
    m_growing.fd = fd;
    m_growing.position = 0;
    m_growing.bytesRead = 0;
    m_growing.complete.store(false);
    m_growing.cancelled.store(false);
    cookie_io_functions_t functions{};
    functions.read = &readGrowing;
    functions.seek = &seekGrowing;
    functions.close = &closeGrowing;
    std::FILE* file = ::fopencookie(&m_growing, "rb", functions);
    if (!file) {
        ::close(fd);
        m_growing.fd = -1;
        return false;
    }
    m_path = videoPath;
    m_scan = VideoScan();
    m_opened = false;
    m_thread = std::thread([this, file, listener] {
        StageReporter silent(nullptr);
        StreamScanner scanner(silent);
        BitStreamReader stream;
        m_opened = stream.openRead(file, kScanBufferSize);
        std::function<void(const VideoScan&)> onUnit;
        if (listener) {
            onUnit = [this, listener](const VideoScan& scan) {
                listener->unitAdded(scan, m_growing.cancelled);
            };
        }
        if (m_opened)
            scanner.scanVideo(stream, m_scan, onUnit);
        stream.closeRead();
        if (listener) {
            const bool complete = m_opened && !m_scan.faulty && m_growing.complete.load() &&
                                  !m_growing.cancelled.load();
            listener->scanEnded(m_scan, complete, m_growing.cancelled);
        }
    });
    return true;
}

void VideoScanAhead::finish()
{
    std::lock_guard lock(m_growing.mutex);
    m_growing.complete.store(true);
    m_growing.changed.notify_all();
}

void VideoScanAhead::cancel()
{
    {
        std::lock_guard lock(m_growing.mutex);
        m_growing.cancelled.store(true);
        m_growing.changed.notify_all();
    }
    join();
    m_path.clear();
}

void VideoScanAhead::join()
{
    if (m_thread.joinable())
        m_thread.join();
}

std::optional<VideoScan> VideoScanAhead::take(const std::string& videoPath,
                                              std::uint64_t fileLength)
{
    if (!m_thread.joinable())
        return std::nullopt;
    if (videoPath != m_path) {
        cancel();
        return std::nullopt;
    }
    finish();
    join();
    m_path.clear();
    if (!m_opened || m_growing.cancelled.load() || m_scan.faulty ||
        m_growing.bytesRead != fileLength)
        return std::nullopt;
    return std::move(m_scan);
}

} // namespace kestrel
