// SPDX-License-Identifier: GPL-2.0-or-later
#include "audio_test_support.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <numbers>
#include <random>
#include <sstream>

namespace kestrel::audio_testing {

std::vector<AudioLevel> simdLevelsHere()
{
    struct Level {
        const char* name;
        unsigned flags;
    };
    const Level all[] = {
        {"plain", kCpuFlagsPlain}, {"sse2", kCpuFlagSse2}, {"avx2", kCpuFlagSse2 | kCpuFlagAvx2}};
    std::vector<AudioLevel> levels;
    for (const Level& level : all) {
        const unsigned saved = setCpuFlagsMask(level.flags);
        if (cpuFlags() == level.flags && (builtAudioKernelFlags() & level.flags) == level.flags)
            levels.push_back({level.name, selectAudioKernels(cpuFlags())});
        setCpuFlagsMask(saved);
    }
    return levels;
}

// Derives all the header fields from the three numbers given. Channels times bits must come to at
// least 8, since the block size is a divisor below.
MemoryAudioStream::MemoryAudioStream(std::vector<std::uint8_t> pcm, int channels, int bits,
                                     std::uint32_t rate)
    : m_pcm(std::move(pcm))
{
    // 1 is the tag for uncompressed PCM.
    waveFormat.wFormatTag = 1;
    waveFormat.nChannels = std::uint16_t(channels);
    waveFormat.nSamplesPerSec = rate;
    waveFormat.wBitsPerSample = std::uint16_t(bits);
    waveFormat.nBlockAlign = std::uint16_t(channels * bits / 8);
    waveFormat.nAvgBytesPerSec = rate * waveFormat.nBlockAlign;
    m_info.fccType = kStreamTypeAudio;
    // Rate over scale gives samples per second: 16-bit stereo at 44100 Hz has 176400 / 4. A stream
    // sample is therefore one block with all its channels, and Read counts in that unit.
    m_info.scale = waveFormat.nBlockAlign;
    m_info.rate = waveFormat.nAvgBytesPerSec;
    m_info.sampleSize = waveFormat.nBlockAlign;
    // The division drops an incomplete block at the end of the data.
    m_info.length = std::uint32_t(m_pcm.size() / waveFormat.nBlockAlign);
    // Everything is delivered until a test lowers this. Info() goes on stating the full length,
    // which is what makes the stream look cut off.
    deliverSamples = m_info.length;
    // Taken once the fields are complete; a later change to waveFormat does not reach Format().
    m_format.resize(sizeof waveFormat);
    std::memcpy(m_format.data(), &waveFormat, sizeof waveFormat);
}

int MemoryAudioStream::read(std::int64_t firstSample, std::int32_t count, void* buffer,
                            std::int32_t bufferSize, std::int32_t* bytesRead,
                            std::int32_t* samplesRead)
{
    ++reads;
    const std::int64_t align = waveFormat.nBlockAlign;
    std::int64_t available = std::max<std::int64_t>(0, std::int64_t(deliverSamples) - firstSample);
    if (firstSample >= damagedFrom && firstSample < damagedTo)
        available = 0;
    else if (firstSample < damagedFrom)
        available = std::min(available, damagedFrom - firstSample);
    std::int64_t n = std::min<std::int64_t>({count, available, bufferSize / align});
    n = std::max<std::int64_t>(n, 0);
    if (n > 0)
        std::memcpy(buffer, m_pcm.data() + firstSample * align, std::size_t(n * align));
    *bytesRead = std::int32_t(n * align);
    *samplesRead = std::int32_t(n);
    return 0;
}

std::vector<std::int16_t> makeSignal(Signal signal, int channels, std::uint32_t rate,
                                     std::uint32_t samples, double amplitude)
{
    std::vector<std::int16_t> pcm(std::size_t(samples) * channels);
    std::mt19937 rng(12345);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    for (std::uint32_t n = 0; n < samples; ++n) {
        const double t = double(n) / rate;
        for (int ch = 0; ch < channels; ++ch) {
            double v = 0.0;
            switch (signal) {
            case Signal::Tone:
                v = std::sin(2.0 * std::numbers::pi * 1000.0 * t);
                break;
            case Signal::TwoTone: // a different pair on each channel
                v = 0.5 * std::sin(2.0 * std::numbers::pi * (ch == 0 ? 440.0 : 660.0) * t) +
                    0.5 * std::sin(2.0 * std::numbers::pi * (ch == 0 ? 3000.0 : 5000.0) * t);
                break;
            case Signal::Noise:
                v = uniform(rng);
                break;
            case Signal::Silence:
                v = 0.0;
                break;
            }
            pcm[std::size_t(n) * channels + ch] =
                std::int16_t(std::lround(v * amplitude * 32767.0));
        }
    }
    return pcm;
}

std::vector<std::uint8_t> toBytes(const std::vector<std::int16_t>& pcm, int bits)
{
    std::vector<std::uint8_t> bytes;
    if (bits == 8) {
        bytes.reserve(pcm.size());
        for (std::int16_t v : pcm)
            bytes.push_back(std::uint8_t(std::clamp((v + 128) / 256 + 128, 0, 255)));
    } else {
        bytes.resize(pcm.size() * 2);
        std::memcpy(bytes.data(), pcm.data(), bytes.size());
    }
    return bytes;
}

std::vector<std::int16_t> to44k(const std::vector<std::int16_t>& pcm, int channels,
                                std::uint32_t rate, int bits)
{
    const int repeat = rate == 22050 ? 2 : rate == 11025 ? 4 : 1;
    std::vector<std::int16_t> out;
    out.reserve(pcm.size() * repeat);
    for (std::size_t s = 0; s < pcm.size() / channels; ++s) {
        for (int r = 0; r < repeat; ++r) {
            for (int ch = 0; ch < channels; ++ch) {
                std::int16_t v = pcm[s * channels + ch];
                if (bits == 8) // what the 8-bit source really holds
                    v = std::int16_t((std::clamp((v + 128) / 256 + 128, 0, 255) - 128) * 256);
                out.push_back(v);
            }
        }
    }
    return out;
}

std::vector<std::int16_t> toChannels(const std::vector<std::int16_t>& pcm, int from, int to)
{
    if (from == to)
        return pcm;
    std::vector<std::int16_t> out;
    if (from == 2) {
        for (std::size_t i = 0; i + 1 < pcm.size(); i += 2)
            out.push_back(std::int16_t((int(pcm[i]) + int(pcm[i + 1])) >> 1));
    } else {
        for (std::int16_t v : pcm) {
            out.push_back(v);
            out.push_back(v);
        }
    }
    return out;
}

void prepareContext(ConversionContext& context, MemoryAudioStream& stream, EncoderOwner* owner,
                    int layer, std::uint32_t kbps, int jointStereo)
{
    context.settings.audioLayer = layer;
    context.settings.audioBitrateKbps = kbps;
    context.settings.jointStereo = jointStereo;
    context.source.audio = &stream;
    context.source.audioInfo = stream.info();
    context.source.audioFormat = stream.waveFormat;
    context.source.audioFormatSize = sizeof(WaveFormatEx);
    context.owner = owner;
}

FrameWalk walkFrames(const std::vector<std::uint8_t>& file)
{
    static constexpr int kRates[2][15] = {
        {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
        {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384}};
    FrameWalk walk;
    std::size_t pos = 0;
    while (pos < file.size()) {
        if (file.size() - pos < 4 || file[pos] != 0xFF || (file[pos + 1] & 0xF0) != 0xF0) {
            walk.ok = false;
            walk.problem = "no frame header at byte " + std::to_string(pos);
            return walk;
        }
        const int layerBits = (file[pos + 1] >> 1) & 3;
        const int bitrateIndex = file[pos + 2] >> 4;
        const int frequency = (file[pos + 2] >> 2) & 3;
        const int padding = (file[pos + 2] >> 1) & 1;
        if ((layerBits != 2 && layerBits != 3) || bitrateIndex == 0 || bitrateIndex == 15 ||
            frequency != 0) {
            walk.ok = false;
            walk.problem = "bad header fields at byte " + std::to_string(pos);
            return walk;
        }
        const int layer = 4 - layerBits;
        const int kbps = kRates[layer - 1][bitrateIndex];
        const std::size_t bytes = layer == 2 ? std::size_t(144000 * kbps / 44100 + padding)
                                             : std::size_t((12000 * kbps / 44100 + padding) * 4);
        if (pos + bytes > file.size()) {
            walk.ok = false;
            walk.problem = "file ends inside the frame at byte " + std::to_string(pos);
            return walk;
        }
        FrameInfo info{pos, bytes, {file[pos], file[pos + 1], file[pos + 2], file[pos + 3]}};
        walk.frames.push_back(info);
        pos += bytes;
    }
    return walk;
}

std::vector<std::uint8_t> readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool ffmpegAvailable()
{
    static const bool available = std::system("ffmpeg -version >/dev/null 2>&1") == 0;
    return available;
}

namespace {

std::string quote(const std::string& text)
{
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

std::string readText(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace

std::vector<Decoded> decodeWithFfmpeg(const std::vector<std::string>& paths,
                                      const std::string& scratchDir)
{
    const std::string err = scratchDir + "/ffmpeg.err";
    // "-f mp3" selects the MPEG audio demuxer for Layer I and II alike.
    std::string command = "ffmpeg -nostdin -v error -y";
    for (const auto& path : paths)
        command += " -f mp3 -i " + quote(path);
    for (std::size_t i = 0; i < paths.size(); ++i) {
        command += " -map " + std::to_string(i) + ":a -f s16le -acodec pcm_s16le " +
                   quote(scratchDir + "/decoded" + std::to_string(i) + ".raw");
    }
    command += " 2>" + quote(err);
    const int status = std::system(command.c_str());
    std::string messages = readText(err);
    if (status != 0 && messages.empty())
        messages = "ffmpeg exited with status " + std::to_string(status);
    std::vector<Decoded> decoded(paths.size());
    for (std::size_t i = 0; i < paths.size(); ++i) {
        decoded[i].messages = messages;
        const std::string raw = scratchDir + "/decoded" + std::to_string(i) + ".raw";
        std::vector<std::uint8_t> bytes = readFile(raw);
        decoded[i].pcm.resize(bytes.size() / 2);
        std::memcpy(decoded[i].pcm.data(), bytes.data(), decoded[i].pcm.size() * 2);
        std::remove(raw.c_str());
    }
    return decoded;
}

Decoded decodeWithFfmpeg(const std::string& path, const std::string& scratchDir)
{
    return decodeWithFfmpeg(std::vector<std::string>{path}, scratchDir).front();
}

double bestSnrDb(const std::vector<std::int16_t>& reference,
                 const std::vector<std::int16_t>& decoded, int channels, int channel, int maxDelay,
                 int* delayOut)
{
    const std::size_t frames = reference.size() / channels;
    const std::size_t decodedFrames = decoded.size() / channels;
    // Leave out the start (filterbank fill) and the end of the stream.
    const std::size_t first = 2304;
    if (frames < first + 4096)
        return -999.0;
    auto error = [&](int delay, std::size_t begin, std::size_t end, double* signal) {
        double noise = 0.0;
        double power = 0.0;
        for (std::size_t n = begin; n < end; ++n) {
            const double ref = reference[n * channels + channel];
            const std::size_t m = n + std::size_t(delay);
            const double dec = m < decodedFrames ? decoded[m * channels + channel] : 0.0;
            noise += (ref - dec) * (ref - dec);
            power += ref * ref;
        }
        if (signal)
            *signal = power;
        return noise;
    };
    int bestDelay = 0;
    double bestNoise = -1.0;
    for (int delay = 0; delay <= maxDelay; ++delay) {
        const double noise = error(delay, first, first + 2048, nullptr);
        if (bestNoise < 0.0 || noise < bestNoise) {
            bestNoise = noise;
            bestDelay = delay;
        }
    }
    if (delayOut)
        *delayOut = bestDelay;
    const std::size_t last =
        std::min(frames,
                 decodedFrames - std::min<std::size_t>(decodedFrames, std::size_t(bestDelay))) -
        1152;
    double signal = 0.0;
    const double noise = error(bestDelay, first, last, &signal);
    if (noise == 0.0)
        return 200.0;
    return 10.0 * std::log10(signal / noise);
}

} // namespace kestrel::audio_testing
