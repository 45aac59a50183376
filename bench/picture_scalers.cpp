// SPDX-License-Identifier: GPL-2.0-or-later
// Which library scales pictures for the fitting, and what the fitting costs.
//
//   bench_picture_scalers                 the comparison table
//   bench_picture_scalers SOURCE          also: the share of a Video CD
//                                         conversion of SOURCE (fit, both
//                                         tunings) that the scaling takes
//
// The table: a detailed 1280x720 4:2:0 picture (band-limited sweeps, centred
// chroma) scaled to the 352x198 of a Video CD letterbox by libswscale and by
// zimg, with Lanczos (3 lobes) and bicubic, each against a resampler written
// here in double precision (the same kernels, centre-aligned, normalised
// weights, edges repeated), rounded once. PSNR and the largest difference
// per plane, and the time per picture.
//
// Then the same picture tagged BT.709 with left-sited chroma, fitted as a
// conversion fits it, against the change of matrix in double precision at
// every output sample's place.
#include "avi/avi_file.h"
#include "pipeline/conversion_context.h"
#include "video/picture_fit.h"
#include "video/sequence.h"
#include "video/video_encoder.h"

extern "C" {
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <vector>
#include <zimg.h>

namespace {

using Clock = std::chrono::steady_clock;

struct Plane {
    int width = 0, height = 0;
    std::vector<std::uint8_t> samples;
    std::uint8_t* row(int y) { return samples.data() + std::size_t(y) * std::size_t(width); }
};
struct Image {
    Plane p[3];
};

Image makeSource(int w, int h)
{
    Image im;
    for (int c = 0; c < 3; ++c) {
        Plane& pl = im.p[c];
        pl.width = c ? w / 2 : w;
        pl.height = c ? h / 2 : h;
        pl.samples.resize(std::size_t(pl.width) * std::size_t(pl.height));
        for (int y = 0; y < pl.height; ++y) {
            for (int x = 0; x < pl.width; ++x) {
                // Sweeps up to a quarter of the sample rate (no aliasing in
                // the source itself), and a smooth ramp.
                const double u = double(x) / pl.width, v = double(y) / pl.height;
                const double s = std::sin(2 * M_PI * (20 + 120 * u) * u * (c + 1)) *
                                     std::cos(2 * M_PI * 30 * v * v) * 0.5 +
                                 0.3 * u - 0.2 * v;
                const double value = c ? 128 + 90 * s : 126 + 100 * s;
                pl.samples[std::size_t(y) * std::size_t(pl.width) + std::size_t(x)] =
                    std::uint8_t(std::clamp(std::lround(value), 16L, 235L));
            }
        }
    }
    return im;
}

double lanczos3(double x)
{
    x = std::fabs(x);
    if (x < 1e-12)
        return 1.0;
    if (x >= 3.0)
        return 0.0;
    const double px = M_PI * x;
    return 3.0 * std::sin(px) * std::sin(px / 3.0) / (px * px);
}

// b = 0, c = 0.5 (Catmull-Rom), as both libraries are set up below.
double bicubic(double x)
{
    const double b = 0.0, c = 0.5;
    x = std::fabs(x);
    if (x < 1)
        return ((12 - 9 * b - 6 * c) * x * x * x + (-18 + 12 * b + 6 * c) * x * x + (6 - 2 * b)) /
               6;
    if (x < 2)
        return ((-b - 6 * c) * x * x * x + (6 * b + 30 * c) * x * x + (-12 * b - 48 * c) * x +
                (8 * b + 24 * c)) /
               6;
    return 0;
}

// One dimension, in double precision: out[i] from in, centre-aligned.
bool g_mirrorEdges = false; // else the edge sample repeated

int edgeIndex(int k, int n)
{
    if (!g_mirrorEdges)
        return std::clamp(k, 0, n - 1);
    while (k < 0 || k >= n)
        k = k < 0 ? -1 - k : 2 * n - 1 - k;
    return k;
}

void resample1d(const std::vector<double>& in, std::vector<double>& out,
                const std::function<double(double)>& kernel, double support)
{
    const double scale = double(in.size()) / double(out.size());
    const double stretch = std::max(1.0, scale);
    const int n = int(in.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
        const double centre = (double(i) + 0.5) * scale - 0.5;
        const int first = int(std::floor(centre - support * stretch));
        const int last = int(std::ceil(centre + support * stretch));
        double sum = 0, weights = 0;
        for (int k = first; k <= last; ++k) {
            const double w = kernel((k - centre) / stretch);
            sum += w * in[std::size_t(edgeIndex(k, n))];
            weights += w;
        }
        out[i] = sum / weights;
    }
}

Plane referenceScale(const Plane& in, int w, int h, const std::function<double(double)>& kernel,
                     double support)
{
    std::vector<std::vector<double>> rows(std::size_t(in.height),
                                          std::vector<double>(std::size_t(w)));
    std::vector<double> line(std::size_t(in.width));
    for (int y = 0; y < in.height; ++y) {
        for (int x = 0; x < in.width; ++x)
            line[std::size_t(x)] =
                in.samples[std::size_t(y) * std::size_t(in.width) + std::size_t(x)];
        resample1d(line, rows[std::size_t(y)], kernel, support);
    }
    Plane out;
    out.width = w;
    out.height = h;
    out.samples.resize(std::size_t(w) * std::size_t(h));
    std::vector<double> column(static_cast<std::size_t>(in.height));
    std::vector<double> result(static_cast<std::size_t>(h));
    for (int x = 0; x < w; ++x) {
        for (int y = 0; y < in.height; ++y)
            column[std::size_t(y)] = rows[std::size_t(y)][std::size_t(x)];
        resample1d(column, result, kernel, support);
        for (int y = 0; y < h; ++y)
            out.samples[std::size_t(y) * std::size_t(w) + std::size_t(x)] =
                std::uint8_t(std::clamp(std::lround(result[std::size_t(y)]), 0L, 255L));
    }
    return out;
}

Image emptyImage(int w, int h)
{
    Image im;
    for (int c = 0; c < 3; ++c) {
        im.p[c].width = c ? w / 2 : w;
        im.p[c].height = c ? h / 2 : h;
        im.p[c].samples.assign(std::size_t(im.p[c].width) * std::size_t(im.p[c].height), 0);
    }
    return im;
}

bool swscaleScale(const Image& in, Image& out, bool lanczos)
{
    SwsContext* s = sws_alloc_context();
    av_opt_set_int(s, "srcw", in.p[0].width, 0);
    av_opt_set_int(s, "srch", in.p[0].height, 0);
    av_opt_set_int(s, "src_format", AV_PIX_FMT_YUV420P, 0);
    av_opt_set_int(s, "dstw", out.p[0].width, 0);
    av_opt_set_int(s, "dsth", out.p[0].height, 0);
    av_opt_set_int(s, "dst_format", AV_PIX_FMT_YUV420P, 0);
    av_opt_set_int(s, "sws_flags", (lanczos ? SWS_LANCZOS : SWS_BICUBIC) | SWS_ACCURATE_RND, 0);
    if (lanczos)
        av_opt_set_double(s, "param0", 3, 0);
    else
        av_opt_set_double(s, "param0", 0, 0), av_opt_set_double(s, "param1", 0.5, 0);
    // Chroma between the luma samples on both sides (1/256 of a sample).
    for (const char* o : {"src_h_chr_pos", "src_v_chr_pos", "dst_h_chr_pos", "dst_v_chr_pos"})
        av_opt_set_int(s, o, 128, 0);
    if (sws_init_context(s, nullptr, nullptr) < 0)
        return false;
    const std::uint8_t* src[3] = {in.p[0].samples.data(), in.p[1].samples.data(),
                                  in.p[2].samples.data()};
    const int srcStride[3] = {in.p[0].width, in.p[1].width, in.p[2].width};
    std::uint8_t* dst[3] = {out.p[0].samples.data(), out.p[1].samples.data(),
                            out.p[2].samples.data()};
    const int dstStride[3] = {out.p[0].width, out.p[1].width, out.p[2].width};
    sws_scale(s, src, srcStride, 0, in.p[0].height, dst, dstStride);
    sws_freeContext(s);
    return true;
}

// zimg as the product calls it (PictureScaler), except for the kernel.
bool zimgScale(const Image& in, Image& out, bool lanczos)
{
    if (lanczos) {
        kestrel::SourcePicture p;
        for (int c = 0; c < 3; ++c) {
            p.plane[c] = in.p[c].samples.data();
            p.stride[c] = in.p[c].width;
        }
        p.width = in.p[0].width;
        p.height = in.p[0].height;
        p.siting = kestrel::ChromaSiting::Centre;
        static kestrel::PictureScaler scaler;
        kestrel::FitPlacement whole;
        whole.sourceWidth = p.width;
        whole.sourceHeight = p.height;
        kestrel::YuvTarget t;
        for (int c = 0; c < 3; ++c) {
            t.plane[c] = out.p[c].samples.data();
            t.stride[c] = std::size_t(out.p[c].width);
        }
        t.width = out.p[0].width;
        t.height = out.p[0].height;
        return scaler.scale(p, whole, t, true);
    }
    zimg_image_format f, g;
    zimg_image_format_default(&f, ZIMG_API_VERSION);
    zimg_image_format_default(&g, ZIMG_API_VERSION);
    for (zimg_image_format* x : {&f, &g}) {
        x->pixel_type = ZIMG_PIXEL_BYTE;
        x->subsample_w = x->subsample_h = 1;
        x->color_family = ZIMG_COLOR_YUV;
        x->matrix_coefficients = ZIMG_MATRIX_BT470_BG;
        x->pixel_range = ZIMG_RANGE_LIMITED;
        x->chroma_location = ZIMG_CHROMA_CENTER;
        x->depth = 8;
    }
    f.width = unsigned(in.p[0].width);
    f.height = unsigned(in.p[0].height);
    g.width = unsigned(out.p[0].width);
    g.height = unsigned(out.p[0].height);
    zimg_graph_builder_params params;
    zimg_graph_builder_params_default(&params, ZIMG_API_VERSION);
    params.resample_filter = params.resample_filter_uv = ZIMG_RESIZE_BICUBIC;
    params.filter_param_a = params.filter_param_a_uv = 0;
    params.filter_param_b = params.filter_param_b_uv = 0.5;
    zimg_filter_graph* graph = zimg_filter_graph_build(&f, &g, &params);
    if (!graph)
        return false;
    std::size_t tmp = 0;
    zimg_filter_graph_get_tmp_size(graph, &tmp);
    // zimg wants aligned rows: copies in and out.
    auto aligned = [](std::size_t n) {
        return static_cast<std::uint8_t*>(std::aligned_alloc(64, (n + 63) & ~std::size_t(63)));
    };
    std::uint8_t* temp = aligned(tmp);
    zimg_image_buffer_const src{};
    zimg_image_buffer dst{};
    src.version = dst.version = ZIMG_API_VERSION;
    std::vector<std::uint8_t*> owned;
    for (int c = 0; c < 3; ++c) {
        const std::size_t is = (std::size_t(in.p[c].width) + 63) & ~std::size_t(63);
        const std::size_t os = (std::size_t(out.p[c].width) + 63) & ~std::size_t(63);
        std::uint8_t* a = aligned(is * std::size_t(in.p[c].height));
        std::uint8_t* b = aligned(os * std::size_t(out.p[c].height));
        owned.push_back(a);
        owned.push_back(b);
        for (int y = 0; y < in.p[c].height; ++y)
            std::memcpy(a + std::size_t(y) * is,
                        in.p[c].samples.data() + std::size_t(y) * std::size_t(in.p[c].width),
                        std::size_t(in.p[c].width));
        src.plane[c] = {a, std::ptrdiff_t(is), ZIMG_BUFFER_MAX};
        dst.plane[c] = {b, std::ptrdiff_t(os), ZIMG_BUFFER_MAX};
    }
    zimg_filter_graph_process(graph, &src, &dst, temp, nullptr, nullptr, nullptr, nullptr);
    for (int c = 0; c < 3; ++c) {
        const std::size_t os = (std::size_t(out.p[c].width) + 63) & ~std::size_t(63);
        for (int y = 0; y < out.p[c].height; ++y)
            std::memcpy(out.p[c].samples.data() + std::size_t(y) * std::size_t(out.p[c].width),
                        owned[std::size_t(2 * c + 1)] + std::size_t(y) * os,
                        std::size_t(out.p[c].width));
    }
    for (std::uint8_t* p : owned)
        std::free(p);
    std::free(temp);
    zimg_filter_graph_free(graph);
    return true;
}

// Over the plane less a margin of `border` samples: the libraries and the
// reference treat the picture's edges differently (repeated, mirrored).
void compare(const Plane& a, const Plane& b, double* psnr, int* maxDiff, int border = 0)
{
    double se = 0;
    int m = 0;
    long count = 0;
    for (int y = border; y < a.height - border; ++y) {
        for (int x = border; x < a.width - border; ++x) {
            const std::size_t i = std::size_t(y) * std::size_t(a.width) + std::size_t(x);
            const int d = int(a.samples[i]) - int(b.samples[i]);
            se += double(d) * d;
            m = std::max(m, std::abs(d));
            ++count;
        }
    }
    se /= double(std::max(count, 1L));
    *psnr = se == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / se);
    *maxDiff = m;
}

void comparisonTable()
{
    const Image source = makeSource(1280, 720);
    const int w = 352, h = 198;
    std::printf("1280x720 4:2:0 -> %dx%d, against the double-precision resampler\n", w, h);
    std::printf("%-10s %-8s %9s %6s %9s %6s %11s %6s %10s\n", "library", "kernel", "PSNR-Y", "maxY",
                "PSNR-C", "maxC", "inner PSNR", "max", "ms/picture");
    for (const bool mirror : {false, true}) {
        g_mirrorEdges = mirror;
        std::printf("reference with the edges %s\n", mirror ? "mirrored" : "repeated");
        for (const bool lanczos : {true, false}) {
            Image reference = emptyImage(w, h);
            for (int c = 0; c < 3; ++c) {
                reference.p[c] = lanczos ? referenceScale(source.p[c], reference.p[c].width,
                                                          reference.p[c].height, lanczos3, 3.0)
                                         : referenceScale(source.p[c], reference.p[c].width,
                                                          reference.p[c].height, bicubic, 2.0);
            }
            for (const bool useZimg : {false, true}) {
                Image out = emptyImage(w, h);
                auto run = [&] {
                    return useZimg ? zimgScale(source, out, lanczos)
                                   : swscaleScale(source, out, lanczos);
                };
                if (!run()) {
                    std::printf("%s refused\n", useZimg ? "zimg" : "libswscale");
                    continue;
                }
                const int runs = 40;
                const auto start = Clock::now();
                for (int i = 0; i < runs; ++i)
                    run();
                const double ms =
                    std::chrono::duration<double, std::milli>(Clock::now() - start).count() / runs;
                double py, pc1, pc2;
                int my, mc1, mc2;
                compare(out.p[0], reference.p[0], &py, &my);
                compare(out.p[1], reference.p[1], &pc1, &mc1);
                compare(out.p[2], reference.p[2], &pc2, &mc2);
                double pi;
                int mi;
                compare(out.p[0], reference.p[0], &pi, &mi, 4);
                std::printf("%-10s %-8s %9.2f %6d %9.2f %6d %11.2f %6d %10.3f\n",
                            useZimg ? "zimg" : "libswscale", lanczos ? "lanczos3" : "bicubic", py,
                            my, (pc1 + pc2) / 2, std::max(mc1, mc2), pi, mi, ms);
            }
        }
    }
}

// ---- a change of matrix with the scaling ------------------------------------

// The value of a plane at (x, y) in its own samples by the Lanczos kernel
// widened by `spread`, the edges mirrored as zimg does.
double planeAt(const Plane& p, double x, double y, double spread)
{
    const double s = std::max(1.0, spread);
    auto mirror = [](int k, int n) {
        while (k < 0 || k >= n)
            k = k < 0 ? -1 - k : 2 * n - 1 - k;
        return k;
    };
    double sum = 0, wx = 0, wy = 0;
    const int x0 = int(std::floor(x - 3 * s)), x1 = int(std::ceil(x + 3 * s));
    for (int j = int(std::floor(y - 3 * s)); j <= int(std::ceil(y + 3 * s)); ++j) {
        const double ky = lanczos3((j - y) / s);
        const std::uint8_t* row =
            p.samples.data() + std::size_t(mirror(j, p.height)) * std::size_t(p.width);
        double r = 0;
        wx = 0;
        for (int i = x0; i <= x1; ++i) {
            const double kx = lanczos3((i - x) / s);
            wx += kx;
            r += kx * row[mirror(i, p.width)];
        }
        sum += ky * r;
        wy += ky;
    }
    return sum / (wx * wy);
}

// BT.709 Y'CbCr (normalised) to BT.601.
void bt709To601(double y, double cb, double cr, double out[3])
{
    const double r = y + 1.5748 * cr, b = y + 1.8556 * cb;
    const double g = (y - 0.2126 * r - 0.0722 * b) / 0.7152;
    out[0] = 0.299 * r + 0.587 * g + 0.114 * b;
    out[1] = (b - out[0]) / 1.772;
    out[2] = (r - out[0]) / 1.402;
}

// The 1280x720 picture tagged BT.709 with left-sited chroma, fitted as the
// conversion fits it (352x198, studio levels), against a reference in
// double precision: every output sample the matrix change of the planes'
// Lanczos values at its own place (luma takes the chroma there).
void matrixTable()
{
    const Image source = makeSource(1280, 720);
    const int w = 352, h = 198;
    const double step = 1280.0 / w;
    Image reference = emptyImage(w, h);
    double c[3];
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const double px = (x + 0.5) * step, py = (y + 0.5) * step;
            bt709To601((planeAt(source.p[0], px - 0.5, py - 0.5, step) - 16) / 219,
                       (planeAt(source.p[1], (px - 0.5) / 2, (py - 1) / 2, step / 2) - 128) / 224,
                       (planeAt(source.p[2], (px - 0.5) / 2, (py - 1) / 2, step / 2) - 128) / 224,
                       c);
            reference.p[0].samples[std::size_t(y * w + x)] =
                std::uint8_t(std::clamp(std::lround(16 + 219 * c[0]), 0L, 255L));
        }
    for (int y = 0; y < h / 2; ++y)
        for (int x = 0; x < w / 2; ++x) {
            const double px = (2 * x + 1) * step, py = (2 * y + 1) * step;
            bt709To601(
                (planeAt(source.p[0], px - 0.5, py - 0.5, 2 * step) - 16) / 219,
                (planeAt(source.p[1], (px - 0.5) / 2, (py - 1) / 2, step) - 128) / 224,
                (planeAt(source.p[2], (px - 0.5) / 2, (py - 1) / 2, step) - 128) / 224, c);
            for (int k = 1; k < 3; ++k)
                reference.p[k].samples[std::size_t(y * (w / 2) + x)] =
                    std::uint8_t(std::clamp(std::lround(128 + 224 * c[k]), 0L, 255L));
        }
    kestrel::SourcePicture p;
    for (int k = 0; k < 3; ++k) {
        p.plane[k] = source.p[k].samples.data();
        p.stride[k] = source.p[k].width;
    }
    p.width = 1280;
    p.height = 720;
    p.matrix = kestrel::PictureMatrix::Bt709;
    p.siting = kestrel::ChromaSiting::Left;
    Image out = emptyImage(w, h);
    kestrel::YuvTarget t;
    for (int k = 0; k < 3; ++k) {
        t.plane[k] = out.p[k].samples.data();
        t.stride[k] = std::size_t(out.p[k].width);
    }
    t.width = w;
    t.height = h;
    kestrel::FitPlacement whole;
    whole.sourceWidth = 1280;
    whole.sourceHeight = 720;
    kestrel::PictureScaler scaler;
    scaler.scale(p, whole, t, true);
    const int runs = 40;
    const auto start = Clock::now();
    for (int i = 0; i < runs; ++i)
        scaler.scale(p, whole, t, true);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count() / runs;
    double psnr[3], squares = 0;
    int maxDiff[3];
    for (int k = 0; k < 3; ++k) {
        compare(out.p[k], reference.p[k], &psnr[k], &maxDiff[k]);
        const double samples = double(out.p[k].samples.size());
        squares += samples * 255.0 * 255.0 / std::pow(10.0, psnr[k] / 10);
    }
    const double all = 10 * std::log10(255.0 * 255.0 * double(w * h * 3 / 2) / squares);
    std::printf("\nBT.709 (left-sited) -> BT.601 %dx%d, against the double-precision change\n", w,
                h);
    std::printf("%9s %5s %9s %5s %9s %5s %9s %10s\n", "PSNR-Y", "maxY", "PSNR-Cb", "max",
                "PSNR-Cr", "max", "all", "ms/picture");
    std::printf("%9.2f %5d %9.2f %5d %9.2f %5d %9.2f %10.3f\n", psnr[0], maxDiff[0], psnr[1],
                maxDiff[1], psnr[2], maxDiff[2], all, ms);
}

