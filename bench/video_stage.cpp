// SPDX-License-Identifier: GPL-2.0-or-later
// Speed of the video stage (frame input to finished elementary stream) on
// generated sources, with the SIMD and the plain kernel sets, next to
// ffmpeg's MPEG-1 video encoder on the same file in the same run.
//
//   bench_video_stage [--benchmark_filter=...]
//
// Sources: 352x240 at 29.97 fps, 600 frames, coded as a Video CD job
// (1150 kbit/s); 640x480 at 29.97 fps, 300 frames, video-only at the same
// rate. Counters: fps (pictures per second), vs_ffmpeg_wall / _cpu (our
// time / ffmpeg's time, ffmpeg -threads 1 -b:v 1150k -g 15 -bf 2; both read
// and convert the same AVI file), psnr_y (reconstruction
// against the converted source), kbps (bit rate reached).
#include "avi/avi_sample.h"
#include "pipeline/conversion_context.h"
#include "video/sequence.h"
#include "video/video_encoder.h"

#include <benchmark/benchmark.h>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <sys/resource.h>
#include <time.h>

namespace {

using namespace kestrel;

struct SourceShape {
    int width, height, frames;
    bool videoCd;
};

class QuietOwner : public EncoderOwner {
public:
    void onLogLine(const std::string&, MessageId) override {}
    void onStatus(std::string_view) override {}
    void onProgress(int) override {}
    BoxAnswer onMessageBox(std::string_view, std::string_view, BoxIcon, BoxButtons,
                           MessageId) override
    {
        return BoxAnswer::Ok;
    }
};

std::filesystem::path workDir()
{
    static const std::filesystem::path dir = [] {
        auto d = std::filesystem::temp_directory_path() / "kestrel_bench_video_stage";
        std::filesystem::create_directories(d);
        return d;
    }();
    return dir;
}

// Writes each source once per run.
std::string sourceFile(const SourceShape& s)
{
    static std::map<std::string, std::string> made;
    const std::string name =
        std::to_string(s.width) + "x" + std::to_string(s.height) + "_" + std::to_string(s.frames);
    auto it = made.find(name);
    if (it != made.end())
        return it->second;
    const std::string path = (workDir() / (name + ".avi")).string();
    AviSampleOptions o;
    o.width = s.width;
    o.height = s.height;
    o.fpsNumerator = 30000;
    o.fpsDenominator = 1001;
    o.frames = std::uint32_t(s.frames);
    o.depth = 24;
    o.audioRate = 0;
    o.audioChannels = 0;
    std::string error;
    if (!writeSampleAvi(path, o, &error)) {
        std::fprintf(stderr, "cannot write %s: %s\n", path.c_str(), error.c_str());
        std::exit(1);
    }
    return made[name] = path;
}

double childrenCpuSeconds()
{
    rusage u{};
    getrusage(RUSAGE_CHILDREN, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double processCpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

struct Timing {
    double wall = 0, cpu = 0;
};

// Wall and CPU seconds ffmpeg takes on the source (once per source and
// run); zeros when ffmpeg is missing. CPU time keeps the comparison fair on
// a machine that other work shares.
Timing ffmpegSeconds(const std::string& source)
{
    static std::map<std::string, Timing> seconds;
    auto it = seconds.find(source);
    if (it != seconds.end())
        return it->second;
    const std::string out = (workDir() / "ffmpeg.m1v").string();
    const std::string command = "ffmpeg -nostdin -v error -y -threads 1 -i '" + source +
                                "' -c:v mpeg1video -b:v 1150k -g 15 -bf 2 -f mpeg1video '" + out +
                                "' >/dev/null 2>&1";
    const double cpuStart = childrenCpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    const int status = std::system(command.c_str());
    Timing t;
    t.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    t.cpu = childrenCpuSeconds() - cpuStart;
    return seconds[source] = status == 0 ? t : Timing{};
}

void videoStage(benchmark::State& state, SourceShape shape, unsigned kernels)
{
    const std::string source = sourceFile(shape);
    const Timing ffmpeg = ffmpegSeconds(source);
    const std::string out = (workDir() / "kestrel.m1v").string();
    QuietOwner owner;
    VideoEncoder encoder(kernels);
    double seconds = 0, cpuSeconds = 0, psnrY = 0, kbps = 0;
    int pictures = 0;
    for (auto _ : state) {
        ConversionContext context;
        context.owner = &owner;
        context.settings.videoOnly = 1;
        context.settings.videoCdFormat = shape.videoCd ? 1 : 0;
        context.settings.videoRateKB = 140; // 1146880 bit/s when not Video CD
        context.settings.fixedFrameRate = 0;
        SourceMedia& m = context.source;
        m.file = AviFile::open(source);
        m.fileInfo = m.file->info();
        m.video = m.file->getStream(kStreamTypeVideo, 0);
        m.frameReader = m.video->openFrameReader();
        std::memcpy(&m.frame0Header, m.frameReader->getFrame(0), sizeof(BitmapInfoHeader));

        double squaredError = 0, observerSeconds = 0, observerCpu = 0;
        std::size_t samples = 0;
        // Compares the reconstruction with the source picture it was coded
        // from (both in the encoder's buffers at that moment).
        // Its own time is taken off the stage's.
        auto observer = [&](const VideoEncoder& e, int, const Picture& recon) {
            const double cpu0 = processCpuSeconds();
            const auto t0 = std::chrono::steady_clock::now();
            for (int y = 0; y < e.geometry().vertical_size; ++y) {
                const std::uint8_t* a =
                    recon.plane[0] + std::ptrdiff_t(y) * e.geometry().codedWidth;
                const std::uint8_t* b = e.pictures().currentSource().plane[0] +
                                        std::ptrdiff_t(y) * e.geometry().codedWidth;
                for (int x = 0; x < e.geometry().horizontal_size; ++x) {
                    const double d = double(a[x]) - double(b[x]);
                    squaredError += d * d;
                }
            }
            samples +=
                std::size_t(e.geometry().horizontal_size) * std::size_t(e.geometry().vertical_size);
            observerSeconds +=
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            observerCpu += processCpuSeconds() - cpu0;
        };
        const double cpuStart = processCpuSeconds();
        const auto start = std::chrono::steady_clock::now();
        EncodeVideoStream(encoder, out, context, observer);
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() -
                  observerSeconds;
        cpuSeconds = processCpuSeconds() - cpuStart - observerCpu;
        state.SetIterationTime(seconds);
        pictures = encoder.sequence().framesToCode;
        psnrY = squaredError > 0 ? 10 * std::log10(255.0 * 255.0 * double(samples) / squaredError)
                                 : 99.0;
        kbps = double(std::filesystem::file_size(out)) * 8.0 /
               (pictures / encoder.sequence().frame_rate) / 1000.0;
    }
    state.counters["fps"] = pictures / seconds;
    state.counters["cpu_s"] = cpuSeconds;
    state.counters["ffmpeg_cpu_s"] = ffmpeg.cpu;
    state.counters["vs_ffmpeg_wall"] = ffmpeg.wall > 0 ? seconds / ffmpeg.wall : 0.0;
    state.counters["vs_ffmpeg_cpu"] = ffmpeg.cpu > 0 ? cpuSeconds / ffmpeg.cpu : 0.0;
    state.counters["psnr_y"] = psnrY;
    state.counters["kbps"] = kbps;
    state.counters["simd"] = (encoder.kernelFlags() & kCpuFlagSse2) != 0 ? 1 : 0;
}

const SourceShape kVcd{352, 240, 600, true};
const SourceShape kVga{640, 480, 300, false};

BENCHMARK_CAPTURE(videoStage, vcd_352x240_simd, kVcd, detectedCpuFlags())
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(videoStage, vcd_352x240_plain, kVcd, kCpuFlagsPlain)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(videoStage, vga_640x480_simd, kVga, detectedCpuFlags())
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(videoStage, vga_640x480_plain, kVga, kCpuFlagsPlain)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

} // namespace

BENCHMARK_MAIN();
