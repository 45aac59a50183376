// SPDX-License-Identifier: GPL-2.0-or-later
// Drives the kestrel binary as a user would: spawned processes, real files.
#include "jobs/current_job.h"
#include "jobs/job_claims.h"
#include "jobs/job_list.h"
#include "pipeline/output_file.h"
#include "support/recording_owner.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/wait.h>
#include <tuple>
#include <unistd.h>

namespace kestrel {
namespace {

using testing::fixturePath;
using testing::TempDir;

// `status` stays -1 when the pipe cannot be opened or the started process does not exit normally,
// so it never matches an expected exit status; `out` keeps whatever was read up to then.
struct Result {
    int status = -1;
    std::string out;
};

// Runs the binary with the arguments (shell-quoted here), stdin from
// /dev/null, stderr folded into the output when asked.
Result kestrel(const std::string& arguments, bool withStderr = false)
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

std::string quote(const std::string& text)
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

nlohmann::json parseJson(const std::string& text)
{
    try {
        return nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& error) {
        ADD_FAILURE() << error.what() << "\n" << text;
        return nullptr;
    }
}

// Exit status, named facts, the video's FourCC (null for stored DIBs) and
// the audio (null when there is none).
TEST(CliProbe, FixturesBehaveAsDocumented)
{
    const struct {
        const char* file;
        int status;
        int bitsPerPixel;
        const char* videoCodec;
        const char* fourCC;
        const char* audioCodec; // nullptr: no audio
        const char* audioAction;
    } cases[] = {
        {"rgb24_s16_stereo_44k.avi", 0, 24, "DIB", nullptr, "pcm_s16le", "as is"},
        {"pal8_u8_mono_11k.avi", 0, 8, "DIB", nullptr, "pcm_u8", "repeated from 11025 Hz"},
        {"rgb555_s16_mono_22k.avi", 0, 16, "DIB", nullptr, "pcm_s16le", nullptr},
        {"bgra32_s16_stereo_22k.avi", 0, 32, "DIB", nullptr, "pcm_s16le", nullptr},
        {"rgb24_noaudio.avi", 3, 24, "DIB", nullptr, nullptr, nullptr},
        {"rgb24_s16_stereo_48k.avi", 0, 24, "DIB", nullptr, "pcm_s16le",
         "converted, resampled from 48000 Hz"},
        {"rgb24_adpcm_mono_44k.avi", 0, 24, "DIB", nullptr, "adpcm_ms", "decoded"},
        {"mjpeg_s16_mono_44k.avi", 0, 24, "MJPG", "MJPG", "pcm_s16le", nullptr},
        {"yuy2_s16_mono_44k.avi", 0, 24, "YUY2", "YUY2", "pcm_s16le", nullptr},
        {"odd_321x241_rgb24_25fps.avi", 3, 24, "DIB", nullptr, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string path = fixturePath(c.file);
        const Result r = kestrel("probe --json " + quote(path));
        EXPECT_EQ(r.status, c.status) << r.out;
        const nlohmann::json j = parseJson(r.out);
        ASSERT_TRUE(j.is_object()) << r.out;
        EXPECT_EQ(j["path"], path);
        EXPECT_EQ(j["bitsPerPixel"], c.bitsPerPixel);
        EXPECT_TRUE(j["width"].is_number_unsigned());
        EXPECT_TRUE(j["frameRate"].is_number());
        EXPECT_EQ(j["videoCodec"], c.videoCodec);
        if (c.fourCC) {
            EXPECT_EQ(j["videoFourCC"], c.fourCC);
        } else {
            EXPECT_TRUE(j["videoFourCC"].is_null()) << j["videoFourCC"];
        }
        if (!c.audioCodec) {
            EXPECT_TRUE(j["audio"].is_null());
            continue;
        }
        ASSERT_TRUE(j["audio"].is_object());
        EXPECT_EQ(j["audio"]["codec"], c.audioCodec);
        if (c.audioAction) {
            EXPECT_EQ(j["audio"]["action"], c.audioAction);
        }
    }
    // Facts as numbers.
    const struct {
        const char* file;
        const char* key;
        double value;
    } facts[] = {
        {"rgb24_s16_stereo_44k.avi", "width", 96},
        {"rgb24_s16_stereo_44k.avi", "height", 64},
        {"mjpeg_s16_mono_44k.avi", "frameRate", 15},
        {"mjpeg_s16_mono_44k.avi", "frames", 12},
        {"mjpeg_s16_mono_44k.avi", "lengthSeconds", 0},
        {"mjpeg_s16_mono_44k.avi", "videoKbps", 156},
        {"odd_321x241_rgb24_25fps.avi", "width", 321},
        {"odd_321x241_rgb24_25fps.avi", "height", 241},
        {"rgb24_60fps_s16_mono_44k.avi", "frameRate", 60},
        {"ntsc_352x240_2997_s16_stereo_44k.avi", "frames", 11},
    };
    for (const auto& f : facts) {
        SCOPED_TRACE(std::string(f.file) + " " + f.key);
        const nlohmann::json j =
            parseJson(kestrel("probe --json " + quote(fixturePath(f.file))).out);
        ASSERT_TRUE(j[f.key].is_number()) << j;
        EXPECT_DOUBLE_EQ(j[f.key].get<double>(), f.value);
    }
    const Result missing = kestrel("probe /nonexistent/x.avi", true);
    EXPECT_EQ(missing.status, 2);
    EXPECT_NE(missing.out.find("kestrel: Could not open filename /nonexistent/x.avi!"),
              std::string::npos);
}

TEST(CliSample, WritesAnAviThatProbes)
{
    TempDir dir;
    const std::string avi = dir.file("s.avi");
    ASSERT_EQ(kestrel("sample " + quote(avi) +
                      " --size 64x48 --fps 29.97 --seconds 1 --depth 16 --audio 22050:1:8")
                  .status,
              0);
    const Result r = kestrel("probe --json " + quote(avi));
    EXPECT_EQ(r.status, 0) << r.out;
    const nlohmann::json j = parseJson(r.out);
    EXPECT_EQ(j["width"], 64);
    EXPECT_EQ(j["height"], 48);
    EXPECT_EQ(j["bitsPerPixel"], 16);
    EXPECT_EQ(j["frames"], 30);
    EXPECT_EQ(j["audio"]["channels"], 1);
    EXPECT_EQ(j["audio"]["samplesPerSecond"], 22050);
    EXPECT_EQ(j["audio"]["bitsPerSample"], 8);
    EXPECT_EQ(kestrel("sample " + quote(avi) + " --size 0x48").status, 64);
}

TEST(CliJobs, AddListSkipRemove)
{
    TempDir dir;
    const std::string list = quote(dir.file("jobs.dat"));
    const std::string source = dir.file("clip.avi");
    std::filesystem::copy_file(fixturePath("rgb24_s16_stereo_44k.avi"), source);

    ASSERT_EQ(
        kestrel("jobs --job-list " + list + " add " + quote(source) + " --profile vcd").status, 0);
    // Same target again: the duplicate question is answered No without a terminal.
    EXPECT_EQ(
        kestrel("jobs --job-list " + list + " add " + quote(source) + " --profile vcd").status, 1);
    EXPECT_EQ(kestrel("jobs --job-list " + list + " --yes add " + quote(source) +
                      " --profile half-screen --mono --audio-rate 48")
                  .status,
              0);
    // A rate Mono disables is refused with usage status.
    EXPECT_EQ(kestrel("jobs --job-list " + list + " add " + quote(source) + " -o " +
                      quote(dir.file("other.mpg")) + " --mono --audio-rate 224")
                  .status,
              64);
    EXPECT_EQ(std::filesystem::file_size(dir.file("jobs.dat")), 1332u);

    const nlohmann::json jobs = parseJson(kestrel("jobs --job-list " + list + " list --json").out);
    ASSERT_TRUE(jobs.is_array());
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0]["status"], "Waiting");
    EXPECT_EQ(jobs[0]["profileState"], " 2  1  0");
    EXPECT_EQ(jobs[0]["profile"], "half-screen");
    EXPECT_EQ(jobs[0]["source"]["audio"], "stereo,44kHz,16bit");
    EXPECT_EQ(jobs[0]["audioKbps"], 48);
    EXPECT_EQ(jobs[0]["audioMode"], "mono");
    EXPECT_EQ(jobs[0]["videoKbps"], 335);

