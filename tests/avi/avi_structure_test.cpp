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

Bytes framePixels(int k, bool padded)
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
Bytes expectedRow(int k, int r)
{
    const Bytes f = framePixels(k, true);
    return Bytes(f.begin() + r * long(kStride), f.begin() + (r + 1) * long(kStride));
}

Bytes headers(std::uint32_t claimedFrames)
{
    return list(
        "LIST", "hdrl",
        {avih(claimedFrames, kW, kH, 2),
         list("LIST", "strl", {strh("vids", 1, 10, claimedFrames), bitmapFormat(kW, kH, 24)}),
         list("LIST", "strl", {strh("auds", 1, 8000, 0, 2), pcmFormat(1, 8000, 16)})});
}

struct Built {
    Bytes file;
    Bytes audio;
};

// movi: rec lists of (audio, video), JUNK and a palette change between, audio
// chunks of odd byte counts (samples split across chunks), frame 2 dropped.
Built buildRecFile(bool withIdx1)
{
    Built out;
    Bytes movi;
    put32(movi, fcc("movi"));
    Bytes idx;
    auto add = [&](const Bytes& chunk, bool index) {
        if (index) {
            put32(idx, get32(chunk, 0));
            put32(idx, 0x10);
            put32(idx, std::uint32_t(movi.size())); // relative to "movi"
            put32(idx, get32(chunk, 4));
        }
        movi.insert(movi.end(), chunk.begin(), chunk.end());
    };
    for (int k = 0; k < 5; ++k) {
        Bytes pcm;
        for (int i = 0; i < 3 + 2 * k; ++i) { // 3, 5, 7, ... bytes
            pcm.push_back(std::uint8_t(out.audio.size() + std::size_t(i) + 7));
        }
        out.audio.insert(out.audio.end(), pcm.begin(), pcm.end());
        const Bytes video = chunk("00db", k == 2 ? Bytes{} : framePixels(k, true));
        const Bytes audio = chunk("01wb", pcm);
        // A rec list: its own idx1 entry (flag LIST) and entries for its chunks.
        Bytes rec = list("LIST", "rec ", {audio, video});
        if (withIdx1) {
            put32(idx, fcc("rec "));
            put32(idx, 0x1);
            put32(idx, std::uint32_t(movi.size()));
            put32(idx, get32(rec, 4));
            const std::uint32_t recAt = std::uint32_t(movi.size());
            put32(idx, get32(audio, 0));
            put32(idx, 0x10);
            put32(idx, recAt + 12);
            put32(idx, get32(audio, 4));
            put32(idx, get32(video, 0));
            put32(idx, 0x10);
            put32(idx, recAt + 12 + std::uint32_t(audio.size()));
            put32(idx, get32(video, 4));
        }
        add(rec, false);
        add(chunk("JUNK", Bytes(k + 1, 0xEE)), false);
        add(chunk("00pc", Bytes(8, 0x11)), withIdx1);
    }
    const Bytes moviList = chunk("LIST", Bytes(movi.begin(), movi.end()));
    Bytes body;
    put32(body, fcc("AVI "));
    const Bytes h = headers(0x7FFFFFFF);
    body.insert(body.end(), h.begin(), h.end());
    body.insert(body.end(), moviList.begin(), moviList.end());
    if (withIdx1) {
        const Bytes i = chunk("idx1", idx);
        body.insert(body.end(), i.begin(), i.end());
    }
    out.file = chunk("RIFF", body);
    return out;
}

