// SPDX-License-Identifier: GPL-2.0-or-later
// The second pass while the video stage still writes its stream: on the
// thread that scans the video as it grows, the packs are written as far as
// the units known fix them (a sector beyond what was sent), once the sound
// has been scanned and the start-up delay can no longer change. When the
// video is complete, only the rest is written. The multiplexer takes the
// result only when it is the stream it would write from the finished files;
// anything else is dropped and the streams are joined as usual.
#pragma once

#include "mux/pack_layout.h"
#include "mux/stream_scan.h"
#include "mux/system_stream_writer.h"
#include "mux/video_scan_ahead.h"
#include "pipeline/conversion_context.h"
#include "pipeline/output_file.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace kestrel {

class StreamedPacks final : public VideoScanListener {
public:
    StreamedPacks();
    ~StreamedPacks() override;
    StreamedPacks(const StreamedPacks&) = delete;
    StreamedPacks& operator=(const StreamedPacks&) = delete;

    // Before the scan starts: the streams and the target of the coming
    // multiplex, and the stage files to read them through. Makes the
    // target's temporary file; false (nothing prepared) when it cannot.
    bool prepare(const std::string& videoPath, const std::string& audioPath,
                 const std::string& targetPath, const MuxFormat& format, const StageFiles* files);
    // From any thread: the sound as the multiplexer will take it.
    void audioScanned(const std::shared_ptr<const AudioScan>& scan);

    // The scan thread's calls.
    void unitAdded(const VideoScan& scan, const std::atomic<bool>& cancelled) override;
    void scanEnded(const VideoScan& scan, bool complete,
                   const std::atomic<bool>& cancelled) override;

    // Once the scan thread has ended: true when the whole stream was written
    // for these inputs, from this sound scan.
    bool written(const std::string& videoPath, const std::string& audioPath,
                 const std::string& targetPath, const MuxFormat& format,
                 const AudioScan* audio) const;
    const SystemStreamResult& result() const { return m_result; }
    const RunCounters& counters() const { return m_counters; }
    TemporaryOutput& output() { return *m_output; }
    // Forgets everything and removes the temporary file (the scan thread
    // must have ended).
    void drop();

private:
    bool start(const VideoScan& scan);
    // The mux rate the stream so far gives.
    std::uint32_t expectedMuxRate(const VideoScan& scan) const;
    // Empties the target for a new start; false when that is not to be.
    bool restart();
    void writeAhead(const VideoScan& scan, const std::atomic<bool>& cancelled);

    // Set by prepare() and drop() only.
    std::string m_videoPath;
    std::string m_audioPath;
    std::string m_targetPath;
    MuxFormat m_format = MuxFormat::normal();
    std::unique_ptr<TemporaryOutput> m_output;
    int m_videoData = -1;
    int m_audioData = -1;

    std::mutex m_audioMutex;
    // Guarded by m_audioMutex: the sound scan taken, and the stream it must
    // be of (none: nothing is taken).
    std::shared_ptr<const AudioScan> m_audioOffered;
    std::string m_acceptedAudioPath;

    // The scan thread's, read by the others once it has ended.
    class VideoUnits;
    class AudioUnits;
    std::shared_ptr<const AudioScan> m_audio;
    std::unique_ptr<VideoUnits> m_videoUnits;
    std::unique_ptr<AudioUnits> m_audioUnits;
    std::unique_ptr<SystemStreamWriter> m_writer;
    StageReporter m_silent;
    RunCounters m_counters;
    SystemStreamResult m_result;
    std::uint64_t m_knownBytes = 0; // video bytes of the units found so far
    std::size_t m_unitsCounted = 0;
    std::uint64_t m_handedOver = 0; // target bytes handed to the disk's writeback
    int m_lateRestarts = 0;
    double m_delayUsed = 0.0;
    bool m_failed = false;
    bool m_complete = false;
};

} // namespace kestrel
