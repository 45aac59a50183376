// SPDX-License-Identifier: GPL-2.0-or-later
// The scaler is zimg, chosen by bench/picture_scalers: against a resampler
// in double precision its Lanczos is exact but for the final rounding (the
// picture's edges mirrored as zimg does; libswscale, which repeats them,
// is 6 dB further off inside the picture), it is four times as fast, and it
// changes range and chroma siting in the same pass. A picture of another
// matrix than BT.601 is scaled in its own matrix, in the library's integer
// path, and its matrix changed after, in fixed point on the small picture:
// the library's change goes through floating point at the source's size,
// which made the scaling half as dear again.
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

namespace {

bool sameFormat(const zimg_image_format& a, const zimg_image_format& b)
{
    auto same = [](double x, double y) { return x == y || (std::isnan(x) && std::isnan(y)); };
    return a.width == b.width && a.height == b.height && a.pixel_type == b.pixel_type &&
           a.subsample_w == b.subsample_w && a.subsample_h == b.subsample_h &&
           a.matrix_coefficients == b.matrix_coefficients && a.pixel_range == b.pixel_range &&
           a.chroma_location == b.chroma_location &&
           same(a.active_region.left, b.active_region.left) &&
           same(a.active_region.top, b.active_region.top) &&
           same(a.active_region.width, b.active_region.width) &&
           same(a.active_region.height, b.active_region.height);
}

// One filter graph, rebuilt only when its formats change.
struct Stage {
    zimg_filter_graph* graph = nullptr;
    zimg_image_format from{};
    zimg_image_format to{};
    AlignedBytes temp;
    std::size_t tempSize = 0;

    Stage() = default;
    Stage(const Stage&) = delete;
    Stage& operator=(const Stage&) = delete;
    ~Stage()
    {
        if (graph)
            zimg_filter_graph_free(graph);
    }

    bool prepare(const zimg_image_format& f, const zimg_image_format& t)
    {
        if (graph && temp && sameFormat(f, from) && sameFormat(t, to))
            return true;
        if (graph)
            zimg_filter_graph_free(graph);
        zimg_graph_builder_params params;
        zimg_graph_builder_params_default(&params, ZIMG_API_VERSION);
        params.resample_filter = ZIMG_RESIZE_LANCZOS;
        params.filter_param_a = 3;
        params.resample_filter_uv = ZIMG_RESIZE_LANCZOS;
        params.filter_param_a_uv = 3;
        params.dither_type = ZIMG_DITHER_NONE;
        // At most 256-bit rows: the library's 512-bit resizer (3.0.4) writes
        // wrong samples into every sixteenth column or so of some widths
        // (720 to 352 among them), though it was a third faster.
        params.cpu_type = ZIMG_CPU_AUTO;
        graph = zimg_filter_graph_build(&f, &t, &params);
        if (!graph)
            return false;
        from = f;
        to = t;
        std::size_t size = 0;
        if (zimg_filter_graph_get_tmp_size(graph, &size) != ZIMG_ERROR_SUCCESS)
            return false;
        if (size > tempSize || !temp) {
            temp = allocateAligned(std::max<std::size_t>(size, 1));
            tempSize = temp ? size : 0;
        }
        return bool(temp);
    }