    EXPECT_EQ(kestrel("jobs --job-list " + list + " skip 1").status, 0);
    EXPECT_NE(kestrel("jobs --job-list " + list + " list").out.find("Skip"), std::string::npos);
    EXPECT_EQ(kestrel("jobs --job-list " + list + " skip 2").status, 64);
    EXPECT_EQ(kestrel("jobs --job-list " + list + " remove 1").status, 0);
    EXPECT_EQ(std::filesystem::file_size(dir.file("jobs.dat")), 0u);
}

// The resampling choice lives in bit 1 of useParameterFile (settings[4]);
// an edit without the option keeps it. The job's audio text shows the
// source's own format.
TEST(CliJobs, ResampleChoiceIsStoredInTheJob)
{
    TempDir dir;
    const std::string list = quote(dir.file("jobs.dat"));
    const std::string source = dir.file("clip.avi");
    std::filesystem::copy_file(fixturePath("bgra32_s16_stereo_22k.avi"), source);
    ASSERT_EQ(kestrel("jobs --job-list " + list + " add " + quote(source) +
                      " --profile half-screen --resample filter")
                  .status,
              0);
    auto resample = [&] {
        const nlohmann::json jobs =
            parseJson(kestrel("jobs --job-list " + list + " list --json").out);
        return std::pair{jobs[0]["resample"].get<std::string>(),
                         jobs[0]["settings"]["useParameterFile"].get<int>()};
    };
    EXPECT_EQ(resample(), std::pair(std::string("filter"), kNewJobChoices | 2));
    EXPECT_EQ(kestrel("jobs --job-list " + list + " edit 1 --mono").status, 0);
    EXPECT_EQ(resample(), std::pair(std::string("filter"), kNewJobChoices | 2));
    EXPECT_EQ(kestrel("jobs --job-list " + list + " edit 1 --resample repeat").status, 0);
    EXPECT_EQ(resample(), std::pair(std::string("repeat"), kNewJobChoices & ~2));
    EXPECT_EQ(
        kestrel("jobs --job-list " + list + " add " + quote(source) + " --resample cubic").status,
        64);

    const std::string other = dir.file("clip48.avi");
    std::filesystem::copy_file(fixturePath("rgb24_s16_stereo_48k.avi"), other);
    ASSERT_EQ(kestrel("jobs --job-list " + list + " add " + quote(other) + " --profile half-screen")
                  .status,
              0);
    const nlohmann::json jobs = parseJson(kestrel("jobs --job-list " + list + " list --json").out);
    EXPECT_EQ(jobs[1]["source"]["audio"], "stereo,48kHz,16bit");
}

// The tuning lives in bit 0 of useParameterFile, beside the resampling
// choice in bit 1; an edit without the option keeps it, and a conversion
// with it reaches the video encoder (the quality tuning codes the source
// width, 321 -> 322, where the classic one's crop rounds up to 336).
TEST(CliJobs, TuningChoiceIsStoredAndReachesTheEncoder)
{
    TempDir dir;
    const std::string list = quote(dir.file("jobs.dat"));
    const std::string source = dir.file("clip.avi");
    std::filesystem::copy_file(fixturePath("bgra32_s16_stereo_22k.avi"), source);
    ASSERT_EQ(kestrel("jobs --job-list " + list + " add " + quote(source) +
                      " --profile half-screen --tuning quality --resample filter")
                  .status,
              0);
    auto tuning = [&] {
        const nlohmann::json jobs =
            parseJson(kestrel("jobs --job-list " + list + " list --json").out);
        return std::pair{jobs[0]["tuning"].get<std::string>(),
                         jobs[0]["settings"]["useParameterFile"].get<int>()};
    };
    EXPECT_EQ(tuning(), std::pair(std::string("quality"), kNewJobChoices | 3));
    EXPECT_EQ(kestrel("jobs --job-list " + list + " edit 1 --mono").status, 0);
    EXPECT_EQ(tuning(), std::pair(std::string("quality"), kNewJobChoices | 3));
    EXPECT_EQ(kestrel("jobs --job-list " + list + " edit 1 --tuning classic").status, 0);
    EXPECT_EQ(tuning(), std::pair(std::string("classic"), (kNewJobChoices | 2) & ~1));
    EXPECT_EQ(kestrel("jobs --job-list " + list + " edit 1 --tuning best").status, 64);

    const std::string odd = fixturePath("odd_321x241_rgb24_25fps.avi");
    for (const auto& [choice, width] : {std::pair{"classic", 336}, std::pair{"quality", 322}}) {
        SCOPED_TRACE(choice);
        const std::string target = dir.file(std::string(choice) + ".mpg");
        ASSERT_EQ(kestrel("convert " + quote(odd) + " -o " + quote(target) +
                          " --video-only --fit crop --tuning " + choice)
                      .status,
                  0);
        std::ifstream in(target, std::ios::binary);
        unsigned char head[6] = {};
        in.read(reinterpret_cast<char*>(head), 6);
        EXPECT_EQ(head[4] << 4 | head[5] >> 4, width);
    }
}

// The fitting choice lives in bits 2-3 of useParameterFile and the
// deinterlacing in bits 4-5: a new job gets fit and auto, --fit and
// --deinterlace change them, an edit without them keeps them, and 0 there
// (as every list written before holds) is crop and off.
TEST(CliJobs, FitAndDeinterlaceChoicesAreStoredInTheJob)
{
    TempDir dir;
    const std::string list = quote(dir.file("jobs.dat"));
    const std::string source = dir.file("clip.avi");
    std::filesystem::copy_file(fixturePath("bgra32_s16_stereo_22k.avi"), source);
    ASSERT_EQ(
        kestrel("jobs --job-list " + list + " add " + quote(source) + " --profile half-screen")
            .status,
        0);
    auto choices = [&] {
        const nlohmann::json jobs =
            parseJson(kestrel("jobs --job-list " + list + " list --json").out);
        const int bits = jobs[0]["settings"]["useParameterFile"].get<int>();
        return std::tuple{jobs[0]["fit"].get<std::string>(),
                          jobs[0]["deinterlace"].get<std::string>(), (bits >> 2) & 15};
    };
    EXPECT_EQ(choices(), std::tuple(std::string("fit"), std::string("auto"), 1 | 1 << 2));
    const struct {
        const char* options;
        const char* fit;
        const char* deinterlace;
        int bits; // useParameterFile >> 2
    } edits[] = {
        {"--fit fill", "fill", "auto", 2 | 1 << 2},
        {"--mono", "fill", "auto", 2 | 1 << 2},
        {"--deinterlace on", "fill", "on", 2 | 2 << 2},
        {"--fit crop --deinterlace off", "crop", "off", 0},
        {"--fit fit", "fit", "off", 1},
    };
    for (const auto& e : edits) {
        SCOPED_TRACE(e.options);
        ASSERT_EQ(kestrel("jobs --job-list " + list + " edit 1 " + e.options).status, 0);
        EXPECT_EQ(choices(), std::tuple(std::string(e.fit), std::string(e.deinterlace), e.bits));
    }
    for (const char* bad : {"--fit stretch", "--deinterlace yes", "--fit"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(kestrel("jobs --job-list " + list + " edit 1 " + bad).status, 64);
    }
    EXPECT_EQ(choices(), std::tuple(std::string("fit"), std::string("off"), 1));
}

// The Video CD by the source's TV system: vcd gives a 25 fps source the PAL
// disc and a 29.97 fps one the NTSC disc, vcd-pal and vcd-ntsc force one,
// an explicit --frame-rate still decides. A crop with the Video CD profile
// is refused, not dropped.
TEST(CliJobs, VideoCdFollowsTheSourcesTvSystem)
{
    TempDir dir;
    const std::string pal = fixturePath("odd_321x241_rgb24_25fps.avi");
    const std::string ntsc = fixturePath("ntsc_352x240_2997_s16_stereo_44k.avi");
    const struct {
        const std::string* source;
        const char* options;
        double frameRate; // stored target rate
    } cases[] = {
        {&pal, "--profile vcd", 25},
        {&ntsc, "--profile vcd", 30000.0 / 1001},
        {&ntsc, "--profile vcd-pal", 25},
        {&pal, "--profile vcd-ntsc", 30000.0 / 1001},
        {&pal, "--profile VCD-NTSC", 30000.0 / 1001},
        {&pal, "--profile vcd-ntsc --frame-rate 25", 25},
        {&ntsc, "--profile vcd --frame-rate 23.976", 24000.0 / 1001},
    };
    int row = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options + (" " + *c.source));
        const std::string list = quote(dir.file("jobs" + std::to_string(row++) + ".dat"));
        ASSERT_EQ(kestrel("jobs --job-list " + list + " add " + quote(*c.source) + " -o " +
                          quote(dir.file("v.mpg")) + " --video-only -y " + c.options)
                      .status,
                  0);
        const nlohmann::json jobs =
            parseJson(kestrel("jobs --job-list " + list + " list --json").out);
        ASSERT_EQ(jobs.size(), 1u);
        EXPECT_EQ(jobs[0]["profile"], "vcd");
        EXPECT_EQ(jobs[0]["settings"]["videoCdFormat"], 1);
        EXPECT_DOUBLE_EQ(jobs[0]["targetFrameRate"].get<double>(), c.frameRate);
    }

