// SPDX-License-Identifier: GPL-2.0-or-later
// First pass of the multiplexer: one scan over each elementary stream finds
// its access units (pictures, audio frames), writes a record for each into a
// scratch file and collects the facts the second pass needs for its rates.
#pragma once

#include "mux/access_units.h"
#include "mux/bit_stream_reader.h"
#include "pipeline/reporting.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kestrel {

struct VideoStreamInfo {
    std::uint64_t streamLength = 0; // bytes up to the end of the last access unit
    std::uint32_t sequenceHeaders = 0;
    std::uint32_t sequenceEnds = 0;
    std::uint32_t pictures = 0;
    std::uint32_t groups = 0;
    std::uint32_t picturesByType[4] = {};    // I, P, B, D
    std::uint32_t averageSizeByType[4] = {}; // bytes
    std::uint32_t horizontalSize = 0;
    std::uint32_t verticalSize = 0;
    std::uint32_t aspectRatio = 0;
    std::uint32_t pictureRate = 0;     // the 4-bit frame_rate_code
    std::uint32_t bitRate = 0;         // sequence header field, units of 400 bit/s
    std::uint32_t computedBitRate = 0; // from length and duration, units of 400 bit/s
    std::uint32_t vbvBufferSize = 0;
    std::uint32_t constrainedParameters = 0;
};

struct AudioStreamInfo {
    std::uint64_t streamLength = 0; // bytes of the frames recorded
    std::uint32_t frameHeaders = 0;
    std::uint32_t framesByPadding[2] = {}; // without, with padding
    std::uint32_t frameSize[2] = {};       // bytes without, with padding
    std::uint32_t layer = 0;               // header field: 3 Layer I, 2 Layer II, 1 Layer III
    std::uint32_t protection = 0;
    std::uint32_t bitRateIndex = 0;
    std::uint32_t samplingFrequency = 0; // header code: 0 44.1, 1 48, 2 32 kHz
    std::uint32_t mode = 0;
    std::uint32_t modeExtension = 0;
    std::uint32_t copyright = 0;
    std::uint32_t original = 0;
    std::uint32_t emphasis = 0;
};

// The smallest presentation time of the video, in ticks. Audio times are
// shifted by it so that sound starts with the first picture shown.
class StartupDelay {
public:
    static constexpr double kInitial = 8589934590.0;

    void include(double pts)
    {
        if (pts < m_ticks)
            m_ticks = pts;
    }
    double ticks() const { return m_ticks; }
    // What the audio is shifted by: 0 while no picture was seen, so that an
    // empty video stream does not push the sound 2^33 ticks away.
    double audioOffset() const { return m_ticks == kInitial ? 0.0 : m_ticks; }

private:
    double m_ticks = kInitial;
};

// Bit rate in kbit/s of an audio header (layer field, index); 0 when invalid.
std::uint32_t audioBitRateKbps(std::uint32_t layerField, std::uint32_t index);
// Sampling frequency in Hz of the header code; 0 for the reserved code.
std::uint32_t audioSamplingRateHz(std::uint32_t code);

// A video stream scanned while its stage writes it: its records, facts and
// startup delay, and where each picture was, to show the progress against
// the length the finished stream has.
struct VideoScan {
    std::vector<VideoAccessUnit> units;
    std::vector<std::int64_t> picturePositions; // bits read at each picture's type
    VideoStreamInfo info;
    StartupDelay delay;
    // No picture still to come can be presented before this (ticks): once
    // the delay is at or below it, the delay is final.
    double ptsFloor = 0.0;
    bool faulty = false; // the scan found something it would report
};

// An audio stream scanned as soon as its stage has ended, while the video
// stage may still run: what the scan of a sound stream found, kept until the
// multiplexer writes its records with the video's startup delay and says what
// the scan would have said. Only a stream the scan finds no fault in is kept.
struct AudioScan {
    // A point at which the scan shows its progress: frame `frame` is next.
    struct Step {
        std::uint32_t frame = 0;
        std::uint32_t frameHeaders = 0;
        std::uint32_t framesByPadding[2] = {};
        std::int64_t end = 0; // bits up to the end of the previous frame
        int percent = 0;
    };

    std::string path;
    std::uint64_t fileLength = 0;
    AudioStreamInfo info;
    std::vector<std::uint8_t> padding; // the padding bit of each frame recorded
    std::vector<Step> steps;
};

// Scans the audio stream at `audioPath` without saying anything; false when
// it cannot be read or holds anything the scan would report (the multiplexer
// then scans it itself).
bool prescanAudioStream(const std::string& audioPath, const StageFiles* files, AudioScan& scan);

class StreamScanner {
public:
    explicit StreamScanner(StageReporter& reporter) : m_reporter(reporter) {}
    // The files made for the stages, read instead of opening their names.
    void setFiles(const StageFiles* files) { m_files = files; }

    void scanVideo(const std::string& videoPath, RecordFile& records, VideoStreamInfo& info,
                   StartupDelay& delay, std::uint64_t fileLength);
    void scanAudio(const std::string& audioPath, RecordFile& records, AudioStreamInfo& info,
                   const StartupDelay& delay, std::uint64_t fileLength);
    // Scans an opened video stream into `scan`, saying nothing;
    // `onUnit`, when given, is called after each unit it adds.
    void scanVideo(BitStreamReader& stream, VideoScan& scan,
                   const std::function<void(const VideoScan&)>& onUnit = {});
    // The scans below say what they find but keep no records (the second
    // pass has its units already).
    void dropRecords(bool drop) { m_dropRecords = drop; }
    // The records and reports of scanVideo from a stream scanned before;
    // fileLength is the finished stream's.
    void writeVideoScan(const VideoScan& scan, RecordFile& records, VideoStreamInfo& info,
                        StartupDelay& delay, std::uint64_t fileLength);
    // The records and reports of scanAudio from a stream scanned before.
    void writeAudioScan(const AudioScan& scan, RecordFile& records, AudioStreamInfo& info,
                        const StartupDelay& delay);
    // Reads one bit and reports when it is not the expected marker value.
    void expectMarkerBit(BitStreamReader& stream, std::uint32_t value);

    // True when a scratch record could not be written (reported once).
    bool recordWriteFailed() const { return m_recordWriteFailed; }

private:
    int percent(const BitStreamReader& stream, std::uint64_t fileLength) const;
    // The scan itself: records to `records`, or with `ahead` into it.
    void scanVideoStream(BitStreamReader& stream, RecordFile* records, VideoScan* ahead,
                         VideoStreamInfo& info, StartupDelay& delay, std::uint64_t fileLength,
                         const std::function<void(const VideoScan&)>* onUnit = nullptr);
    void writeRecord(RecordFile& records, const VideoAccessUnit& unit);
    void writeRecord(RecordFile& records, const AudioAccessUnit& unit);
    void reportRecordWriteFailure();

    StageReporter& m_reporter;
    const StageFiles* m_files = nullptr;
    bool m_recordWriteFailed = false;
    bool m_faultFound = false;
    bool m_dropRecords = false;
};

} // namespace kestrel
