// SPDX-License-Identifier: GPL-2.0-or-later
#include "avi/libav_support.h"

#include "avi/avi_file.h"

#include <cstring>
#include <vector>

extern "C" {
#include <libavutil/log.h>
#include <libavutil/pixdesc.h>
}

namespace kestrel::libav {

void quietLibrary()
{
    static const bool done = [] {
        av_log_set_level(AV_LOG_QUIET);
        return true;
    }();
    (void)done;
}

AVPixelFormat plainTwin(AVPixelFormat format)
{
    switch (format) {
    case AV_PIX_FMT_YUVJ420P:
        return AV_PIX_FMT_YUV420P;
    case AV_PIX_FMT_YUVJ422P:
        return AV_PIX_FMT_YUV422P;
    case AV_PIX_FMT_YUVJ444P:
        return AV_PIX_FMT_YUV444P;
    case AV_PIX_FMT_YUVJ440P:
        return AV_PIX_FMT_YUV440P;
    case AV_PIX_FMT_YUVJ411P:
        return AV_PIX_FMT_YUV411P;
    default:
        return format;
    }
}

bool isFullRange(const AVFrame& f)
{
    return plainTwin(AVPixelFormat(f.format)) != AVPixelFormat(f.format) ||
           f.color_range == AVCOL_RANGE_JPEG;
}

int swsColourSpace(const AVFrame& f)
{
    switch (f.colorspace) {
    case AVCOL_SPC_BT709:
        return SWS_CS_ITU709;
    case AVCOL_SPC_FCC:
        return SWS_CS_FCC;
    case AVCOL_SPC_BT470BG:
    case AVCOL_SPC_SMPTE170M:
        return SWS_CS_ITU601;
    case AVCOL_SPC_SMPTE240M:
        return SWS_CS_SMPTE240M;
    case AVCOL_SPC_BT2020_NCL:
    case AVCOL_SPC_BT2020_CL:
        return SWS_CS_BT2020;
    default:
        return f.height > 576 ? SWS_CS_ITU709 : SWS_CS_ITU601;
    }
}

namespace {
// How far past a row's end libswscale may store (whole vector words of the
// widest instruction set it uses, with margin); a power of two.
constexpr std::size_t kScalerOverrun = 64;
} // namespace

bool toBottomUpBgr(std::unique_ptr<SwsContext, SwsFree>& scaler, const AVFrame& f, int width,
                   int height, std::uint8_t* pixels, std::size_t stride)
{
    scaler.reset(sws_getCachedContext(scaler.release(), f.width, f.height,
                                      plainTwin(AVPixelFormat(f.format)), width, height,
                                      AV_PIX_FMT_BGR24, SWS_BICUBIC | SWS_ACCURATE_RND, nullptr,
                                      nullptr, nullptr));
    if (!scaler)
        return false;
    // Fails harmlessly for RGB and palettised pictures, which have no matrix.
    sws_setColorspaceDetails(scaler.get(), sws_getCoefficients(swsColourSpace(f)),
                             isFullRange(f) ? 1 : 0, sws_getCoefficients(SWS_CS_DEFAULT), 1, 0,
                             1 << 16, 1 << 16);
    // libswscale stores whole vector words, so a row may run some bytes
    // past its end: into the next row of a packed DIB, or past the buffer
    // after the last. It writes into rows with room to spare; they are then
    // copied bottom up into the DIB.
    const std::size_t row = std::size_t(width) * 3;
    const std::size_t roomy = (row + 2 * kScalerOverrun) & ~(kScalerOverrun - 1);
    thread_local std::vector<std::uint8_t> rows;
    rows.resize(roomy * std::size_t(height) + kScalerOverrun);
    std::uint8_t* dst[4] = {rows.data(), nullptr, nullptr, nullptr};
    const int dstStride[4] = {int(roomy), 0, 0, 0};
    if (sws_scale(scaler.get(), f.data, f.linesize, 0, f.height, dst, dstStride) != height)
        return false;
    for (int y = 0; y < height; ++y)
        std::memcpy(pixels + stride * std::size_t(height - 1 - y), rows.data() + roomy * std::size_t(y),
                    row);
    return true;
}

bool isYuvFormat(AVPixelFormat format)
{
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(format);
    if (!d || d->nb_components < 3)
        return false;
    return (d->flags & (AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_HWACCEL |
                        AV_PIX_FMT_FLAG_BAYER | AV_PIX_FMT_FLAG_FLOAT)) == 0;
}

namespace {

PictureMatrix matrixOf(const AVFrame& f)
{
    switch (f.colorspace) {
    case AVCOL_SPC_BT709:
        return PictureMatrix::Bt709;
    case AVCOL_SPC_FCC:
        return PictureMatrix::Fcc;
    case AVCOL_SPC_BT470BG:
    case AVCOL_SPC_SMPTE170M:
        return PictureMatrix::Bt601;
    case AVCOL_SPC_SMPTE240M:
        return PictureMatrix::Smpte240m;
    case AVCOL_SPC_BT2020_NCL:
    case AVCOL_SPC_BT2020_CL:
        return PictureMatrix::Bt2020;
    default:
        // As the RGB conversion has always assumed of untagged streams.
        return f.height > 576 ? PictureMatrix::Bt709 : PictureMatrix::Bt601;
    }
}

// 8-bit planar Y, Cb, Cr with chroma halved at most, as the fitting takes it.
bool takenAsItIs(AVPixelFormat format)
{
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(format);
    if (!d || !isYuvFormat(format) || !(d->flags & AV_PIX_FMT_FLAG_PLANAR) ||
        d->nb_components != 3 || (d->flags & AV_PIX_FMT_FLAG_BE))
        return false;
    for (int c = 0; c < 3; ++c) {
        if (d->comp[c].depth != 8 || d->comp[c].step != 1 || d->comp[c].shift != 0 ||
            d->comp[c].plane != c)
            return false;
    }
    return d->log2_chroma_w <= 2 && d->log2_chroma_h <= 1;
}

} // namespace

bool describePicture(const AVFrame& f, std::unique_ptr<SwsContext, SwsFree>& scaler,
                     std::unique_ptr<AVFrame, FrameFree>& scratch, SourcePicture* picture)
{
    const AVPixelFormat format = AVPixelFormat(f.format);
    if (!isYuvFormat(format) || f.width <= 0 || f.height <= 0)
        return false;
    const AVFrame* planes = &f;
    const bool full = isFullRange(f);
    if (!takenAsItIs(format)) {
        // Same size, same range and matrix: only the layout and depth change.
        const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(format);
        const AVPixelFormat to =
            d->log2_chroma_w == 0 && d->log2_chroma_h == 0
                ? AV_PIX_FMT_YUV444P
                : (d->log2_chroma_h == 0 ? AV_PIX_FMT_YUV422P : AV_PIX_FMT_YUV420P);
        if (!scratch || scratch->width != f.width || scratch->height != f.height ||
            scratch->format != to) {
            scratch.reset(av_frame_alloc());
            if (!scratch)
                return false;
            scratch->width = f.width;
            scratch->height = f.height;
            scratch->format = to;
            if (av_frame_get_buffer(scratch.get(), 0) < 0) {
                scratch.reset();
                return false;
            }
        }
        scaler.reset(sws_getCachedContext(scaler.release(), f.width, f.height, plainTwin(format),
                                          f.width, f.height, to, SWS_POINT | SWS_ACCURATE_RND,
                                          nullptr, nullptr, nullptr));
        if (!scaler)
            return false;
        const int range = full ? 1 : 0;
        sws_setColorspaceDetails(scaler.get(), sws_getCoefficients(SWS_CS_DEFAULT), range,
                                 sws_getCoefficients(SWS_CS_DEFAULT), range, 0, 1 << 16, 1 << 16);
        if (sws_scale(scaler.get(), f.data, f.linesize, 0, f.height, scratch->data,
                      scratch->linesize) != f.height)
            return false;
        planes = scratch.get();
    }
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(AVPixelFormat(planes->format));
    SourcePicture p;
    for (int c = 0; c < 3; ++c) {
        p.plane[c] = planes->data[c];
        p.stride[c] = planes->linesize[c];
    }
    p.width = f.width;
    p.height = f.height;
    p.chromaShiftX = d->log2_chroma_w;
    p.chromaShiftY = d->log2_chroma_h;
    p.fullRange = full;
    p.matrix = matrixOf(f);
    // JPEG pictures site their chroma between the luma samples, and so do
    // the streams that say so; video otherwise sites it on the left one.
    const bool centred = f.chroma_location == AVCHROMA_LOC_CENTER ||
                         (f.chroma_location == AVCHROMA_LOC_UNSPECIFIED && full);
    p.siting = centred ? ChromaSiting::Centre : ChromaSiting::Left;
    p.interlaced = f.interlaced_frame != 0;
    p.topFieldFirst = f.top_field_first != 0;
    if (f.sample_aspect_ratio.num > 0 && f.sample_aspect_ratio.den > 0) {
        p.sampleAspectNum = f.sample_aspect_ratio.num;
        p.sampleAspectDen = f.sample_aspect_ratio.den;
    }
    *picture = p;
    return true;
}

} // namespace kestrel::libav
