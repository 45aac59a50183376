// SPDX-License-Identifier: GPL-2.0-or-later
#include "avi/libav_support.h"

extern "C" {
#include <libavutil/log.h>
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
    // Bottom-up rows: start at the last row and step backwards.
    std::uint8_t* dst[4] = {pixels + stride * std::size_t(height - 1), nullptr, nullptr, nullptr};
    const int dstStride[4] = {-int(stride), 0, 0, 0};
    return sws_scale(scaler.get(), f.data, f.linesize, 0, f.height, dst, dstStride) == height;
}

} // namespace kestrel::libav