// ---- the fitting's share of a conversion --------------------------------

bool openSource(kestrel::ConversionContext& context, const std::string& path)
{
    kestrel::SourceMedia& s = context.source;
    s.file = kestrel::AviFile::open(path);
    if (!s.file)
        return false;
    s.fileInfo = s.file->info();
    s.video = s.file->getStream(kestrel::kStreamTypeVideo, 0);
    if (!s.video)
        return false;
    s.frameReader = s.video->openFrameReader();
    const std::uint8_t* frame0 = s.frameReader ? s.frameReader->getFrame(0) : nullptr;
    if (!frame0)
        return false;
    std::memcpy(&s.frame0Header, frame0, sizeof(kestrel::BitmapInfoHeader));
    return true;
}

double threadSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

void fitShare(const std::string& path)
{
    std::printf("\nVideo CD (PAL, fit) conversion of %s, one thread\n", path.c_str());
    std::printf("%-8s %10s %10s %8s %9s\n", "tuning", "whole cpu s", "scaling s", "share",
                "pictures");
    for (const std::int32_t tuning : {kestrel::kTuningClassic, kestrel::kTuningQuality}) {
        kestrel::EncoderOwner owner; // no one listening
        kestrel::ConversionContext context;
        context.owner = &owner;
        if (!openSource(context, path)) {
            std::printf("cannot open %s\n", path.c_str());
            return;
        }
        context.settings.videoOnly = 1;
        context.settings.videoCdFormat = 1;
        context.settings.fixedFrameRate = 1;
        context.settings.frameRateCode = 3;
        context.settings.tuning = tuning;
        context.settings.fitMode = kestrel::FitMode::Fit;
        kestrel::VideoEncoder encoder(kestrel::detectedCpuFlags());
        // Processor time, the decoder's threads included: what the
        // conversion costs, not how long it waits.
        const std::clock_t start = std::clock();
        if (kestrel::EncodeVideoStream(encoder, "/dev/null", context) != 1) {
            std::printf("the conversion failed\n");
            return;
        }
        const double whole = double(std::clock() - start) / CLOCKS_PER_SEC;
        // The same pictures through the scaler alone, into a Video CD
        // letterbox at the tuning's levels.
        const int frames = int(context.source.fileInfo.length);
        kestrel::PictureScaler scaler;
        std::vector<std::uint8_t> y(352 * 288), cb(176 * 144), cr(176 * 144);
        double scaling = 0;
        int pictures = 0;
        for (int n = 0; n < frames; ++n) {
            const kestrel::SourcePicture* p = context.source.frameReader->getPicture(n);
            if (!p)
                continue;
            const kestrel::FitPlacement place = kestrel::placeFitted(
                kestrel::FitMode::Fit, kestrel::turnedWidth(*p), kestrel::turnedHeight(*p),
                kestrel::pixelAspectOf(*p), 352, 288, kestrel::pelAspectRatioShape(8));
            kestrel::YuvTarget t;
            t.plane[0] = y.data() + std::size_t(place.y) * 352 + std::size_t(place.x);
            t.plane[1] = cb.data() + std::size_t(place.y / 2) * 176 + std::size_t(place.x / 2);
            t.plane[2] = cr.data() + std::size_t(place.y / 2) * 176 + std::size_t(place.x / 2);
            t.stride[0] = 352;
            t.stride[1] = t.stride[2] = 176;
            t.width = place.width;
            t.height = place.height;
            // This thread's time only: the decoder's threads work on ahead.
            const double s = threadSeconds();
            scaler.scale(*p, place, t, tuning == kestrel::kTuningQuality);
            scaling += threadSeconds() - s;
            ++pictures;
        }
        std::printf("%-8s %10.2f %10.3f %7.1f%% %9d\n",
                    tuning == kestrel::kTuningClassic ? "classic" : "quality", whole, scaling,
                    100.0 * scaling / whole, pictures);
    }
}

} // namespace

int main(int argc, char** argv)
{
    comparisonTable();
    matrixTable();
    if (argc > 1)
        fitShare(argv[1]);
    return 0;
}