    const Result refused = kestrel("convert " + quote(pal) + " -o " + quote(dir.file("c.mpg")) +
                                       " --video-only --profile vcd --crop 352x288",
                                   true);
    EXPECT_EQ(refused.status, 64);
    EXPECT_NE(refused.out.find("--crop cannot be used with the Video CD profile"),
              std::string::npos)
        << refused.out;
    EXPECT_FALSE(std::filesystem::exists(dir.file("c.mpg")));

    // The log and probe say which disc; the stream has its picture size.
    for (const auto& [source, disc, height] :
         {std::tuple{&pal, "PAL (352x288, 25 fps)", 288},
          std::tuple{&ntsc, "NTSC (352x240, 29.97 fps)", 240}}) {
        SCOPED_TRACE(disc);
        const std::string target = dir.file("disc.mpg");
        const Result made = kestrel("convert " + quote(*source) + " -o " + quote(target) +
                                        " --video-only --profile vcd -y",
                                    true);
        ASSERT_EQ(made.status, 0) << made.out;
        EXPECT_NE(made.out.find(std::string("Video CD: ") + disc), std::string::npos) << made.out;
        std::ifstream in(target, std::ios::binary);
        unsigned char head[7] = {};
        in.read(reinterpret_cast<char*>(head), 7);
        EXPECT_EQ(head[4] << 4 | head[5] >> 4, 352);
        EXPECT_EQ((head[5] & 15) << 8 | head[6], height);
        const Result probed = kestrel("probe " + quote(*source));
        EXPECT_NE(probed.out.find(std::string("videoCd: ") + disc), std::string::npos)
            << probed.out;
        EXPECT_EQ(parseJson(kestrel("probe --json " + quote(*source)).out)["videoCd"],
                  height == 288 ? "pal" : "ntsc");
    }
}

