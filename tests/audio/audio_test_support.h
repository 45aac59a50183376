// SPDX-License-Identifier: GPL-2.0-or-later
// Helpers of the audio tests: an in-memory AVI audio stream, PCM signals,
// a walk over the frames of a coded stream and decoding with ffmpeg.
#pragma once

#include "audio/kernels/audio_kernels.h"
#include "avi/avi_file.h"
#include "pipeline/conversion_context.h"

#include <cstdint>
#include <string>
#include <vector>

namespace kestrel::audio_testing {

// A kernel level this machine runs and the table selectAudioKernels() fills
// for it with the CPU mask forcing it.
struct AudioLevel {
    const char* name;
    AudioKernels kernels;
};
// The levels this machine can run, plain first.
std::vector<AudioLevel> simdLevelsHere();

// An AVI audio stream held in memory. When deliverSamples is below the
// stated length, reads past it come back short (a damaged file).
class MemoryAudioStream : public AviStream {
public:
    MemoryAudioStream(std::vector<std::uint8_t> pcm, int channels, int bits, std::uint32_t rate);
    const AviStreamInfo& info() const override { return m_info; }
    const std::vector<std::uint8_t>& format() const override { return m_format; }
    int read(std::int64_t firstSample, std::int32_t count, void* buffer, std::int32_t bufferSize,
             std::int32_t* bytesRead, std::int32_t* samplesRead) override;
    std::unique_ptr<AviFrameReader> openFrameReader() override { return nullptr; }

    WaveFormatEx waveFormat{};
    std::uint32_t deliverSamples = 0;
    // A damaged chunk: a read that starts in [damagedFrom, damagedTo) gets
    // nothing, one that starts before it stops at it.
    std::int64_t damagedFrom = -1;
    std::int64_t damagedTo = -1;
    int reads = 0;

private:
    std::vector<std::uint8_t> m_pcm;
    AviStreamInfo m_info;
    std::vector<std::uint8_t> m_format;
};

// Interleaved 16-bit PCM of a signal per channel at the rate.
enum class Signal { Tone, TwoTone, Noise, Silence };
std::vector<std::int16_t> makeSignal(Signal signal, int channels, std::uint32_t rate,
                                     std::uint32_t samples, double amplitude = 0.5);
// Bytes of the PCM for the sample size (8-bit: unsigned, rounded).
std::vector<std::uint8_t> toBytes(const std::vector<std::int16_t>& pcm, int bits);
// The same PCM at 44.1 kHz by sample repetition, as 16-bit values.
std::vector<std::int16_t> to44k(const std::vector<std::int16_t>& pcm, int channels,
                                std::uint32_t rate, int bits);

// Interleaved PCM of `from` channels as the encoder codes it with `to`:
// two mixed down to their mean, one given to both.
std::vector<std::int16_t> toChannels(const std::vector<std::int16_t>& pcm, int from, int to);

// Fills the context for an audio job on stream.
void prepareContext(ConversionContext& context, MemoryAudioStream& stream, EncoderOwner* owner,
                    int layer, std::uint32_t kbps, int jointStereo = 0);

struct FrameInfo {
    std::size_t offset;
    std::size_t bytes;
    std::uint8_t header[4];
};
// Walks the stream frame by frame from its header bytes; ok is false when a
// frame does not start with a valid header or the file ends inside a frame.
struct FrameWalk {
    bool ok = true;
    std::string problem;
    std::vector<FrameInfo> frames;
};
FrameWalk walkFrames(const std::vector<std::uint8_t>& file);

std::vector<std::uint8_t> readFile(const std::string& path);

bool ffmpegAvailable();
struct Decoded {
    std::string messages;          // what "ffmpeg -v error" printed
    std::vector<std::int16_t> pcm; // interleaved, as many channels as the stream has
};
// Decodes every file in one ffmpeg run (starting ffmpeg is the slow part);
// messages are those of the whole run.
std::vector<Decoded> decodeWithFfmpeg(const std::vector<std::string>& paths,
                                      const std::string& scratchDir);
Decoded decodeWithFfmpeg(const std::string& path, const std::string& scratchDir);

// SNR in dB of decoded against reference (one channel of interleaved data),
// at the delay in 0..maxDelay samples that gives the best figure.
double bestSnrDb(const std::vector<std::int16_t>& reference,
                 const std::vector<std::int16_t>& decoded, int channels, int channel, int maxDelay,
                 int* delayOut = nullptr);

} // namespace kestrel::audio_testing
