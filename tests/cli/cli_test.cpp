// Drives the kestrel binary as a user would: spawned processes, real files.
#include "support/recording_owner.h"

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/wait.h>

namespace kestrel {
namespace {

using testing::FixturePath;
using testing::TempDir;

struct Result {
    int status = -1;
    std::string out;
};

// Runs the binary with the arguments (shell-quoted here), stdin from
// /dev/null, stderr folded into the output when asked.
Result Kestrel(const std::string& arguments, bool withStderr = false)
{
    std::string command = std::string(KESTREL_CLI) + " " + arguments + " </dev/null";
    command += withStderr ? " 2>&1" : " 2>/dev/null";
    Result result;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return result;
    std::array<char, 4096> buffer;
    std::size_t n;
    while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
        result.out.append(buffer.data(), n);
    const int status = pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

std::string Quote(const std::string& text)
{
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

TEST(CliProbe, FixturesBehaveAsDocumented)
{
    const struct {
        const char* file;
        int status;
        const char* fragment;
    } cases[] = {
        {"rgb24_s16_stereo_44k.avi", 0, "\"width\": 96, \"height\": 64, \"bitsPerPixel\": 24"},
        {"pal8_u8_mono_11k.avi", 0, "\"bitsPerPixel\": 8"},
        {"rgb555_s16_mono_22k.avi", 0, "\"bitsPerPixel\": 16"},
        {"bgra32_s16_stereo_22k.avi", 0, "\"bitsPerPixel\": 32"},
        {"rgb24_noaudio.avi", 3, "\"audio\": null"},
        {"rgb24_s16_stereo_48k.avi", 0,
         "\"samplesPerSecond\": 48000, \"bitsPerSample\": 16, \"formatTag\": 1, \"codec\": "
         "\"pcm_s16le\", \"action\": \"converted, resampled from 48000 Hz\"}"},
        {"rgb24_adpcm_mono_44k.avi", 0, "\"codec\": \"adpcm_ms\", \"action\": \"decoded\""},
        {"mjpeg_s16_mono_44k.avi", 0,
         "\"bitsPerPixel\": 24, \"frameRate\": 15, \"frames\": 12, \"lengthSeconds\": 0, "
         "\"videoKbps\": 156, \"videoCodec\": \"MJPG\", \"videoAction\": \"decoded\""},
        {"yuy2_s16_mono_44k.avi", 0, "\"videoCodec\": \"YUY2\", \"videoAction\": \"decoded\""},
        {"rgb24_s16_stereo_44k.avi", 0,
         "\"videoCodec\": \"DIB\", \"videoAction\": \"read as stored\""},
        {"pal8_u8_mono_11k.avi", 0,
         "\"codec\": \"pcm_u8\", \"action\": \"repeated from 11025 Hz\""},
        {"odd_321x241_rgb24_25fps.avi", 3, "\"width\": 321, \"height\": 241"},
        {"rgb24_60fps_s16_mono_44k.avi", 0, "\"frameRate\": 60"},
        {"ntsc_352x240_2997_s16_stereo_44k.avi", 0, "\"frames\": 11"},
    };
    for (const auto& c : cases) {
        const Result r = Kestrel("probe --json " + Quote(FixturePath(c.file)));
        EXPECT_EQ(r.status, c.status) << c.file << "\n" << r.out;
        EXPECT_NE(r.out.find(c.fragment), std::string::npos) << c.file << "\n" << r.out;
        EXPECT_EQ(r.out.find("\"result\": "), 1u) << r.out;
    }
    const Result missing = Kestrel("probe /nonexistent/x.avi", true);
    EXPECT_EQ(missing.status, 2);
    EXPECT_NE(missing.out.find("Could not open filename /nonexistent/x.avi!"), std::string::npos);
}

TEST(CliUsage, BadArgumentsGiveUsageStatus)
{
    EXPECT_EQ(Kestrel("").status, 64);
    EXPECT_EQ(Kestrel("frobnicate").status, 64);
    EXPECT_EQ(Kestrel("convert x.avi --profile nope").status, 64);
    EXPECT_EQ(Kestrel("convert x.avi --mono --stereo").status, 64);
    EXPECT_EQ(Kestrel("sample out.avi --depth 12").status, 64);
    EXPECT_EQ(Kestrel("--help").status, 0);
}

TEST(CliSample, WritesAnAviThatProbes)
{
    TempDir dir;
    const std::string avi = dir.File("s.avi");
    ASSERT_EQ(Kestrel("sample " + Quote(avi) +
                      " --size 64x48 --fps 29.97 --seconds 1 --depth 16 --audio 22050:1:8")
                  .status,
              0);
    const Result r = Kestrel("probe --json " + Quote(avi));
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("\"width\": 64, \"height\": 48, \"bitsPerPixel\": 16"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("\"frames\": 30"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"channels\": 1, \"samplesPerSecond\": 22050, \"bitsPerSample\": 8"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(Kestrel("sample " + Quote(avi) + " --size 0x48").status, 64);
}

TEST(CliJobs, AddListSkipRemove)
{
    TempDir dir;
    const std::string list = Quote(dir.File("jobs.dat"));
    const std::string source = dir.File("clip.avi");
    std::filesystem::copy_file(FixturePath("rgb24_s16_stereo_44k.avi"), source);

    ASSERT_EQ(
        Kestrel("jobs --job-list " + list + " add " + Quote(source) + " --profile vcd").status, 0);
    // Same target again: the duplicate question is answered No without a terminal.
    EXPECT_EQ(Kestrel("jobs --job-list " + list + " add " + Quote(source)).status, 1);
    EXPECT_EQ(Kestrel("jobs --job-list " + list + " --yes add " + Quote(source) +
                      " --profile half-screen --mono --audio-rate 48")
                  .status,
              0);
    // A rate Mono disables is refused with usage status.
    EXPECT_EQ(Kestrel("jobs --job-list " + list + " add " + Quote(source) + " -o " +
                      Quote(dir.File("other.mpg")) + " --mono --audio-rate 224")
                  .status,
              64);
    EXPECT_EQ(std::filesystem::file_size(dir.File("jobs.dat")), 1332u);

    Result json = Kestrel("jobs --job-list " + list + " list --json");
    ASSERT_EQ(json.status, 0);
    EXPECT_NE(json.out.find("\"status\": \"Waiting\""), std::string::npos) << json.out;
    EXPECT_NE(json.out.find("\"profileState\": \" 2  1  0\""), std::string::npos) << json.out;
    EXPECT_NE(json.out.find("\"audio\": \"stereo,44kHz,16bit\""), std::string::npos) << json.out;
    EXPECT_NE(json.out.find("\"audioRate\": \"  48KB\""), std::string::npos) << json.out;
    EXPECT_NE(json.out.find("\"videoRate\": \"  41KB\""), std::string::npos) << json.out;

    EXPECT_EQ(Kestrel("jobs --job-list " + list + " skip 1").status, 0);
    EXPECT_NE(Kestrel("jobs --job-list " + list + " list").out.find("Skip"), std::string::npos);
    EXPECT_EQ(Kestrel("jobs --job-list " + list + " skip 2").status, 64);
    EXPECT_EQ(Kestrel("jobs --job-list " + list + " remove 1").status, 0);
    EXPECT_EQ(std::filesystem::file_size(dir.File("jobs.dat")), 0u);
}

// The resampling choice lives in bit 1 of useParameterFile (settings[4]);
// an edit without the option keeps it. The job's audio text shows the
// source's own format.
TEST(CliJobs, ResampleChoiceIsStoredInTheJob)
{
    TempDir dir;
    const std::string list = Quote(dir.File("jobs.dat"));
    const std::string source = dir.File("clip.avi");
    std::filesystem::copy_file(FixturePath("bgra32_s16_stereo_22k.avi"), source);
    ASSERT_EQ(Kestrel("jobs --job-list " + list + " add " + Quote(source) +
                      " --profile half-screen --resample filter")
                  .status,
              0);
    auto settings = [&] {
        const std::string out = Kestrel("jobs --job-list " + list + " list --json").out;
        const auto at = out.find("\"settings\": [");
        return at == std::string::npos ? std::string() : out.substr(at, 40);
    };
    EXPECT_EQ(settings().substr(0, 27), "\"settings\": [0, 1, 1, 0, 2,") << settings();
    EXPECT_EQ(Kestrel("jobs --job-list " + list + " edit 1 --mono").status, 0);
    EXPECT_EQ(settings().substr(0, 27), "\"settings\": [0, 1, 1, 0, 2,") << settings();
    EXPECT_EQ(Kestrel("jobs --job-list " + list + " edit 1 --resample repeat").status, 0);
    EXPECT_EQ(settings().substr(0, 27), "\"settings\": [0, 1, 1, 0, 0,") << settings();
    EXPECT_EQ(
        Kestrel("jobs --job-list " + list + " add " + Quote(source) + " --resample cubic").status,
        64);

    const std::string other = dir.File("clip48.avi");
    std::filesystem::copy_file(FixturePath("rgb24_s16_stereo_48k.avi"), other);
    ASSERT_EQ(Kestrel("jobs --job-list " + list + " add " + Quote(other) + " --profile half-screen")
                  .status,
              0);
    const std::string out = Kestrel("jobs --job-list " + list + " list --json").out;
    EXPECT_NE(out.find("\"audio\": \"stereo,48kHz,16bit\""), std::string::npos) << out;
}

TEST(CliConvert, VideoOnlyAndFullConversions)
{
    TempDir dir;
    const std::string source = FixturePath("rgb24_s16_stereo_44k.avi");
    const std::string video = dir.File("video.mpg");
    ASSERT_EQ(Kestrel("convert " + Quote(source) + " -o " + Quote(video) + " --video-only").status,
              0);
    std::ifstream in(video, std::ios::binary);
    unsigned char head[4] = {};
    in.read(reinterpret_cast<char*>(head), 4);
    EXPECT_EQ(head[0] << 24 | head[1] << 16 | head[2] << 8 | head[3], 0x000001B3)
        << "a video-only target is the video elementary stream";

    const std::string full = dir.File("full.mpg");
    const Result r =
        Kestrel("convert " + Quote(source) + " -o " + Quote(full) + " --profile vcd", true);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("multiplexing complete."), std::string::npos) << r.out;
    EXPECT_EQ(std::filesystem::file_size(full) % 2324, 0u) << "whole packs, the end code inside";
    // Converting again asks whether to remake the file: No without a terminal.
    EXPECT_EQ(Kestrel("convert " + Quote(source) + " -o " + Quote(full) + " --profile vcd").status,
              1);
    EXPECT_EQ(
        Kestrel("convert " + Quote(source) + " -o " + Quote(full) + " --profile vcd --yes").status,
        0);
}

} // namespace
} // namespace kestrel
