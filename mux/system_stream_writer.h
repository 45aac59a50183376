// SPDX-License-Identifier: GPL-2.0-or-later
// Second pass of the multiplexer: interleaves the two elementary streams into
// equal-sized packs, choosing for each sector the stream whose decoder buffer
// has room and whose data is due, and stamps packets with the scanned times.
#pragma once

#include "mux/pack_layout.h"
#include "mux/stream_scan.h"
#include "pipeline/conversion_context.h"
#include "pipeline/reporting.h"

#include <cstdint>
#include <cstdio>
#include <memory>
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
    bool streamed = false; // written while the elementary streams grew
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

// Where the writer takes a stream's access units from, in order. An audio
// unit comes as a video one of type 0 with its presentation time as PTS.
class UnitSource {
public:
    virtual ~UnitSource() = default;
    // False when no unit is left.
    virtual bool next(VideoAccessUnit& unit) = 0;
};

// The second pass a sector at a time, so that a stream can be written while
// its units are still being found: a sector's choice and contents depend
// only on the units it reaches into, so as long as the known video extends
// a sector beyond what was sent (setVideoLength() at that length), each
// sector comes out as it would from the finished stream.
class SystemStreamWriter {
public:
    SystemStreamWriter(const MuxFormat& format, RunCounters& counters, StageReporter& reporter);
    ~SystemStreamWriter();
    SystemStreamWriter(const SystemStreamWriter&) = delete;
    SystemStreamWriter& operator=(const SystemStreamWriter&) = delete;

    // A present stream: its units, its bytes (read by position from offset
    // 0, through a descriptor that stays the caller's) and the bytes its
    // units account for. A stream not set is absent.
    void setVideo(UnitSource* units, int dataFd, std::uint64_t length);
    void setAudio(UnitSource* units, int dataFd, std::uint64_t length);
    void setVideoLength(std::uint64_t length);
    // Takes the first unit of each stream and sets the start-up delay; the
    // target (closed by finish() or the destructor) is written from here on.
    void begin(std::FILE* target, std::uint32_t muxRate, const std::string& shownPath);
    // False once the last sector is written or a write failed.
    bool more() const;
    void writeSector();
    std::uint64_t videoBytesSent() const;
    std::uint32_t muxRate() const;
    // Bytes of the target written so far; flush() hands them to the system.
    std::uint64_t bytesOutput() const;
    bool flush();
    // Ends the stream (end code) and closes the target.
    SystemStreamResult finish();

private:
    struct State;
    std::unique_ptr<State> m;
};

SystemStreamResult writeSystemStream(const SystemStreamInputs& inputs,
                                     const std::string& targetPath, const MuxFormat& format,
                                     RunCounters& counters, StageReporter& reporter);

} // namespace kestrel