    bool run(const zimg_image_buffer_const& in, const zimg_image_buffer& out)
    {
        return zimg_filter_graph_process(graph, &in, &out, temp.get(), nullptr, nullptr, nullptr,
                                         nullptr) == ZIMG_ERROR_SUCCESS;
    }
};

zimg_image_format planeFormat(int width, int height, zimg_pixel_type_e type)
{
    zimg_image_format f;
    zimg_image_format_default(&f, ZIMG_API_VERSION);
    f.width = unsigned(width);
    f.height = unsigned(height);
    f.pixel_type = type;
    f.depth = type == ZIMG_PIXEL_WORD ? 16 : 8;
    f.color_family = ZIMG_COLOR_GREY;
    f.pixel_range = ZIMG_RANGE_LIMITED;
    return f;
}

zimg_image_format yuvFormat(int width, int height, int shiftX, int shiftY, PictureMatrix matrix,
                            bool fullRange, bool centred, zimg_pixel_type_e type = ZIMG_PIXEL_BYTE)
{
    zimg_image_format f = planeFormat(width, height, type);
    f.subsample_w = unsigned(shiftX);
    f.subsample_h = unsigned(shiftY);
    f.color_family = ZIMG_COLOR_YUV;
    f.matrix_coefficients = zimgMatrix(matrix);
    f.pixel_range = fullRange ? ZIMG_RANGE_FULL : ZIMG_RANGE_LIMITED;
    f.chroma_location = centred ? ZIMG_CHROMA_CENTER : ZIMG_CHROMA_LEFT;
    // Only the matrix differs between two pictures here: the same
    // primaries and transfer on both sides.
    f.transfer_characteristics = ZIMG_TRANSFER_BT709;
    f.color_primaries = ZIMG_PRIMARIES_BT709;
    return f;
}

// Luma and chroma weights (Kr, Kb) of a matrix.
std::array<double, 2> lumaWeights(PictureMatrix m)
{
    switch (m) {
    case PictureMatrix::Bt709:
        return {0.2126, 0.0722};
    case PictureMatrix::Fcc:
        return {0.30, 0.11};
    case PictureMatrix::Smpte240m:
        return {0.212, 0.087};
    case PictureMatrix::Bt2020:
        return {0.2627, 0.0593};
    case PictureMatrix::Bt601:
    default:
        return {0.299, 0.114};
    }
}

using Matrix3 = std::array<std::array<double, 3>, 3>;

// Normalised Y'CbCr (Y' 0..1, Cb and Cr -0.5..0.5) of `from` to that of
// BT.601, through R'G'B'.
Matrix3 changeToBt601(PictureMatrix from)
{
    const auto [kr, kb] = lumaWeights(from);
    const double kg = 1 - kr - kb;
    const Matrix3 toRgb = {{{1, 0, 2 * (1 - kr)},
                            {1, -2 * (1 - kb) * kb / kg, -2 * (1 - kr) * kr / kg},
                            {1, 2 * (1 - kb), 0}}};
    const auto [r6, b6] = lumaWeights(PictureMatrix::Bt601);
    const double g6 = 1 - r6 - b6;
    const Matrix3 fromRgb = {{{r6, g6, b6},
                              {-r6 / (2 * (1 - b6)), -g6 / (2 * (1 - b6)), 0.5},
                              {0.5, -g6 / (2 * (1 - r6)), -b6 / (2 * (1 - r6))}}};
    Matrix3 m{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            for (int k = 0; k < 3; ++k)
                m[std::size_t(i)][std::size_t(j)] +=
                    fromRgb[std::size_t(i)][std::size_t(k)] * toRgb[std::size_t(k)][std::size_t(j)];
    return m;
}

} // namespace

MatrixToBt601::MatrixToBt601(PictureMatrix matrix, bool sourceFullRange, bool studioLevels)
{
    const Matrix3 m = changeToBt601(matrix);
    // 8-bit steps of each side's luma and chroma.
    const double lumaIn = sourceFullRange ? 255 : 219, chromaIn = sourceFullRange ? 255 : 224;
    const double lumaOut = studioLevels ? 219 : 255, chromaOut = studioLevels ? 224 : 255;
    // A coefficient of a 16-bit sample, for a result in kShift fractional bits.
    auto fixed = [](double c) { return std::int16_t(std::lround(c * (1 << (kShift - 8)))); };
    m_luma = fixed(lumaOut / lumaIn * m[0][0]);
    m_lumaCb = fixed(lumaOut / chromaIn * m[0][1]);
    m_lumaCr = fixed(lumaOut / chromaIn * m[0][2]);
    m_cbCb = fixed(chromaOut / chromaIn * m[1][1]);
    m_cbCr = fixed(chromaOut / chromaIn * m[1][2]);
    m_crCb = fixed(chromaOut / chromaIn * m[2][1]);
    m_crCr = fixed(chromaOut / chromaIn * m[2][2]);
    // Luma counts from the source's black; the target's black and half a
    // step for the rounding are added.
    const std::int32_t sourceBlack = sourceFullRange ? 0 : 16 << 8;
    m_lumaOffset = ((studioLevels ? 16 : 0) << kShift) + (1 << (kShift - 1)) +
                   std::int32_t(m_luma) * (32768 - sourceBlack);
}

void MatrixToBt601::lumaRow(const std::uint16_t* y, const std::uint16_t* cb,
                            const std::uint16_t* cr, std::uint8_t* out, int count) const
{
    // A copy the stores cannot reach: the loop is vectorised.
    const MatrixToBt601 c = *this;
    for (int x = 0; x < count; ++x)
        out[x] = c.luma(y[x], cb[x], cr[x]);
}

void MatrixToBt601::chromaRows(const std::uint16_t* cb, const std::uint16_t* cr,
                               std::uint8_t* cbOut, std::uint8_t* crOut, int count) const
{
    const MatrixToBt601 c = *this;
    for (int x = 0; x < count; ++x) {
        cbOut[x] = c.cb(cb[x], cr[x]);
        crOut[x] = c.cr(cb[x], cr[x]);
    }
}

namespace {

// The source picture's size and chroma after its turn.
struct TurnedShape {
    int rotation = 0;
    bool swap = false; // turned a quarter
    int shiftX = 0, shiftY = 0;
    int width = 0, height = 0; // whole chroma samples only
};

bool turnedShape(const SourcePicture& picture, TurnedShape* shape)
{
    TurnedShape& t = *shape;
    t.rotation = picture.rotation;
    t.swap = t.rotation == 90 || t.rotation == 270;
    t.shiftX = t.swap ? picture.chromaShiftY : picture.chromaShiftX;
    t.shiftY = t.swap ? picture.chromaShiftX : picture.chromaShiftY;
    // The library takes whole chroma samples: an odd last column or row of
    // a subsampled picture is left out.
    t.width = turnedWidth(picture) & ~((1 << t.shiftX) - 1);
    t.height = turnedHeight(picture) & ~((1 << t.shiftY) - 1);
    return t.width > 0 && t.height > 0;
}

struct PlanesIn {
    const void* data[3] = {};
    std::ptrdiff_t stride[3] = {};
};

// The planes zimg reads: the decoder's own when they are aligned and need
// no turn, else copies in `copies`.
bool readablePlanes(const SourcePicture& picture, std::array<OwnedPlane, 3>& copies,
                    PlanesIn* planes)
{
    const int rotation = picture.rotation;
    const bool swap = rotation == 90 || rotation == 270;
    for (int c = 0; c < 3; ++c) {
        const int pw = c == 0 ? picture.width : -((-picture.width) >> picture.chromaShiftX);
        const int ph = c == 0 ? picture.height : -((-picture.height) >> picture.chromaShiftY);
        const auto address = reinterpret_cast<std::uintptr_t>(picture.plane[c]);
        const bool aligned = address % kAlign == 0 && picture.stride[c] > 0 &&
                             std::size_t(picture.stride[c]) % kAlign == 0;
        if (rotation == 0 && aligned) {
            planes->data[c] = picture.plane[c];
            planes->stride[c] = picture.stride[c];
            continue;
        }
        OwnedPlane& copy = copies[std::size_t(c)];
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
        planes->data[c] = copy.bytes.get();
        planes->stride[c] = std::ptrdiff_t(copy.stride);
    }
    return true;
}

zimg_image_buffer_const bufferOf(const PlanesIn& planes, int count)
{
    zimg_image_buffer_const in{};
    in.version = ZIMG_API_VERSION;
    for (int c = 0; c < count; ++c) {
        in.plane[c].data = planes.data[c];
        in.plane[c].stride = planes.stride[c];
        in.plane[c].mask = ZIMG_BUFFER_MAX;
    }
    return in;
}

// Owned output planes of a 4:2:0 picture of width x height samples of
// `bytes` each (1 or 2), as a buffer for zimg.
bool outputPlanes(std::array<OwnedPlane, 3>& planes, int width, int height, int bytes,
                  zimg_image_buffer* out)
{
    *out = {};
    out->version = ZIMG_API_VERSION;
    for (int c = 0; c < 3; ++c) {
        OwnedPlane& o = planes[std::size_t(c)];
        if (!o.ensure(bytes * (c == 0 ? width : width / 2), c == 0 ? height : height / 2))
            return false;
        out->plane[c].data = o.bytes.get();
        out->plane[c].stride = std::ptrdiff_t(o.stride);
        out->plane[c].mask = ZIMG_BUFFER_MAX;
    }
    return true;
}

const std::uint16_t* wordRow(const OwnedPlane& plane, int y)
{
    return reinterpret_cast<const std::uint16_t*>(plane.bytes.get() +
                                                  std::size_t(y) * plane.stride);
}

} // namespace

struct PictureScaler::State {
    Stage graph;
    Stage chromaGraph;               // a chroma plane to the luma's size
    std::array<OwnedPlane, 3> input; // a turned or unaligned source
    std::array<OwnedPlane, 3> output;
    std::array<OwnedPlane, 2> chromaAtLuma;

