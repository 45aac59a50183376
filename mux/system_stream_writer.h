// SPDX-License-Identifier: GPL-2.0-or-later
// Second pass of the multiplexer: interleaves the two elementary streams into
// equal-sized packs, choosing for each sector the stream whose decoder buffer
// has room and whose data is due, and stamps packets with the scanned times.
#pragma once

#include "pipeline/conversion_context.h"
#include "pipeline/reporting.h"
#include "mux/pack_layout.h"
#include "mux/stream_scan.h"

#include <cstdint>
#include <string>

namespace kestrel {

struct SystemStreamInputs {
    std::string videoPath;
    std::string videoRecordsPath;
    VideoStreamInfo video;
    bool videoPresent = false;
    std::string audioPath;
    std::string audioRecordsPath;
    AudioStreamInfo audio;
    bool audioPresent = false;
    // The name messages give the target (the file written may be a
    // temporary one beside it); the target path itself when empty.
    std::string shownPath;
    // The files made for the stages (the target's among them), used instead
    // of opening their names.
    const StageFiles* files = nullptr;
};

struct SystemStreamResult {
    bool written = false;      // the target was created and completely written
    std::uint32_t muxRate = 0; // units of 50 bytes/s
    double startupDelayTicks = 0.0;
    std::uint64_t videoSectors = 0;
    std::uint64_t audioSectors = 0;
    std::uint64_t paddingSectors = 0;
    std::uint64_t bytesWritten = 0;
};

// Mux rate in units of 50 bytes/s: both streams' rates plus the headers'
// share of each sector; the Video CD rate is fixed.
std::uint32_t computeMuxRate(const VideoStreamInfo& video, bool videoPresent,
                             const AudioStreamInfo& audio, bool audioPresent,
                             const MuxFormat& format);

// The four outcomes the multiplexer counts. Unknown codes are reported.
enum class MuxStatus : int {
    AudioEndedEarly = 0,
    VideoEndedEarly = 1,
    AudioTimedOut = 2,
    VideoTimedOut = 3,
};
void countMuxStatus(int code, RunCounters& counters, StageReporter& reporter);

SystemStreamResult writeSystemStream(const SystemStreamInputs& inputs,
                                     const std::string& targetPath, const MuxFormat& format,
                                     RunCounters& counters, StageReporter& reporter);

} // namespace kestrel
