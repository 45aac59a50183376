// SPDX-License-Identifier: GPL-2.0-or-later
// The coded streams checked by a real decoder (ffmpeg, decoding only): every
// source format the converter accepts, every offered Layer II rate and
// Layer I; frame geometry, padding, decoded length, closeness to the source,
// stops, and the same output for the same source whatever ran before.
#include "audio/audio_encoder.h"
#include "audio_test_support.h"
#include "avi/avi_file.h"
#include "support/recording_owner.h"

#include <cmath>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <iostream>

namespace kestrel::audio_testing {
namespace {

using testing::RecordingOwner;
using testing::TempDir;

int samplesPerFrame(int layer)
{
    return layer == 1 ? 384 : 1152;
}

int repeat(std::uint32_t rate)
{
    return rate == 22050 ? 2 : rate == 11025 ? 4 : 1;
}

struct Case {
    int channels;
    std::uint32_t rate;
    int bits;
    int layer;
    std::uint32_t kbps;
};

std::string describe(const Case& c)
{
    return std::to_string(c.channels) + "ch " + std::to_string(c.rate) + " Hz " +
           std::to_string(c.bits) + " bit, layer " + std::to_string(c.layer) + " " +
           std::to_string(c.kbps) + " kbit/s";
}

// Expected header bytes 2 and 3 (before the padding bit).
int bitRateIndex(int layer, std::uint32_t kbps)
{
    static constexpr int kRates[2][15] = {
        {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
        {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384}};
    for (int i = 1; i < 15; ++i) {
        if (kRates[layer - 1][i] == int(kbps))
            return i;
    }
    return -1;
}

// Layer II has no single-channel stream at 224 kbit/s and above and no
// two-channel one at 32 and 48: the source is coded with the other count.
int codedChannels(const Case& c)
{
    if (c.layer == 2 && c.channels == 1 && c.kbps >= 224)
        return 2;
    if (c.layer == 2 && c.channels == 2 && c.kbps <= 48)
        return 1;
    return c.channels;
}

// Checks the frames of one stream: header bytes, sizes of whole or whole+1
// slots, the padded share close to the fractional slot count.
void checkFrames(const FrameWalk& walk, const Case& c, std::size_t expectedFrames)
{
    ASSERT_TRUE(walk.ok) << walk.problem;
    ASSERT_EQ(walk.frames.size(), expectedFrames);
    const int slotBytes = c.layer == 1 ? 4 : 1;
    const double averageSlots =
        samplesPerFrame(c.layer) / 44.1 * c.kbps / (c.layer == 1 ? 32.0 : 8.0);
    const std::size_t whole = std::size_t(averageSlots);
    const double fraction = averageSlots - double(whole);
    const std::uint8_t byte1 = c.layer == 1 ? 0xFF : 0xFD; // ID 1, layer, no CRC
    const std::uint8_t mode = codedChannels(c) == 1 ? 3 : 0;
    int padded = 0;
    for (std::size_t i = 0; i < walk.frames.size(); ++i) {
        const FrameInfo& f = walk.frames[i];
        const int padding = (f.header[2] >> 1) & 1;
        ASSERT_EQ(f.header[0], 0xFF) << "frame " << i;
        ASSERT_EQ(f.header[1], byte1) << "frame " << i;
        ASSERT_EQ(f.header[2], std::uint8_t(bitRateIndex(c.layer, c.kbps) << 4 | padding << 1))
            << "frame " << i;
        ASSERT_EQ(f.header[3], std::uint8_t(mode << 6)) << "frame " << i;
        ASSERT_EQ(f.bytes, (whole + std::size_t(padding)) * slotBytes) << "frame " << i;
        padded += padding;
        // The padded frames keep the average rate to within one slot.
        ASSERT_LT(std::fabs(padded - double(i + 1) * fraction), 1.0) << "frame " << i;
    }
}

std::vector<Case> allCases()
{
    std::vector<Case> cases;
    for (int channels : {1, 2}) {
        for (std::uint32_t rate : {11025u, 22050u, 44100u}) {
            for (int bits : {8, 16}) {
                for (std::uint32_t kbps : {32u, 48u, 96u, 112u, 224u, 384u})
                    cases.push_back({channels, rate, bits, 2, kbps});
                cases.push_back({channels, rate, bits, 1, 384});
            }
        }
    }
    return cases;
}

TEST(AudioDecoderCheck, EverySourceFormatAndRateDecodesCleanlyToTheSourceLength)
{
    if (!ffmpegAvailable())
        GTEST_SKIP() << "ffmpeg is not installed";
    TempDir dir;
    const std::vector<Case> cases = allCases();
    std::vector<std::string> paths;
    std::vector<std::vector<std::int16_t>> references;
    std::vector<std::size_t> frameCounts;
    AudioEncoder encoder; // one encoder for all, as the program has
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(describe(c));
        // 0.3 s: no whole number of frames, so the last one is padded with silence.
        const std::uint32_t samples = c.rate * 3 / 10;
        const auto pcm = makeSignal(Signal::Tone, c.channels, c.rate, samples);
        MemoryAudioStream stream(toBytes(pcm, c.bits), c.channels, c.bits, c.rate);
        RecordingOwner owner;
        ConversionContext context;
        prepareContext(context, stream, &owner, c.layer, c.kbps);
        paths.push_back(dir.file("case" + std::to_string(i) + ".mp2"));
        encoder.EncodeAudioStream(paths.back(), context);
        EXPECT_TRUE(owner.boxes.empty()) << owner.boxes.front().text;
        EXPECT_TRUE(owner.logLines.empty()) << owner.logLines.front();
        EXPECT_FALSE(owner.stopRequested.load());

        const std::size_t values44k = std::size_t(samples) * repeat(c.rate);
        const std::size_t frames =
            (values44k + samplesPerFrame(c.layer) - 1) / samplesPerFrame(c.layer);
        frameCounts.push_back(frames);
        checkFrames(walkFrames(readFile(paths.back())), c, frames);
        references.push_back(
            toChannels(to44k(pcm, c.channels, c.rate, c.bits), c.channels, codedChannels(c)));
    }

    const std::vector<Decoded> decoded = decodeWithFfmpeg(paths, dir.path().string());
    ASSERT_EQ(decoded.front().messages, "");
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(describe(c));
        const int coded = codedChannels(c);
        EXPECT_EQ(decoded[i].pcm.size(),
                  frameCounts[i] * std::size_t(samplesPerFrame(c.layer)) * std::size_t(coded));
        for (int ch = 0; ch < coded; ++ch) {
            // Every case must resemble its source; 8-bit sources and the sample
            // repetition of 11.025 kHz material limit what is reachable.
            const double snr = bestSnrDb(references[i], decoded[i].pcm, coded, ch, 1200);
            EXPECT_GT(snr, 10.0) << "channel " << ch;
        }
    }
}

TEST(AudioDecoderCheck, PaddingAt224KbitsIs731Or732BytesWith3Of7Padded)
{
    TempDir dir;
    RecordingOwner owner;
    const auto pcm = makeSignal(Signal::TwoTone, 2, 44100, 1152 * 70);
    MemoryAudioStream stream(toBytes(pcm, 16), 2, 16, 44100);
    ConversionContext context;
    prepareContext(context, stream, &owner, 2, 224);
    AudioEncoder encoder;
    encoder.EncodeAudioStream(dir.file("p.mp2"), context);
    const FrameWalk walk = walkFrames(readFile(dir.file("p.mp2")));
    ASSERT_TRUE(walk.ok) << walk.problem;
    ASSERT_EQ(walk.frames.size(), 70u);
    EXPECT_EQ(walk.frames[0].bytes, 731u); // -0.428571 > -0.571429: not padded
    EXPECT_EQ(walk.frames[1].bytes, 732u);
    const std::uint8_t unpadded[4] = {0xFF, 0xFD, 0xB0, 0x00};
    const std::uint8_t padded[4] = {0xFF, 0xFD, 0xB2, 0x00};
    EXPECT_EQ(std::memcmp(walk.frames[0].header, unpadded, 4), 0);
    EXPECT_EQ(std::memcmp(walk.frames[1].header, padded, 4), 0);
    for (std::size_t start = 0; start + 7 <= walk.frames.size(); start += 7) {
        int count = 0;
        for (std::size_t i = start; i < start + 7; ++i) {
            EXPECT_TRUE(walk.frames[i].bytes == 731u || walk.frames[i].bytes == 732u);
            count += walk.frames[i].bytes == 732u;
        }
        EXPECT_EQ(count, 3) << "frames " << start << ".." << start + 6;
    }
}

struct SnrCase {
    const char* name;
    Signal signal;
    int channels;
    std::uint32_t kbps;
    double floorDb; // well below what the encoder reaches, far above a broken one
};

// SNR of 1 s of 44.1 kHz 16-bit material. White noise is limited by the
// subbands the allocation table leaves out (at 48 kbit/s mono only 8 of 32
// subbands are coded, so at most 10 log10(32/24) = 1.25 dB is reachable).
TEST(AudioDecoderCheck, DecodedSignalIsCloseToTheSource)
{
    if (!ffmpegAvailable())
        GTEST_SKIP() << "ffmpeg is not installed";
    const SnrCase cases[] = {
        {"tone, stereo 224 kbit/s", Signal::Tone, 2, 224, 40.0},
        {"two tones, stereo 224 kbit/s", Signal::TwoTone, 2, 224, 40.0},
        {"noise, stereo 224 kbit/s", Signal::Noise, 2, 224, 4.0},
        {"tone, mono 48 kbit/s", Signal::Tone, 1, 48, 30.0},
        {"two tones, mono 48 kbit/s", Signal::TwoTone, 1, 48, 25.0},
        {"noise, mono 48 kbit/s", Signal::Noise, 1, 48, 0.8},
    };
    TempDir dir;
    std::vector<std::string> paths;
    std::vector<std::vector<std::int16_t>> sources;
    for (const SnrCase& c : cases) {
        sources.push_back(makeSignal(c.signal, c.channels, 44100, 44100));
        MemoryAudioStream stream(toBytes(sources.back(), 16), c.channels, 16, 44100);
        RecordingOwner owner;
        ConversionContext context;
        prepareContext(context, stream, &owner, 2, c.kbps);
        paths.push_back(dir.file(std::to_string(paths.size()) + ".mp2"));
        AudioEncoder encoder;
        encoder.EncodeAudioStream(paths.back(), context);
    }
    const std::vector<Decoded> decoded = decodeWithFfmpeg(paths, dir.path().string());
    ASSERT_EQ(decoded.front().messages, "");
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const SnrCase& c = cases[i];
        for (int ch = 0; ch < c.channels; ++ch) {
            int delay = 0;
            const double snr = bestSnrDb(sources[i], decoded[i].pcm, c.channels, ch, 1200, &delay);
            std::cout << "SNR " << c.name << ", channel " << ch << ": " << snr << " dB (delay "
                      << delay << ")\n";
            ::testing::Test::RecordProperty(
                std::string("snr ") + c.name + " ch" + std::to_string(ch), std::to_string(snr));
            EXPECT_GT(snr, c.floorDb) << c.name << ", channel " << ch;
        }
    }
}