TEST(CliConvert, VideoOnlyAndFullConversions)
{
    TempDir dir;
    const std::string source = fixturePath("rgb24_s16_stereo_44k.avi");
    const std::string video = dir.file("video.mpg");
    ASSERT_EQ(kestrel("convert " + quote(source) + " -o " + quote(video) + " --video-only").status,
              0);
    std::ifstream in(video, std::ios::binary);
    unsigned char head[4] = {};
    in.read(reinterpret_cast<char*>(head), 4);
    EXPECT_EQ(head[0] << 24 | head[1] << 16 | head[2] << 8 | head[3], 0x000001B3)
        << "a video-only target is the video elementary stream";

    const std::string full = dir.file("full.mpg");
    const Result r =
        kestrel("convert " + quote(source) + " -o " + quote(full) + " --profile vcd", true);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("multiplexing complete."), std::string::npos) << r.out;
    EXPECT_EQ(std::filesystem::file_size(full) % 2324, 0u) << "whole packs, the end code inside";
    // Converting again asks whether to remake the file: No without a terminal.
    EXPECT_EQ(kestrel("convert " + quote(source) + " -o " + quote(full) + " --profile vcd").status,
              1);
    EXPECT_EQ(
        kestrel("convert " + quote(source) + " -o " + quote(full) + " --profile vcd --yes").status,
        0);
}

