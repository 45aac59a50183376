// SPDX-License-Identifier: GPL-2.0-or-later
// One video-only encode of an AVI file with a chosen tuning, for
// bench/quality_vs_ffmpeg.sh, and the decoder buffer walk of any MPEG-1
// video stream.
//
//   bench_quality_encode SOURCE.avi KBPS classic|quality OUT.m1v [SOURCE.yuv]
//     prints: pictures kbps cpu_seconds stuffing_bytes bit_rate; writes the YCbCr the
//     encoder coded (display size, 4:2:0, display order) to SOURCE.yuv
//   bench_quality_encode --walk STREAM.m1v
//     prints: pictures overflows underflows worst_delay_error_ticks
//   bench_quality_encode --rows DECODED.yuv SOURCE.yuv WIDTH HEIGHT
//     prints: psnr_y worst_row_db rows_over_6db pictures, where a row is a
//     macroblock row and worst_row_db how far the worst one lies below its
//     picture's PSNR-Y (a picture that ran out of bits shows flat rows)
#include "pipeline/conversion_context.h"
#include "video/buffer_walk.h"
#include "video/rate_control.h"
#include "video/sequence.h"
#include "video/video_encoder.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace kestrel;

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

double cpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

int walk(const char* path)
{
    const BufferWalk w = walkVideoBufferFile(path);
    if (!w.parsed) {
        std::fprintf(stderr, "%s: not an MPEG-1 video stream\n", path);
        return 1;
    }
    std::printf("%d %d %d %.1f\n", w.pictures, w.overflows, w.underflows, w.worstDelayError);
    return 0;
}

