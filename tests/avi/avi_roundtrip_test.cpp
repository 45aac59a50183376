// SPDX-License-Identifier: GPL-2.0-or-later
// Writer -> reader round trips over depths, row orders, containers and index
// kinds: every frame comes back bottom-up with the stored rows, every audio
// byte comes back in order.
#include "avi_test_util.h"
#include "avi/avi_file.h"
#include "avi/avi_source.h"
#include "avi/avi_writer.h"
#include "support/recording_owner.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <tuple>

namespace kestrel::testing {
namespace {

// Each value stands for one set of writer flags, chosen in WriteCase, and for one index source
// that the reader must report, checked in the round trip. A new value needs a branch in both
// places as well as in Name.
enum class Container {
    Avi1Relative,
    Avi1Absolute,
    Avi1NoIndex,
    OpenDml,
    OpenDmlIdx1Only,
    OpenDmlNoIndex
};

const char* name(Container c)
{
    switch (c) {
    case Container::Avi1Relative:
        return "Avi1Rel";
    case Container::Avi1Absolute:
        return "Avi1Abs";
    case Container::Avi1NoIndex:
        return "Avi1Scan";
    case Container::OpenDml:
        return "Odml";
    case Container::OpenDmlIdx1Only:
        return "OdmlIdx1Only";
    case Container::OpenDmlNoIndex:
        return "OdmlScan";
    }
    return "?";
}

// With rows padded to 4 bytes, 37 pixels take 40 bytes at 8 bits, 76 at 16, 112 at 24 and 148 at
// 32.
constexpr int kWidth = 37; // odd, so every depth but 32 pads its rows
constexpr int kHeight = 9;
constexpr int kFrames = 40;

std::uint8_t storedByte(int frame, int row, std::size_t i)
{
    return std::uint8_t(frame * 31 + row * 7 + int(i) * 3 + 1);
}

// Audio chunk sizes in samples vary so reads cross chunk boundaries at odd places.
std::size_t chunkSamples(int frame)
{
    return std::size_t(97 + (frame * 389) % 700);
}

// What the reader has to return. The palette stays empty except at 8 bits, and stride counts the
// padding bytes. A stride of 0 tells the caller that the writer could not be created.
struct Written {
    Bytes audio;
    std::vector<std::uint32_t> palette;
    std::size_t stride = 0;
};

Written writeCase(const std::string& path, int bits, bool topDown, Container c, int channels,
                  int audioBits)
{
    AviWriterOptions o;
    o.width = kWidth;
    o.height = kHeight;
    o.bitsPerPixel = bits;
    o.topDown = topDown;
    o.rate = 30000;
    o.scale = 1001;
    o.audioSampleRate = 22050;
    o.audioChannels = channels;
    o.audioBits = audioBits;
    Written w;
    if (bits == 8) {
        for (std::uint32_t i = 0; i < 200; ++i) {
            w.palette.push_back(i * 0x010203u + 0x000100u);
        }
        o.palette = w.palette;
    }
    const bool odml = c == Container::OpenDml || c == Container::OpenDmlIdx1Only ||
                      c == Container::OpenDmlNoIndex;
    o.openDml = odml;
    o.riffLimit = 8192; // several RIFF parts
    o.superIndexEntries = 64;
    o.writeOdmlIndex = c == Container::OpenDml;
    o.writeIdx1 = c == Container::Avi1Relative || c == Container::Avi1Absolute ||
                  c == Container::OpenDml || c == Container::OpenDmlIdx1Only;
    o.idx1Absolute = c == Container::Avi1Absolute;
    std::string error;
    auto writer = AviWriter::create(path, o, &error);
    EXPECT_TRUE(writer) << error;
    if (!writer) {
        return w;
    }
    w.stride = writer->frameBytes() / kHeight;
    Bytes frame(writer->frameBytes());
    const std::size_t align = std::size_t(channels * audioBits / 8);
    for (int k = 0; k < kFrames; ++k) {
        Bytes pcm(chunkSamples(k) * align);
        for (std::size_t i = 0; i < pcm.size(); ++i) {
            pcm[i] = std::uint8_t((w.audio.size() + i) * 13 + (w.audio.size() + i) / 251);
        }
        EXPECT_TRUE(writer->addAudio(pcm.data(), pcm.size())) << writer->error();
        w.audio.insert(w.audio.end(), pcm.begin(), pcm.end());
        for (int r = 0; r < kHeight; ++r) {
            for (std::size_t i = 0; i < w.stride; ++i) {
                frame[std::size_t(r) * w.stride + i] = storedByte(k, r, i);
            }
        }
        EXPECT_TRUE(writer->addVideoFrame(frame.data(), frame.size())) << writer->error();
    }
    EXPECT_TRUE(writer->close()) << writer->error();
    return w;
}

using Case = std::tuple<int, bool, Container>;

class AviRoundTrip : public ::testing::TestWithParam<Case> {};

TEST_P(AviRoundTrip, FramesAndAudioComeBackAsWritten)
{
    const auto [bits, topDown, container] = GetParam();
    TempDir dir;
    const std::string path = dir.file("rt.avi");
    const int channels = bits % 16 == 0 ? 2 : 1;
    const int audioBits = bits == 8 ? 8 : 16;
    const Written w = writeCase(path, bits, topDown, container, channels, audioBits);
    ASSERT_GT(w.stride, 0u);

    std::string error;
    auto file = AviFile::open(path, &error);
    ASSERT_TRUE(file) << error;
    const AviFileInfo& info = file->info();
    EXPECT_EQ(info.width, std::uint32_t(kWidth));
    EXPECT_EQ(info.height, std::uint32_t(kHeight));
    EXPECT_EQ(info.rate, 30000u);
    EXPECT_EQ(info.scale, 1001u);
    EXPECT_EQ(info.length, std::uint32_t(kFrames));
    EXPECT_EQ(info.streams, 2u);
    const AviIndexSource expectedIndex =
        container == Container::OpenDml ? AviIndexSource::OpenDml
        : (container == Container::Avi1Relative || container == Container::Avi1Absolute)
            ? AviIndexSource::Idx1
            : AviIndexSource::Scan;
    EXPECT_EQ(indexSourceOf(*file), expectedIndex);

    AviStream* video = file->getStream(kStreamTypeVideo, 0);
    ASSERT_TRUE(video);
    EXPECT_EQ(video->info().length, std::uint32_t(kFrames));
    // The format is returned as stored, row order included.
    ASSERT_GE(video->format().size(), 40u);
    BitmapInfoHeader stored = dibHeader(video->format().data());
    EXPECT_EQ(stored.biHeight, topDown ? -kHeight : kHeight);

    auto reader = video->openFrameReader();
    ASSERT_TRUE(reader);
    // Out of order, and twice, to exercise the reused buffer.
    for (int pass = 0; pass < 2; ++pass) {
        for (int k = kFrames - 1; k >= 0; k -= (pass ? 1 : 3)) {
            const std::uint8_t* dib = reader->getFrame(k);
            ASSERT_TRUE(dib) << "frame " << k;
            const BitmapInfoHeader h = dibHeader(dib);
            EXPECT_EQ(h.biSize, 40u);
            EXPECT_EQ(h.biWidth, kWidth);
            EXPECT_EQ(h.biHeight, kHeight);
            EXPECT_EQ(h.biBitCount, bits);
            EXPECT_EQ(h.biCompression, 0u);
            EXPECT_EQ(h.biSizeImage, w.stride * kHeight);
            if (bits == 8) {
                ASSERT_EQ(h.biClrUsed, 200u);
                for (std::size_t i = 0; i < w.palette.size(); ++i) {
                    std::uint32_t entry;
                    std::memcpy(&entry, dib + 40 + 4 * i, 4);
                    ASSERT_EQ(entry, w.palette[i]) << "palette entry " << i;
                }
            }
            for (int y = 0; y < kHeight; ++y) {
                const int storedRow = topDown ? kHeight - 1 - y : y;
                const std::uint8_t* row = dibRow(dib, y);
                for (std::size_t i = 0; i < w.stride; ++i) {
                    ASSERT_EQ(row[i], storedByte(k, storedRow, i))
                        << "frame " << k << " row " << y << " byte " << i;
                }
            }
        }
    }
    EXPECT_EQ(reader->getFrame(kFrames), nullptr);
    EXPECT_EQ(reader->getFrame(-1), nullptr);

    AviStream* audio = file->getStream(kStreamTypeAudio, 0);
    ASSERT_TRUE(audio);
    const std::size_t align = std::size_t(channels * audioBits / 8);
    EXPECT_EQ(audio->info().length, w.audio.size() / align);
    // Read it all the way the PCM input does: 4608-byte blocks from a moving
    // position, asking for more than fits.
    Bytes got;
    std::uint8_t block[4608];
    std::int64_t pos = 0;
    for (;;) {
        std::int32_t bytes = -1, samples = -1;
        ASSERT_EQ(audio->read(pos, 1153, block, sizeof block, &bytes, &samples), 0);
        ASSERT_EQ(std::size_t(bytes), std::size_t(samples) * align);
        if (samples == 0) {
            break;
        }
        got.insert(got.end(), block, block + bytes);
        pos += samples;
    }
    EXPECT_EQ(got, w.audio);
}

INSTANTIATE_TEST_SUITE_P(
    Table, AviRoundTrip,
    ::testing::Combine(::testing::Values(8, 16, 24, 32), ::testing::Bool(),
                       ::testing::Values(Container::Avi1Relative, Container::Avi1Absolute,
                                         Container::Avi1NoIndex, Container::OpenDml,
                                         Container::OpenDmlIdx1Only, Container::OpenDmlNoIndex)),
    [](const ::testing::TestParamInfo<Case>& p) {
        return std::to_string(std::get<0>(p.param)) +
               (std::get<1>(p.param) ? "TopDown" : "BottomUp") + name(std::get<2>(p.param));
    });

TEST(AviWriter, OpenDmlSplitsIntoRiffPartsAndAvi1DoesNot)
{
    TempDir dir;
    writeCase(dir.file("odml.avi"), 24, false, Container::OpenDml, 2, 16);
    writeCase(dir.file("avi1.avi"), 24, false, Container::Avi1Relative, 2, 16);
    auto countParts = [](const Bytes& b) {
        int n = 0;
        for (std::size_t i = 0; i + 12 <= b.size(); ++i) {
            if (get32(b, i) == fcc("RIFF") && get32(b, i + 8) == fcc("AVIX")) {
                ++n;
            }
        }
        return n;
    };
    EXPECT_GE(countParts(readFileBytes(dir.file("odml.avi"))), 3);
    EXPECT_EQ(countParts(readFileBytes(dir.file("avi1.avi"))), 0);
}

TEST(AviWriter, RefusesBadOptionsAndWrongSizes)
{
    TempDir dir;
    struct Bad {
        const char* what;
        AviWriterOptions o;
    };
    AviWriterOptions good;
    good.width = 16;
    good.height = 16;
    std::vector<Bad> bad(6, Bad{"", good});
    bad[0].what = "zero width";
    bad[0].o.width = 0;
    bad[1].what = "15 bits";
    bad[1].o.bitsPerPixel = 15;
    bad[2].what = "8 bits without palette";
    bad[2].o.bitsPerPixel = 8;
    bad[3].what = "zero scale";
    bad[3].o.scale = 0;
    bad[4].what = "three channels";
    bad[4].o.audioChannels = 3;
    bad[4].o.audioSampleRate = 44100;
    bad[5].what = "12-bit audio";
    bad[5].o.audioChannels = 1;
    bad[5].o.audioSampleRate = 44100;
    bad[5].o.audioBits = 12;
    for (const auto& b : bad) {
        std::string error;
        EXPECT_FALSE(AviWriter::create(dir.file("bad.avi"), b.o, &error)) << b.what;
        EXPECT_FALSE(error.empty()) << b.what;
    }
    std::string error;
    EXPECT_FALSE(AviWriter::create(dir.file("no/such/dir/x.avi"), good, &error));
    EXPECT_NE(error.find("no/such/dir"), std::string::npos) << error;
    good.audioChannels = 2;
    good.audioSampleRate = 44100;
    auto w = AviWriter::create(dir.file("good.avi"), good);
    ASSERT_TRUE(w);
    Bytes frame(w->frameBytes() - 1);
    EXPECT_FALSE(w->addVideoFrame(frame.data(), frame.size()));
    auto w2 = AviWriter::create(dir.file("good2.avi"), good);
    Bytes pcm(6); // one and a half samples
    EXPECT_FALSE(w2->addAudio(pcm.data(), pcm.size()));
    EXPECT_FALSE(w2->close());
    EXPECT_FALSE(w2->error().empty());
}

} // namespace
} // namespace kestrel::testing
