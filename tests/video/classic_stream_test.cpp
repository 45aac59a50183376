// SPDX-License-Identifier: GPL-2.0-or-later
// The classic tuning is the encoder as shipped: its streams must not change
// by a single bit when the other tuning grows. The hashes below were taken
// from the encoder before the quality tuning existed.
#include "tests/support/recording_owner.h"
#include "video/sequence.h"
#include "video/video_encoder.h"
#include "video_test_support.h"

#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>

namespace kestrel {
namespace {

std::uint64_t fnv1a(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::uint64_t h = 1469598103934665603ull;
    for (std::istreambuf_iterator<char> it(in), end; it != end; ++it) {
        h ^= std::uint8_t(*it);
        h *= 1099511628211ull;
    }
    return h;
}

// One stream to encode and its two expected hashes. Rows that share a picture but differ in sound,
// such as rgb24_noaudio and rgb24_s16_stereo_48k, carry the same hashes, because the sound must
// not influence the video stream.
struct ClassicCase {
    const char* name;
    const char* fixture; // nullptr: the synthetic moving picture
    // Used for the synthetic picture; rows with a fixture leave them 0.
    int width, height, frames;
    // In kilobytes per second: 366 x 8 is 2928 kbit, the 3 Mbit/s of the 640x480 row.
    std::uint32_t videoRateKB;
    std::uint64_t plainHash;       // plain kernel set
    std::uint64_t acceleratedHash; // the accelerated set's transforms round differently
};

// Every fixture that converts, two clips made by ffmpeg's generators, and
// the synthetic picture at the Video CD rate (352x240) and at a 3 Mbit/s
// 640x480 rate, long enough for P and B pictures.
const ClassicCase kClassicCases[] = {
    {"rgb24_s16_stereo_44k", "rgb24_s16_stereo_44k.avi", 0, 0, 0, 145, 0x9494475160fad46aull,
     0xa9cb3fe412165be7ull},
    {"pal8_u8_mono_11k", "pal8_u8_mono_11k.avi", 0, 0, 0, 145, 0xa4a5332b2b270ab1ull,
     0x45e1be851f30053eull},
    {"rgb555_s16_mono_22k", "rgb555_s16_mono_22k.avi", 0, 0, 0, 145, 0xe779be5dcf525e9full,
     0x9cd69b641693e060ull},
    {"bgra32_s16_stereo_22k", "bgra32_s16_stereo_22k.avi", 0, 0, 0, 145, 0x33f1ff52875e4a3aull,
     0xbcf0493876e91289ull},
    {"rgb24_60fps_s16_mono_44k", "rgb24_60fps_s16_mono_44k.avi", 0, 0, 0, 145,
     0xabc9bf25e5714558ull, 0xb983d6a23a5c2046ull},
    {"ntsc_352x240", "ntsc_352x240_2997_s16_stereo_44k.avi", 0, 0, 0, 140, 0xaffa51ef608530e5ull,
     0xd3311d36ddf1286ull},
    {"rgb24_noaudio", "rgb24_noaudio.avi", 0, 0, 0, 145, 0x9494475160fad46aull,
     0xa9cb3fe412165be7ull},
    {"odd_321x241", "odd_321x241_rgb24_25fps.avi", 0, 0, 0, 145, 0x99ea50e7917e013cull,
     0x16e4f9971fdc3607ull},
    {"rgb24_10fps", "rgb24_10fps.avi", 0, 0, 0, 145, 0x39678f7e8faa5fbbull, 0x5ecf168098b81c54ull},
    // YUV sources reach the planes as decoded (no RGB round trip): these two
    // streams changed with that.
    {"mjpeg", "mjpeg_s16_mono_44k.avi", 0, 0, 0, 145, 0x63dec66930c23680ull, 0xc3a77dc6b4057f1dull},
    {"yuy2", "yuy2_s16_mono_44k.avi", 0, 0, 0, 145, 0xf1368377c3b3d55full, 0x29137103bee41c27ull},
    {"rgb24_s16_stereo_48k", "rgb24_s16_stereo_48k.avi", 0, 0, 0, 145, 0x9494475160fad46aull,
     0xa9cb3fe412165be7ull},
    {"rgb24_adpcm_mono_44k", "rgb24_adpcm_mono_44k.avi", 0, 0, 0, 145, 0x9494475160fad46aull,
     0xa9cb3fe412165be7ull},
    {"testsrc2_low", "testsrc2_160x112_rgb24.avi", 0, 0, 0, 40, 0x17b73f2ff3a36c1ull,
     0x3a8a9e9c71581e0cull},
    {"testsrc2_high", "testsrc2_160x112_rgb24.avi", 0, 0, 0, 366, 0x1e9f316f0e345756ull,
     0x5b4ce4969140e343ull},
    {"mandelbrot_low", "mandelbrot_176x120_rgb24.avi", 0, 0, 0, 40, 0x9297a8b93174511dull,
     0x748ac954eaeb3121ull},
    {"mandelbrot_high", "mandelbrot_176x120_rgb24.avi", 0, 0, 0, 366, 0x8efae0f768aa3a96ull,
     0x27132228b77cdc8cull},
    {"synthetic_352x240", nullptr, 352, 240, 20, 140, 0x17e67e432472d280ull, 0xdda7a26e5e31c601ull},
    {"synthetic_640x480", nullptr, 640, 480, 14, 366, 0x3fe60685bea6bd12ull, 0xc070604ee796c231ull},
};

TEST(ClassicTuning, StreamsAreByteIdenticalToTheRecordedOnes)
{
    testing::TempDir dir;
    for (bool accelerated : {false, true}) {
        // The SIMD streams need the SSE2 transforms.
        if (accelerated && (detectedCpuFlags() & builtKernelFlags() & kCpuFlagSse2) == 0)
            continue;
        for (const ClassicCase& c : kClassicCases) {
            SCOPED_TRACE(std::string(c.name) + (accelerated ? " accelerated" : " plain"));
            testing::RecordingOwner owner;
            ConversionContext context;
            context.owner = &owner;
            context.settings = testing::videoOnlySettings(c.videoRateKB);
            if (c.fixture != nullptr) {
                ASSERT_TRUE(testing::openAvi(context, testing::fixturePath(c.fixture)));
            } else {
                testing::SyntheticSource s;
                s.width = c.width;
                s.height = c.height;
                s.frames = c.frames;
                s.rate = 30000;
                s.scale = 1001;
                testing::openSynthetic(context, s);
            }
            VideoEncoder encoder(accelerated ? detectedCpuFlags() : kCpuFlagsPlain);
            const std::string path = dir.file(std::string(c.name) + ".m1v");
            ASSERT_EQ(EncodeVideoStream(encoder, path, context), 1);
            const std::uint64_t hash = fnv1a(path);
            EXPECT_EQ(hash, accelerated ? c.acceleratedHash : c.plainHash)
                << "HASH " << c.name << ' ' << accelerated << " 0x" << std::hex << hash;
        }
    }
}

} // namespace
} // namespace kestrel
