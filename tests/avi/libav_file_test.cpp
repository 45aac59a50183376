// SPDX-License-Identifier: GPL-2.0-or-later
// Containers other than AVI behind the AVI service's operations, on sources
// ffmpeg makes at test time (a row is skipped when ffmpeg lacks its
// encoder): the file's facts, every frame close to ffmpeg's own decode,
// random access (backwards beyond the ring of decoded pictures, and the
// encoder's coding order) giving the pictures decoding in order gives, and
// the audio as 44.1 kHz PCM of the container's length.
#include "avi/avi_file.h"
#include "avi/libav_file.h"
#include "support/recording_owner.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

bool haveEncoder(const std::string& encoder)
{
    static const Bytes b = runCapture("ffmpeg -hide_banner -encoders 2>/dev/null");
    const std::string text(b.begin(), b.end());
    return text.find(" " + encoder + " ") != std::string::npos;
}

// On luma (BT.601 weights) of packed BGR: the scalers' chroma
// interpolation may differ.
double psnr(const std::uint8_t* a, const std::uint8_t* b, std::size_t bytes)
{
    double sum = 0;
    const std::size_t n = bytes / 3;
    for (std::size_t i = 0; i < n; ++i) {
        const double ya = 0.114 * a[3 * i] + 0.587 * a[3 * i + 1] + 0.299 * a[3 * i + 2];
        const double yb = 0.114 * b[3 * i] + 0.587 * b[3 * i + 1] + 0.299 * b[3 * i + 2];
        sum += (ya - yb) * (ya - yb);
    }
    const double mse = sum / double(n);
    return mse < 1e-9 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

Bytes topDown(const std::uint8_t* dib, int w, int h)
{
    const std::size_t stride = (std::size_t(w) * 3 + 3) & ~std::size_t(3);
    Bytes out(std::size_t(w) * h * 3);
    for (int y = 0; y < h; ++y)
        std::memcpy(out.data() + std::size_t(y) * w * 3, dib + 40 + std::size_t(h - 1 - y) * stride,
                    std::size_t(w) * 3);
    return out;
}

struct ReaderCase {
    const char* name;
    const char* file;
    const char* encoder;
    const char* args;
};

constexpr int kW = 160;
constexpr int kH = 120;
constexpr int kFrames = 90; // beyond the ring, so going back must seek

const ReaderCase kReaderCases[] = {
    {"mp4_h264_bframes", "a.mp4", "libx264", "-c:v libx264 -bf 3 -g 30 -pix_fmt yuv420p -c:a aac"},
    {"mkv_mpeg4_bframes", "a.mkv", "mpeg4", "-c:v mpeg4 -bf 2 -g 24 -q:v 3 -c:a libvorbis"},
    {"ts_mpeg2", "a.ts", "mpeg2video", "-c:v mpeg2video -bf 2 -g 15 -q:v 3 -c:a mp2"},
    {"webm_vp8", "a.webm", "libvpx", "-c:v libvpx -g 30 -b:v 1M -c:a libopus"},
};

class LibavReader : public ::testing::TestWithParam<ReaderCase> {};

TEST_P(LibavReader, EveryFrameInAnyOrderAndTheAudio)
{
    const ReaderCase& c = GetParam();
    if (!haveEncoder(c.encoder))
        GTEST_SKIP() << "ffmpeg has no " << c.encoder << " encoder";
    TempDir dir;
    const std::string path = dir.file(c.file);
    char make[512];
    std::snprintf(make, sizeof make,
                  "ffmpeg -v error -y -f lavfi -i testsrc2=size=%dx%d:rate=25:duration=%.2f -f "
                  "lavfi -i sine=f=300:sample_rate=48000:duration=%.2f %s '%s'",
                  kW, kH, kFrames / 25.0, kFrames / 25.0, c.args, path.c_str());
    ASSERT_EQ(std::system(make), 0);
    EXPECT_FALSE(hasRiffSignature(path));

    auto file = AviFile::open(path);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->info().width, std::uint32_t(kW));
    EXPECT_EQ(file->info().height, std::uint32_t(kH));
    ASSERT_EQ(file->info().rate, 25u);
    ASSERT_EQ(file->info().scale, 1u);
    EXPECT_NEAR(double(file->info().length), kFrames, 1);
    AviStream* video = file->getStream(kStreamTypeVideo, 0);
    ASSERT_TRUE(video);
    auto reader = video->openFrameReader();
    ASSERT_TRUE(reader);

    const Bytes reference =
        runCapture("ffmpeg -v error -i '" + path + "' -map 0:v -f rawvideo -pix_fmt bgr24 -");
    const std::size_t frameBytes = std::size_t(kW) * kH * 3;
    ASSERT_GE(reference.size(), frameBytes * kFrames);
    std::vector<Bytes> pictures;
    for (int k = 0; k < kFrames; ++k) {
        const std::uint8_t* dib = reader->getFrame(k);
        ASSERT_TRUE(dib) << "frame " << k << ": " << reader->lastError();
        pictures.push_back(topDown(dib, kW, kH));
        const std::uint8_t* theirs = reference.data() + std::size_t(k) * frameBytes;
        const double same = psnr(pictures.back().data(), theirs, frameBytes);
        EXPECT_GT(same, 35.0) << "frame " << k;
        if (k > 0) {
            EXPECT_GT(same, psnr(pictures.back().data(), theirs - frameBytes, frameBytes) + 3)
                << "frame " << k;
        }
    }

    // Backwards past the ring, then the encoder's order (I P B B ...).
    std::vector<int> order = {kFrames - 1, 0, kFrames / 2, 3, kFrames - 2, 1, kFrames / 3};
    for (int k = 0; k + 3 < kFrames; k += 3) {
        order.push_back(k + 3);
        order.push_back(k + 1);
        order.push_back(k + 2);
    }
    for (int k : order) {
        const std::uint8_t* dib = reader->getFrame(k);
        ASSERT_TRUE(dib) << "frame " << k << ": " << reader->lastError();
        EXPECT_EQ(topDown(dib, kW, kH), pictures[std::size_t(k)]) << "frame " << k;
    }
    EXPECT_EQ(reader->getFrame(-1), nullptr);
    EXPECT_EQ(reader->getFrame(std::int64_t(file->info().length) + 5), nullptr);

    // The audio: 16-bit PCM at 44.1 kHz, read in order, as long as the
    // container says, not silent.
    AviStream* audio = file->getStream(kStreamTypeAudio, 0);
    ASSERT_TRUE(audio);
    WaveFormatEx wave{};
    std::memcpy(&wave, audio->format().data(), sizeof wave);
    EXPECT_EQ(wave.wFormatTag, 1);
    EXPECT_EQ(wave.nSamplesPerSec, 44100u);
    EXPECT_EQ(wave.wBitsPerSample, 16);
    EXPECT_NEAR(double(audio->info().length) / 44100, kFrames / 25.0, 0.05);
    std::vector<std::int16_t> buffer(4608 / 2);
    std::int64_t at = 0;
    double energy = 0;
    while (at < audio->info().length) {
        std::int32_t bytes = 0, samples = 0;
        ASSERT_EQ(audio->read(at, 1152, buffer.data(), 4608, &bytes, &samples), 0);
        ASSERT_GT(samples, 0);
        for (int i = 0; i < samples * wave.nChannels; ++i)
            energy += double(buffer[std::size_t(i)]) * buffer[std::size_t(i)];
        at += samples;
    }
    EXPECT_GT(energy / double(at), 1e5);
    std::int32_t bytes = 0, samples = 0;
    EXPECT_EQ(audio->read(at, 1152, buffer.data(), 4608, &bytes, &samples), 0);
    EXPECT_EQ(samples, 0);
}