// A video-only conversion of a source whose audio is missing or unusable
// says nothing about that audio; without --video-only it is refused with
// the audio's message.
TEST(CliConvert, VideoOnlyIsSilentAboutTheSourcesAudio)
{
    TempDir dir;
    const std::string source = fixturePath("rgb24_noaudio.avi");
    const std::string target = dir.file("v.mpg");
    const Result videoOnly =
        kestrel("convert " + quote(source) + " -o " + quote(target) + " --video-only", true);
    EXPECT_EQ(videoOnly.status, 0) << videoOnly.out;
    EXPECT_EQ(videoOnly.out.find("audio stream"), std::string::npos) << videoOnly.out;
    EXPECT_TRUE(std::filesystem::exists(target));
    const Result withAudio =
        kestrel("convert " + quote(source) + " -o " + quote(dir.file("a.mpg")), true);
    EXPECT_EQ(withAudio.status, 3) << withAudio.out;
    EXPECT_NE(withAudio.out.find("Could not open avi audio stream!"), std::string::npos)
        << withAudio.out;
}

// A source whose header claims billions of frames a second converts (its
// six frames last a moment), but the report makes up no bit rate from that
// moment.
TEST(CliConvert, ADamagedFrameRateGivesNoMadeUpBitRate)
{
    TempDir dir;
    const std::string source = std::string(KESTREL_FIXTURES) + "/hostile/v_rate_huge.avi";
    const Result r = kestrel("convert " + quote(source) + " -o " + quote(dir.file("h.mpg")), true);
    EXPECT_EQ(r.status, 0) << r.out;
    const std::size_t wrote = r.out.find("wrote ");
    ASSERT_NE(wrote, std::string::npos) << r.out;
    const std::string line = r.out.substr(wrote, r.out.find('\n', wrote) - wrote);
    EXPECT_EQ(line.find("kbit/s"), std::string::npos) << line;
}

