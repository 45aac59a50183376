// SPDX-License-Identifier: GPL-2.0-or-later
// The codec layer behind the frame reader and the audio stream, on sources
// ffmpeg makes at test time (skipped when ffmpeg or one of its encoders is
// missing): every frame decodes, in display order, close to ffmpeg's own
// decode; random access gives the same pictures as decoding in order;
// damaged frames are frames that cannot be decoded; audio comes out as
// 44.1 kHz 16-bit PCM of the right length and content.
#include "avi/audio_decoder.h"
#include "avi/avi_file.h"
#include "support/recording_owner.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace kestrel::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes runCapture(const std::string& command)
{
    Bytes out;
    std::FILE* p = ::popen(command.c_str(), "r");
    if (!p)
        return out;
    std::uint8_t buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        out.insert(out.end(), buf, buf + n);
    ::pclose(p);
    return out;
}

// Empty when ffmpeg can make the source; else why not.
std::string missingEncoder(const std::string& encoder)
{
    static const std::string encoders = [] {
        const Bytes b = runCapture("ffmpeg -hide_banner -encoders 2>/dev/null");
        return std::string(b.begin(), b.end());
    }();
    if (encoders.empty())
        return "ffmpeg not installed";
    if (encoders.find(" " + encoder + " ") == std::string::npos)
        return "ffmpeg has no " + encoder + " encoder";
    return "";
}

bool make(const std::string& args, const std::string& path)
{
    return std::system(("ffmpeg -v error -y " + args + " '" + path + "'").c_str()) == 0;
}

