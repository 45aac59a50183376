// SPDX-License-Identifier: GPL-2.0-or-later
// The scaler is zimg: measured against a double-precision resampler it is
// the closer of the two libraries at hand and converts range, matrix and
// chroma siting in the same floating-point pass (bench/picture_scalers).
#include "video/picture_fit.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <zimg.h>

namespace kestrel {

namespace {

// Pixel height over width, as the sequence header's table gives it.
constexpr std::array<double, 14> kPelHeightOverWidth = {1.0000, 0.6735, 0.7031, 0.7615, 0.8055,
                                                        0.8437, 0.8935, 0.9157, 0.9815, 1.0255,
                                                        1.0695, 1.0950, 1.1575, 1.2015};

int even(double v)
{
    return 2 * int(std::lround(v / 2.0));
}

} // namespace

double pelAspectRatioShape(int code)
{
    if (code < 1 || code > 14)
        return 1.0;
    return 1.0 / kPelHeightOverWidth[std::size_t(code - 1)];
}

int nearestPelAspectRatio(double pixelAspect)
{
    if (!(pixelAspect > 0.0) || !std::isfinite(pixelAspect))
        return 1;
    // Nearest on a log scale: 4:3 and 3:4 pixels are equally far from square.
    int best = 1;
    double bestDistance = 1e300;
    for (int code = 1; code <= 14; ++code) {
        const double d = std::fabs(std::log(pelAspectRatioShape(code) / pixelAspect));
        if (d < bestDistance - 1e-12) {
            best = code;
            bestDistance = d;
        }
    }
    return best;
}

FitPlacement placeFitted(FitMode mode, int sourceWidth, int sourceHeight, double sourcePixelAspect,
                         int outputWidth, int outputHeight, double outputPixelAspect)
{
    FitPlacement p;
    p.sourceWidth = sourceWidth;
    p.sourceHeight = sourceHeight;
    p.width = outputWidth;
    p.height = outputHeight;
    if (sourceWidth <= 0 || sourceHeight <= 0 || outputWidth <= 0 || outputHeight <= 0)
        return p;
    if (!(sourcePixelAspect > 0.0))
        sourcePixelAspect = 1.0;
    if (!(outputPixelAspect > 0.0))
        outputPixelAspect = 1.0;
    // Within the spacing of the pel_aspect_ratio codes, a picture of the
    // output's size is its shape already.
    if (sourceWidth == outputWidth && sourceHeight == outputHeight &&
        std::fabs(std::log(sourcePixelAspect / outputPixelAspect)) < 0.05)
        return p;
    const double sourceShape = double(sourceWidth) * sourcePixelAspect / sourceHeight;
    const double outputShape = double(outputWidth) * outputPixelAspect / outputHeight;
    const bool wider = sourceShape > outputShape;
    if (mode == FitMode::Fill) {
        // Every output pixel covered; the source's overflow cut evenly.
        if (wider) {
            p.sourceWidth = double(sourceWidth) * outputShape / sourceShape;
            p.sourceLeft = (sourceWidth - p.sourceWidth) / 2.0;
        } else {
            p.sourceHeight = double(sourceHeight) * sourceShape / outputShape;
            p.sourceTop = (sourceHeight - p.sourceHeight) / 2.0;
        }
        return p;
    }
    if (wider)
        p.height =
            std::clamp(even(outputWidth * outputPixelAspect / sourceShape), 2, outputHeight & ~1);
    else
        p.width =
            std::clamp(even(outputHeight * sourceShape / outputPixelAspect), 2, outputWidth & ~1);
    p.x = ((outputWidth - p.width) / 2) & ~1;
    p.y = ((outputHeight - p.height) / 2) & ~1;
    return p;
}

int turnedWidth(const SourcePicture& picture)
{
    return picture.rotation == 90 || picture.rotation == 270 ? picture.height : picture.width;
}

int turnedHeight(const SourcePicture& picture)
{
    return picture.rotation == 90 || picture.rotation == 270 ? picture.width : picture.height;
}

double pixelAspectOf(const SourcePicture& picture)
{
    if (picture.sampleAspectNum <= 0 || picture.sampleAspectDen <= 0)
        return 1.0;
    const double sar = double(picture.sampleAspectNum) / picture.sampleAspectDen;
    return picture.rotation == 90 || picture.rotation == 270 ? 1.0 / sar : sar;
}

namespace {

// zimg reads and writes rows at 32-byte aligned addresses and strides.
constexpr std::size_t kAlign = 64;

std::size_t alignedStride(int width)
{
    return (std::size_t(width) + kAlign - 1) & ~(kAlign - 1);
}

struct AlignedFree {
    void operator()(std::uint8_t* p) const { std::free(p); }
};
using AlignedBytes = std::unique_ptr<std::uint8_t, AlignedFree>;

AlignedBytes allocateAligned(std::size_t bytes)
{
    return AlignedBytes(static_cast<std::uint8_t*>(
        std::aligned_alloc(kAlign, (bytes + kAlign - 1) & ~(kAlign - 1))));
}

// One plane in an owned aligned buffer.
struct OwnedPlane {
    AlignedBytes bytes;
    std::size_t capacity = 0;
    std::size_t stride = 0;
    bool ensure(int width, int height)
    {
        stride = alignedStride(width);
        const std::size_t need = stride * std::size_t(std::max(height, 1));
        if (need > capacity) {
            bytes = allocateAligned(need);
            capacity = bytes ? need : 0;
        }
        return bool(bytes);
    }
};

zimg_matrix_coefficients_e zimgMatrix(PictureMatrix m)
{
    switch (m) {
    case PictureMatrix::Bt709:
        return ZIMG_MATRIX_BT709;
    case PictureMatrix::Fcc:
        return ZIMG_MATRIX_FCC;
    case PictureMatrix::Smpte240m:
        return ZIMG_MATRIX_ST240_M;
    case PictureMatrix::Bt2020:
        return ZIMG_MATRIX_BT2020_NCL;
    case PictureMatrix::Bt601:
    default:
        return ZIMG_MATRIX_BT470_BG;
    }
}

// Plane c of a picture turned by `rotation` degrees clockwise into `out`.
void turnPlane(const std::uint8_t* in, int stride, int width, int height, int rotation,
               OwnedPlane& out)
{
    const bool swap = rotation == 90 || rotation == 270;
    const int ow = swap ? height : width;
    const int oh = swap ? width : height;
    for (int y = 0; y < oh; ++y) {
        std::uint8_t* row = out.bytes.get() + std::size_t(y) * out.stride;
        for (int x = 0; x < ow; ++x) {
            int sx, sy;
            switch (rotation) {
            case 90: // output (x, y) shows input (y, height-1-x)
                sx = y;
                sy = height - 1 - x;
                break;
            case 180:
                sx = width - 1 - x;
                sy = height - 1 - y;
                break;
            default: // 270
                sx = width - 1 - y;
                sy = x;
                break;
            }
            row[x] = in[std::ptrdiff_t(sy) * stride + sx];
        }
    }
}

} // namespace

struct PictureScaler::State {
    zimg_filter_graph* graph = nullptr;
    zimg_image_format from{};
    zimg_image_format to{};
    bool haveFormats = false;
    AlignedBytes temp;
    std::size_t tempSize = 0;
    std::array<OwnedPlane, 3> input; // a turned or unaligned source
    std::array<OwnedPlane, 3> output;

