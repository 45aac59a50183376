// SPDX-License-Identifier: GPL-2.0-or-later
// The audio stage on 60 s of 44.1 kHz 16-bit material: Layer II stereo at
// 224 kbit/s and mono at 48 kbit/s. One iteration = one minute of audio, so
// the time per iteration is the seconds per minute of audio.
#include "audio/audio_encoder.h"
#include "pipeline/conversion_context.h"

#include <benchmark/benchmark.h>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <numbers>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using namespace kestrel;

class MemoryStream : public AviStream {
public:
    MemoryStream(int channels, std::uint32_t seconds) : m_channels(channels)
    {
        const std::uint32_t samples = 44100 * seconds;
        m_pcm.resize(std::size_t(samples) * channels);
        std::mt19937 rng(1);
        std::normal_distribution<double> noise(0.0, 600.0);
        // Music-like: a few tones with a slow tremolo, and some noise.
        for (std::uint32_t n = 0; n < samples; ++n) {
            const double t = n / 44100.0;
            for (int ch = 0; ch < channels; ++ch) {
                double v = 6000.0 * std::sin(2 * std::numbers::pi * (220.0 + 110 * ch) * t) *
                               (0.6 + 0.4 * std::sin(2 * std::numbers::pi * 0.5 * t)) +
                           3000.0 * std::sin(2 * std::numbers::pi * 1760.0 * t) +
                           1500.0 * std::sin(2 * std::numbers::pi * 5200.0 * t) + noise(rng);
                m_pcm[std::size_t(n) * channels + ch] = std::int16_t(std::lround(v));
            }
        }
        waveFormat.wFormatTag = 1;
        waveFormat.nChannels = std::uint16_t(channels);
        waveFormat.nSamplesPerSec = 44100;
        waveFormat.wBitsPerSample = 16;
        waveFormat.nBlockAlign = std::uint16_t(2 * channels);
        waveFormat.nAvgBytesPerSec = 44100 * waveFormat.nBlockAlign;
        m_info.fccType = kStreamTypeAudio;
        m_info.length = samples;
        m_info.sampleSize = waveFormat.nBlockAlign;
    }
    const AviStreamInfo& info() const override { return m_info; }
    const std::vector<std::uint8_t>& format() const override { return m_format; }
    int read(std::int64_t first, std::int32_t count, void* buffer, std::int32_t bufferSize,
             std::int32_t* bytesRead, std::int32_t* samplesRead) override
    {
        const std::int64_t total = std::int64_t(m_pcm.size()) / m_channels;
        std::int64_t n = std::min<std::int64_t>(count, total - first);
        n = std::min<std::int64_t>(n, bufferSize / (2 * m_channels));
        n = std::max<std::int64_t>(n, 0);
        std::memcpy(buffer, m_pcm.data() + first * m_channels, std::size_t(n) * 2 * m_channels);
        *bytesRead = std::int32_t(n * 2 * m_channels);
        *samplesRead = std::int32_t(n);
        return 0;
    }
    std::unique_ptr<AviFrameReader> openFrameReader() override { return nullptr; }

    WaveFormatEx waveFormat{};

private:
    int m_channels;
    std::vector<std::int16_t> m_pcm;
    AviStreamInfo m_info;
    std::vector<std::uint8_t> m_format;
};

class NullOwner : public EncoderOwner {
public:
    void onLogLine(const std::string&, MessageId) override {}
    void onStatus(std::string_view) override {}
    void onProgress(int) override {}
    BoxAnswer onMessageBox(std::string_view, std::string_view, BoxIcon, BoxButtons,
                           MessageId) override
    {
        return BoxAnswer::Ok;
    }
};

void encodeMinute(benchmark::State& state, int channels, std::uint32_t kbps)
{
    MemoryStream stream(channels, 60);
    NullOwner owner;
    ConversionContext context;
    context.settings.audioLayer = 2;
    context.settings.audioBitrateKbps = kbps;
    context.source.audio = &stream;
    context.source.audioInfo = stream.info();
    context.source.audioFormat = stream.waveFormat;
    context.owner = &owner;
    const std::string path = "/tmp/kestrel_bench_audio_" + std::to_string(getpid()) + ".mp2";
    AudioEncoder encoder;
    for (auto _ : state)
        encoder.EncodeAudioStream(path, context);
    std::remove(path.c_str());
    state.counters["s_per_min_audio"] = benchmark::Counter(
        double(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_AudioStereo224(benchmark::State& state)
{
    encodeMinute(state, 2, 224);
}
void BM_AudioMono48(benchmark::State& state)
{
    encodeMinute(state, 1, 48);
}

BENCHMARK(BM_AudioStereo224)->Unit(benchmark::kSecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_AudioMono48)->Unit(benchmark::kSecond)->Iterations(3)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