// Luma (BT.601 weights) of a packed BGR row set, for comparing pictures
// where chroma interpolation may differ.
double psnrY(const std::uint8_t* a, const std::uint8_t* b, std::size_t pixels)
{
    double sum = 0;
    for (std::size_t i = 0; i < pixels; ++i) {
        const double ya = 0.114 * a[3 * i] + 0.587 * a[3 * i + 1] + 0.299 * a[3 * i + 2];
        const double yb = 0.114 * b[3 * i] + 0.587 * b[3 * i + 1] + 0.299 * b[3 * i + 2];
        sum += (ya - yb) * (ya - yb);
    }
    const double mse = sum / double(pixels);
    return mse < 1e-9 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

// A DIB's rows top-down without padding.
Bytes topDown(const std::uint8_t* dib, int w, int h)
{
    const std::size_t stride = (std::size_t(w) * 3 + 3) & ~std::size_t(3);
    Bytes out(std::size_t(w) * h * 3);
    for (int y = 0; y < h; ++y)
        std::memcpy(out.data() + std::size_t(y) * w * 3, dib + 40 + std::size_t(h - 1 - y) * stride,
                    std::size_t(w) * 3);
    return out;
}

// encoder is the name looked up in ffmpeg's list, and args must select that same encoder or the
// skip check tests the wrong thing. fourcc is what the file's video format must carry in its
// compression field.
struct VideoCase {
    const char* name;
    const char* encoder;
    int width, height, frames;
    const char* args;
    const char* fourcc;
};

// A new entry needs at least four frames, because the random access order below asks for frame 3
// by number.
const VideoCase kVideoCases[] = {
    {"mjpeg", "mjpeg", 160, 120, 24, "-c:v mjpeg -q:v 3", "MJPG"},
    {"dv", "dvvideo", 720, 576, 6, "-c:v dvvideo -pix_fmt yuv420p", "dvsd"},
    {"mpeg4_bframes", "mpeg4", 160, 120, 40, "-c:v mpeg4 -bf 2 -g 12 -q:v 4", "FMP4"},
    {"h264_bframes", "libx264", 160, 120, 40,
     "-c:v libx264 -bf 3 -g 12 -pix_fmt yuv420p -preset fast", "H264"},
    {"yuy2", "rawvideo", 160, 120, 10, "-c:v rawvideo -pix_fmt yuyv422 -tag:v YUY2", "YUY2"},
    {"uyvy", "rawvideo", 160, 120, 10, "-c:v rawvideo -pix_fmt uyvy422 -tag:v UYVY", "UYVY"},
    {"i420", "rawvideo", 160, 120, 10, "-c:v rawvideo -pix_fmt yuv420p -tag:v I420", "I420"},
};

class CodecVideo : public ::testing::TestWithParam<VideoCase> {
protected:
    void SetUp() override
    {
        const VideoCase& c = GetParam();
        const std::string why = missingEncoder(c.encoder);
        if (!why.empty())
            GTEST_SKIP() << why;
        path = dir.file(std::string(c.name) + ".avi");
        char source[160];
        std::snprintf(source, sizeof source, "-f lavfi -i testsrc2=size=%dx%d:rate=25 -frames:v %d",
                      c.width, c.height, c.frames);
        ASSERT_TRUE(make(std::string(source) + " " + c.args, path));
        frameBytes = std::size_t(c.width) * c.height * 3;
        reference = runCapture("ffmpeg -v error -i '" + path +
                               "' -map 0:v -fps_mode passthrough -f rawvideo -pix_fmt bgr24 -");
    }
    TempDir dir;
    std::string path;
    std::size_t frameBytes = 0;
    Bytes reference;
};

TEST_P(CodecVideo, DecodesEveryFrameInDisplayOrder)
{
    const VideoCase& c = GetParam();
    auto file = AviFile::open(path);
    ASSERT_TRUE(file);
    AviStream* video = file->getStream(kStreamTypeVideo, 0);
    ASSERT_TRUE(video);
    EXPECT_EQ(std::memcmp(video->format().data() + 16, c.fourcc, 4), 0);
    ASSERT_EQ(video->info().length, std::uint32_t(c.frames));
    ASSERT_EQ(reference.size(), frameBytes * std::size_t(c.frames));

    auto reader = video->openFrameReader();
    ASSERT_TRUE(reader);
    std::vector<Bytes> pictures;
    for (int k = 0; k < c.frames; ++k) {
        const std::uint8_t* dib = reader->getFrame(k);
        ASSERT_TRUE(dib) << "frame " << k;
        BitmapInfoHeader h;
        std::memcpy(&h, dib, sizeof h);
        ASSERT_EQ(h.biBitCount, 24);
        ASSERT_EQ(h.biCompression, 0u);
        ASSERT_EQ(h.biWidth, c.width);
        ASSERT_EQ(h.biHeight, c.height);
        pictures.push_back(topDown(dib, c.width, c.height));
        // The pattern moves every frame: a picture one frame off scores far
        // below this.
        EXPECT_GT(psnrY(pictures.back().data(), reference.data() + std::size_t(k) * frameBytes,
                        frameBytes / 3),
                  40.0)
            << "frame " << k;
    }
    EXPECT_EQ(reader->getFrame(c.frames), nullptr);
    EXPECT_EQ(reader->getFrame(-1), nullptr);

    // Random access, backwards and forwards, gives the same pictures.
    const int n = c.frames;
    const int order[] = {n - 1, 0, n / 2, n / 2 - 1, 3, n - 2, 1, n / 3, n - 1, 2};
    for (int k : order) {
        const std::uint8_t* dib = reader->getFrame(k);
        ASSERT_TRUE(dib) << "frame " << k;
        EXPECT_EQ(topDown(dib, c.width, c.height), pictures[std::size_t(k)]) << "frame " << k;
    }
}

// The case name becomes part of the test name, so GoogleTest requires it to be unique and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Codecs, CodecVideo, ::testing::ValuesIn(kVideoCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Overwrites the data of the k-th video chunk ("00dc") with bytes no decoder
// takes for a picture.
void damage(const std::string& path, int k)
{
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const std::size_t movi = bytes.find("movi");
    std::size_t at = movi;
    for (int i = 0; i <= k; ++i)
        at = bytes.find("00dc", at + 4);
    ASSERT_NE(at, std::string::npos);
    std::uint32_t size = 0;
    std::memcpy(&size, bytes.data() + at + 4, 4);
    f.seekp(std::streamoff(at + 8));
    for (std::uint32_t i = 0; i < size; ++i)
        f.put(char(i * 7 + 3));
}

TEST(CodecDamage, ADamagedFrameCannotBeDecodedAndTheRestCan)
{
    const std::string why = missingEncoder("mjpeg");
    if (!why.empty())
        GTEST_SKIP() << why;
    const struct {
        const char* args;
        bool intraOnly;
    } cases[] = {{"-c:v mjpeg -q:v 3", true}, {"-c:v mpeg4 -bf 2 -g 6 -q:v 4", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        TempDir dir;
        const std::string path = dir.file("damaged.avi");
        ASSERT_TRUE(make(
            std::string("-f lavfi -i testsrc2=size=96x64:rate=25 -frames:v 18 ") + c.args, path));
        damage(path, 7);
        auto file = AviFile::open(path);
        ASSERT_TRUE(file);
        auto reader = file->getStream(kStreamTypeVideo, 0)->openFrameReader();
        int decoded = 0;
        for (int pass = 0; pass < 2; ++pass) {
            for (int k = 0; k < 18; ++k) {
                const std::uint8_t* dib = reader->getFrame(pass ? 17 - k : k);
                if (c.intraOnly && (pass ? 17 - k : k) == 7) {
                    EXPECT_EQ(dib, nullptr);
                }
                decoded += dib != nullptr;
            }
        }
        // Intra-only: exactly the damaged frame is missing. Predicted: the
        // decoder conceals what it can; at least the pictures of the other
        // groups come out.
        if (c.intraOnly)
            EXPECT_EQ(decoded, 2 * 17);
        else
            EXPECT_GE(decoded, 2 * 12);
    }
}

// inputRate is both the rate of the generated sine and the rate expected in the file, so args must
// not set another. channels is what comes out, not what is stored: the six-channel cases expect 2.
struct AudioCase {
    const char* name;
    const char* encoder;
    const char* args; // after a 48 kHz (or -ar) sine input
    int inputRate;
    int channels; // delivered
};

// The rates lie below, at and above 44100. The two cases at 44100 are here for their sample
// coding: they need decoding but no resampling.
const AudioCase kAudioCases[] = {
    {"mp3", "libmp3lame", "-c:a libmp3lame -b:a 128k -ac 2", 48000, 2},
    {"ac3_5_1", "ac3", "-c:a ac3 -ac 6", 48000, 2},
    {"adpcm_ms", "adpcm_ms", "-c:a adpcm_ms -ac 2", 22050, 2},
    {"adpcm_ima", "adpcm_ima_wav", "-c:a adpcm_ima_wav -ac 1", 44100, 1},
    {"pcm_48k", "pcm_s16le", "-c:a pcm_s16le -ac 2", 48000, 2},
    {"pcm_32k", "pcm_s16le", "-c:a pcm_s16le -ac 2", 32000, 2},
    {"pcm_96k", "pcm_s16le", "-c:a pcm_s16le -ac 1", 96000, 1},
    {"pcm_s24", "pcm_s24le", "-c:a pcm_s24le -ac 2", 48000, 2},
    {"pcm_f32", "pcm_f32le", "-c:a pcm_f32le -ac 1", 44100, 1},
    {"extensible_5_1", "pcm_s16le", "-c:a pcm_s16le -ac 6", 48000, 2},
};

class CodecAudio : public ::testing::TestWithParam<AudioCase> {};

TEST_P(CodecAudio, DeliversPcmAt44100OfTheRightLengthAndContent)
{
    const AudioCase& c = GetParam();
    const std::string why = missingEncoder(c.encoder);
    if (!why.empty())
        GTEST_SKIP() << why;
    TempDir dir;
    const std::string path = dir.file(std::string(c.name) + ".avi");
    char input[200];
    std::snprintf(input, sizeof input,
                  "-f lavfi -i testsrc2=size=64x48:rate=25 -f lavfi -i sine=f=997:r=%d -t 2 "
                  "-c:v mjpeg",
                  c.inputRate);
    ASSERT_TRUE(make(std::string(input) + " " + c.args, path));

    auto file = AviFile::open(path);
    ASSERT_TRUE(file);
    AviStream* source = file->getStream(kStreamTypeAudio, 0);
    ASSERT_TRUE(source);
    const AudioDelivery plan = planAudio(source->format(), Resampling::Repeat);
    EXPECT_EQ(plan.kind, AudioDelivery::Kind::Decoded) << plan.action;
    EXPECT_EQ(plan.channels, c.channels);
    EXPECT_EQ(plan.sourceRate, std::uint32_t(c.inputRate));
    EXPECT_EQ(plan.action.find("resampled") != std::string::npos, c.inputRate != 44100)
        << plan.action;

    std::string error;
    auto pcm = openDecodedAudio(*source, &error);
    ASSERT_TRUE(pcm) << error;
    WaveFormatEx w{};
    std::int32_t size = sizeof w;
    ASSERT_EQ(pcm->readFormat(&w, &size), 0);
    EXPECT_EQ(w.wFormatTag, 1);
    EXPECT_EQ(w.nSamplesPerSec, 44100u);
    EXPECT_EQ(w.wBitsPerSample, 16);
    EXPECT_EQ(w.nChannels, c.channels);

    // ffmpeg's own decode, resampled and mixed down by it.
    const Bytes refBytes = runCapture("ffmpeg -v error -i '" + path + "' -map 0:a -ar 44100 -ac " +
                                      std::to_string(c.channels) + " -f s16le -");
    const std::size_t refSamples = refBytes.size() / 2 / std::size_t(c.channels);
    // Codec frames may end a little past the source: within 2 of them.
    EXPECT_NEAR(double(pcm->info().length), double(refSamples), 2.0 * 1536);

    std::vector<std::int16_t> ours(std::size_t(pcm->info().length) * std::size_t(c.channels));
    std::int64_t at = 0;
    while (at < std::int64_t(pcm->info().length)) {
        std::int32_t bytes = 0;
        std::int32_t samples = 0;
        ASSERT_EQ(pcm->read(at, 1152, ours.data() + at * c.channels,
                            std::int32_t(2 * c.channels * 1152), &bytes, &samples),
                  0);
        ASSERT_GT(samples, 0);
        at += samples;
    }
    // Same audio, in time (no lag): the difference is resampler detail.
    const auto* ref = reinterpret_cast<const std::int16_t*>(refBytes.data());
    const std::size_t n = std::min(ours.size(), refBytes.size() / 2);
    double signal = 0, noise = 0;
    for (std::size_t i = n / 8; i < n - n / 8; ++i) {
        signal += double(ref[i]) * ref[i];
        noise += (double(ours[i]) - ref[i]) * (double(ours[i]) - ref[i]);
    }
    ASSERT_GT(signal, 0.0);
    EXPECT_GT(10 * std::log10(signal / std::max(noise, 1.0)), 40.0);

    // Reading again from the start gives the same samples.
    std::vector<std::int16_t> again(1152 * std::size_t(c.channels));
    std::int32_t bytes = 0, samples = 0;
    ASSERT_EQ(pcm->read(0, 1152, again.data(), std::int32_t(again.size() * 2), &bytes, &samples),
              0);
    EXPECT_TRUE(std::equal(again.begin(), again.end(), ours.begin()));
}

INSTANTIATE_TEST_SUITE_P(Codecs, CodecAudio, ::testing::ValuesIn(kAudioCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The resampling filter: 22.05 kHz tones keep their level and their image
// at 22050 - f (what repetition leaves audible) is far below them.
TEST(CodecResampling, FilterKeepsThePassbandAndRejectsImages)
{
    const std::string why = missingEncoder("pcm_s16le");
    if (!why.empty())
        GTEST_SKIP() << why;
    for (int tone : {1000, 5000, 9000}) {
        SCOPED_TRACE(tone);
        TempDir dir;
        const std::string path = dir.file("tone.avi");
        ASSERT_TRUE(make("-f lavfi -i testsrc2=size=64x48:rate=25 -f lavfi -i "
                         "'aevalsrc=0.5*sin(2*PI*" +
                             std::to_string(tone) +
                             "*t):s=22050' -t 1 -c:v mjpeg -c:a pcm_s16le -ac 1",
                         path));
        auto file = AviFile::open(path);
        ASSERT_TRUE(file);
        AviStream* source = file->getStream(kStreamTypeAudio, 0);
        EXPECT_EQ(planAudio(source->format(), Resampling::Filter).kind,
                  AudioDelivery::Kind::Decoded);
        EXPECT_EQ(planAudio(source->format(), Resampling::Repeat).kind,
                  AudioDelivery::Kind::Direct);
        auto pcm = openDecodedAudio(*source);
        ASSERT_TRUE(pcm);
        ASSERT_EQ(pcm->info().length, 44100u);
        std::vector<std::int16_t> out(44100);
        std::int32_t bytes = 0, samples = 0;
        for (std::int64_t at = 0; at < 44100; at += samples) {
            ASSERT_EQ(pcm->read(at, 2304, out.data() + at, 4608, &bytes, &samples), 0);
            ASSERT_GT(samples, 0);
        }
        // Level of a frequency over the middle half second (Hann window).
        auto level = [&](double f) {
            double re = 0, im = 0, wsum = 0;
            for (int i = 11025; i < 33075; ++i) {
                const double w = 0.5 - 0.5 * std::cos(2 * M_PI * (i - 11025) / 22050.0);
                re += w * out[std::size_t(i)] * std::cos(2 * M_PI * f * i / 44100);
                im += w * out[std::size_t(i)] * std::sin(2 * M_PI * f * i / 44100);
                wsum += w;
            }
            return 2 * std::hypot(re, im) / wsum;
        };
        const double expected = 0.5 * 32767;
        EXPECT_NEAR(20 * std::log10(level(tone) / expected), 0.0, 0.5);
        EXPECT_LT(20 * std::log10(level(22050 - tone) / expected), -60.0);
    }
}

} // namespace
} // namespace kestrel::testing
