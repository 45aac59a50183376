// SPDX-License-Identifier: GPL-2.0-or-later
// Measures how 11.025 and 22.05 kHz PCM reaches 44.1 kHz: the audio
// encoder's sample repetition (the default) against the low-pass resampling
// filter (--resample filter). For a sweep of full-scale/2 tones it prints
// the level of the tone (passband) and of its strongest image (the mirror
// of the tone about the source's Nyquist frequency and its multiples), both
// in dB relative to the tone's input level.
//   bench_resample_sweep            (writes its sources to a temporary folder)
#include "audio/pcm_input.h"
#include "avi/audio_decoder.h"
#include "avi/avi_file.h"
#include "avi/avi_writer.h"

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

using namespace kestrel;

namespace {

constexpr int kOut = 44100;

// Level of frequency f in a 44.1 kHz signal (Hann window over the middle).
double levelDb(const std::vector<std::int16_t>& x, double f, double reference)
{
    const std::size_t n = x.size() / 2;
    const std::size_t start = x.size() / 4;
    double re = 0, im = 0, wsum = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double w = 0.5 - 0.5 * std::cos(2 * M_PI * double(i) / double(n));
        const double t = double(start + i) / kOut;
        re += w * x[start + i] * std::cos(2 * M_PI * f * t);
        im += w * x[start + i] * std::sin(2 * M_PI * f * t);
        wsum += w;
    }
    const double level = 2 * std::hypot(re, im) / wsum;
    return 20 * std::log10(std::max(level, 1e-3) / reference);
}

std::string writeTone(const std::filesystem::path& dir, int rate, int tone)
{
    const std::string path =
        (dir / ("tone_" + std::to_string(rate) + "_" + std::to_string(tone) + ".avi")).string();
    AviWriterOptions o;
    o.width = 16;
    o.height = 16;
    o.audioSampleRate = std::uint32_t(rate);
    o.audioChannels = 1;
    o.audioBits = 16;
    auto w = AviWriter::create(path, o);
    std::vector<std::uint8_t> frame(w->frameBytes(), 0);
    std::vector<std::int16_t> samples(std::size_t(rate) * 2);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] =
            std::int16_t(std::lround(16383.0 * std::sin(2 * M_PI * tone * double(i) / rate)));
    for (int k = 0; k < 50; ++k)
        w->addVideoFrame(frame.data(), frame.size());
    w->addAudio(samples.data(), samples.size() * 2);
    w->close();
    return path;
}

// The audio encoder's own PCM input (repetition).
std::vector<std::int16_t> repeated(AviStream& stream, int rate)
{
    PcmReader reader;
    PcmReader::Source s;
    s.stream = &stream;
    s.channels = 1;
    s.samplesPerSecond = std::uint32_t(rate);
    s.bitsPerSample = 16;
    s.ignoreReadErrors = true;
    reader.beginJob(s, nullptr);
    const std::uint64_t total = std::uint64_t(stream.info().length) * std::uint64_t(kOut / rate);
    std::vector<std::int16_t> out;
    std::int16_t block[PcmReader::kBlockValues];
    for (;;) {
        const int n = reader.readBlock(block, total, 1152);
        if (n <= 0)
            break;
        out.insert(out.end(), block, block + n);
    }
    return out;
}

std::vector<std::int16_t> filtered(AviStream& stream)
{
    auto pcm = openDecodedAudio(stream);
    std::vector<std::int16_t> out(pcm->info().length);
    std::int32_t bytes = 0, samples = 0;
    for (std::int64_t at = 0; at < std::int64_t(out.size()); at += samples) {
        pcm->read(at, 2304, out.data() + at, 4608, &bytes, &samples);
        if (samples <= 0)
            break;
    }
    return out;
}

} // namespace

int main()
{
    const auto dir = std::filesystem::temp_directory_path() / "kestrel-resample-sweep";
    std::filesystem::create_directories(dir);
    std::printf("source  tone Hz | repetition: tone dB  image dB | filter: tone dB  image dB\n");
    for (int rate : {22050, 11025}) {
        for (int tone = 500; tone < rate / 2; tone += rate == 22050 ? 1000 : 500) {
            const std::string path = writeTone(dir, rate, tone);
            auto file = AviFile::open(path);
            AviStream* stream = file->getStream(kStreamTypeAudio, 0);
            const auto repeatedPcm = repeated(*stream, rate);
            const auto filteredPcm = filtered(*stream);
            // The strongest image below 22.05 kHz: rate - tone (and for
            // 11.025 kHz also rate + tone and 2 x rate - tone).
            double imageRepeat = -200, imageFilter = -200;
            for (int k = 1; k * rate - tone < kOut / 2; ++k) {
                for (double f : {double(k * rate - tone), double(k * rate + tone)}) {
                    if (f >= kOut / 2)
                        continue;
                    imageRepeat = std::max(imageRepeat, levelDb(repeatedPcm, f, 16383));
                    imageFilter = std::max(imageFilter, levelDb(filteredPcm, f, 16383));
                }
            }
            std::printf("%5d  %7d | %19.2f %9.1f | %15.2f %9.1f\n", rate, tone,
                        levelDb(repeatedPcm, tone, 16383), imageRepeat,
                        levelDb(filteredPcm, tone, 16383), imageFilter);
            std::filesystem::remove(path);
        }
    }
    std::filesystem::remove_all(dir);
    return 0;
}