Bytes readAllAudio(AviStream* audio, std::int32_t step)
{
    Bytes got;
    std::vector<std::uint8_t> block(4608);
    for (std::int64_t pos = 0;;) {
        std::int32_t bytes = 0, samples = 0;
        EXPECT_EQ(audio->read(pos, step, block.data(), 4608, &bytes, &samples), 0);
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
        const Built b = buildRecFile(withIdx1);
        writeFileBytes(dir.file("rec.avi"), b.file);
        std::string error;
        auto file = AviFile::open(dir.file("rec.avi"), &error);
        ASSERT_TRUE(file) << error;
        EXPECT_EQ(indexSourceOf(*file), withIdx1 ? AviIndexSource::Idx1 : AviIndexSource::Scan);
        // The header claims 2^31 - 1 frames; five are there (palette changes
        // are not frames).
        EXPECT_EQ(file->info().length, 5u);
        auto reader = file->getStream(kStreamTypeVideo, 0)->openFrameReader();
        for (int k = 0; k < 5; ++k) {
            const std::uint8_t* dib = reader->getFrame(k);
            ASSERT_TRUE(dib) << k;
            // The dropped frame 2 shows frame 1.
            const int shown = k == 2 ? 1 : k;
            for (int r = 0; r < kH; ++r) {
                EXPECT_EQ(Bytes(dibRow(dib, r), dibRow(dib, r) + kStride), expectedRow(shown, r))
                    << "frame " << k << " row " << r;
            }
        }
        AviStream* audio = file->getStream(kStreamTypeAudio, 0);
        // 35 bytes of 16-bit mono: 17 whole samples.
        EXPECT_EQ(audio->info().length, 17u);
        const Bytes all = readAllAudio(audio, 3);
        EXPECT_EQ(all, Bytes(b.audio.begin(), b.audio.begin() + 34));
    }
}

TEST(AviStructure, DroppedFirstFrameIsNullAndUnpaddedRowsArePadded)
{
    Bytes movi;
    put32(movi, fcc("movi"));
    for (const Bytes& c : {chunk("00db", {}), chunk("00db", framePixels(1, false)),
                           chunk("00db", framePixels(2, true))}) {
        movi.insert(movi.end(), c.begin(), c.end());
    }
    Bytes body;
    put32(body, fcc("AVI "));
    for (const Bytes& c : {headers(3), chunk("LIST", movi)}) {
        body.insert(body.end(), c.begin(), c.end());
    }
    TempDir dir;
    writeFileBytes(dir.file("a.avi"), chunk("RIFF", body));
    auto file = AviFile::open(dir.file("a.avi"));
    ASSERT_TRUE(file);
    EXPECT_EQ(file->info().length, 3u);
    auto reader = file->getStream(kStreamTypeVideo, 0)->openFrameReader();
    EXPECT_EQ(reader->getFrame(0), nullptr); // nothing to repeat yet
    for (int k = 1; k < 3; ++k) {
        const std::uint8_t* dib = reader->getFrame(k);
        ASSERT_TRUE(dib) << k;
        for (int r = 0; r < kH; ++r) {
            EXPECT_EQ(Bytes(dibRow(dib, r), dibRow(dib, r) + kStride), expectedRow(k, r));
        }
    }
    // No audio data at all: length 0 and every read is empty.
    AviStream* audio = file->getStream(kStreamTypeAudio, 0);
    EXPECT_EQ(audio->info().length, 0u);
    std::int32_t bytes = -1, samples = -1;
    std::uint8_t block[16];
    EXPECT_EQ(audio->read(0, 4, block, sizeof block, &bytes, &samples), 0);
    EXPECT_EQ(samples, 0);
}

