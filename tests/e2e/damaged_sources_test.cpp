// SPDX-License-Identifier: GPL-2.0-or-later
// Damaged and hostile sources made at test time through the command line:
// each ends with a clear message and a failure, or converts with its
// damaged pictures counted; none is a silent success, and a failed job
// leaves no target.
#include "support/recording_owner.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <iterator>
#include <string>
#include <vector>

namespace kestrel {
namespace {

using testing::TempDir;

std::string quote(const std::string& text)
{
    return "'" + text + "'";
}

std::string runCapture(const std::string& command)
{
    std::string out;
    std::FILE* p = ::popen(command.c_str(), "r");
    if (!p)
        return out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    ::pclose(p);
    return out;
}

bool haveEncoder(const std::string& encoder)
{
    static const std::string text = runCapture("ffmpeg -hide_banner -encoders 2>/dev/null");
    return text.find(" " + encoder + " ") != std::string::npos;
}

std::string readAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeAll(const std::string& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

void put32(std::string& bytes, std::size_t at, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        bytes[at + std::size_t(i)] = char((value >> (8 * i)) & 0xff);
}

struct DamageCase {
    const char* name;
    const char* encoder;
    const char* file;
    const char* make; // ffmpeg arguments before the output
    std::function<void(std::string&)> damage;
    const char* options; // for the conversion
    // The job fails with this in its output; empty: it converts, and then
    // with this warning when damaged is set.
    const char* failure;
    bool damaged = false;
};

const DamageCase kCases[] = {
    // The codec's header says 640x480, the AVI header 160x120.
    {"codec_header_larger_than_avi", "mpeg4", "a.avi",
     "-f lavfi -i testsrc2=size=640x480:rate=25:duration=1 -c:v mpeg4",
     [](std::string& b) {
         const std::size_t strf = b.find("strf");
         put32(b, strf + 8 + 4, 160);
         put32(b, strf + 8 + 8, 120);
         const std::size_t avih = b.find("avih");
         put32(b, avih + 8 + 32, 160);
         put32(b, avih + 8 + 36, 120);
     },
     "--video-only", "larger picture than the 160x120 the AVI declares"},
    // PCM declaring 1 sample a second.
    {"audio_at_1_hz", "pcm_s16le", "b.avi",
     "-f lavfi -i testsrc2=size=160x120:rate=25:duration=1 -f lavfi -i sine=duration=1 -c:v "
     "mjpeg -c:a pcm_s16le",
     [](std::string& b) {
         const std::size_t strf = b.find("strf", b.find("auds"));
         put32(b, strf + 8 + 4, 1);
         put32(b, strf + 8 + 8, 2);
     },
     "", "rate of 1 Hz is outside 4000 to 384000 Hz"},
    // An MP4 cut short: more than a tenth of its pictures missing.
    {"mp4_cut_short", "libx264", "c.mp4",
     "-f lavfi -i testsrc2=size=160x120:rate=25:duration=4 -c:v libx264 -pix_fmt yuv420p "
     "-movflags +faststart",
     [](std::string& b) { b.resize(b.size() * 6 / 10); }, "--video-only",
     "video frames could not be read: the source is too damaged to convert."},
    // Motion JPEG whose scans are broken after the second picture.
    {"mjpeg_broken_markers", "mjpeg", "d.avi",
     "-f lavfi -i testsrc2=size=160x120:rate=25:duration=2 -c:v mjpeg",
     [](std::string& b) {
         // Markers and bytes of no valid scan in place of each scan's
         // first 400 bytes.
         const char junk[] = {'\xff', '\xd0', '\xc4', '\x00', '\x13', '\xe1'};
         std::size_t at = 0;
         unsigned seed = 3;
         for (int k = 0; (at = b.find("\xff\xda", at + 2)) != std::string::npos; ++k) {
             for (std::size_t i = at + 20; k >= 2 && i < at + 420 && i < b.size(); ++i) {
                 seed = seed * 1103515245u + 12345u;
                 b[i] = junk[(seed >> 16) % sizeof junk];
             }
         }
     },
     "--video-only", "video frames could not be read: the source is too damaged to convert."},
    // A few damaged bytes in an MPEG-4 stream: converts with them counted.
    {"mpeg4_few_damaged", "mpeg4", "e.mkv",
     "-f lavfi -i testsrc2=size=160x120:rate=25:duration=4 -c:v mpeg4 -g 100",
     [](std::string& b) {
         for (std::size_t i = b.size() / 2; i < b.size() / 2 + 600; i += 7)
             b[i] = char(b[i] ^ 0x5a);
     },
     "--video-only", "", true},
    // Pictures wider than the converter takes, in a container other than
    // AVI: refused before anything is decoded.
    {"mp4_wider_than_4095", "libx264", "g.mp4",
     "-f lavfi -i testsrc2=size=4096x64:rate=25:duration=0.2 -c:v libx264 -pix_fmt yuv420p",
     nullptr, "--video-only",
     "the pictures are 4096x64, more than the 4095x4095 this program takes"},
    // An audio stream without a sample: no audio, the video-only path.
    {"audio_without_samples", "mpeg4", "f.mkv",
     "-f lavfi -i testsrc2=size=160x120:rate=25:duration=1 -f lavfi -i anullsrc -t 1 -map 0:v -map "
     "1:a -c:v mpeg4 -c:a libvorbis -frames:a 0",
     nullptr, "", "Could not open avi audio stream!"},
};

class DamagedSources : public ::testing::TestWithParam<DamageCase> {};

TEST_P(DamagedSources, EndHonestly)
{
    const DamageCase& c = GetParam();
    if (!haveEncoder(c.encoder) || !haveEncoder("libvorbis"))
        GTEST_SKIP() << "ffmpeg lacks an encoder";
    TempDir dir;
    const std::string source = dir.file(c.file);
    const std::string target = dir.file("out.mpg");
    ASSERT_EQ(
        std::system(("ffmpeg -v error -y " + std::string(c.make) + " " + quote(source)).c_str()),
        0);
    if (c.damage) {
        std::string bytes = readAll(source);
        c.damage(bytes);
        writeAll(source, bytes);
    }
    const std::string log =
        runCapture(std::string(KESTREL_CLI) + " convert " + quote(source) + " -o " + quote(target) +
                   " " + c.options + " -y 2>&1; echo rc=$?");
    if (*c.failure) {
        EXPECT_NE(log.find(c.failure), std::string::npos) << log;
        EXPECT_EQ(log.find("rc=0"), std::string::npos) << log;
        EXPECT_FALSE(std::filesystem::exists(target)) << log;
    } else {
        EXPECT_NE(log.find("rc=0"), std::string::npos) << log;
        EXPECT_EQ(log.find("CORRUPT VIDEO FRAMES REPLACED BY PREVIOUS GOOD FRAME!") !=
                      std::string::npos,
                  c.damaged)
            << log;
    }
}

INSTANTIATE_TEST_SUITE_P(Sources, DamagedSources, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A video-only job of a source whose audio has no samples converts.
TEST(DamagedSources, AudioWithoutSamplesConvertsAsVideoOnly)
{
    if (!haveEncoder("mpeg4") || !haveEncoder("libvorbis"))
        GTEST_SKIP() << "ffmpeg lacks an encoder";
    TempDir dir;
    const std::string source = dir.file("a.mkv");
    const std::string target = dir.file("out.mpg");
    ASSERT_EQ(
        std::system(("ffmpeg -v error -y -f lavfi -i testsrc2=size=160x120:rate=25:duration=1 "
                     "-f lavfi -i anullsrc -t 1 -map 0:v -map 1:a -c:v mpeg4 -c:a libvorbis "
                     "-frames:a 0 " +
                     quote(source))
                        .c_str()),
        0);
    const std::string log =
        runCapture(std::string(KESTREL_CLI) + " convert " + quote(source) + " -o " + quote(target) +
                   " --video-only -y 2>&1; echo rc=$?");
    EXPECT_NE(log.find("rc=0"), std::string::npos) << log;
    EXPECT_GT(std::filesystem::file_size(target), 1000u);
}

} // namespace
} // namespace kestrel
