// SPDX-License-Identifier: GPL-2.0-or-later
#include "mux/streamed_packs.h"

#include "pipeline/frame_rate_match.h"

#include <cmath>
#include <fcntl.h>
#include <filesystem>
#include <unistd.h>

namespace kestrel {

namespace {

// A descriptor of the stream to read by position. A file the driver made is
// shared with the stage that writes it, which may be writing already: its
// offset is left alone.
int descriptorOf(const StageFiles* files, const std::string& path)
{
    if (const int held = files ? files->find(path) : -1; held >= 0)
        return ::fcntl(held, F_DUPFD_CLOEXEC, 0);
    return openRegularForReading(path);
}

void closeDescriptor(int& fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

} // namespace

// The video units as the scan finds them.
class StreamedPacks::VideoUnits final : public UnitSource {
public:
    explicit VideoUnits(const VideoScan& scan) : m_scan(scan) {}
    bool next(VideoAccessUnit& unit) override
    {
        if (m_next >= m_scan.units.size())
            return false;
        unit = m_scan.units[m_next++];
        return true;
    }

private:
    const VideoScan& m_scan;
    std::size_t m_next = 0;
};

// The audio units of a scanned sound stream, with the video's start-up
// delay: the records its scan would write.
class StreamedPacks::AudioUnits final : public UnitSource {
public:
    AudioUnits(const AudioScan& scan, const StartupDelay& delay)
        : m_scan(scan), m_offset(delay.audioOffset()),
          m_samplesPerFrame(scan.info.layer == 3 ? 384.0 : 1152.0),
          m_frequencyKHz(audioSamplingRateHz(scan.info.samplingFrequency) / 1000.0)
    {
    }
    bool next(VideoAccessUnit& unit) override
    {
        if (m_next >= m_scan.padding.size())
            return false;
        const std::size_t n = m_next++;
        unit = VideoAccessUnit();
        unit.length = m_scan.info.frameSize[m_scan.padding[n]];
        unit.pts = n == 0 ? TimeStamp::fromTicks(m_offset)
                          : TimeStamp::fromTicks(
                                double(n) * m_samplesPerFrame / m_frequencyKHz * 90.0 + m_offset);
        return true;
    }

private:
    const AudioScan& m_scan;
    double m_offset;
    double m_samplesPerFrame;
    double m_frequencyKHz;
    std::size_t m_next = 0;
};

StreamedPacks::StreamedPacks() = default;

StreamedPacks::~StreamedPacks()
{
    drop();
}

bool StreamedPacks::prepare(const std::string& videoPath, const std::string& audioPath,
                            const std::string& targetPath, const MuxFormat& format,
                            const StageFiles* files)
{
    drop();
    std::error_code folderCheck;
    if (std::filesystem::is_directory(targetPath, folderCheck))
        return false;
    m_output = std::make_unique<TemporaryOutput>();
    m_videoData = descriptorOf(files, videoPath);
    m_audioData = descriptorOf(files, audioPath);
    if (m_videoData < 0 || m_audioData < 0 || !m_output->create(targetPath, nullptr)) {
        drop();
        return false;
    }
    m_videoPath = videoPath;
    m_audioPath = audioPath;
    m_targetPath = targetPath;
    m_format = format;
    std::lock_guard lock(m_audioMutex);
    m_acceptedAudioPath = audioPath;
    return true;
}

void StreamedPacks::audioScanned(const std::shared_ptr<const AudioScan>& scan)
{
    std::lock_guard lock(m_audioMutex);
    if (scan && !m_acceptedAudioPath.empty() && scan->path == m_acceptedAudioPath)
        m_audioOffered = scan;
}

std::uint32_t StreamedPacks::expectedMuxRate(const VideoScan& scan) const
{
    // The stream's own rate counts when it is above the header's; it is
    // known only at the end: until then, the rate of the units so far.
    VideoStreamInfo info = scan.info;
    const double rate = frameRateValue(int(info.pictureRate));
    const double secondsPerFrame = rate > 0.0 ? 1.0 / rate : 1.0 / 25.0;
    info.computedBitRate = 0;
    if (!scan.units.empty()) {
        info.computedBitRate =
            std::uint32_t(std::ceil(double(m_knownBytes) / double(scan.units.size()) /
                                    secondsPerFrame / 1250.0)) *
            25;
    }
    return computeMuxRate(info, true, m_audio->info, true, m_format);
}

bool StreamedPacks::restart()
{
    // Rewriting is cheap while little is written; later it is done only a
    // few times before the stream is left to the end.
    constexpr std::uint64_t kFreeRewrite = 1 << 20;
    constexpr int kMaxLateRestarts = 4;
    if (m_writer->bytesOutput() > kFreeRewrite && ++m_lateRestarts > kMaxLateRestarts)
        return false;
    m_writer.reset();
    m_videoUnits.reset();
    m_audioUnits.reset();
    m_counters = RunCounters();
    m_handedOver = 0;
    return ::ftruncate(m_output->fd(), 0) == 0 && ::lseek(m_output->fd(), 0, SEEK_SET) == 0;
}

bool StreamedPacks::start(const VideoScan& scan)
{
    if (!m_audio) {
        std::lock_guard lock(m_audioMutex);
        m_audio = m_audioOffered;
    }
    // Until the sound is scanned and no picture to come can lower the
    // delay, no audio time stamp is known.
    if (!m_audio || scan.units.empty() || scan.delay.ticks() > scan.ptsFloor)
        return false;
    const int fd = ::fcntl(m_output->fd(), F_DUPFD_CLOEXEC, 0);
    std::FILE* target = fd >= 0 ? ::fdopen(fd, "wb") : nullptr;
    if (!target) {
        if (fd >= 0)
            ::close(fd);
        m_failed = true;
        return false;
    }
    m_delayUsed = scan.delay.ticks();
    m_videoUnits = std::make_unique<VideoUnits>(scan);
    m_audioUnits = std::make_unique<AudioUnits>(*m_audio, scan.delay);
    m_writer = std::make_unique<SystemStreamWriter>(m_format, m_counters, m_silent);
    m_writer->setAudio(m_audioUnits.get(), m_audioData, m_audio->info.streamLength);
    m_writer->setVideo(m_videoUnits.get(), m_videoData, m_knownBytes);
    // Written at the rate the stream so far gives: begun again when that
    // changes, and dropped at the end when the whole stream gives another.
    m_writer->begin(target, expectedMuxRate(scan), m_targetPath);
    return true;
}

void StreamedPacks::writeAhead(const VideoScan& scan, const std::atomic<bool>& cancelled)
{
    for (; m_unitsCounted < scan.units.size(); ++m_unitsCounted)
        m_knownBytes += scan.units[m_unitsCounted].length;
    if (m_writer && m_writer->muxRate() != expectedMuxRate(scan) && !restart()) {
        m_failed = true;
        m_writer.reset();
        return;
    }
    if (!m_writer && !start(scan))
        return;
    // A sector takes less than kMaxSectorSize of the video: while the units
    // known reach further than that, every unit it touches is known and
    // the end of the stream is not in sight.
    m_writer->setVideoLength(m_knownBytes);
    while (m_writer->more() && m_knownBytes > m_writer->videoBytesSent() + kMaxSectorSize &&
           !cancelled.load())
        m_writer->writeSector();
    // What is written goes on its way to the disk now: a file system that
    // writes a file out when it replaces another (ext4) has little left
    // to do when the target is put in place.
    constexpr std::uint64_t kWriteBehind = 1 << 20;
    const std::uint64_t written = m_writer->bytesOutput();
    if (written - m_handedOver >= kWriteBehind && m_writer->flush()) {
        ::sync_file_range(m_output->fd(), off64_t(m_handedOver), off64_t(written - m_handedOver),
                          SYNC_FILE_RANGE_WRITE);
        m_handedOver = written;
    }
}

void StreamedPacks::unitAdded(const VideoScan& scan, const std::atomic<bool>& cancelled)
{
    if (!m_output || m_failed)
        return;
    writeAhead(scan, cancelled);
}

void StreamedPacks::scanEnded(const VideoScan& scan, bool complete,
                              const std::atomic<bool>& cancelled)
{
    if (!m_output || m_failed)
        return;
    if (!complete) {
        m_failed = true;
        return;
    }
    writeAhead(scan, cancelled);
    if (!m_writer || cancelled.load()) {
        m_failed = true;
        return;
    }
    // The stream as a whole: its rate and its delay must be the ones the
    // packs were written with.
    if (computeMuxRate(scan.info, true, m_audio->info, true, m_format) != m_writer->muxRate() ||
        scan.delay.ticks() != m_delayUsed) {
        m_failed = true;
        return;
    }
    m_writer->setVideoLength(scan.info.streamLength);
    while (m_writer->more() && !cancelled.load())
        m_writer->writeSector();
    m_result = m_writer->finish();
    m_complete = m_result.written && !cancelled.load();
    m_result.streamed = m_complete;
    // The scan's units go with it.
    m_writer.reset();
    m_videoUnits.reset();
    m_audioUnits.reset();
}

bool StreamedPacks::written(const std::string& videoPath, const std::string& audioPath,
                            const std::string& targetPath, const MuxFormat& format,
                            const AudioScan* audio) const
{
    return m_complete && m_output && audio && audio == m_audio.get() && videoPath == m_videoPath &&
           audioPath == m_audioPath && targetPath == m_targetPath &&
           format.sectorSize == m_format.sectorSize &&
           format.fixedMuxRate == m_format.fixedMuxRate &&
           format.endCodeInLastSector == m_format.endCodeInLastSector &&
           format.fixedHeaders == m_format.fixedHeaders;
}

void StreamedPacks::drop()
{
    {
        std::lock_guard lock(m_audioMutex);
        m_acceptedAudioPath.clear();
        m_audioOffered.reset();
    }
    m_writer.reset();
    m_videoUnits.reset();
    m_audioUnits.reset();
    m_audio.reset();
    m_output.reset(); // removes the temporary file
    closeDescriptor(m_videoData);
    closeDescriptor(m_audioData);
    m_videoPath.clear();
    m_audioPath.clear();
    m_targetPath.clear();
    m_counters = RunCounters();
    m_result = SystemStreamResult();
    m_knownBytes = 0;
    m_handedOver = 0;
    m_lateRestarts = 0;
    m_unitsCounted = 0;
    m_delayUsed = 0.0;
    m_failed = false;
    m_complete = false;
}

} // namespace kestrel
