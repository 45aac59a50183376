// SPDX-License-Identifier: GPL-2.0-or-later
#include "audio/pcm_input.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace kestrel {

static_assert(std::endian::native == std::endian::little,
              "PCM samples are read in the file's little-endian order");

void PcmReader::beginJob(const Source& source, StageReporter* reporter)
{
    m_source = source;
    m_reporter = reporter;
    m_firstRead = true;
    m_samplesToRead = 0;
    m_streamPosition = 0;
    m_aviSamplesWanted = 0;
    m_samplesRemaining = 0;
}

int PcmReader::readBlock(std::int16_t* block, std::uint64_t total, int frameSize)
{
    if (m_firstRead) {
        m_samplesToRead = total;
        m_firstRead = false;
    }
    const int valuesWanted =
        int(std::min<std::uint64_t>(m_samplesToRead, std::uint64_t(frameSize)));
    const int channels = m_source.channels;
    const int repeat = m_source.samplesPerSecond == 22050   ? 2
                       : m_source.samplesPerSecond == 11025 ? 4
                                                            : 1;
    m_aviSamplesWanted = std::uint32_t(valuesWanted / channels / repeat);
    const int bytesPerValue = m_source.bitsPerSample == 8 ? 1 : 2;
    const int bytesPerSample = bytesPerValue * channels;
    auto* bytes = reinterpret_cast<std::uint8_t*>(block);

    std::int32_t samplesRead = 0;
    if (m_aviSamplesWanted > 0) {
        std::int32_t bytesRead = 0;
        if (m_source.stream)
            m_source.stream->read(m_streamPosition, std::int32_t(m_aviSamplesWanted), block,
                                  kBlockValues * 2, &bytesRead, &samplesRead);
        // Never trust more than was asked for or than the bytes back up.
        samplesRead = std::clamp<std::int32_t>(samplesRead, 0, std::int32_t(m_aviSamplesWanted));
        samplesRead = std::min<std::int32_t>(samplesRead, std::max(bytesRead, 0) / bytesPerSample);
        // Past what was asked for even when less came: a damaged chunk is
        // replaced by silence in its place, not read again for every frame
        // until the end.
        m_streamPosition += m_aviSamplesWanted;
    }
    if (std::uint32_t(samplesRead) != m_aviSamplesWanted) {
        const std::uint32_t missing = m_aviSamplesWanted - std::uint32_t(samplesRead);
        if (!m_source.ignoreReadErrors) {
            if (m_reporter) {
                std::string text =
                    "\r\nHit end of audio data, audio length does not match video!\r\n"
                    "avi file may be corrupt, try -e option.\r\n";
                // The reader's own reason, as one more line.
                if (m_source.stream && !m_source.stream->lastError().empty())
                    text += "Reason: " + m_source.stream->lastError() + "\r\n";
                m_reporter->messageBox(MessageId::UnreadableAudio, text);
                m_reporter->ReportFailure();
            }
        } else if (m_source.corruptSamples) {
            *m_source.corruptSamples += missing;
        }
        // Missing samples are silence (also when the failure was reported:
        // the block must not carry stale data into the file).
        std::memset(bytes + std::size_t(samplesRead) * bytesPerSample,
                    bytesPerValue == 1 ? 0x80 : 0x00, std::size_t(missing) * bytesPerSample);
    }
    m_samplesToRead -= std::uint64_t(valuesWanted);

    const int sourceValues = int(m_aviSamplesWanted) * channels;
    if (bytesPerValue == 1) {
        // Backwards, so that each 16-bit value lands on bytes already consumed.
        for (int i = sourceValues - 1; i >= 0; --i)
            block[i] = std::int16_t((int(bytes[i]) - 128) * 256);
    }
    if (repeat > 1) {
        for (int s = int(m_aviSamplesWanted) - 1; s >= 0; --s) {
            for (int r = repeat - 1; r >= 0; --r) {
                for (int c = channels - 1; c >= 0; --c)
                    block[(s * repeat + r) * channels + c] = block[s * channels + c];
            }
        }
    }
    int result = valuesWanted;
    if (valuesWanted > 0 && valuesWanted < frameSize) {
        std::fill(block + valuesWanted, block + frameSize, std::int16_t(0));
        m_samplesToRead = 0;
        result = frameSize;
    }
    m_samplesRemaining = m_samplesToRead;
    return result;
}

int PcmReader::fetchFrame(FrameSamples& samples, std::uint64_t total, int channels, int layer)
{
    // The block holds the source's channels; the frame is coded with
    // `channels`: two source channels into one are mixed down to their mean,
    // one into two is given to both.
    const int sourceChannels = m_source.channels == 2 ? 2 : 1;
    const int perFrame = layer == 1 ? kLayer1Samples : kFrameSamples;
    const int delivered = readBlock(m_block, total, perFrame * sourceChannels);
    auto left = [&](int j) -> std::int16_t {
        if (sourceChannels == 1)
            return m_block[j];
        if (channels == 2)
            return m_block[2 * j];
        return std::int16_t((int(m_block[2 * j]) + int(m_block[2 * j + 1])) >> 1);
    };
    auto right = [&](int j) -> std::int16_t {
        if (channels != 2)
            return 0;
        return sourceChannels == 2 ? m_block[2 * j + 1] : m_block[j];
    };
    std::int16_t* outLeft = samples.v[0];
    std::int16_t* outRight = samples.v[1];
    if (layer != 1) {
        for (int j = 0; j < kFrameSamples; ++j) {
            outLeft[j] = left(j);
            outRight[j] = right(j);
        }
        return delivered;
    }
    // Layer I: 64 samples of the previous frame, then the 384 new ones.
    const int carried = kLayer1Window - kLayer1Samples;
    for (int j = 0; j < carried; ++j) {
        outLeft[j] = outLeft[j + kLayer1Samples];
        outRight[j] = channels == 2 ? outRight[j + kLayer1Samples] : std::int16_t(0);
    }
    for (int j = carried; j < kLayer1Window; ++j) {
        outLeft[j] = left(j - carried);
        outRight[j] = right(j - carried);
    }
    return delivered;
}

} // namespace kestrel