TEST(AviAudio, ReadsAtTheEdges)
{
    TempDir dir;
    const Built b = buildRecFile(false);
    writeFileBytes(dir.file("rec.avi"), b.file);
    auto file = AviFile::open(dir.file("rec.avi"));
    ASSERT_TRUE(file);
    AviStream* audio = file->getStream(kStreamTypeAudio, 0);
    ASSERT_EQ(audio->info().length, 17u);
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
        EXPECT_EQ(audio->read(c.first, c.count, block, c.bufferSize, &bytes, &samples), c.rc);
        EXPECT_EQ(samples, c.samples);
        EXPECT_EQ(bytes, 2 * c.samples);
        EXPECT_EQ(audio->lastError(), c.reason);
        if (c.samples > 0) {
            EXPECT_EQ(Bytes(block, block + bytes),
                      Bytes(b.audio.begin() + 2 * c.first, b.audio.begin() + 2 * c.first + bytes));
        }
    }
    // Without a buffer the read only says how much it would deliver.
    std::int32_t bytes = 0, samples = 0;
    EXPECT_EQ(audio->read(3, 100, nullptr, 0, &bytes, &samples), 0);
    EXPECT_EQ(samples, 14);
    EXPECT_EQ(bytes, 28);
    // A video stream has no samples to read, an audio stream no frames.
    std::uint8_t block[8];
    EXPECT_NE(file->getStream(kStreamTypeVideo, 0)->read(0, 1, block, 8, &bytes, &samples), 0);
    EXPECT_EQ(audio->openFrameReader(), nullptr);
}

// A converter reads the first video and the first audio stream; later
// streams keep their headers but are not indexed, so a file cannot multiply
// its index by declaring many streams.
TEST(AviStructure, OnlyTheFirstVideoAndAudioStreamAreIndexed)
{
    Bytes movi;
    put32(movi, fcc("movi"));
    for (int k = 0; k < 3; ++k) {
        for (const char* id : {"00db", "01wb", "02db", "03wb"}) {
            const Bytes c = id[2] == 'd' ? chunk(id, framePixels(k, true)) : chunk(id, Bytes(6, 1));
            movi.insert(movi.end(), c.begin(), c.end());
        }
    }
    const Bytes hdrl =
        list("LIST", "hdrl",
             {avih(3, kW, kH, 4),
              list("LIST", "strl", {strh("vids", 1, 10, 3), bitmapFormat(kW, kH, 24)}),
              list("LIST", "strl", {strh("auds", 1, 8000, 0, 2), pcmFormat(1, 8000, 16)}),
              list("LIST", "strl", {strh("vids", 1, 10, 3), bitmapFormat(kW, kH, 24)}),
              list("LIST", "strl", {strh("auds", 1, 8000, 0, 2), pcmFormat(1, 8000, 16)})});
    Bytes body;
    put32(body, fcc("AVI "));
    body.insert(body.end(), hdrl.begin(), hdrl.end());
    const Bytes m = chunk("LIST", movi);
    body.insert(body.end(), m.begin(), m.end());
    const Bytes riff = chunk("RIFF", body);

    auto file = openAvi(makeAviMemorySource(riff.data(), riff.size()), nullptr);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->info().streams, 4u);
    EXPECT_EQ(file->getStream(kStreamTypeVideo, 0)->info().length, 3u);
    EXPECT_EQ(file->getStream(kStreamTypeAudio, 0)->info().length, 9u);
    ASSERT_TRUE(file->getStream(kStreamTypeVideo, 1));
    EXPECT_EQ(file->getStream(kStreamTypeVideo, 1)->info().length, 0u);
    EXPECT_EQ(file->getStream(kStreamTypeVideo, 1)->format().size(), 40u);
    EXPECT_EQ(file->getStream(kStreamTypeAudio, 1)->info().length, 0u);
}

TEST(AviFormat, ReadFormatCopiesNoMoreThanAsked)
{
    auto file = AviFile::open(fixturePath("pal8_u8_mono_11k.avi"));
    ASSERT_TRUE(file);
    AviStream* video = file->getStream(kStreamTypeVideo, 0);
    std::int32_t size = 0;
    ASSERT_EQ(video->readFormat(nullptr, &size), 0);
    EXPECT_EQ(size, 40 + 1024);
    std::uint8_t buf[48];
    std::memset(buf, 0xAB, sizeof buf);
    size = 20;
    ASSERT_EQ(video->readFormat(buf, &size), 0);
    EXPECT_EQ(size, 1064);
    EXPECT_EQ(buf[20], 0xAB); // untouched beyond what was asked
    EXPECT_EQ(std::memcmp(buf, video->format().data(), 20), 0);
}

} // namespace
} // namespace kestrel::testing
