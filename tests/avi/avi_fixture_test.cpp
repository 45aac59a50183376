// SPDX-License-Identifier: GPL-2.0-or-later
// The third-party fixtures: header facts, undecodable formats, and every pixel
// and audio byte compared with what ffmpeg decodes (skipped without ffmpeg).
#include "avi_test_util.h"
#include "avi/avi_file.h"
#include "support/recording_owner.h"

#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>

namespace kestrel::testing {
namespace {

// Every row of one table drives a header test, and two filters pick the rows that also go through
// a pixel test and an audio test. Those two run ffmpeg through a shell, capture its raw output in
// memory and compare it with what the streams of an opened file serve. Each test opens its own
// file and shares nothing with the others but the constant table.
struct Fixture {
    const char* file;
    std::uint32_t width, height;
    int bits; // of the DIBs the frame reader hands out (compressed video: 24)
    // The frame rate is rate / scale, so 30000 / 1001 means about 29.97 frames per second.
    std::uint32_t frames, rate, scale;
    // Audio: format tag 0 = no audio stream.
    std::uint16_t tag, channels;
    std::uint32_t sampleRate;
    std::uint16_t sampleBits;
    // Counted per channel: 12 frames at 15 fps last 0.8 s, which at 44100 Hz is 35280 for mono and
    // stereo alike. The ADPCM row's 18 is the stream's own length, not a count of decoded samples.
    std::uint32_t samples;
};

// Audio and video lengths are independent: the last row has 0.34 s of audio beside about 0.367 s
// of video.
const Fixture kFixtures[] = {
    {"rgb24_s16_stereo_44k.avi", 96, 64, 24, 12, 15, 1, 1, 2, 44100, 16, 35280},
    {"pal8_u8_mono_11k.avi", 96, 64, 8, 12, 15, 1, 1, 1, 11025, 8, 8820},
    {"rgb555_s16_mono_22k.avi", 96, 64, 16, 12, 15, 1, 1, 1, 22050, 16, 17640},
    {"bgra32_s16_stereo_22k.avi", 96, 64, 32, 12, 15, 1, 1, 2, 22050, 16, 17640},
    {"rgb24_noaudio.avi", 96, 64, 24, 12, 15, 1, 0, 0, 0, 0, 0},
    {"rgb24_s16_stereo_48k.avi", 96, 64, 24, 12, 15, 1, 1, 2, 48000, 16, 38400},
    {"rgb24_adpcm_mono_44k.avi", 96, 64, 24, 12, 15, 1, 2, 1, 44100, 4, 18},
    {"mjpeg_s16_mono_44k.avi", 96, 64, 24, 12, 15, 1, 1, 1, 44100, 16, 35280},
    {"yuy2_s16_mono_44k.avi", 96, 64, 24, 12, 15, 1, 1, 1, 44100, 16, 35280},
    {"odd_321x241_rgb24_25fps.avi", 321, 241, 24, 5, 25, 1, 0, 0, 0, 0, 0},
    {"rgb24_60fps_s16_mono_44k.avi", 64, 48, 24, 30, 60, 1, 1, 1, 44100, 16, 22050},
    {"rgb24_10fps.avi", 64, 48, 24, 10, 10, 1, 0, 0, 0, 0, 0},
    {"ntsc_352x240_2997_s16_stereo_44k.avi", 352, 240, 24, 11, 30000, 1001, 1, 2, 44100, 16, 14994},
};

bool haveFfmpeg()
{
    return std::system("command -v ffmpeg >/dev/null 2>&1") == 0;
}

Bytes runCapture(const std::string& command)
{
    Bytes out;
    std::FILE* p = ::popen(command.c_str(), "r");
    if (!p) {
        return out;
    }
    std::uint8_t buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) {
        out.insert(out.end(), buf, buf + n);
    }
    ::pclose(p);
    return out;
}

// Compressed sources: decoded, so compared with a tolerance by the codec
// tests rather than pixel for pixel here.
bool coded(const Fixture& f)
{
    const std::string name = f.file;
    return name == "mjpeg_s16_mono_44k.avi" || name == "yuy2_s16_mono_44k.avi";
}

std::vector<Fixture> decodable()
{
    std::vector<Fixture> v;
    for (const Fixture& f : kFixtures) {
        if (f.bits != 0 && !coded(f)) {
            v.push_back(f);
        }
    }
    return v;
}

std::vector<Fixture> withPcm()
{
    std::vector<Fixture> v;
    for (const Fixture& f : kFixtures) {
        if (f.tag == 1) {
            v.push_back(f);
        }
    }
    return v;
}

std::string fixtureName(const ::testing::TestParamInfo<Fixture>& p)
{
    std::string n = p.param.file;
    n = n.substr(0, n.find('.'));
    for (char& c : n) {
        if (!std::isalnum(static_cast<unsigned char>(c))) {
            c = '_';
        }
    }
    return n;
}

// Separate classes let each test be instantiated with its own set of rows.
class AviFixture : public ::testing::TestWithParam<Fixture> {};
class AviFixturePixels : public ::testing::TestWithParam<Fixture> {};
class AviFixturePcm : public ::testing::TestWithParam<Fixture> {};

TEST_P(AviFixture, ReadsAsTheReadmeSays)
{
    const Fixture& f = GetParam();
    std::string error;
    auto file = AviFile::open(fixturePath(f.file), &error);
    ASSERT_TRUE(file) << error;
    const AviFileInfo& info = file->info();
    EXPECT_EQ(info.width, f.width);
    EXPECT_EQ(info.height, f.height);
    EXPECT_EQ(info.length, f.frames);
    EXPECT_EQ(info.rate, f.rate);
    EXPECT_EQ(info.scale, f.scale);

    AviStream* video = file->getStream(kStreamTypeVideo, 0);
    ASSERT_TRUE(video);
    auto reader = video->openFrameReader();
    ASSERT_TRUE(reader);
    const std::uint8_t* frame0 = reader->getFrame(0);
    if (f.bits == 0) {
        EXPECT_EQ(frame0, nullptr) << "a compressed format must not decode";
    } else {
        ASSERT_TRUE(frame0);
        const BitmapInfoHeader h = dibHeader(frame0);
        EXPECT_EQ(h.biBitCount, f.bits);
        EXPECT_EQ(h.biWidth, std::int32_t(f.width));
        EXPECT_EQ(h.biHeight, std::int32_t(f.height)); // top-down sources come back bottom-up
        EXPECT_EQ(h.biCompression, 0u);
        if (f.bits == 8) {
            EXPECT_EQ(h.biClrUsed, 256u);
        }
    }

    AviStream* audio = file->getStream(kStreamTypeAudio, 0);
    if (f.tag == 0) {
        EXPECT_EQ(audio, nullptr);
        return;
    }
    ASSERT_TRUE(audio);
    std::int32_t size = 0;
    ASSERT_EQ(audio->readFormat(nullptr, &size), 0);
    EXPECT_GE(size, 16);
    WaveFormatEx w{};
    std::int32_t wsize = sizeof w;
    ASSERT_EQ(audio->readFormat(&w, &wsize), 0);
    EXPECT_EQ(w.wFormatTag, f.tag);
    EXPECT_EQ(w.nChannels, f.channels);
    EXPECT_EQ(w.nSamplesPerSec, f.sampleRate);
    EXPECT_EQ(w.wBitsPerSample, f.sampleBits);
    EXPECT_EQ(audio->info().length, f.samples);
}

// Every decodable frame, pixel for pixel, against ffmpeg's decode in the same
// pixel format (8-bit through the palette to BGR).
TEST_P(AviFixturePixels, MatchFfmpeg)
{
    const Fixture& f = GetParam();
    if (!haveFfmpeg()) {
        GTEST_SKIP() << "ffmpeg not installed";
    }
    const char* pixFmt = f.bits == 8    ? "bgr24"
                         : f.bits == 16 ? "rgb555le"
                         : f.bits == 24 ? "bgr24"
                                        : "bgra";
    const std::size_t outBpp = f.bits == 8 ? 3 : std::size_t(f.bits / 8);
    const Bytes ref =
        runCapture("ffmpeg -v error -i '" + fixturePath(f.file) +
                   "' -map 0:v -fps_mode passthrough -f rawvideo -pix_fmt " + pixFmt + " -");
    const std::size_t frameBytes = f.width * f.height * outBpp;
    ASSERT_EQ(ref.size(), frameBytes * f.frames);

    auto file = AviFile::open(fixturePath(f.file));
    ASSERT_TRUE(file);
    auto reader = file->getStream(kStreamTypeVideo, 0)->openFrameReader();
    for (std::uint32_t k = 0; k < f.frames; ++k) {
        const std::uint8_t* dib = reader->getFrame(k);
        ASSERT_TRUE(dib);
        for (std::uint32_t y = 0; y < f.height; ++y) {
            // ffmpeg's rows run top to bottom, ours bottom-up.
            const std::uint8_t* ours = dibRow(dib, int(f.height - 1 - y));
            const std::uint8_t* theirs = ref.data() + k * frameBytes + y * f.width * outBpp;
            for (std::uint32_t x = 0; x < f.width; ++x) {
                std::uint8_t px[4];
                if (f.bits == 8) {
                    std::memcpy(px, dib + 40 + 4 * std::size_t(ours[x]), 3);
                } else {
                    std::memcpy(px, ours + x * outBpp, outBpp);
                }
                ASSERT_EQ(0, std::memcmp(px, theirs + x * outBpp, outBpp))
                    << "frame " << k << " x " << x << " y " << y;
            }
        }
    }
}

TEST_P(AviFixturePcm, MatchesFfmpeg)
{
    const Fixture& f = GetParam();
    if (!haveFfmpeg()) {
        GTEST_SKIP() << "ffmpeg not installed";
    }
    const Bytes ref =
        runCapture("ffmpeg -v error -i '" + fixturePath(f.file) + "' -map 0:a -c:a copy -f " +
                   (f.sampleBits == 8 ? "u8" : "s16le") + " -");
    auto file = AviFile::open(fixturePath(f.file));
    ASSERT_TRUE(file);
    AviStream* audio = file->getStream(kStreamTypeAudio, 0);
    Bytes ours;
    std::uint8_t block[4608];
    for (std::int64_t pos = 0;;) {
        std::int32_t bytes = 0, samples = 0;
        ASSERT_EQ(audio->read(pos, 2304, block, sizeof block, &bytes, &samples), 0);
        if (samples == 0) {
            break;
        }
        ours.insert(ours.end(), block, block + bytes);
        pos += samples;
    }
    EXPECT_EQ(ours.size(), ref.size());
    EXPECT_TRUE(ours == ref);
}

INSTANTIATE_TEST_SUITE_P(Readme, AviFixture, ::testing::ValuesIn(kFixtures), fixtureName);
INSTANTIATE_TEST_SUITE_P(Readme, AviFixturePixels, ::testing::ValuesIn(decodable()), fixtureName);
INSTANTIATE_TEST_SUITE_P(Readme, AviFixturePcm, ::testing::ValuesIn(withPcm()), fixtureName);

} // namespace
} // namespace kestrel::testing
