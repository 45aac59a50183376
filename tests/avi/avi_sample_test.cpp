// SPDX-License-Identifier: GPL-2.0-or-later
// The sample writer behind `kestrel sample`: its pictures and tone come back
// through our reader, and ffmpeg (when installed) decodes the same pixels.
#include "avi/avi_file.h"
#include "avi/avi_sample.h"
#include "avi_test_util.h"
#include "support/recording_owner.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kestrel::testing {
namespace {

// Pixel (x, y from the top) of a decoded DIB as R, G, B.
void dibPixel(const std::uint8_t* dib, int x, int y, std::uint8_t rgb[3])
{
    const BitmapInfoHeader h = dibHeader(dib);
    const std::uint8_t* row = dibRow(dib, h.biHeight - 1 - y);
    switch (h.biBitCount) {
    case 8: {
        const std::uint8_t* e = dib + 40 + 4 * std::size_t(row[x]);
        rgb[0] = e[2];
        rgb[1] = e[1];
        rgb[2] = e[0];
        break;
    }
    case 16: {
        const unsigned v = unsigned(row[2 * x] | row[2 * x + 1] << 8);
        rgb[0] = std::uint8_t((v >> 10 & 31) << 3);
        rgb[1] = std::uint8_t((v >> 5 & 31) << 3);
        rgb[2] = std::uint8_t((v & 31) << 3);
        break;
    }
    default: {
        const std::uint8_t* p = row + std::size_t(x) * (h.biBitCount / 8);
        rgb[0] = p[2];
        rgb[1] = p[1];
        rgb[2] = p[0];
    }
    }
}

// One file to generate. An audioRate of 0 asks for a file without an audio stream, and the test
// then expects none.
struct SampleCase {
    int depth;
    bool topDown;
    bool openDml;
    std::uint32_t audioRate;
    int channels, bits;
};

class AviSample : public ::testing::TestWithParam<SampleCase> {};

TEST_P(AviSample, PatternAndToneRoundTrip)
{
    const SampleCase& c = GetParam();
    AviSampleOptions o;
    o.width = 45;
    o.height = 21;
    o.fpsNumerator = 30000;
    o.fpsDenominator = 1001;
    o.seconds = 0.5;
    o.depth = c.depth;
    o.topDown = c.topDown;
    o.openDml = c.openDml;
    o.audioRate = c.audioRate;
    o.audioChannels = c.channels;
    o.audioBits = c.bits;
    TempDir dir;
    const std::string path = dir.file("sample.avi");
    std::string error;
    ASSERT_TRUE(writeSampleAvi(path, o, &error)) << error;

    auto file = AviFile::open(path, &error);
    ASSERT_TRUE(file) << error;
    EXPECT_EQ(file->info().length, 15u); // 0.5 s at 29.97
    EXPECT_EQ(file->info().rate, 30000u);
    EXPECT_EQ(file->info().scale, 1001u);
    auto reader = file->getStream(kStreamTypeVideo, 0)->openFrameReader();
    for (std::uint32_t k = 0; k < 15; k += 7) {
        const std::uint8_t* dib = reader->getFrame(k);
        ASSERT_TRUE(dib);
        EXPECT_EQ(dibHeader(dib).biBitCount, c.depth);
        for (int y = 0; y < o.height; ++y) {
            for (int x = 0; x < o.width; ++x) {
                std::uint8_t want[3], got[3];
                samplePixel(o, k, x, y, want);
                dibPixel(dib, x, y, got);
                ASSERT_TRUE(std::equal(want, want + 3, got)) << k << " " << x << "," << y;
            }
        }
    }
    AviStream* audio = file->getStream(kStreamTypeAudio, 0);
    if (c.audioRate == 0) {
        EXPECT_EQ(audio, nullptr);
        return;
    }
    ASSERT_TRUE(audio);
    // Exactly the samples of 15 frames: 15 * rate * 1001 / 30000.
    EXPECT_EQ(audio->info().length, std::uint32_t(std::uint64_t(15) * c.audioRate * 1001 / 30000));
    WaveFormatEx w{};
    std::int32_t size = sizeof w;
    ASSERT_EQ(audio->readFormat(&w, &size), 0);
    EXPECT_EQ(w.wFormatTag, 1);
    EXPECT_EQ(w.nChannels, c.channels);
    EXPECT_EQ(w.nSamplesPerSec, c.audioRate);
    EXPECT_EQ(w.wBitsPerSample, c.bits);
    // The tone is audible: not silence.
    std::uint8_t block[4608];
    std::int32_t bytes = 0, samples = 0;
    ASSERT_EQ(audio->read(100, 200, block, sizeof block, &bytes, &samples), 0);
    ASSERT_EQ(samples, 200);
    int loud = 0;
    for (int i = 0; i < samples; ++i) {
        const int v =
            c.bits == 8
                ? (block[i * c.channels] - 128) * 256
                : std::int16_t(block[2 * i * c.channels] | block[2 * i * c.channels + 1] << 8);
        loud += std::abs(v) > 4000;
    }
    EXPECT_GT(loud, 50);
}

// Covers each depth, both containers and both row orders, with mono and stereo at 8 and 16 bits.
// The last case has no audio.
INSTANTIATE_TEST_SUITE_P(Table, AviSample,
                         ::testing::Values(SampleCase{8, false, false, 11025, 1, 8},
                                           SampleCase{16, true, false, 22050, 1, 16},
                                           SampleCase{24, false, true, 44100, 2, 16},
                                           SampleCase{32, true, true, 48000, 2, 8},
                                           SampleCase{24, true, false, 0, 0, 16}));

TEST(AviSampleOptions, FrameRateTexts)
{
    struct Case {
        const char* text;
        bool ok;
        std::uint32_t num, den;
    };
    const Case cases[] = {
        {"25", true, 25, 1},    {"29.97", true, 2997, 100}, {"30000/1001", true, 30000, 1001},
        {"50/2", true, 25, 1},  {"0.5", true, 1, 2},        {"23.976/1", true, 2997, 125},
        {"0", false, 0, 0},     {"", false, 0, 0},          {"-25", false, 0, 0},
        {"25fps", false, 0, 0}, {"1/0", false, 0, 0},       {"1.2.3", false, 0, 0},
        {"/", false, 0, 0},     {"3000001", false, 0, 0},   {"99999999999999999999", false, 0, 0},
    };
    for (const Case& c : cases) {
        std::uint32_t n = 0, d = 0;
        EXPECT_EQ(parseFrameRate(c.text, &n, &d), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(n, c.num) << c.text;
            EXPECT_EQ(d, c.den) << c.text;
        }
    }
}

TEST(AviSampleOptions, RefusesBadOptions)
{
    TempDir dir;
    AviSampleOptions bad[6];
    bad[0].width = 4096;
    bad[1].depth = 15;
    bad[2].fpsNumerator = 0;
    bad[3].seconds = 0;
    bad[4].audioChannels = 3;
    bad[5].audioBits = 24;
    for (const auto& o : bad) {
        std::string error;
        EXPECT_FALSE(writeSampleAvi(dir.file("x.avi"), o, &error));
        EXPECT_FALSE(error.empty());
    }
}

// A sample the file system cuts short is removed, not left half written.
TEST(AviSampleOptions, AFailedWriteLeavesNothing)
{
    TempDir dir;
    const std::string path = dir.file("cut.avi");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // 64 KiB of file at most, and the write fails instead of a signal.
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{64 * 1024, 64 * 1024};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        AviSampleOptions options;
        options.width = 160;
        options.height = 120;
        options.seconds = 2;
        std::string error;
        const bool written = writeSampleAvi(path, options, &error);
        std::_Exit(!written && error.find("Cannot write the sample") == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(AviSampleFfmpeg, ThirdPartyDecoderSeesTheSamePixels)
{
    if (std::system("command -v ffmpeg >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "ffmpeg not installed";
    }
    // Each depth once, the containers and row orders spread over them.
    for (const int depth : {8, 16, 24, 32}) {
        {
            const bool odml = depth == 16 || depth == 24;
            SCOPED_TRACE(depth);
            AviSampleOptions o;
            o.width = 33;
            o.height = 17;
            o.frames = 3;
            o.depth = depth;
            o.topDown = depth == 16 || depth == 32;
            o.openDml = odml;
            TempDir dir;
            const std::string path = dir.file("s.avi");
            ASSERT_TRUE(writeSampleAvi(path, o));
            Bytes rgb;
            std::FILE* p = ::popen(("ffmpeg -v error -i '" + path +
                                    "' -map 0:v -fps_mode passthrough -f rawvideo -pix_fmt rgb24 -")
                                       .c_str(),
                                   "r");
            ASSERT_TRUE(p);
            std::uint8_t buf[4096];
            std::size_t n;
            while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) {
                rgb.insert(rgb.end(), buf, buf + n);
            }
            ::pclose(p);
            ASSERT_EQ(rgb.size(), std::size_t(3 * 33 * 17 * 3));
            for (std::uint32_t k = 0; k < 3; ++k) {
                for (int y = 0; y < 17; ++y) {
                    for (int x = 0; x < 33; ++x) {
                        std::uint8_t want[3];
                        samplePixel(o, k, x, y, want);
                        const std::uint8_t* got =
                            rgb.data() + ((k * 17 + std::uint32_t(y)) * 33 + std::uint32_t(x)) * 3;
                        // ffmpeg widens 5-bit components by repeating their top bits.
                        const int tolerance = depth == 16 ? 7 : 0;
                        for (int i = 0; i < 3; ++i) {
                            ASSERT_LE(std::abs(int(got[i]) - int(want[i])), tolerance)
                                << "frame " << k << " x " << x << " y " << y;
                        }
                    }
                }
            }
        }
    }
}

} // namespace
} // namespace kestrel::testing