// Requests a stop from inside the pump of the given frame (1-based).
class StoppingOwner : public RecordingOwner {
public:
    explicit StoppingOwner(int frame) : m_frame(frame) {}
    void onPump() override
    {
        if (++m_pumps == m_frame)
            requestStop();
    }

private:
    int m_frame;
    int m_pumps = 0;
};

TEST(AudioDecoderCheck, AStopLeavesWholeFramesThatDecodeCleanly)
{
    TempDir dir;
    const auto pcm = makeSignal(Signal::TwoTone, 2, 44100, 1152 * 20);
    for (int stopFrame : {0, 1, 2, 7}) {
        SCOPED_TRACE(stopFrame);
        MemoryAudioStream stream(toBytes(pcm, 16), 2, 16, 44100);
        StoppingOwner owner(stopFrame);
        if (stopFrame == 0)
            owner.requestStop(); // before the first frame is coded
        ConversionContext context;
        prepareContext(context, stream, &owner, 2, 224);
        const std::string path = dir.file("stop" + std::to_string(stopFrame) + ".mp2");
        AudioEncoder encoder;
        encoder.EncodeAudioStream(path, context);
        const auto bytes = readFile(path);
        const FrameWalk walk = walkFrames(bytes);
        ASSERT_TRUE(walk.ok) << walk.problem;
        // The stop is seen at the next frame's poll: the frame in whose pump
        // it arrived is still written whole.
        EXPECT_EQ(walk.frames.size(), std::size_t(stopFrame));
        EXPECT_TRUE(owner.boxes.empty());
        if (stopFrame == 0) {
            EXPECT_TRUE(bytes.empty());
            continue;
        }
        if (!ffmpegAvailable())
            continue;
        // ffmpeg's demuxer refuses any file of a single frame (it looks for a
        // second header to confirm the first), so that frame is decoded twice.
        std::string decodePath = path;
        int decodedFrames = stopFrame;
        if (stopFrame == 1) {
            decodePath = dir.file("stop1twice.mp2");
            std::ofstream twice(decodePath, std::ios::binary);
            twice.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
            twice.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
            decodedFrames = 2;
        }
        const Decoded decoded = decodeWithFfmpeg(decodePath, dir.path().string());
        EXPECT_EQ(decoded.messages, "");
        EXPECT_EQ(decoded.pcm.size(), std::size_t(decodedFrames) * 1152 * 2);
    }
}