// --progress-fd N: the JSON lines go to that descriptor and stdout keeps
// the log; a descriptor that is not open is refused before anything starts.
TEST(CliProgress, ToAFileDescriptor)
{
    TempDir dir;
    const std::string source = fixturePath("rgb555_s16_mono_22k.avi");
    const std::string target = dir.file("out.mpg");
    const std::string progress = dir.file("progress.jsonl");
    const Result run = kestrel("convert " + quote(source) + " -o " + quote(target) +
                               " --progress-fd 3 3>" + quote(progress));
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_NE(run.out.find("multiplexing complete."), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("{\"event\""), std::string::npos) << run.out;
    std::ifstream in(progress);
    std::string line;
    std::string last;
    int lines = 0;
    while (std::getline(in, line)) {
        ++lines;
        last = line;
    }
    EXPECT_GT(lines, 3);
    const nlohmann::json end = parseJson(last);
    EXPECT_EQ(end["event"], "end");
    EXPECT_EQ(end["result"], "done");
    EXPECT_EQ(end["bytesWritten"].get<std::uintmax_t>(), std::filesystem::file_size(target));

    const Result closed = kestrel(
        "convert " + quote(source) + " -o " + quote(dir.file("x.mpg")) + " --progress-fd 7", true);
    EXPECT_EQ(closed.status, 64);
    EXPECT_NE(closed.out.find("--progress-fd 7 is no open file descriptor"), std::string::npos)
        << closed.out;
    EXPECT_FALSE(std::filesystem::exists(dir.file("x.mpg")));
}