// PSNR-Y over 4:2:0 files of equal size and the worst macroblock row
// against its picture.
int rows(const char* decodedPath, const char* sourcePath, int width, int height)
{
    std::FILE* a = std::fopen(decodedPath, "rb");
    std::FILE* b = std::fopen(sourcePath, "rb");
    if (!a || !b || width <= 0 || height < 16) {
        std::fprintf(stderr, "cannot read %s or %s\n", decodedPath, sourcePath);
        return 1;
    }
    const std::size_t luma = std::size_t(width) * std::size_t(height);
    std::vector<std::uint8_t> pa(luma * 3 / 2), pb(luma * 3 / 2);
    auto db = [](double squares, double count) {
        return squares > 0.0 ? 10.0 * std::log10(255.0 * 255.0 * count / squares) : 99.0;
    };
    double total = 0.0, worst = 0.0;
    int pictures = 0, over = 0;
    while (std::fread(pa.data(), 1, pa.size(), a) == pa.size() &&
           std::fread(pb.data(), 1, pb.size(), b) == pb.size()) {
        const int rowCount = height / 16;
        std::vector<double> row(std::size_t(rowCount), 0.0);
        double picture = 0.0;
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                const std::size_t at = std::size_t(y) * std::size_t(width) + std::size_t(x);
                const double d = double(pa[at]) - double(pb[at]);
                picture += d * d;
                if (y / 16 < rowCount)
                    row[std::size_t(y / 16)] += d * d;
            }
        const double whole = db(picture, double(luma));
        for (const double r : row) {
            const double deficit = whole - db(r, 16.0 * width);
            worst = std::max(worst, deficit);
            over += deficit > 6.0 ? 1 : 0;
        }
        total += picture;
        ++pictures;
    }
    std::fclose(a);
    std::fclose(b);
    std::printf("%.2f %.2f %d %d\n", db(total, double(luma) * std::max(1, pictures)), worst, over,
                pictures);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && std::strcmp(argv[1], "--walk") == 0)
        return walk(argv[2]);
    if (argc == 6 && std::strcmp(argv[1], "--rows") == 0)
        return rows(argv[2], argv[3], std::atoi(argv[4]), std::atoi(argv[5]));
    if (argc < 5) {
        std::fprintf(stderr,
                     "usage: %s SOURCE.avi KBPS classic|quality OUT.m1v [SOURCE.yuv]\n"
                     "       %s --walk STREAM.m1v\n"
                     "       %s --rows DECODED.yuv SOURCE.yuv WIDTH HEIGHT\n",
                     argv[0], argv[0], argv[0]);
        return 2;
    }
    const std::string source = argv[1];
    const double kbps = std::atof(argv[2]);
    const bool quality = std::strcmp(argv[3], "quality") == 0;
    const std::string out = argv[4];

    QuietOwner owner;
    ConversionContext context;
    context.owner = &owner;
    context.settings.videoOnly = 1;
    // videoRateKB counts 8192 bit/s: the rate used is printed, for the
    // comparison to give ffmpeg the same.
    context.settings.videoRateKB = std::uint32_t(kbps * 1000.0 / 8192.0 + 0.5);
    context.settings.fixedFrameRate = 0;
    context.settings.vbvBufferSize = 20;
    context.settings.tuning = quality ? kTuningQuality : kTuningClassic;
    SourceMedia& m = context.source;
    m.file = AviFile::open(source);
    if (!m.file) {
        std::fprintf(stderr, "cannot open %s\n", source.c_str());
        return 1;
    }
    m.fileInfo = m.file->info();
    m.video = m.file->getStream(kStreamTypeVideo, 0);
    m.frameReader = m.video->openFrameReader();
    std::memcpy(&m.frame0Header, m.frameReader->getFrame(0), sizeof(BitmapInfoHeader));

    VideoEncoder encoder;
    std::map<int, std::vector<std::uint8_t>> pictures;
    const bool keepSource = argc > 5;
    // KESTREL_TRACE=1: one line per picture on stderr (display number, type,
    // bits, average quantiser_scale).
    const bool trace = std::getenv("KESTREL_TRACE") != nullptr;
    // The copy of the coded YCbCr is no part of the encoder's time: the
    // CPU seconds it takes are left out of the figure printed.
    double copySeconds = 0.0;
    auto observer = [&](const VideoEncoder& e, int f, const Picture&) {
        if (trace)
            std::fprintf(stderr, "%d %c %lld %.2f\n", f, " IPB"[e.pictureType()],
                         (long long)encoder.rateControl().lastPicture().bits,
                         encoder.rateControl().lastPicture().averageQuantiser);
        if (!keepSource)
            return;
        const double copyStart = cpuSeconds();
        std::vector<std::uint8_t>& yuv = pictures[f];
        const int w = e.geometry().horizontal_size, h = e.geometry().vertical_size;
        for (int y = 0; y < h; ++y) {
            const std::uint8_t* row =
                e.pictures().currentSource().plane[0] + std::ptrdiff_t(y) * e.geometry().codedWidth;
            yuv.insert(yuv.end(), row, row + w);
        }
        for (int c = 1; c < 3; ++c)
            for (int y = 0; y < h / 2; ++y) {
                const std::uint8_t* row = e.pictures().currentSource().plane[c] +
                                          std::ptrdiff_t(y) * e.geometry().chromaWidth;
                yuv.insert(yuv.end(), row, row + w / 2);
            }
        copySeconds += cpuSeconds() - copyStart;
    };
    const double start = cpuSeconds();
    if (!EncodeVideoStream(encoder, out, context, observer)) {
        std::fprintf(stderr, "encode failed\n");
        return 1;
    }
    const double cpu = cpuSeconds() - start - copySeconds;
    if (keepSource) {
        std::FILE* f = std::fopen(argv[5], "wb");
        for (const auto& [n, yuv] : pictures)
            std::fwrite(yuv.data(), 1, yuv.size(), f);
        std::fclose(f);
    }
    const double seconds = encoder.sequence().framesToCode / encoder.sequence().frame_rate;
    std::printf("%d %.1f %.3f %llu %.0f\n", encoder.sequence().framesToCode,
                double(std::filesystem::file_size(out)) * 8.0 / seconds / 1000.0, cpu,
                (unsigned long long)encoder.rateControl().stuffingBytes(),
                encoder.sequence().bit_rate);
    return 0;
}
