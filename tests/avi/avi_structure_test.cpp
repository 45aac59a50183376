// SPDX-License-Identifier: GPL-2.0-or-later
// Hand-made files for what our writer never produces: rec lists, JUNK in
// movi, odd chunk sizes with pad bytes, dropped (empty) frames, rows without
// padding, palette-change chunks; and audio reads at the edges.
#include "avi_test_util.h"
#include "avi/avi_file.h"
#include "avi/avi_source.h"
#include "support/recording_owner.h"

#include <gtest/gtest.h>

namespace kestrel::testing {
namespace {

constexpr int kW = 5; // 24-bit rows of 15 bytes, padded to 16
constexpr int kH = 3;
constexpr std::size_t kStride = 16;

Bytes FramePixels(int k, bool padded)
{
    Bytes b;
    for (int r = 0; r < kH; ++r) {
        for (int i = 0; i < kW * 3; ++i) {
            b.push_back(std::uint8_t(k * 50 + r * 16 + i + 1));
        }
        if (padded) {
            b.push_back(0);
        }
    }
    return b;
}

// Expected stored row r of frame k, padded.
Bytes ExpectedRow(int k, int r)
{
    const Bytes f = FramePixels(k, true);
    return Bytes(f.begin() + r * long(kStride), f.begin() + (r + 1) * long(kStride));
}

Bytes Headers(std::uint32_t claimedFrames)
{
    return List(
        "LIST", "hdrl",
        {Avih(claimedFrames, kW, kH, 2),
         List("LIST", "strl", {Strh("vids", 1, 10, claimedFrames), BitmapFormat(kW, kH, 24)}),
         List("LIST", "strl", {Strh("auds", 1, 8000, 0, 2), PcmFormat(1, 8000, 16)})});
}

struct Built {
    Bytes file;
    Bytes audio;
};

// movi: rec lists of (audio, video), JUNK and a palette change between, audio
// chunks of odd byte counts (samples split across chunks), frame 2 dropped.
Built BuildRecFile(bool withIdx1)
{
    Built out;
    Bytes movi;
    Put32(movi, Fcc("movi"));
    Bytes idx;
    auto add = [&](const Bytes& chunk, bool index) {
        if (index) {
            Put32(idx, Get32(chunk, 0));
            Put32(idx, 0x10);
            Put32(idx, std::uint32_t(movi.size())); // relative to "movi"
            Put32(idx, Get32(chunk, 4));
        }
        movi.insert(movi.end(), chunk.begin(), chunk.end());
    };
    for (int k = 0; k < 5; ++k) {
        Bytes pcm;
        for (int i = 0; i < 3 + 2 * k; ++i) { // 3, 5, 7, ... bytes
            pcm.push_back(std::uint8_t(out.audio.size() + std::size_t(i) + 7));
        }
        out.audio.insert(out.audio.end(), pcm.begin(), pcm.end());
        const Bytes video = Chunk("00db", k == 2 ? Bytes{} : FramePixels(k, true));
        const Bytes audio = Chunk("01wb", pcm);
        // A rec list: its own idx1 entry (flag LIST) and entries for its chunks.
        Bytes rec = List("LIST", "rec ", {audio, video});
        if (withIdx1) {
            Put32(idx, Fcc("rec "));
            Put32(idx, 0x1);
            Put32(idx, std::uint32_t(movi.size()));
            Put32(idx, Get32(rec, 4));
            const std::uint32_t recAt = std::uint32_t(movi.size());
            Put32(idx, Get32(audio, 0));
            Put32(idx, 0x10);
            Put32(idx, recAt + 12);
            Put32(idx, Get32(audio, 4));
            Put32(idx, Get32(video, 0));
            Put32(idx, 0x10);
            Put32(idx, recAt + 12 + std::uint32_t(audio.size()));
            Put32(idx, Get32(video, 4));
        }
        add(rec, false);
        add(Chunk("JUNK", Bytes(k + 1, 0xEE)), false);
        add(Chunk("00pc", Bytes(8, 0x11)), withIdx1);
    }
    const Bytes moviList = Chunk("LIST", Bytes(movi.begin(), movi.end()));
    Bytes body;
    Put32(body, Fcc("AVI "));
    const Bytes h = Headers(0x7FFFFFFF);
    body.insert(body.end(), h.begin(), h.end());
    body.insert(body.end(), moviList.begin(), moviList.end());
    if (withIdx1) {
        const Bytes i = Chunk("idx1", idx);
        body.insert(body.end(), i.begin(), i.end());
    }
    out.file = Chunk("RIFF", body);
    return out;
}

Bytes ReadAllAudio(AviStream* audio, std::int32_t step)
{
    Bytes got;
    std::vector<std::uint8_t> block(4608);
    for (std::int64_t pos = 0;;) {
        std::int32_t bytes = 0, samples = 0;
        EXPECT_EQ(audio->Read(pos, step, block.data(), 4608, &bytes, &samples), 0);
        if (samples == 0) {
            break;
        }
        got.insert(got.end(), block.begin(), block.begin() + bytes);
        pos += samples;
    }
    return got;
}

TEST(AviStructure, RecListsJunkOddChunksAndDroppedFrames)
{
    for (const bool withIdx1 : {false, true}) {
        SCOPED_TRACE(withIdx1 ? "idx1" : "scan");
        TempDir dir;
        const Built b = BuildRecFile(withIdx1);
        WriteFileBytes(dir.File("rec.avi"), b.file);
        std::string error;
        auto file = AviFile::Open(dir.File("rec.avi"), &error);
        ASSERT_TRUE(file) << error;
        EXPECT_EQ(IndexSourceOf(*file), withIdx1 ? AviIndexSource::Idx1 : AviIndexSource::Scan);
        // The header claims 2^31 - 1 frames; five are there (palette changes
        // are not frames).
        EXPECT_EQ(file->Info().length, 5u);
        auto reader = file->GetStream(kStreamTypeVideo, 0)->OpenFrameReader();
        for (int k = 0; k < 5; ++k) {
            const std::uint8_t* dib = reader->GetFrame(k);
            ASSERT_TRUE(dib) << k;
            // The dropped frame 2 shows frame 1.
            const int shown = k == 2 ? 1 : k;
            for (int r = 0; r < kH; ++r) {
                EXPECT_EQ(Bytes(DibRow(dib, r), DibRow(dib, r) + kStride), ExpectedRow(shown, r))
                    << "frame " << k << " row " << r;
            }
        }
        AviStream* audio = file->GetStream(kStreamTypeAudio, 0);
        // 35 bytes of 16-bit mono: 17 whole samples.
        EXPECT_EQ(audio->Info().length, 17u);
        const Bytes all = ReadAllAudio(audio, 3);
        EXPECT_EQ(all, Bytes(b.audio.begin(), b.audio.begin() + 34));
    }
}

TEST(AviStructure, DroppedFirstFrameIsNullAndUnpaddedRowsArePadded)
{
    Bytes movi;
    Put32(movi, Fcc("movi"));
    for (const Bytes& c : {Chunk("00db", {}), Chunk("00db", FramePixels(1, false)),
                           Chunk("00db", FramePixels(2, true))}) {
        movi.insert(movi.end(), c.begin(), c.end());
    }
    Bytes body;
    Put32(body, Fcc("AVI "));
    for (const Bytes& c : {Headers(3), Chunk("LIST", movi)}) {
        body.insert(body.end(), c.begin(), c.end());
    }
    TempDir dir;
    WriteFileBytes(dir.File("a.avi"), Chunk("RIFF", body));
    auto file = AviFile::Open(dir.File("a.avi"));
    ASSERT_TRUE(file);
    EXPECT_EQ(file->Info().length, 3u);
    auto reader = file->GetStream(kStreamTypeVideo, 0)->OpenFrameReader();
    EXPECT_EQ(reader->GetFrame(0), nullptr); // nothing to repeat yet
    for (int k = 1; k < 3; ++k) {
        const std::uint8_t* dib = reader->GetFrame(k);
        ASSERT_TRUE(dib) << k;
        for (int r = 0; r < kH; ++r) {
            EXPECT_EQ(Bytes(DibRow(dib, r), DibRow(dib, r) + kStride), ExpectedRow(k, r));
        }
    }
    // No audio data at all: length 0 and every read is empty.
    AviStream* audio = file->GetStream(kStreamTypeAudio, 0);
    EXPECT_EQ(audio->Info().length, 0u);
    std::int32_t bytes = -1, samples = -1;
    std::uint8_t block[16];
    EXPECT_EQ(audio->Read(0, 4, block, sizeof block, &bytes, &samples), 0);
    EXPECT_EQ(samples, 0);
}

TEST(AviAudio, ReadsAtTheEdges)
{
    TempDir dir;
    const Built b = BuildRecFile(false);
    WriteFileBytes(dir.File("rec.avi"), b.file);
    auto file = AviFile::Open(dir.File("rec.avi"));
    ASSERT_TRUE(file);
    AviStream* audio = file->GetStream(kStreamTypeAudio, 0);
    ASSERT_EQ(audio->Info().length, 17u);
    struct Case {
        std::int64_t first;
        std::int32_t count, bufferSize;
        int rc;
        std::int32_t samples;
        const char* reason; // LastError afterwards
    };
    const Case cases[] = {
        {0, 17, 4608, 0, 17, ""},  // everything, across five chunks
        {5, 100, 4608, 0, 12, ""}, // asking past the end gives what is there
        {16, 1, 4608, 0, 1, ""},   // the last sample
        {17, 1, 4608, 0, 0, ""},   // at the end
        {1000, 5, 4608, 0, 0, ""}, // after the end
        {2, 10, 7, 0, 3, ""},      // the buffer holds three whole samples
        {2, 10, 1, -2, 0,          // not even one
         "a 1-byte buffer cannot hold one sample of 2 bytes (the format's block align)"},
        {-1, 1, 4608, -1, 0, "not an audio stream, or a negative position or size"},
        {0, -1, 4608, -1, 0, "not an audio stream, or a negative position or size"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.first);
        std::uint8_t block[4608];
        std::int32_t bytes = -1, samples = -1;
        EXPECT_EQ(audio->Read(c.first, c.count, block, c.bufferSize, &bytes, &samples), c.rc);
        EXPECT_EQ(samples, c.samples);
        EXPECT_EQ(bytes, 2 * c.samples);
        EXPECT_EQ(audio->LastError(), c.reason);
        if (c.samples > 0) {
            EXPECT_EQ(Bytes(block, block + bytes),
                      Bytes(b.audio.begin() + 2 * c.first, b.audio.begin() + 2 * c.first + bytes));
        }
    }
    // Without a buffer the read only says how much it would deliver.
    std::int32_t bytes = 0, samples = 0;
    EXPECT_EQ(audio->Read(3, 100, nullptr, 0, &bytes, &samples), 0);
    EXPECT_EQ(samples, 14);
    EXPECT_EQ(bytes, 28);
    // A video stream has no samples to read, an audio stream no frames.
    std::uint8_t block[8];
    EXPECT_NE(file->GetStream(kStreamTypeVideo, 0)->Read(0, 1, block, 8, &bytes, &samples), 0);
    EXPECT_EQ(audio->OpenFrameReader(), nullptr);
}

// A converter reads the first video and the first audio stream; later
// streams keep their headers but are not indexed, so a file cannot multiply
// its index by declaring many streams.
TEST(AviStructure, OnlyTheFirstVideoAndAudioStreamAreIndexed)
{
    Bytes movi;
    Put32(movi, Fcc("movi"));
    for (int k = 0; k < 3; ++k) {
        for (const char* id : {"00db", "01wb", "02db", "03wb"}) {
            const Bytes c = id[2] == 'd' ? Chunk(id, FramePixels(k, true)) : Chunk(id, Bytes(6, 1));
            movi.insert(movi.end(), c.begin(), c.end());
        }
    }
    const Bytes hdrl =
        List("LIST", "hdrl",
             {Avih(3, kW, kH, 4),
              List("LIST", "strl", {Strh("vids", 1, 10, 3), BitmapFormat(kW, kH, 24)}),
              List("LIST", "strl", {Strh("auds", 1, 8000, 0, 2), PcmFormat(1, 8000, 16)}),
              List("LIST", "strl", {Strh("vids", 1, 10, 3), BitmapFormat(kW, kH, 24)}),
              List("LIST", "strl", {Strh("auds", 1, 8000, 0, 2), PcmFormat(1, 8000, 16)})});
    Bytes body;
    Put32(body, Fcc("AVI "));
    body.insert(body.end(), hdrl.begin(), hdrl.end());
    const Bytes m = Chunk("LIST", movi);
    body.insert(body.end(), m.begin(), m.end());
    const Bytes riff = Chunk("RIFF", body);

    auto file = OpenAvi(MakeAviMemorySource(riff.data(), riff.size()), nullptr);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->Info().streams, 4u);
    EXPECT_EQ(file->GetStream(kStreamTypeVideo, 0)->Info().length, 3u);
    EXPECT_EQ(file->GetStream(kStreamTypeAudio, 0)->Info().length, 9u);
    ASSERT_TRUE(file->GetStream(kStreamTypeVideo, 1));
    EXPECT_EQ(file->GetStream(kStreamTypeVideo, 1)->Info().length, 0u);
    EXPECT_EQ(file->GetStream(kStreamTypeVideo, 1)->Format().size(), 40u);
    EXPECT_EQ(file->GetStream(kStreamTypeAudio, 1)->Info().length, 0u);
}

TEST(AviFormat, ReadFormatCopiesNoMoreThanAsked)
{
    auto file = AviFile::Open(FixturePath("pal8_u8_mono_11k.avi"));
    ASSERT_TRUE(file);
    AviStream* video = file->GetStream(kStreamTypeVideo, 0);
    std::int32_t size = 0;
    ASSERT_EQ(video->ReadFormat(nullptr, &size), 0);
    EXPECT_EQ(size, 40 + 1024);
    std::uint8_t buf[48];
    std::memset(buf, 0xAB, sizeof buf);
    size = 20;
    ASSERT_EQ(video->ReadFormat(buf, &size), 0);
    EXPECT_EQ(size, 1064);
    EXPECT_EQ(buf[20], 0xAB); // untouched beyond what was asked
    EXPECT_EQ(std::memcmp(buf, video->Format().data(), 20), 0);
}

} // namespace
} // namespace kestrel::testing
