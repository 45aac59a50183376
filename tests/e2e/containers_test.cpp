// SPDX-License-Identifier: GPL-2.0-or-later
// Sources in the containers and codecs people have, made by ffmpeg's own
// muxers and encoders at test time, converted through the command line:
// each converts without a warning, ffmpeg decodes the result without a
// complaint, picture n is the source's picture n as ffmpeg decodes it (the
// source's rate mapped to the output's), and the audio lasts as long as the
// video to within a frame. A row is skipped when the local ffmpeg lacks one
// of its encoders.
#include "support/recording_owner.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace kestrel {
namespace {

using testing::TempDir;
using Bytes = std::vector<std::uint8_t>;

constexpr int kWidth = 176;
constexpr int kHeight = 144;

std::string quote(const std::string& text)
{
    return "'" + text + "'";
}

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

std::string text(const Bytes& b)
{
    return std::string(b.begin(), b.end());
}

// Empty when ffmpeg has every encoder named; else why not.
std::string missingEncoders(const std::vector<std::string>& names)
{
    static const std::string encoders =
        text(runCapture("ffmpeg -hide_banner -encoders 2>/dev/null"));
    if (encoders.empty())
        return "ffmpeg not installed";
    for (const std::string& name : names) {
        if (encoders.find(" " + name + " ") == std::string::npos)
            return "ffmpeg has no " + name + " encoder";
    }
    return "";
}

// The rate ffprobe gives the first video stream ("avg" or "r"), as a number.
double videoRate(const std::string& path, const char* which)
{
    const std::string out =
        text(runCapture("ffprobe -v error -select_streams v:0 -show_entries stream=" +
                        std::string(which) + "_frame_rate -of csv=p=0 " + quote(path)));
    int num = 0, den = 1;
    if (std::sscanf(out.c_str(), "%d/%d", &num, &den) != 2 || den == 0)
        return 0;
    return double(num) / den;
}

double psnr(const std::uint8_t* a, const std::uint8_t* b, std::size_t n)
{
    double sum = 0;
    for (std::size_t i = 0; i < n; ++i)
        sum += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
    const double mse = sum / double(n);
    return mse < 1e-9 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

struct ContainerCase {
    const char* name;
    const char* file;                  // the source's name (its extension picks the muxer)
    std::vector<std::string> encoders; // what ffmpeg needs to make it
    const char* args;                  // encoder and muxer options
    bool audio;
    bool variableRate = false; // made at 50 frames a second, every other pair left out
    // How ffmpeg's decode of the source is timed for the comparison: by its
    // fps filter at the source's average rate (empty), or, for AVI, by
    // ffmpeg's frame timing ("cfr": an empty chunk repeats the picture
    // before it) or as decoded ("passthrough": ffmpeg guesses the times of
    // B-frame streams in AVI).
    const char* referenceTiming = "";
    // Made by GStreamer instead: the pipeline up to its file sink, the
    // elements it needs (video only).
    const char* gstreamer = nullptr;
    std::vector<std::string> elements = {};
};

// Empty when gst-launch-1.0 has every element named; else why not.
std::string missingElements(const std::vector<std::string>& names)
{
    for (const std::string& name : names) {
        if (std::system(("gst-inspect-1.0 " + name + " >/dev/null 2>&1").c_str()) != 0)
            return "GStreamer has no " + name;
    }
    return "";
}

const ContainerCase kCases[] = {
    {"mp4_h264_aac",
     "a.mp4",
     {"libx264", "aac"},
     "-c:v libx264 -bf 2 -g 12 -pix_fmt yuv420p -c:a aac",
     true},
    {"mov_mjpeg_pcm", "a.mov", {"mjpeg", "pcm_s16le"}, "-c:v mjpeg -q:v 3 -c:a pcm_s16le", true},
    {"mkv_mpeg4_vorbis",
     "a.mkv",
     {"mpeg4", "libvorbis"},
     "-c:v mpeg4 -bf 2 -q:v 4 -c:a libvorbis",
     true},
    {"webm_vp8_opus", "a.webm", {"libvpx", "libopus"}, "-c:v libvpx -b:v 400k -c:a libopus", true},
    {"ts_mpeg2_ac3", "a.ts", {"mpeg2video", "ac3"}, "-c:v mpeg2video -bf 2 -q:v 4 -c:a ac3", true},
    {"flv_mp3", "a.flv", {"flv", "libmp3lame"}, "-c:v flv -q:v 4 -c:a libmp3lame -ar 44100", true},
    {"wmv_wma", "a.wmv", {"wmv2", "wmav2"}, "-c:v wmv2 -q:v 4 -c:a wmav2", true},
    {"ogg_theora_vorbis",
     "a.ogg",
     {"libtheora", "libvorbis"},
     "-c:v libtheora -q:v 7 -c:a libvorbis",
     true},
    {"ps_mpeg1_mp2", "a.mpg", {"mpeg1video", "mp2"}, "-c:v mpeg1video -q:v 4 -c:a mp2", true},
    {"mp4_vfr", "v.mp4", {"libx264", "aac"}, "-c:v libx264 -pix_fmt yuv420p -c:a aac", true, true},
    {"avi_mjpeg_aac", "a.avi", {"mjpeg", "aac"}, "-c:v mjpeg -q:v 3 -c:a aac", true},
    {"avi_h264_mp3",
     "b.avi",
     {"libx264", "libmp3lame"},
     "-c:v libx264 -bf 2 -pix_fmt yuv420p -c:a libmp3lame",
     true,
     false,
     "passthrough"},
    {"dv_raw", "a.dv", {"dvvideo"}, "-c:v dvvideo -pix_fmt yuv420p -s 720x576 -f dv", false},
    {"gst_ogg_theora",
     "g.ogg",
     {},
     "",
     false,
     false,
     "",
     "theoraenc ! oggmux",
     {"theoraenc", "oggmux"}},
    {"gst_webm_vp8",
     "g.webm",
     {},
     "",
     false,
     false,
     "",
     "vp8enc deadline=1 ! webmmux",
     {"vp8enc", "webmmux"}},
};

class Containers : public ::testing::TestWithParam<ContainerCase> {};

TEST_P(Containers, ConvertPictureForPictureWithTheAudioBeside)
{
    const ContainerCase& c = GetParam();
    const std::string why = c.gstreamer ? missingElements(c.elements) : missingEncoders(c.encoders);
    if (!why.empty())
        GTEST_SKIP() << why;
    TempDir dir;
    const std::string source = dir.file(c.file);
    const std::string target = dir.file("out.mpg");
    const int rate = c.variableRate ? 50 : 25;
    char make[512];
    if (c.gstreamer) {
        // A pattern that moves every frame, as testsrc2's does.
        std::snprintf(make, sizeof make,
                      "gst-launch-1.0 -q videotestsrc num-buffers=40 pattern=smpte "
                      "horizontal-speed=3 ! video/x-raw,width=%d,height=%d,framerate=25/1 ! %s ! "
                      "filesink location=%s",
                      kWidth, kHeight, c.gstreamer, quote(source).c_str());
        ASSERT_EQ(std::system(make), 0) << make;
    } else {
        std::snprintf(make, sizeof make,
                      "ffmpeg -v error -y -f lavfi -i testsrc2=size=%dx%d:rate=%d:duration=1.6 "
                      "-f lavfi -i sine=f=440:sample_rate=48000:duration=1.6 %s %s -shortest %s %s",
                      kWidth, kHeight, rate,
                      c.variableRate ? "-vf \"select='lt(mod(n\\,4)\\,2)'\" -fps_mode vfr" : "",
                      c.audio ? "" : "-an", c.args, quote(source).c_str());
        ASSERT_EQ(std::system(make), 0) << make;
    }

    // The classic tuning, whose pictures the thresholds below were set on
    // (the quality tuning squeezes a clip's last picture when the clip ran
    // over its rate).
    const std::string log = text(
        runCapture(std::string(KESTREL_CLI) + " convert " + quote(source) + " -o " + quote(target) +
                   (c.audio ? "" : " --video-only") + " --tuning classic -y 2>&1; echo rc=$?"));
    ASSERT_NE(log.find("rc=0"), std::string::npos) << log;
    EXPECT_EQ(log.find("CORRUPT"), std::string::npos) << log;

    // The probe says what the source is and agrees with the conversion.
    const std::string facts = text(runCapture(std::string(KESTREL_CLI) + " probe --json " +
                                              quote(source) + (c.audio ? "" : " 2>/dev/null")));
    EXPECT_NE(facts.find(c.audio ? "\"result\": 0" : "\"result\": -3"), std::string::npos) << facts;
    EXPECT_NE(facts.find(std::string("\"frameRateMode\": \"") +
                         (c.variableRate ? "variable" : "constant") + "\""),
              std::string::npos)
        << facts;
    // 176x144 square pixels; DV is always 4:3 (or 16:9).
    const bool dv = std::string(c.file).ends_with(".dv");
    EXPECT_NE(facts.find(dv ? "\"displayAspect\": \"4:3\"" : "\"displayAspect\": \"11:9\""),
              std::string::npos)
        << facts;
    EXPECT_EQ(facts.find("\"container\": \"\""), std::string::npos) << facts;
    EXPECT_EQ(log.find("the source's frame rate varies") != std::string::npos, c.variableRate)
        << log;

    // ffmpeg reads our stream without a complaint.
    EXPECT_EQ(text(runCapture("ffmpeg -v error -i " + quote(target) + " -f null - 2>&1")), "");

    // Pictures, as luma. The source is decoded at its own average rate,
    // frame n being the picture shown at n / rate as ffmpeg's fps filter
    // picks it; our picture k shows source frame k * source rate / our rate.
    double sourceRate = videoRate(source, "avg");
    if (sourceRate <= 0) // Ogg states no average: its stream rate stands
        sourceRate = videoRate(source, "r");
    const double ourRate = videoRate(target, "r");
    ASSERT_GT(sourceRate, 0);
    ASSERT_GT(ourRate, 0);
    char fps[64];
    std::snprintf(fps, sizeof fps, "fps=%.6f,scale=%d:%d", sourceRate, kWidth, kHeight);
    const std::string timing = c.referenceTiming;
    const Bytes reference = runCapture(
        "ffmpeg -v error -i " + quote(source) + " -map 0:v " +
        (timing.empty() ? "-vf " + std::string(fps)
                        : "-fps_mode " + timing + " -vf scale=" + std::to_string(kWidth) + ":" +
                              std::to_string(kHeight)) +
        " -f rawvideo -pix_fmt gray -");
    // Ours as decoded, without pictures added for time stamps.
    const Bytes ours =
        runCapture("ffmpeg -v error -i " + quote(target) +
                   " -map 0:v -fps_mode passthrough -vf scale=" + std::to_string(kWidth) + ":" +
                   std::to_string(kHeight) + " -f rawvideo -pix_fmt gray -");
    const std::size_t picture = std::size_t(kWidth) * kHeight;
    const std::size_t referenceCount = reference.size() / picture;
    const std::size_t ourCount = ours.size() / picture;
    ASSERT_GE(referenceCount, 20u);
    ASSERT_GE(ourCount + 2, std::size_t(std::floor(double(referenceCount) * ourRate / sourceRate)));
    int compared = 0;
    for (std::size_t k = 0; k < ourCount; ++k) {
        const std::size_t n = std::size_t(std::floor(double(k) * sourceRate / ourRate + 1e-6));
        if (n >= referenceCount)
            break;
        const std::uint8_t* mine = ours.data() + k * picture;
        const double same = psnr(mine, reference.data() + n * picture, picture);
        EXPECT_GT(same, 22.0) << "picture " << k;
        // The pattern moves every frame: a neighbour scores lower (unless
        // the source's rate mapping repeated the picture there).
        for (std::size_t other : {n - 1, n + 1}) {
            if (n > 0 && other < referenceCount &&
                psnr(reference.data() + n * picture, reference.data() + other * picture, picture) <
                    60) {
                EXPECT_GT(same, psnr(mine, reference.data() + other * picture, picture) + 0.5)
                    << "picture " << k << " against source frame " << other;
            }
        }
        ++compared;
    }
    EXPECT_GE(compared, 20);

    if (c.audio) {
        const Bytes pcm = runCapture("ffmpeg -v error -i " + quote(target) +
                                     " -map 0:a -f s16le -ac 1 -ar 44100 -");
        const double audioSeconds = double(pcm.size()) / 2 / 44100;
        // As long as ffmpeg's own decode of the source's audio (AAC and MP3
        // in AVI keep their encoder delay: nothing in the file says how
        // long it is; ASF states its lengths loosely, and the audio keeps
        // the length the container gives it), and beside the video.
        const Bytes theirs = runCapture("ffmpeg -v error -i " + quote(source) +
                                        " -map 0:a -f s16le -ac 1 -ar 44100 -");
        EXPECT_NEAR(audioSeconds, double(theirs.size()) / 2 / 44100, 2.0 / sourceRate);
        EXPECT_NEAR(audioSeconds, double(referenceCount) / sourceRate, 2.0 / sourceRate)
            << referenceCount << " source frames at " << sourceRate;
        const std::string rateText =
            text(runCapture("ffprobe -v error -select_streams a:0 -show_entries stream=sample_rate "
                            "-of csv=p=0 " +
                            quote(target)));
        EXPECT_EQ(std::atoi(rateText.c_str()), 44100);
    }
}

INSTANTIATE_TEST_SUITE_P(Sources, Containers, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace kestrel
