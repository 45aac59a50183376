// SPDX-License-Identifier: GPL-2.0-or-later
// PCM input of the audio encoder: reads the AVI audio stream frame by frame,
// turns 8-bit samples into 16-bit ones, brings 22.05 and 11.025 kHz sources
// to 44.1 kHz by repeating samples, replaces unreadable samples by silence
// when the job allows it, and splits the channels for the filterbank.
#pragma once

#include "audio/audio_frame.h"
#include "avi/avi_file.h"

#include <cstdint>

namespace kestrel {

class PcmReader {
public:
    static constexpr int kBlockValues = 2304; // one Layer II frame of 16-bit stereo

    struct Source {
        AviStream* stream = nullptr;
        int channels = 1;
        std::uint32_t samplesPerSecond = 44100;
        int bitsPerSample = 16;
        bool ignoreReadErrors = false;
        std::uint32_t* corruptSamples = nullptr; // counts samples replaced by silence
    };

    // Resets the reader state for a job.
    void beginJob(const Source& source, StageReporter* reporter);

    // Fills samples for one frame (Layer I: the 448-value window) coded with
    // `channels` channels, whatever the source has; returns the 44.1 kHz
    // sample values of the source the frame consists of, 0 when the stream
    // is done. total: the count of sample values of the whole stream.
    int fetchFrame(FrameSamples& samples, std::uint64_t total, int channels, int layer);
    // Up to frameSize interleaved 44.1 kHz values into block.
    int readBlock(std::int16_t* block, std::uint64_t total, int frameSize);

    // 44.1 kHz sample values not yet delivered.
    std::uint64_t samplesRemaining() const { return m_samplesRemaining; }

private:
    Source m_source;
    StageReporter* m_reporter = nullptr;
    bool m_firstRead = true;
    std::uint64_t m_samplesToRead = 0;
    std::int64_t m_streamPosition = 0;
    std::uint32_t m_aviSamplesWanted = 0;
    std::uint64_t m_samplesRemaining = 0;
    alignas(8) std::int16_t m_block[kBlockValues] = {};
};

} // namespace kestrel