// A record whose run would write another file than the one it shows is
// marked, warned about with its text escaped, refused by a run and kept in
// the list byte for byte.
TEST(CliJobs, ARecordThatWritesElsewhereIsMarkedAndRefused)
{
    TempDir dir;
    const std::string listPath = dir.file("jobs.dat");
    const std::string victim = dir.file("victim.txt");
    std::ofstream(victim) << "keep me";
    {
        ConversionJob job;
        job.name.set("clip");
        job.status.set(kStatusWaiting);
        job.targetPath.set(dir.file("shown\x1b[2J.mpg"));
        job.outputPath.set(victim);
        job.sourcePath.set(fixturePath("rgb24_s16_stereo_44k.avi"));
        job.settings.fixedFrameRate = 1;
        job.settings.frameRateCode = 2;
        job.settings.audioRateIndex = 6;
        job.settings.videoRateKB = 145;
        JobList list;
        list.append(std::make_unique<ConversionJob>(job));
        ASSERT_TRUE(list.save(listPath));
    }
    const std::string bytes = testing::fileContents(listPath);
    const Result listed = kestrel("jobs --job-list " + quote(listPath) + " list", true);
    EXPECT_EQ(listed.status, 0);
    EXPECT_NE(listed.out.find(" 1!"), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find("warning: job 1 (clip): The job's outputPath"), std::string::npos)
        << listed.out;
    EXPECT_EQ(listed.out.find('\x1b'), std::string::npos) << "escaped on the terminal";
    const Result run = kestrel("jobs --job-list " + quote(listPath) + " run", true);
    EXPECT_NE(run.status, 0) << run.out;
    EXPECT_EQ(run.out.find('\x1b'), std::string::npos) << run.out;
    EXPECT_EQ(testing::fileContents(victim), "keep me");
    EXPECT_EQ(testing::fileContents(listPath), bytes);
    EXPECT_FALSE(std::filesystem::exists(dir.file("shown\x1b[2J.mpg")));
}