    ~State()
    {
        if (graph)
            zimg_filter_graph_free(graph);
    }
};

PictureScaler::PictureScaler() : m_state(std::make_unique<State>())
{
}
PictureScaler::~PictureScaler() = default;

namespace {

bool sameFormat(const zimg_image_format& a, const zimg_image_format& b)
{
    auto same = [](double x, double y) { return x == y || (std::isnan(x) && std::isnan(y)); };
    return a.width == b.width && a.height == b.height && a.subsample_w == b.subsample_w &&
           a.subsample_h == b.subsample_h && a.matrix_coefficients == b.matrix_coefficients &&
           a.pixel_range == b.pixel_range && a.chroma_location == b.chroma_location &&
           same(a.active_region.left, b.active_region.left) &&
           same(a.active_region.top, b.active_region.top) &&
           same(a.active_region.width, b.active_region.width) &&
           same(a.active_region.height, b.active_region.height);
}

} // namespace

bool PictureScaler::scale(const SourcePicture& picture, const FitPlacement& part,
                          const YuvTarget& target, bool studioLevels)
{
    State& s = *m_state;
    if (picture.width <= 0 || picture.height <= 0 || target.width <= 0 || target.height <= 0)
        return false;
    const int rotation = picture.rotation;
    const bool swap = rotation == 90 || rotation == 270;
    const int shiftX = swap ? picture.chromaShiftY : picture.chromaShiftX;
    const int shiftY = swap ? picture.chromaShiftX : picture.chromaShiftY;
    const int width = turnedWidth(picture);
    const int height = turnedHeight(picture);

    // The planes zimg reads: the decoder's own when they are aligned and
    // need no turn, else copies.
    const void* planes[3];
    std::ptrdiff_t strides[3];
    for (int c = 0; c < 3; ++c) {
        const int pw = c == 0 ? picture.width : -((-picture.width) >> picture.chromaShiftX);
        const int ph = c == 0 ? picture.height : -((-picture.height) >> picture.chromaShiftY);
        const auto address = reinterpret_cast<std::uintptr_t>(picture.plane[c]);
        const bool aligned =
            address % 32 == 0 && picture.stride[c] % 32 == 0 && picture.stride[c] > 0;
        if (rotation == 0 && aligned) {
            planes[c] = picture.plane[c];
            strides[c] = picture.stride[c];
            continue;
        }
        OwnedPlane& copy = s.input[std::size_t(c)];
        if (!copy.ensure(swap ? ph : pw, swap ? pw : ph))
            return false;
        if (rotation == 0) {
            for (int y = 0; y < ph; ++y)
                std::memcpy(copy.bytes.get() + std::size_t(y) * copy.stride,
                            picture.plane[c] + std::ptrdiff_t(y) * picture.stride[c],
                            std::size_t(pw));
        } else {
            turnPlane(picture.plane[c], picture.stride[c], pw, ph, rotation, copy);
        }
        planes[c] = copy.bytes.get();
        strides[c] = std::ptrdiff_t(copy.stride);
    }

    zimg_image_format from;
    zimg_image_format_default(&from, ZIMG_API_VERSION);
    from.width = unsigned(width);
    from.height = unsigned(height);
    from.pixel_type = ZIMG_PIXEL_BYTE;
    from.subsample_w = unsigned(shiftX);
    from.subsample_h = unsigned(shiftY);
    from.color_family = ZIMG_COLOR_YUV;
    from.matrix_coefficients = zimgMatrix(picture.matrix);
    from.depth = 8;
    from.pixel_range = picture.fullRange ? ZIMG_RANGE_FULL : ZIMG_RANGE_LIMITED;
    // A turned picture's chroma sits where its rows put it; the sitings
    // differ by a quarter of a chroma sample at most.
    from.chroma_location =
        picture.siting == ChromaSiting::Centre || swap ? ZIMG_CHROMA_CENTER : ZIMG_CHROMA_LEFT;
    from.active_region.left = part.sourceLeft;
    from.active_region.top = part.sourceTop;
    from.active_region.width = part.sourceWidth;
    from.active_region.height = part.sourceHeight;

    zimg_image_format to;
    zimg_image_format_default(&to, ZIMG_API_VERSION);
    to.width = unsigned(target.width);
    to.height = unsigned(target.height);
    to.pixel_type = ZIMG_PIXEL_BYTE;
    to.subsample_w = 1;
    to.subsample_h = 1;
    to.color_family = ZIMG_COLOR_YUV;
    to.matrix_coefficients = ZIMG_MATRIX_BT470_BG;
    to.depth = 8;
    to.pixel_range = studioLevels ? ZIMG_RANGE_LIMITED : ZIMG_RANGE_FULL;
    // MPEG-1 sites 4:2:0 chroma between the luma samples.
    to.chroma_location = ZIMG_CHROMA_CENTER;
    // Matrices differ only when one of them is not BT.601: the same
    // primaries and transfer are assumed on both sides.
    if (from.matrix_coefficients != to.matrix_coefficients) {
        from.transfer_characteristics = to.transfer_characteristics = ZIMG_TRANSFER_BT709;
        from.color_primaries = to.color_primaries = ZIMG_PRIMARIES_BT709;
    }

    if (!s.graph || !s.haveFormats || !sameFormat(from, s.from) || !sameFormat(to, s.to)) {
        if (s.graph)
            zimg_filter_graph_free(s.graph);
        zimg_graph_builder_params params;
        zimg_graph_builder_params_default(&params, ZIMG_API_VERSION);
        params.resample_filter = ZIMG_RESIZE_LANCZOS;
        params.filter_param_a = 3;
        params.resample_filter_uv = ZIMG_RESIZE_LANCZOS;
        params.filter_param_a_uv = 3;
        params.dither_type = ZIMG_DITHER_NONE;
        s.graph = zimg_filter_graph_build(&from, &to, &params);
        s.haveFormats = s.graph != nullptr;
        if (!s.graph)
            return false;
        s.from = from;
        s.to = to;
        std::size_t temp = 0;
        if (zimg_filter_graph_get_tmp_size(s.graph, &temp) != ZIMG_ERROR_SUCCESS)
            return false;
        if (temp > s.tempSize || !s.temp) {
            s.temp = allocateAligned(std::max<std::size_t>(temp, 1));
            s.tempSize = s.temp ? temp : 0;
            if (!s.temp)
                return false;
        }
    }

    zimg_image_buffer_const in{};
    in.version = ZIMG_API_VERSION;
    for (int c = 0; c < 3; ++c) {
        in.plane[c].data = planes[c];
        in.plane[c].stride = strides[c];
        in.plane[c].mask = ZIMG_BUFFER_MAX;
    }
    // The target planes are the encoder's, at any alignment: written
    // through aligned copies.
    zimg_image_buffer out{};
    out.version = ZIMG_API_VERSION;
    for (int c = 0; c < 3; ++c) {
        const int pw = c == 0 ? target.width : target.width / 2;
        const int ph = c == 0 ? target.height : target.height / 2;
        OwnedPlane& o = s.output[std::size_t(c)];
        if (!o.ensure(pw, ph))
            return false;
        out.plane[c].data = o.bytes.get();
        out.plane[c].stride = std::ptrdiff_t(o.stride);
        out.plane[c].mask = ZIMG_BUFFER_MAX;
    }
    if (zimg_filter_graph_process(s.graph, &in, &out, s.temp.get(), nullptr, nullptr, nullptr,
                                  nullptr) != ZIMG_ERROR_SUCCESS)
        return false;
    for (int c = 0; c < 3; ++c) {
        const int pw = c == 0 ? target.width : target.width / 2;
        const int ph = c == 0 ? target.height : target.height / 2;
        const OwnedPlane& o = s.output[std::size_t(c)];
        for (int y = 0; y < ph; ++y)
            std::memcpy(target.plane[c] + std::size_t(y) * target.stride[c],
                        o.bytes.get() + std::size_t(y) * o.stride, std::size_t(pw));
    }
    return true;
}

} // namespace kestrel