// A job must not hear the end of the job before it: the filterbank history
// starts from silence in every job.
TEST(AudioDecoderCheck, TheSameSourceGivesTheSameStreamWhateverRanBefore)
{
    TempDir dir;
    const auto loud = makeSignal(Signal::Noise, 2, 44100, 1152 * 5, 0.9);
    const auto quiet = makeSignal(Signal::Tone, 2, 44100, 1152 * 5, 0.1);
    AudioEncoder encoder;
    auto encode = [&](AudioEncoder& e, const std::vector<std::int16_t>& pcm,
                      const std::string& name) {
        MemoryAudioStream stream(toBytes(pcm, 16), 2, 16, 44100);
        RecordingOwner owner;
        ConversionContext context;
        prepareContext(context, stream, &owner, 2, 224);
        e.EncodeAudioStream(dir.file(name), context);
        return readFile(dir.file(name));
    };
    const auto first = encode(encoder, quiet, "first.mp2");
    encode(encoder, loud, "loud.mp2");
    const auto second = encode(encoder, quiet, "second.mp2");
    AudioEncoder fresh;
    const auto alone = encode(fresh, quiet, "alone.mp2");
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first, second);
    EXPECT_EQ(first, alone);
}

// Real AVI files read through the AVI reader, as the driver hands them over.
TEST(AudioDecoderCheck, FixtureFilesConvertAndDecodeCleanly)
{
    struct Fixture {
        const char* name;
        int channels;
    };
    const Fixture fixtures[] = {
        {"rgb24_s16_stereo_44k.avi", 2},
        {"pal8_u8_mono_11k.avi", 1},
        {"bgra32_s16_stereo_22k.avi", 2},
        {"rgb555_s16_mono_22k.avi", 1},
    };
    TempDir dir;
    std::vector<std::string> paths;
    std::vector<std::size_t> frameCounts;
    for (const Fixture& f : fixtures) {
        SCOPED_TRACE(f.name);
        std::string error;
        auto file = AviFile::open(testing::fixturePath(f.name), &error);
        ASSERT_TRUE(file) << error;
        RecordingOwner owner;
        ConversionContext context;
        context.settings.audioLayer = 2;
        context.settings.audioBitrateKbps = 224;
        context.source.audio = file->getStream(kStreamTypeAudio, 0);
        ASSERT_NE(context.source.audio, nullptr);
        context.source.audioInfo = context.source.audio->info();
        const auto& format = context.source.audio->format();
        std::memcpy(&context.source.audioFormat, format.data(),
                    std::min(format.size(), sizeof(WaveFormatEx)));
        context.owner = &owner;
        ASSERT_EQ(context.source.audioFormat.nChannels, f.channels);
        paths.push_back(dir.file(std::to_string(paths.size()) + ".mp2"));
        AudioEncoder encoder;
        encoder.EncodeAudioStream(paths.back(), context);
        EXPECT_TRUE(owner.boxes.empty());
        EXPECT_EQ(context.counters.corruptAudioSamples, 0u);
        const std::size_t values = std::size_t(context.source.audioInfo.length) *
                                   repeat(context.source.audioFormat.nSamplesPerSec);
        frameCounts.push_back((values + 1151) / 1152);
        const FrameWalk walk = walkFrames(readFile(paths.back()));
        ASSERT_TRUE(walk.ok) << walk.problem;
        EXPECT_EQ(walk.frames.size(), frameCounts.back());
        EXPECT_GT(frameCounts.back(), 0u);
    }
    if (!ffmpegAvailable())
        GTEST_SKIP() << "ffmpeg is not installed";
    const std::vector<Decoded> decoded = decodeWithFfmpeg(paths, dir.path().string());
    ASSERT_EQ(decoded.front().messages, "");
    // 224 kbit/s is a two-channel rate: the mono fixtures are coded in both.
    for (std::size_t i = 0; i < paths.size(); ++i)
        EXPECT_EQ(decoded[i].pcm.size(), frameCounts[i] * 1152 * 2) << fixtures[i].name;
}