INSTANTIATE_TEST_SUITE_P(Containers, LibavReader, ::testing::ValuesIn(kReaderCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Widths whose rows are no whole number of the scaler's vector words: every
// row of the packed picture, its first columns included, as ffmpeg decodes
// it, and nothing written past the picture (the heap stays sound when the
// reader goes).
TEST(LibavReader, PicturesOfAnyWidthKeepEveryRowWhole)
{
    if (!haveEncoder("libx264"))
        GTEST_SKIP() << "ffmpeg has no libx264 encoder";
    const struct {
        int width, height;
    } sizes[] = {{162, 120}, {170, 122}, {334, 240}, {1282, 576}};
    TempDir dir;
    for (const auto& size : sizes) {
        SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height));
        const std::string path = dir.file("odd.mp4");
        char make[512];
        std::snprintf(make, sizeof make,
                      "ffmpeg -v error -y -f lavfi -i testsrc2=size=%dx%d:rate=25 -frames:v 6 "
                      "-c:v libx264 -pix_fmt yuv420p '%s'",
                      size.width, size.height, path.c_str());
        ASSERT_EQ(std::system(make), 0);
        const Bytes reference =
            runCapture("ffmpeg -v error -i '" + path + "' -f rawvideo -pix_fmt bgr24 -");
        const std::size_t row = std::size_t(size.width) * 3;
        const std::size_t frameBytes = row * std::size_t(size.height);
        ASSERT_GE(reference.size(), frameBytes * 6);
        auto file = AviFile::open(path);
        ASSERT_TRUE(file);
        AviStream* video = file->getStream(kStreamTypeVideo, 0);
        ASSERT_TRUE(video);
        auto reader = video->openFrameReader();
        ASSERT_TRUE(reader);
        for (int k = 0; k < 6; ++k) {
            const std::uint8_t* dib = reader->getFrame(k);
            ASSERT_TRUE(dib) << "frame " << k << ": " << reader->lastError();
            const Bytes ours = topDown(dib, size.width, size.height);
            const std::uint8_t* theirs = reference.data() + std::size_t(k) * frameBytes;
            EXPECT_GT(psnr(ours.data(), theirs, frameBytes), 35.0) << "frame " << k;
            // The first eight columns of every row, where a row written
            // after it would spill over.
            double worst = 0;
            for (int y = 0; y < size.height; ++y)
                worst = std::max(worst, 99.0 - psnr(ours.data() + std::size_t(y) * row,
                                                    theirs + std::size_t(y) * row, 24));
            EXPECT_LT(worst, 99.0 - 30.0) << "frame " << k;
        }
    }
}

// What libavformat does not recognise stays refused, and a RIFF file is
// always the AVI reader's.
TEST(LibavReader, RefusesWhatNothingReads)
{
    TempDir dir;
    const std::string text = dir.file("notes.mp4");
    std::FILE* f = std::fopen(text.c_str(), "wb");
    ASSERT_TRUE(f);
    std::fputs("not a video at all, whatever its name says\n", f);
    std::fclose(f);
    std::string why;
    EXPECT_FALSE(AviFile::open(text, &why));
    EXPECT_FALSE(why.empty());

    const std::string riff = dir.file("damaged.avi");
    f = std::fopen(riff.c_str(), "wb");
    ASSERT_TRUE(f);
    static const char wave[] = "RIFF\x10\0\0\0WAVEjunkjunkjunk";
    std::fwrite(wave, 1, sizeof wave - 1, f);
    std::fclose(f);
    EXPECT_TRUE(hasRiffSignature(riff));
    EXPECT_FALSE(AviFile::open(riff, &why));
    EXPECT_NE(why.find("not an AVI file"), std::string::npos) << why;
}

} // namespace
} // namespace kestrel::testing
