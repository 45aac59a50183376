// SPDX-License-Identifier: GPL-2.0-or-later
// The multiplexer stage: joins the video and audio elementary streams of a
// conversion into the target MPEG-1 system stream. A first pass scans both
// streams into scratch files of access-unit records; the second pass writes
// the packs from them.
#pragma once

#include "mux/stream_scan.h"
#include "mux/streamed_packs.h"
#include "mux/system_stream_writer.h"
#include "mux/video_scan_ahead.h"
#include "pipeline/conversion_context.h"
#include "pipeline/reporting.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace kestrel {

class SystemMultiplexer {
public:
    // Resets the timeout counters, checks both files, scans them and writes
    // targetPath; with context.settings.splitFrames, the parts' numbered
    // targets instead (mux/split_parts.h). Failures are reported to context.owner; nothing is
    // returned.
    void MultiplexStreams(const std::string& videoPath, const std::string& audioPath,
                          const std::string& targetPath, ConversionContext& context);

    // Scans the audio stream ahead, as soon as its stage has ended (on any
    // thread, while no other call runs): the next call for this stream, when
    // it is still as scanned, only writes its records.
    void prescanAudio(const std::string& audioPath, const StageFiles* files);
    // Scans the video stream while its stage writes it (started just before
    // the stage): videoWritten() once the stage has written all of it,
    // dropVideoScan() when it was stopped or failed. The next call for this
    // stream, when it is as scanned, only writes its records.
    // With the job expected (expectJob()), the packs are written as the
    // stream grows too, in videoCd format or not.
    void followVideo(const std::string& videoPath, const StageFiles* files,
                     bool videoCdFormat = false);
    void videoWritten() { m_videoAhead.finish(); }
    void dropVideoScan() { m_videoAhead.cancel(); }
    // The streams and target of the job to come, before its video stage:
    // its packs may then be written while its streams are written.
    // endJob() drops whatever was written for it that no call took (the
    // job ended before it was multiplexed).
    void expectJob(const std::string& videoPath, const std::string& audioPath,
                   const std::string& targetPath);
    void endJob();

    // What the last call found and did, for the log and for tests.
    const VideoStreamInfo& videoInfo() const { return m_videoInfo; }
    const AudioStreamInfo& audioInfo() const { return m_audioInfo; }
    const SystemStreamResult& result() const { return m_result; }

private:
    // A stream cut where the video's later sequence headers begin: each
    // part multiplexed to a numbered target of its own.
    void multiplexParts(const std::string& videoPath, const std::string& audioPath,
                        const std::string& targetPath, ConversionContext& context);
    // Puts the written stream in place of the target, unless the run was
    // stopped, the job taken over or the stream not completely written.
    void commitTarget(TemporaryOutput& output, const std::string& targetPath,
                      ConversionContext& context);
    // Opens each stream once and measures it; reports a missing one.
    bool checkFiles(const std::string& videoPath, const std::string& audioPath,
                    std::uint64_t& videoLength, std::uint64_t& audioLength,
                    const StageFiles* files);

    StageReporter m_reporter;
    VideoStreamInfo m_videoInfo;
    AudioStreamInfo m_audioInfo;
    SystemStreamResult m_result;
    std::shared_ptr<const AudioScan> m_audioScan;
    std::string m_expectedVideo;
    std::string m_expectedAudio;
    std::string m_expectedTarget;
    // Declared before the scan whose thread writes it, so that it outlives it.
    StreamedPacks m_streamed;
    VideoScanAhead m_videoAhead;
};

} // namespace kestrel