// What runs that were killed left is removed by `jobs clean` - only files of
// processes of this host that ended; a user's files beside the list and the
// targets, however they are named, survive every command.
TEST(CliJobs, CleanRemovesOnlyWhatEndedRunsLeftAndUserFilesSurviveEveryCommand)
{
    TempDir dir;
    const std::string list = quote(dir.file("jobList.dat"));
    const std::string source = dir.file("clip.avi");
    std::filesystem::copy_file(fixturePath("pal8_u8_mono_11k.avi"), source);
    // This host's part of a temporary's name, as the program writes it.
    std::string host;
    {
        TemporaryOutput probe;
        std::string error;
        ASSERT_TRUE(probe.create(dir.file("probe.mpg"), &error)) << error;
        const std::string name = std::filesystem::path(probe.path()).filename().string();
        const auto at = name.find('@');
        host = name.substr(at + 1, name.size() - at - 1 - 7 - 5);
    }
    const pid_t dead = fork();
    ASSERT_GE(dead, 0);
    if (dead == 0)
        _exit(0);
    ::waitpid(dead, nullptr, 0);
    const std::string stem = ".clip.mpg.kestrel-";
    const std::string deadOne = dir.file(stem + std::to_string(dead) + "@" + host + "-aB3xY9.m1v");
    const std::string alive =
        dir.file(stem + std::to_string(::getpid()) + "@" + host + "-aB3xY9.mp2");
    const std::string otherHost = dir.file(stem + std::to_string(dead) + "@elsewhere-aB3xY9.part");
    const std::string record(1332, 'r');
    const std::vector<std::string> users = {
        dir.file("jobList.dat.bak001"), dir.file("jobList.dat.2026v1"),
        dir.file("jobList.dat.OLDv2x"), dir.file("clip.m1v"),
        dir.file("clip.mp2"),           dir.file(".clip.mpg.kestrel-notes")};
    for (const std::string& path : users) {
        std::ofstream(path, std::ios::binary) << record;
        std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() -
                                                   std::chrono::hours(3));
    }
    for (const std::string& path : {deadOne, alive, otherHost})
        std::ofstream(path) << "stream";
    // Claims: one whose process ended (on this host), one whose process runs.
    std::filesystem::create_directory(dir.file("jobList.dat.claims"));
    const std::string deadClaim = dir.file("jobList.dat.claims/" + keyHash("/a.mpg") + ".claim");
    const std::string liveClaim = dir.file("jobList.dat.claims/" + keyHash("/b.mpg") + ".claim");
    std::ofstream(deadClaim) << "kestrel claim\nhost=" << hostName() << "\npid=" << dead
                             << "\nsince=1\nkey=/a.mpg\n";
    std::ofstream(liveClaim) << "kestrel claim\nhost=" << hostName() << "\npid=" << ::getpid()
                             << "\nsince=1\nkey=/b.mpg\n";

    ASSERT_EQ(kestrel("jobs --job-list " + list + " add " + quote(source) + " --video-only").status,
              0);
    EXPECT_EQ(kestrel("jobs --job-list " + list + " list").status, 0);
    EXPECT_EQ(kestrel("jobs --job-list " + list + " skip 1").status, 0);
    EXPECT_EQ(kestrel("jobs --job-list " + list + " skip 1").status, 0);
    const Result cleaned = kestrel("jobs --job-list " + list + " clean");
    EXPECT_EQ(cleaned.status, 0);
    EXPECT_NE(cleaned.out.find("removed 2 "), std::string::npos) << cleaned.out;
    EXPECT_FALSE(std::filesystem::exists(deadOne));
    EXPECT_FALSE(std::filesystem::exists(deadClaim));
    EXPECT_TRUE(std::filesystem::exists(liveClaim));
    std::filesystem::remove(liveClaim);
    EXPECT_TRUE(std::filesystem::exists(alive)) << "its process runs";
    EXPECT_TRUE(std::filesystem::exists(otherHost)) << "another host's process cannot be asked";
    EXPECT_EQ(kestrel("jobs --job-list " + list + " run").status, 0);
    EXPECT_TRUE(std::filesystem::exists(dir.file("clip.mpg")));
    EXPECT_EQ(kestrel("jobs --job-list " + list + " remove 1").status, 0);
    EXPECT_EQ(kestrel("jobs --job-list " + list + " clean").out, "nothing to clean\n");
    for (const std::string& path : users)
        EXPECT_EQ(testing::fileContents(path), record) << path;
}

} // namespace
} // namespace kestrel