TEST(AudioDecoderCheck, JointStereoStreamsDecodeCleanly)
{
    if (!ffmpegAvailable())
        GTEST_SKIP() << "ffmpeg is not installed";
    TempDir dir;
    std::vector<std::string> paths;
    std::vector<int> layers;
    const auto pcm = makeSignal(Signal::Noise, 2, 44100, 44100 / 2);
    for (auto [layer, kbps] : {std::pair{2, 112u}, std::pair{2, 128u}, std::pair{1, 192u}}) {
        MemoryAudioStream stream(toBytes(pcm, 16), 2, 16, 44100);
        RecordingOwner owner;
        ConversionContext context;
        prepareContext(context, stream, &owner, layer, kbps, /*jointStereo=*/1);
        paths.push_back(dir.file(std::to_string(paths.size()) + ".mp2"));
        AudioEncoder encoder;
        encoder.EncodeAudioStream(paths.back(), context);
        EXPECT_TRUE(owner.boxes.empty());
        const FrameWalk walk = walkFrames(readFile(paths.back()));
        ASSERT_TRUE(walk.ok) << walk.problem;
        // Noise needs more than these rates give: the frames go joint.
        int joint = 0;
        for (const FrameInfo& f : walk.frames)
            joint += (f.header[3] >> 6) == 1;
        EXPECT_GT(joint, 0) << "layer " << layer << " " << kbps;
        layers.push_back(layer);
    }
    const std::vector<Decoded> decoded = decodeWithFfmpeg(paths, dir.path().string());
    EXPECT_EQ(decoded.front().messages, "");
    for (std::size_t i = 0; i < paths.size(); ++i) {
        const double snr = bestSnrDb(pcm, decoded[i].pcm, 2, 0, 1200);
        EXPECT_GT(snr, 0.5) << "stream " << i;
    }
}

} // namespace
} // namespace kestrel::audio_testing