    bool scaleAsItIs(const PlanesIn& planes, const zimg_image_format& from, const YuvTarget& target,
                     bool studioLevels);
    bool scaleThenChangeMatrix(const SourcePicture& picture, const PlanesIn& planes,
                               const zimg_image_format& from, const YuvTarget& target,
                               bool studioLevels);
    bool chromaToLumaSize(const PlanesIn& planes, const zimg_image_format& from,
                          const YuvTarget& target);
};

// In one pass of the library: levels, matrix and siting changed with the
// size, into the target through aligned copies (the encoder's planes are
// at any alignment).
bool PictureScaler::State::scaleAsItIs(const PlanesIn& planes, const zimg_image_format& from,
                                       const YuvTarget& target, bool studioLevels)
{
    // MPEG-1 codes BT.601 with 4:2:0 chroma between the luma samples.
    const zimg_image_format to =
        yuvFormat(target.width, target.height, 1, 1, PictureMatrix::Bt601, !studioLevels, true);
    zimg_image_buffer out;
    if (!graph.prepare(from, to) || !outputPlanes(output, target.width, target.height, 1, &out) ||
        !graph.run(bufferOf(planes, 3), out))
        return false;
    for (int c = 0; c < 3; ++c) {
        const int pw = c == 0 ? target.width : target.width / 2;
        const int ph = c == 0 ? target.height : target.height / 2;
        const OwnedPlane& o = output[std::size_t(c)];
        for (int y = 0; y < ph; ++y)
            std::memcpy(target.plane[c] + std::size_t(y) * target.stride[c],
                        o.bytes.get() + std::size_t(y) * o.stride, std::size_t(pw));
    }
    return true;
}

// Each chroma plane on its own, scaled to the places of the target's luma
// samples (16-bit, the source's levels) for the luma's matrix change.
bool PictureScaler::State::chromaToLumaSize(const PlanesIn& planes, const zimg_image_format& from,
                                            const YuvTarget& target)
{
    const int stepX = 1 << from.subsample_w, stepY = 1 << from.subsample_h;
    zimg_image_format plane =
        planeFormat(int(from.width) / stepX, int(from.height) / stepY, ZIMG_PIXEL_BYTE);
    // Chroma sample k covers luma samples stepX * k on: centred on them, or
    // on the first when left-sited (a quarter of a chroma sample to the
    // left at 4:2:0). Vertically always centred.
    const bool left = from.chroma_location == ZIMG_CHROMA_LEFT && stepX > 1;
    plane.active_region.left = from.active_region.left / stepX + (left ? 0.5 - 0.5 / stepX : 0);
    plane.active_region.top = from.active_region.top / stepY;
    plane.active_region.width = from.active_region.width / stepX;
    plane.active_region.height = from.active_region.height / stepY;
    if (!chromaGraph.prepare(plane, planeFormat(target.width, target.height, ZIMG_PIXEL_WORD)))
        return false;
    for (int c = 1; c < 3; ++c) {
        OwnedPlane& o = chromaAtLuma[std::size_t(c - 1)];
        if (!o.ensure(2 * target.width, target.height))
            return false;
        PlanesIn one;
        one.data[0] = planes.data[c];
        one.stride[0] = planes.stride[c];
        zimg_image_buffer out{};
        out.version = ZIMG_API_VERSION;
        out.plane[0] = {o.bytes.get(), std::ptrdiff_t(o.stride), ZIMG_BUFFER_MAX};
        if (!chromaGraph.run(bufferOf(one, 1), out))
            return false;
    }
    return true;
}

// Scaled in the source's matrix and levels (16-bit, where the library has
// an exact integer path), then changed to BT.601 in fixed point on the way
// into the target: within a step of the exact change (chroma closer than
// the library's own change, which scales it twice), in less time.
bool PictureScaler::State::scaleThenChangeMatrix(const SourcePicture& picture,
                                                 const PlanesIn& planes,
                                                 const zimg_image_format& from,
                                                 const YuvTarget& target, bool studioLevels)
{
    // Studio levels on both sides (a full-range source keeps the one pass):
    // no change of levels in the library, which keeps the 8-bit steps at 256.
    const zimg_image_format to =
        yuvFormat(target.width, target.height, 1, 1, picture.matrix, false, true, ZIMG_PIXEL_WORD);
    zimg_image_buffer out;
    if (!graph.prepare(from, to) || !outputPlanes(output, target.width, target.height, 2, &out) ||
        !graph.run(bufferOf(planes, 3), out) || !chromaToLumaSize(planes, from, target))
        return false;
    const MatrixToBt601 change(picture.matrix, picture.fullRange, studioLevels);
    for (int y = 0; y < target.height; ++y) {
        const std::uint16_t* luma = wordRow(output[0], y);
        const std::uint16_t* cb = wordRow(chromaAtLuma[0], y);
        const std::uint16_t* cr = wordRow(chromaAtLuma[1], y);
        change.lumaRow(luma, cb, cr, target.plane[0] + std::size_t(y) * target.stride[0],
                       target.width);
    }
    for (int y = 0; y < target.height / 2; ++y) {
        const std::uint16_t* cb = wordRow(output[1], y);
        const std::uint16_t* cr = wordRow(output[2], y);
        change.chromaRows(cb, cr, target.plane[1] + std::size_t(y) * target.stride[1],
                          target.plane[2] + std::size_t(y) * target.stride[2], target.width / 2);
    }
    return true;
}

PictureScaler::PictureScaler() : m_state(std::make_unique<State>())
{
}
PictureScaler::~PictureScaler() = default;

bool PictureScaler::scale(const SourcePicture& picture, const FitPlacement& part,
                          const YuvTarget& target, bool studioLevels)
{
    State& s = *m_state;
    TurnedShape shape;
    PlanesIn planes;
    if (picture.width <= 0 || picture.height <= 0 || target.width <= 0 || target.height <= 0 ||
        !turnedShape(picture, &shape) || !readablePlanes(picture, s.input, &planes))
        return false;
    // A turned picture's chroma sits where its rows put it; the sitings
    // differ by a quarter of a chroma sample at most.
    const bool centred = picture.siting == ChromaSiting::Centre || shape.swap;
    zimg_image_format from = yuvFormat(shape.width, shape.height, shape.shiftX, shape.shiftY,
                                       picture.matrix, picture.fullRange, centred);
    from.active_region.left = part.sourceLeft;
    from.active_region.top = part.sourceTop;
    from.active_region.width = std::min(part.sourceWidth, double(shape.width) - part.sourceLeft);
    from.active_region.height = std::min(part.sourceHeight, double(shape.height) - part.sourceTop);
    // A picture kept at its size (crop) goes through one pass as it always
    // did; a scaled one of another matrix at studio levels is scaled first.
    // (At full range, 16-bit samples would clip the scaling's overshoot
    // below black before the change of matrix.)
    const bool resized = from.active_region.width != target.width ||
                         from.active_region.height != target.height || part.sourceLeft != 0 ||
                         part.sourceTop != 0;
    if (resized && picture.matrix != PictureMatrix::Bt601 && !picture.fullRange)
        return s.scaleThenChangeMatrix(picture, planes, from, target, studioLevels);
    return s.scaleAsItIs(planes, from, target, studioLevels);
}

} // namespace kestrel
