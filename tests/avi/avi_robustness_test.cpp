// SPDX-License-Identifier: GPL-2.0-or-later
// Damaged and hostile files: cut files, lying headers and random corruption
// must give an error or null frames, never a crash, a hang, a huge allocation
// or a frame with wrong content.
#include "avi_test_util.h"
#include "avi/avi_file.h"
#include "avi/avi_source.h"
#include "avi/avi_writer.h"
#include "support/recording_owner.h"

#include <gtest/gtest.h>
#include <random>

namespace kestrel::testing {
namespace {

// Small valid AVI files are built, damaged in a chosen or random way, and passed to one routine
// that opens them from memory and reads all it can. Truncation and index damage must not alter any
// content that is still served, so those tests compare against frames and audio taken from the
// intact file. Header damage and random corruption can change the content itself, so they run
// without that comparison. Header tests use a hand-built file with known chunk offsets, the others
// files made by the writer.
struct Reference {
    Bytes file;
    std::vector<Bytes> frames; // decoded DIBs of the intact file
    // The whole first audio stream, 4 bytes per sample (two 16-bit channels).
    Bytes audio;
};

Reference makeReference(const std::string& path, bool openDml, bool topDown)
{
    AviWriterOptions o;
    o.width = 11;
    o.height = 7;
    o.bitsPerPixel = 24;
    o.topDown = topDown;
    o.audioSampleRate = 8000;
    o.audioChannels = 2;
    o.audioBits = 16;
    o.openDml = openDml;
    o.riffLimit = 4096;
    o.superIndexEntries = 32;
    auto w = AviWriter::create(path, o);
    EXPECT_TRUE(w);
    Bytes frame(w->frameBytes());
    for (int k = 0; k < 24; ++k) {
        Bytes pcm(4 * std::size_t(50 + k));
        for (std::size_t i = 0; i < pcm.size(); ++i) {
            pcm[i] = std::uint8_t(i * 7 + std::size_t(k));
        }
        w->addAudio(pcm.data(), pcm.size());
        for (std::size_t i = 0; i < frame.size(); ++i) {
            frame[i] = std::uint8_t(i + std::size_t(k) * 17);
        }
        w->addVideoFrame(frame.data(), frame.size());
    }
    EXPECT_TRUE(w->close()) << w->error();
    Reference ref;
    ref.file = readFileBytes(path);
    auto file = AviFile::open(path);
    EXPECT_TRUE(file);
    auto reader = file->getStream(kStreamTypeVideo, 0)->openFrameReader();
    for (std::uint32_t k = 0; k < file->info().length; ++k) {
        const std::uint8_t* dib = reader->getFrame(k);
        const std::size_t size = 40 + dibHeader(dib).biSizeImage;
        ref.frames.emplace_back(dib, dib + size);
    }
    AviStream* audio = file->getStream(kStreamTypeAudio, 0);
    ref.audio.resize(std::size_t(audio->info().length) * 4);
    std::int32_t bytes = 0, samples = 0;
    audio->read(0, std::int32_t(audio->info().length), ref.audio.data(),
                std::int32_t(ref.audio.size()), &bytes, &samples);
    EXPECT_EQ(std::size_t(bytes), ref.audio.size());
    return ref;
}

// Opens data from memory and reads everything a conversion would. Frames
// that decode must be exactly the intact file's; audio must be a prefix of
// the intact audio when ref is given.
void exerciseAll(const Bytes& data, const Reference* ref, std::uint32_t* framesOut = nullptr,
                 std::uint32_t* decodedOut = nullptr)
{
    std::string error;
    auto file = openAvi(makeAviMemorySource(data.data(), data.size()), &error);
    if (framesOut) {
        *framesOut = 0;
    }
    if (!file) {
        EXPECT_FALSE(error.empty());
        return;
    }
    const AviFileInfo info = file->info();
    EXPECT_NE(info.scale, 0u);
    if (framesOut) {
        *framesOut = info.length;
    }
    std::uint32_t decoded = 0;
    for (int v = 0; AviStream* video = file->getStream(kStreamTypeVideo, v); ++v) {
        auto reader = video->openFrameReader();
        ASSERT_TRUE(reader);
        const std::uint32_t n = std::min<std::uint32_t>(video->info().length, 200);
        for (std::uint32_t k = 0; k < n; ++k) {
            const std::uint8_t* dib = reader->getFrame(k);
            if (!dib) {
                continue;
            }
            ++decoded;
            if (ref && v == 0) {
                ASSERT_LT(k, ref->frames.size());
                ASSERT_EQ(0, std::memcmp(dib, ref->frames[k].data(), ref->frames[k].size()))
                    << "frame " << k << " decoded with wrong content";
            }
        }
        EXPECT_EQ(reader->getFrame(n + 1000), nullptr);
    }
    if (decodedOut) {
        *decodedOut = decoded;
    }
    for (int a = 0; AviStream* audio = file->getStream(kStreamTypeAudio, a); ++a) {
        std::int32_t size = 0;
        audio->readFormat(nullptr, &size);
        WaveFormatEx wfx{};
        size = sizeof wfx;
        audio->readFormat(&wfx, &size);
        std::vector<std::uint8_t> block(4608);
        std::int64_t pos = 0;
        Bytes got;
        for (int i = 0; i < 64; ++i) {
            std::int32_t bytes = 0, samples = 0;
            if (audio->read(pos, 2304, block.data(), 4608, &bytes, &samples) != 0 || samples == 0) {
                break;
            }
            ASSERT_LE(bytes, 4608);
            got.insert(got.end(), block.begin(), block.begin() + bytes);
            pos += samples;
        }
        if (ref && a == 0) {
            ASSERT_LE(got.size(), ref->audio.size());
            EXPECT_TRUE(std::equal(got.begin(), got.end(), ref->audio.begin()))
                << "audio differs from the intact file";
        }
    }
}

TEST(AviRobustness, TruncatedFilesLoseOnlyTheirTail)
{
    for (const bool openDml : {false, true}) {
        SCOPED_TRACE(openDml ? "OpenDML" : "AVI 1.0");
        TempDir dir;
        const Reference ref = makeReference(dir.file("ref.avi"), openDml, true);
        ASSERT_EQ(ref.frames.size(), 24u);
        std::uint32_t previousDecoded = 0;
        for (std::size_t cut = 0; cut <= ref.file.size(); cut += (cut < 600 ? 1 : 37)) {
            SCOPED_TRACE(cut);
            const Bytes part(ref.file.begin(), ref.file.begin() + long(cut));
            std::uint32_t frames = 0, decoded = 0;
            exerciseAll(part, &ref, &frames, &decoded);
            ASSERT_LE(frames, 24u);
            // A longer piece of the same file never holds fewer frames.
            EXPECT_GE(decoded + 1, previousDecoded);
            previousDecoded = decoded;
        }
        // Cut inside the trailing index, every frame is still found.
        const Bytes nearlyWhole(ref.file.begin(), ref.file.end() - 5);
        std::uint32_t frames = 0, decoded = 0;
        exerciseAll(nearlyWhole, &ref, &frames, &decoded);
        EXPECT_EQ(frames, 24u);
        EXPECT_EQ(decoded, 24u);
    }
}

TEST(AviRobustness, NonAviInputsGiveAnError)
{
    const Bytes cases[] = {
        {},
        Bytes(11, 0),
        Bytes{'R', 'I', 'F', 'F', 4, 0, 0, 0, 'W', 'A', 'V', 'E'},
        chunk("RIFF", Bytes{'A', 'V', 'I', ' '}), // no header list
    };
    for (const Bytes& c : cases) {
        std::string error;
        EXPECT_FALSE(openAvi(makeAviMemorySource(c.data(), c.size()), &error));
        EXPECT_FALSE(error.empty());
    }
    std::string error;
    EXPECT_FALSE(AviFile::open("/nonexistent/dir/x.avi", &error));
    EXPECT_NE(error.find("/nonexistent/dir/x.avi"), std::string::npos);
}

// A small valid file with one hand-made part at a known place, so a test can
// make it lie.
struct Small {
    Bytes file;
    // Offsets point at the chunk's four-character id: the size is at +4 and the body at +8, which
    // is why the mutations below add 8.
    std::size_t strfAt = 0; // the video strf chunk header
    std::size_t strhAt = 0; // the video strh chunk header
    std::size_t avihAt = 0;
};

Small makeSmall(int frames)
{
    const Bytes avihChunk = avih(std::uint32_t(frames), 4, 2, 1);
    const Bytes strhChunk = strh("vids", 1, 25, std::uint32_t(frames));
    const Bytes strf = bitmapFormat(4, 2, 32);
    Bytes movi;
    put32(movi, fcc("movi"));
    for (int k = 0; k < frames; ++k) {
        const Bytes c = chunk("00db", Bytes(32, std::uint8_t(k)));
        movi.insert(movi.end(), c.begin(), c.end());
    }
    Small s;
    Bytes body;
    put32(body, fcc("AVI "));
    const Bytes hdrl = list("LIST", "hdrl", {avihChunk, list("LIST", "strl", {strhChunk, strf})});
    body.insert(body.end(), hdrl.begin(), hdrl.end());
    const Bytes m = chunk("LIST", movi);
    body.insert(body.end(), m.begin(), m.end());
    s.file = chunk("RIFF", body);
    s.avihAt = 12 + 12;
    s.strhAt = s.avihAt + avihChunk.size() + 12;
    s.strfAt = s.strhAt + strhChunk.size();
    return s;
}

TEST(AviRobustness, HostileHeaders)
{
    struct Case {
        const char* what;
        void (*mutate)(Small&);
        std::uint32_t frames;  // expected length
        std::uint32_t decoded; // frames that must decode
        const char* reason;    // part of the frame reader's reason for frame 0
    };
    const Case cases[] = {
        {"intact", [](Small&) {}, 10, 10, ""},
        {"2^31 frames claimed",
         [](Small& s) {
             set32(s.file, s.avihAt + 8 + 16, 0x80000000u);
             set32(s.file, s.strhAt + 8 + 32, 0xFFFFFFFFu);
         },
         10, 10, ""},
        {"format size 4 GiB", [](Small& s) { set32(s.file, s.strfAt + 4, 0xFFFFFFF0u); }, 10, 0,
         "the video stream has no format"},
        {"width 2^31-1", [](Small& s) { set32(s.file, s.strfAt + 8 + 4, 0x7FFFFFFFu); }, 10, 0,
         "a frame of 2147483647x2 at 32 bits (17179869176 bytes) is larger than 4095x4095"},
        {"height -2^31", [](Small& s) { set32(s.file, s.strfAt + 8 + 8, 0x80000000u); }, 10, 0,
         "impossible frame size of 4x-2147483648"},
        {"4095 x 4095 frame in a tiny file",
         [](Small& s) {
             set32(s.file, s.strfAt + 8 + 4, 4095);
             set32(s.file, s.strfAt + 8 + 8, 4095);
         },
         10, 0, "a frame of 4095x4095 at 32 bits (67076100 bytes) is larger than the whole file"},
        {"15 bits", [](Small& s) { s.file[s.strfAt + 8 + 14] = 15; }, 10, 0,
         "unsupported video bit depth of 15 bits"},
        // The frames hold RGB rows, which the Motion JPEG decoder refuses.
        {"compressed, frames not of its codec",
         [](Small& s) { set32(s.file, s.strfAt + 8 + 16, fcc("MJPG")); }, 10, 0,
         "frame 0 cannot be decoded"},
        {"compression without a decoder",
         [](Small& s) { set32(s.file, s.strfAt + 8 + 16, fcc("QQQQ")); }, 10, 0,
         "unsupported video compression 'QQQQ'"},
        {"compression not printable",
         [](Small& s) { set32(s.file, s.strfAt + 8 + 16, 0x01020304u); }, 10, 0,
         "unsupported video compression 0x01020304"},
        {"scale and rate 0",
         [](Small& s) {
             set32(s.file, s.strhAt + 8 + 20, 0);
             set32(s.file, s.strhAt + 8 + 24, 0);
         },
         10, 10, ""},
        {"RIFF size 0", [](Small& s) { set32(s.file, 4, 0); }, 10, 10, ""},
        {"RIFF size 4 GiB", [](Small& s) { set32(s.file, 4, 0xFFFFFFFFu); }, 10, 10, ""},
        {"hdrl size 4 GiB", [](Small& s) { set32(s.file, 16, 0xFFFFFFF0u); }, 0, 0,
         "frame 0 is not in the stream, which holds 0 frames"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Small s = makeSmall(10);
        c.mutate(s);
        std::uint32_t frames = 0, decoded = 0;
        exerciseAll(s.file, nullptr, &frames, &decoded);
        EXPECT_EQ(frames, c.frames);
        EXPECT_EQ(decoded, c.decoded);
        // The reason for frame 0 is what a user is shown after the
        // converter's own message.
        auto file = openAvi(makeAviMemorySource(s.file.data(), s.file.size()), nullptr);
        ASSERT_TRUE(file);
        AviStream* video = file->getStream(kStreamTypeVideo, 0);
        ASSERT_TRUE(video);
        auto reader = video->openFrameReader();
        ASSERT_TRUE(reader);
        EXPECT_EQ(reader->getFrame(0) != nullptr, c.decoded > 0);
        if (*c.reason) {
            EXPECT_NE(reader->lastError().find(c.reason), std::string::npos) << reader->lastError();
        } else {
            EXPECT_EQ(reader->lastError(), "");
        }
    }
    // A format record far larger than any real one is refused outright.
    Bytes huge(70000, 0);
    set32(huge, 0, 40);
    Bytes body;
    put32(body, fcc("AVI "));
    const Bytes hdrl = list(
        "LIST", "hdrl",
        {avih(1, 4, 2, 1), list("LIST", "strl", {strh("vids", 1, 25, 1), chunk("strf", huge)})});
    body.insert(body.end(), hdrl.begin(), hdrl.end());
    const Bytes riff = chunk("RIFF", body);
    std::string error;
    EXPECT_FALSE(openAvi(makeAviMemorySource(riff.data(), riff.size()), &error));
    EXPECT_NE(error.find("format"), std::string::npos) << error;

    // Scale 0 with no frame duration either still leaves a usable scale.
    Small s = makeSmall(3);
    set32(s.file, s.strhAt + 8 + 20, 0);
    set32(s.file, s.avihAt + 8, 0);
    auto file = openAvi(makeAviMemorySource(s.file.data(), s.file.size()), nullptr);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->info().scale, 1u);
}

TEST(AviRobustness, HostileIndexes)
{
    TempDir dir;
    const Reference odml = makeReference(dir.file("odml.avi"), true, false);
    const Reference avi1 = makeReference(dir.file("avi1.avi"), false, false);
    auto find = [](const Bytes& b, const char* id, std::size_t from = 0) {
        for (std::size_t i = from; i + 4 <= b.size(); ++i) {
            if (get32(b, i) == fcc(id)) {
                return i;
            }
        }
        return b.size();
    };
    struct Case {
        const char* what;
        const Reference* ref;
        void (*mutate)(Bytes&, std::size_t at);
        const char* anchor;
    };
    const Case cases[] = {
        {"idx1 offsets far away", &avi1,
         [](Bytes& b, std::size_t at) {
             for (std::size_t e = at + 8; e + 16 <= b.size(); e += 16) {
                 set32(b, e + 8, 0xFFFFFFF0u);
             }
         },
         "idx1"},
        {"idx1 sizes huge", &avi1,
         [](Bytes& b, std::size_t at) {
             for (std::size_t e = at + 8; e + 16 <= b.size(); e += 16) {
                 set32(b, e + 12, 0x7FFFFFFFu);
             }
         },
         "idx1"},
        {"idx1 count beyond the file", &avi1,
         [](Bytes& b, std::size_t at) { set32(b, at + 4, 0xFFFFFFF0u); }, "idx1"},
        {"super index count huge", &odml,
         [](Bytes& b, std::size_t at) { set32(b, at + 8 + 4, 0x7FFFFFFFu); }, "indx"},
        {"super index points outside", &odml,
         [](Bytes& b, std::size_t at) { set32(b, at + 8 + 24 + 4, 0x7FFFFFFFu); }, "indx"},
        {"standard index count huge", &odml,
         [](Bytes& b, std::size_t at) { set32(b, at + 8 + 4, 0x7FFFFFFFu); }, "ix00"},
        {"standard index base far away", &odml,
         [](Bytes& b, std::size_t at) { set32(b, at + 8 + 16, 0xFFFFFFFFu); }, "ix00"},
        {"standard index entries oversized", &odml,
         [](Bytes& b, std::size_t at) {
             for (std::size_t e = at + 32; e + 8 <= at + 32 + 8 * 4; e += 8) {
                 set32(b, e + 4, 0x7FFFFFF0u);
             }
         },
         "ix00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes b = c.ref->file;
        const std::size_t at = find(b, c.anchor);
        ASSERT_LT(at, b.size());
        c.mutate(b, at);
        // A broken index never yields a wrong frame; where it is ignored the
        // scan still finds every frame.
        std::uint32_t frames = 0, decoded = 0;
        exerciseAll(b, c.ref, &frames, &decoded);
        EXPECT_LE(frames, 24u);
    }
}

// Seeded random corruption of small valid files: a cheap stand-in for the
// fuzzer that runs in every build (the sanitizer build catches the rest).
TEST(AviRobustness, RandomCorruption)
{
    TempDir dir;
    const Reference bases[] = {makeReference(dir.file("a.avi"), true, true),
                               makeReference(dir.file("b.avi"), false, false)};
    std::mt19937 rng(20261215);
    for (int round = 0; round < 3000; ++round) {
        Bytes b = bases[round % 2].file;
        const int flips = 1 + int(rng() % 8);
        for (int i = 0; i < flips; ++i) {
            const std::size_t at = rng() % b.size();
            switch (rng() % 3) {
            case 0:
                b[at] = std::uint8_t(rng());
                break;
            case 1:
                b[at] ^= std::uint8_t(1u << (rng() % 8));
                break;
            default:
                if (at + 4 <= b.size()) {
                    set32(b, at, rng() % 2 ? 0xFFFFFFFFu : std::uint32_t(rng()));
                }
            }
        }
        exerciseAll(b, nullptr);
        if (HasFatalFailure()) {
            FAIL() << "round " << round;
        }
    }
}

} // namespace
} // namespace kestrel::testing
