// SPDX-License-Identifier: GPL-2.0-or-later
#include "video/frame_input.h"

#include "avi/avi_file.h"
#include "video/kernels/kernel_table.h"
#include "video/picture_fit.h"
#include "video/video_encoder.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace kestrel {
namespace {

struct Ycc8 {
    std::uint8_t y, cb, cr;
};

// The formulas in floating point, as the 32-bit path converts a pixel.
Ycc8 formulaYcc(int r, int g, int b)
{
    const std::uint8_t pixel[4] = {std::uint8_t(b), std::uint8_t(g), std::uint8_t(r), 0};
    Ycc8 c;
    convertRow32Plain(pixel, 1, &c.y, &c.cb, &c.cr);
    return c;
}

struct Rgb555Table {
    Ycc8 entry[65536];
    Rgb555Table()
    {
        for (int p = 0; p < 65536; ++p) {
            const int r = ((p >> 10) & 31) * 8 + 7;
            const int g = ((p >> 5) & 31) * 8 + 7;
            const int b = (p & 31) * 8 + 7;
            entry[p] = formulaYcc(r, g, b);
        }
    }
};

// Built at the first 16-bit frame and kept for the program's life.
const Rgb555Table& table16()
{
    static const std::unique_ptr<Rgb555Table> table = std::make_unique<Rgb555Table>();
    return *table;
}

// On each axis the frame is either padded or cropped, never both; leftPad + columns + rightPad is
// the coded width.
struct Geometry {
    int topPad, bottomPad, leftPad, rightPad;
    int firstRow, rows; // source rows used, counted from the top
    int firstColumn, columns;
};

Geometry computeGeometry(int w, int h, const PlaneTargets& t)
{
    const int padX = std::max(0, t.codedWidth - w);
    const int cropX = std::max(0, w - t.codedWidth);
    const int padY = std::max(0, t.codedHeight - h);
    const int cropY = std::max(0, h - t.codedHeight);
    Geometry g{};
    g.topPad = t.verticalSize > h ? (t.verticalSize - h) / 2 : 0;
    g.bottomPad = padY - g.topPad;
    g.leftPad = t.horizontalSize > 0 ? std::clamp((t.horizontalSize - w) / 2, 0, padX) : padX / 2;
    g.rightPad = padX - g.leftPad;
    g.firstRow = cropY / 2;
    g.rows = h - cropY;
    g.firstColumn = cropX / 2;
    g.columns = w - cropX;
    return g;
}

void fillRows(const PlaneTargets& t, int firstRow, int rows)
{
    const std::size_t offset = std::size_t(firstRow) * std::size_t(t.codedWidth);
    const std::size_t count = std::size_t(rows) * std::size_t(t.codedWidth);
    std::memset(t.y + offset, 0, count);
    std::memset(t.workCb + offset, 128, count);
    std::memset(t.workCr + offset, 128, count);
}

// Converts `count` pixels of one source row through a per-pixel look-up.
template <typename PixelFn>
void convertRow(const std::uint8_t* src, int count, int bytesPerPixel, std::uint8_t* y,
                std::uint8_t* cb, std::uint8_t* cr, PixelFn pixel)
{
    for (int x = 0; x < count; ++x, src += bytesPerPixel) {
        const Ycc8 c = pixel(src);
        y[x] = c.y;
        cb[x] = c.cb;
        cr[x] = c.cr;
    }
}

} // namespace

Ycc convertRgb24(int r, int g, int b)
{
    const std::uint8_t pixel[3] = {std::uint8_t(b), std::uint8_t(g), std::uint8_t(r)};
    Ycc8 c;
    convertRow24Plain(pixel, 1, &c.y, &c.cb, &c.cr);
    return {c.y, c.cb, c.cr};
}

Ycc convertRgb32(int r, int g, int b)
{
    const Ycc8 c = formulaYcc(r, g, b);
    return {c.y, c.cb, c.cr};
}

Ycc convertRgb555(std::uint16_t pixel)
{
    const Ycc8 c = table16().entry[pixel];
    return {c.y, c.cb, c.cr};
}

bool describeDib(const std::uint8_t* dib, DibFrame* frame)
{
    if (!dib)
        return false;
    const auto* h = reinterpret_cast<const BitmapInfoHeader*>(dib);
    const int bits = h->biBitCount;
    if (h->biSize < sizeof(BitmapInfoHeader) || h->biSize > 4096 || h->biCompression != 0)
        return false;
    if (bits != 8 && bits != 16 && bits != 24 && bits != 32)
        return false;
    if (h->biWidth < 1 || h->biWidth > 4095 || h->biHeight < 1 || h->biHeight > 4095)
        return false;
    DibFrame f;
    f.header = h;
    f.width = h->biWidth;
    f.height = h->biHeight;
    f.bitCount = bits;
    f.stride = ((f.width * bits / 8) + 3) & ~3;
    std::size_t offset = h->biSize;
    if (bits == 8) {
        if (h->biClrUsed > 256)
            return false;
        f.palette = dib + offset;
        f.paletteEntries = h->biClrUsed == 0 ? 256 : int(h->biClrUsed);
        offset += std::size_t(f.paletteEntries) * 4;
    }
    f.pixels = dib + offset;
    *frame = f;
    return true;
}

int sourceFrameFor(int pictureNumber, float frameRateRatio)
{
    const float frame = float(pictureNumber) / frameRateRatio;
    // A ratio of 0 or a damaged one gives no frame index at all; such a
    // picture is fetched as unreadable.
    if (!(frame >= 0.0f && frame < 2147483520.0f))
        return -1;
    return int(frame);
}

void fillBlack(const KernelTable& k, const PlaneTargets& t)
{
    fillRows(t, 0, t.codedHeight);
    k.subsample420(t.workCb, t.cb, t.codedWidth, t.codedHeight);
    k.subsample420(t.workCr, t.cr, t.codedWidth, t.codedHeight);
}

void convertFrame(const KernelTable& k, const DibFrame& frame, const PlaneTargets& t)
{
    const Geometry g = computeGeometry(frame.width, frame.height, t);
    fillRows(t, 0, g.topPad);

    // Palette entries the frame does not carry convert as black.
    Ycc8 palette[256];
    if (frame.bitCount == 8) {
        for (int i = 0; i < 256; ++i) {
            const std::uint8_t* e = frame.palette + 4 * i;
            palette[i] =
                i < frame.paletteEntries ? formulaYcc(e[2], e[1], e[0]) : formulaYcc(0, 0, 0);
        }
    }
    const Rgb555Table* t16 = frame.bitCount == 16 ? &table16() : nullptr;
    const int bytesPerPixel = frame.bitCount / 8;

    for (int r = 0; r < g.rows; ++r) {
        const int sourceRow = g.firstRow + r; // from the top
        const std::uint8_t* src =
            frame.pixels + std::size_t(frame.height - 1 - sourceRow) * std::size_t(frame.stride) +
            std::size_t(g.firstColumn) * std::size_t(bytesPerPixel);
        const std::size_t rowOffset = std::size_t(g.topPad + r) * std::size_t(t.codedWidth);
        std::uint8_t* y = t.y + rowOffset;
        std::uint8_t* cb = t.workCb + rowOffset;
        std::uint8_t* cr = t.workCr + rowOffset;
        std::memset(y, 0, std::size_t(g.leftPad));
        std::memset(cb, 128, std::size_t(g.leftPad));
        std::memset(cr, 128, std::size_t(g.leftPad));
        y += g.leftPad;
        cb += g.leftPad;
        cr += g.leftPad;
        switch (frame.bitCount) {
        case 8:
            convertRow(src, g.columns, 1, y, cb, cr,
                       [&](const std::uint8_t* p) { return palette[*p]; });
            break;
        case 16:
            convertRow(src, g.columns, 2, y, cb, cr,
                       [&](const std::uint8_t* p) { return t16->entry[p[0] | (p[1] << 8)]; });
            break;
        case 24:
            k.convertRow24(src, g.columns, y, cb, cr);
            break;
        default:
            k.convertRow32(src, g.columns, y, cb, cr);
            break;
        }
        y += g.columns;
        cb += g.columns;
        cr += g.columns;
        std::memset(y, 0, std::size_t(g.rightPad));
        std::memset(cb, 128, std::size_t(g.rightPad));
        std::memset(cr, 128, std::size_t(g.rightPad));
    }
    fillRows(t, g.topPad + g.rows, g.bottomPad);
    k.subsample420(t.workCb, t.cb, t.codedWidth, t.codedHeight);
    k.subsample420(t.workCr, t.cr, t.codedWidth, t.codedHeight);
}

void placeCropped(const YuvPlanesView& picture, const PlaneTargets& t, std::uint8_t black)
{
    const Geometry g = computeGeometry(picture.width, picture.height, t);
    const std::size_t cw = std::size_t(t.codedWidth) / 2;
    // The whole target black first: the padding around the picture.
    std::memset(t.y, black, std::size_t(t.codedWidth) * std::size_t(t.codedHeight));
    std::memset(t.cb, 128, cw * std::size_t(t.codedHeight / 2));
    std::memset(t.cr, 128, cw * std::size_t(t.codedHeight / 2));
    for (int r = 0; r < g.rows; ++r)
        std::memcpy(
            t.y + std::size_t(g.topPad + r) * std::size_t(t.codedWidth) + std::size_t(g.leftPad),
            picture.plane[0] + std::size_t(g.firstRow + r - picture.top) * picture.stride[0] +
                std::size_t(g.firstColumn - picture.left),
            std::size_t(g.columns));
    // Chroma by the halved geometry; an odd offset lands half a chroma
    // sample off, as the luma of the 2 x 2 block is split.
    const int rows = std::min((g.rows + 1) / 2, t.codedHeight / 2 - g.topPad / 2);
    const int columns = std::min((g.columns + 1) / 2, int(cw) - g.leftPad / 2);
    for (int c = 1; c < 3; ++c) {
        std::uint8_t* out = c == 1 ? t.cb : t.cr;
        const int sourceRows = (picture.height + 1) / 2;
        const int sourceColumns = (picture.width + 1) / 2;
        for (int r = 0; r < rows && g.firstRow / 2 + r < sourceRows; ++r)
            std::memcpy(out + std::size_t(g.topPad / 2 + r) * cw + std::size_t(g.leftPad / 2),
                        picture.plane[c] +
                            std::size_t(g.firstRow / 2 + r - picture.top / 2) * picture.stride[c] +
                            std::size_t(g.firstColumn / 2 - picture.left / 2),
                        std::size_t(std::min(columns, sourceColumns - g.firstColumn / 2)));
    }
}

namespace {

// A fetched frame is usable when it has the layout of frame 0, which the
// driver validated; anything else would be read with the wrong sizes.
bool fetchFrame(SourceMedia& source, int index, DibFrame* frame)
{
    if (!source.frameReader || index < 0)
        return false;
    if (!describeDib(source.frameReader->getFrame(index), frame))
        return false;
    const BitmapInfoHeader& h0 = source.frame0Header;
    return frame->width == h0.biWidth && frame->height == h0.biHeight &&
           frame->bitCount == h0.biBitCount;
}

const SourcePicture* fetchYuv(SourceMedia& source, int index)
{
    if (!source.frameReader || index < 0)
        return nullptr;
    const SourcePicture* p = source.frameReader->getPicture(index);
    const BitmapInfoHeader& h0 = source.frame0Header;
    if (!p || p->width != h0.biWidth || p->height != std::abs(h0.biHeight))
        return nullptr;
    return p;
}

// Buffers of a picture being brought in: the scaler's graph and a picture
// at the source's size. Kept from picture to picture, in as many sets as
// pictures are brought in at once (not one for each thread of the pool:
// each set holds some hundreds of kilobytes).
struct InputScratch {
    PictureScaler scaler;
    std::vector<std::uint8_t> planes[3];
    std::vector<std::uint8_t> work[2];
};

class ScratchLease {
public:
    ScratchLease()
    {
        const std::lock_guard<std::mutex> lock(pool().mutex);
        if (!pool().free.empty()) {
            m_scratch = std::move(pool().free.back());
            pool().free.pop_back();
        }
        if (!m_scratch)
            m_scratch = std::make_unique<InputScratch>();
    }
    ~ScratchLease()
    {
        const std::lock_guard<std::mutex> lock(pool().mutex);
        pool().free.push_back(std::move(m_scratch));
    }
    ScratchLease(const ScratchLease&) = delete;
    ScratchLease& operator=(const ScratchLease&) = delete;
    InputScratch& operator*() const { return *m_scratch; }

private:
    struct Pool {
        std::mutex mutex;
        std::vector<std::unique_ptr<InputScratch>> free;
    };
    static Pool& pool()
    {
        // Never destroyed: a job still bringing pictures in at exit keeps it.
        static Pool* const p = new Pool;
        return *p;
    }
    std::unique_ptr<InputScratch> m_scratch;
};

struct LevelTables {
    std::uint8_t studioToFull[2][256]; // luma, chroma
};
const LevelTables& levelTables()
{
    static const LevelTables tables = [] {
        LevelTables t{};
        for (int v = 0; v < 256; ++v) {
            const long y = std::lround((v - 16) * 255.0 / 219.0);
            const long c = std::lround((v - 128) * 255.0 / 224.0) + 128;
            t.studioToFull[0][v] = std::uint8_t(std::clamp(y, 0L, 255L));
            t.studioToFull[1][v] = std::uint8_t(std::clamp(c, 0L, 255L));
        }
        return t;
    }();
    return tables;
}

// Whether a picture reaches the coded planes by copying its samples: 4:2:0
// of the matrix the encoder codes.
bool copiesAsItIs(const SourcePicture& p)
{
    return p.chromaShiftX == 1 && p.chromaShiftY == 1 && p.matrix == PictureMatrix::Bt601 &&
           p.rotation == 0 && p.width % 2 == 0 && p.height % 2 == 0;
}

// The part of a picture converted for a crop: columns left to left + width
// and rows top to top + height (all even) of its even size, read from
// sourceWidth x sourceHeight samples (to the picture's own edge where the
// part reaches it).
struct Window {
    int left, top, width, height;
    int sourceWidth, sourceHeight;
};

Window keptWindow(const SourcePicture& picture, int width, int height, const PlaneTargets& t)
{
    Window w{0, 0, width, height, picture.width, picture.height};
    // Coarser chroma keeps the whole picture: the scaler's reading of its
    // last samples depends on the picture's size.
    if (picture.chromaShiftX > 1 || picture.chromaShiftY > 1)
        return w;
    // Wider than the reach of the chroma filters (a few samples) at either side.
    constexpr int kMargin = 32;
    const Geometry g = computeGeometry(width, height, t);
    // Columns at a multiple of 128, so that aligned planes stay aligned.
    const int left = std::max(0, g.firstColumn - kMargin) & ~127;
    const int top = std::max(0, g.firstRow - kMargin) & ~3;
    const int right = (g.firstColumn + g.columns + kMargin + 3) & ~3;
    const int bottom = (g.firstRow + g.rows + kMargin + 3) & ~3;
    w.left = left;
    w.top = top;
    if (right < width) {
        w.width = right - left;
        w.sourceWidth = w.width;
    } else {
        w.width = width - left;
        w.sourceWidth = picture.width - left;
    }
    if (bottom < height) {
        w.height = bottom - top;
        w.sourceHeight = w.height;
    } else {
        w.height = height - top;
        w.sourceHeight = picture.height - top;
    }
    return w;
}

// The picture cut or padded (crop) or scaled (fit, fill) into the coded
// planes at the tuning's levels. False when the scaler refuses it.
bool placeYuv(const KernelTable& k, const VideoSequence& sequence, const SourcePicture& picture,
              const PlaneTargets& t, FitMode mode, bool studio, InputScratch& scratch)
{
    const std::uint8_t black = studio ? 16 : 0;
    if (mode == FitMode::Crop) {
        YuvPlanesView view;
        view.width = picture.width & ~1;
        view.height = picture.height & ~1;
        if (copiesAsItIs(picture) && picture.fullRange != studio) {
            // Already at the coded levels: the decoder's own samples.
            for (int c = 0; c < 3; ++c) {
                view.plane[c] = picture.plane[c];
                view.stride[c] = std::size_t(picture.stride[c]);
            }
            placeCropped(view, t, black);
            return true;
        }
        // Only the part kept is converted, with a margin for the scaler's
        // chroma filters, whose results inside it are those of the whole
        // picture; where the part reaches an edge, so does the window.
        const Window window = keptWindow(picture, view.width, view.height, t);
        view.left = window.left;
        view.top = window.top;
        auto offset = [&](int c) {
            const int shiftX = c == 0 ? 0 : picture.chromaShiftX;
            const int shiftY = c == 0 ? 0 : picture.chromaShiftY;
            return std::ptrdiff_t(window.top >> shiftY) * picture.stride[c] +
                   std::ptrdiff_t(window.left >> shiftX);
        };
        for (int c = 0; c < 3; ++c) {
            const int w = c == 0 ? window.width : window.width / 2;
            const int h = c == 0 ? window.height : window.height / 2;
            scratch.planes[c].resize(std::size_t(w) * std::size_t(h));
            view.plane[c] = scratch.planes[c].data();
            view.stride[c] = std::size_t(w);
        }
        if (copiesAsItIs(picture)) {
            // Only the levels differ: studio to full range by table, full
            // to studio by the tuning's own kernel.
            for (int c = 0; c < 3; ++c) {
                const int w = c == 0 ? window.width : window.width / 2;
                const int h = c == 0 ? window.height : window.height / 2;
                std::uint8_t* out = scratch.planes[c].data();
                for (int y = 0; y < h; ++y) {
                    const std::uint8_t* in =
                        picture.plane[c] + offset(c) + std::ptrdiff_t(y) * picture.stride[c];
                    std::uint8_t* row = out + std::size_t(y) * std::size_t(w);
                    if (studio) {
                        std::memcpy(row, in, std::size_t(w));
                    } else {
                        const std::uint8_t* table = levelTables().studioToFull[c == 0 ? 0 : 1];
                        for (int x = 0; x < w; ++x)
                            row[x] = table[in[x]];
                    }
                }
                if (studio)
                    k.studioRange(out, std::size_t(w) * std::size_t(h), c != 0);
            }
        } else {
            YuvTarget to;
            for (int c = 0; c < 3; ++c) {
                to.plane[c] = scratch.planes[c].data();
                to.stride[c] = view.stride[c];
            }
            to.width = window.width;
            to.height = window.height;
            SourcePicture upright = picture;
            upright.rotation = 0;
            for (int c = 0; c < 3; ++c)
                upright.plane[c] = picture.plane[c] + offset(c);
            upright.width = window.sourceWidth;
            upright.height = window.sourceHeight;
            FitPlacement whole;
            whole.sourceWidth = window.width;
            whole.sourceHeight = window.height;
            if (!scratch.scaler.scale(upright, whole, to, studio))
                return false;
        }
        placeCropped(view, t, black);
        return true;
    }

    // Fit and fill: the picture scaled into the displayed part, black around.
    const PictureGeometry& g = sequence.geometry;
    const std::size_t cw = std::size_t(t.codedWidth) / 2;
    std::memset(t.y, black, std::size_t(t.codedWidth) * std::size_t(t.codedHeight));
    std::memset(t.cb, 128, cw * std::size_t(t.codedHeight / 2));
    std::memset(t.cr, 128, cw * std::size_t(t.codedHeight / 2));
    const FitPlacement place =
        placeFitted(mode, turnedWidth(picture) & ~1, turnedHeight(picture) & ~1,
                    pixelAspectOf(picture), g.horizontal_size & ~1, g.vertical_size & ~1,
                    pelAspectRatioShape(sequence.pel_aspect_ratio));
    YuvTarget to;
    to.plane[0] = t.y + std::size_t(place.y) * std::size_t(t.codedWidth) + std::size_t(place.x);
    to.plane[1] = t.cb + std::size_t(place.y / 2) * cw + std::size_t(place.x / 2);
    to.plane[2] = t.cr + std::size_t(place.y / 2) * cw + std::size_t(place.x / 2);
    to.stride[0] = std::size_t(t.codedWidth);
    to.stride[1] = to.stride[2] = cw;
    to.width = place.width;
    to.height = place.height;
    return scratch.scaler.scale(picture, place, to, studio);
}

// An RGB frame as a full-range 4:2:0 picture of its own (even) size, for
// the scaler: today's conversion, without the cut.
bool dibAsPicture(const KernelTable& k, const DibFrame& frame, const MediaFacts& facts,
                  InputScratch& scratch, SourcePicture* picture)
{
    const int w = (frame.width + 1) & ~1;
    const int h = (frame.height + 1) & ~1;
    const std::size_t luma = std::size_t(w) * std::size_t(h);
    scratch.planes[0].resize(luma);
    scratch.planes[1].resize(luma / 4);
    scratch.planes[2].resize(luma / 4);
    scratch.work[0].resize(luma);
    scratch.work[1].resize(luma);
    PlaneTargets own{scratch.planes[0].data(),
                     scratch.planes[1].data(),
                     scratch.planes[2].data(),
                     scratch.work[0].data(),
                     scratch.work[1].data(),
                     w,
                     h,
                     frame.height,
                     0};
    convertFrame(k, frame, own);
    SourcePicture p;
    for (int c = 0; c < 3; ++c) {
        p.plane[c] = scratch.planes[c].data();
        p.stride[c] = c == 0 ? w : w / 2;
    }
    // The padding row and column of an odd frame are left out.
    p.width = frame.width & ~1;
    p.height = frame.height & ~1;
    p.fullRange = true;
    p.matrix = PictureMatrix::Bt601;
    p.siting = ChromaSiting::Centre; // the 2 x 2 average
    // The container's display aspect (an AVI's vprp header), if it has one.
    if (facts.aspectNumerator > 0 && facts.aspectDenominator > 0) {
        p.sampleAspectNum = facts.aspectNumerator * frame.height;
        p.sampleAspectDen = facts.aspectDenominator * frame.width;
    }
    *picture = p;
    return true;
}

} // namespace

PictureInput pictureInput(VideoEncoder& encoder)
{
    return PictureInput{encoder.context().source,
                        encoder.context().settings,
                        encoder.sequence(),
                        encoder.kernels(),
                        {encoder.pictures().chromaWork(0), encoder.pictures().chromaWork(1)},
                        encoder.tuning().studioLevels()};
}

namespace {

// The coded planes of `target` and the chroma work planes.
PlaneTargets planeTargets(const PictureInput& in, Picture& target)
{
    const PictureGeometry& g = in.sequence.geometry;
    PlaneTargets t;
    t.y = target.plane[0];
    t.cb = target.plane[1];
    t.cr = target.plane[2];
    t.workCb = in.chromaWork[0];
    t.workCr = in.chromaWork[1];
    t.codedWidth = g.codedWidth;
    t.codedHeight = g.codedHeight;
    t.verticalSize = g.vertical_size;
    t.horizontalSize = g.centreWidth;
    return t;
}

// A picture converted at full range brought to the tuning's levels.
void toTuningLevels(const PictureInput& in, Picture& target)
{
    if (!in.studioLevels)
        return;
    const KernelTable& k = in.kernels;
    const PictureGeometry& g = in.sequence.geometry;
    k.studioRange(target.plane[0], std::size_t(g.codedWidth) * std::size_t(g.codedHeight), false);
    const std::size_t chroma = std::size_t(g.chromaWidth) * std::size_t(g.chromaHeight);
    k.studioRange(target.plane[1], chroma, true);
    k.studioRange(target.plane[2], chroma, true);
}

void fillBlackPicture(const PictureInput& in, const PlaneTargets& planes, Picture& target)
{
    fillBlack(in.kernels, planes);
    toTuningLevels(in, target);
}

// An unreadable frame: with read errors ignored it is replaced (true),
// otherwise the read fails and the target is left as it was (false).
bool replaceUnreadable(const PictureInput& in, PictureRead* read)
{
    if (!in.settings.ignoreReadErrors) {
        read->failed = true;
        return false;
    }
    read->replaced = true;
    return true;
}

// fetchPicture from a source that delivers decoded pictures.
void fetchDecodedPicture(const PictureInput& in, int sourceFrame, const PlaneTargets& planes,
                         Picture& target, PictureRead* read)
{
    SourceMedia& source = in.source;
    const SourcePicture* picture = fetchYuv(source, sourceFrame);
    if (picture) {
        source.previousGoodFrame = sourceFrame;
    } else {
        if (!replaceUnreadable(in, read))
            return;
        picture = fetchYuv(source, source.previousGoodFrame);
    }
    if (picture &&
        placeYuv(in.kernels, in.sequence, *picture, planes, in.settings.fitMode, in.studioLevels,
                 *ScratchLease())) {
        read->converted = true;
        return;
    }
    if (!read->replaced && !replaceUnreadable(in, read))
        return;
    fillBlackPicture(in, planes, target);
}

// fetchPicture from a source that delivers packed RGB frames.
void fetchRgbFrame(const PictureInput& in, int sourceFrame, const PlaneTargets& planes,
                   Picture& target, PictureRead* read)
{
    SourceMedia& source = in.source;
    DibFrame frame;
    if (fetchFrame(source, sourceFrame, &frame)) {
        source.previousGoodFrame = sourceFrame;
    } else {
        if (!replaceUnreadable(in, read))
            return;
        if (!fetchFrame(source, source.previousGoodFrame, &frame)) {
            fillBlackPicture(in, planes, target);
            return;
        }
    }
    read->frame = frame;
    read->converted = true;
    const FitMode mode = in.settings.fitMode;
    if (mode == FitMode::Crop) {
        convertFrame(in.kernels, frame, planes);
        toTuningLevels(in, target);
        return;
    }
    // Fit and fill: converted at the frame's own size, then scaled.
    SourcePicture picture;
    const ScratchLease scratch;
    if (dibAsPicture(in.kernels, frame, source.file ? source.file->facts() : MediaFacts{},
                     *scratch, &picture) &&
        placeYuv(in.kernels, in.sequence, picture, planes, mode, in.studioLevels, *scratch))
        return;
    fillBlackPicture(in, planes, target);
}

} // namespace

void fetchPicture(const PictureInput& in, int displayNumber, Picture& target, PictureRead* read)
{
    *read = PictureRead{};
    read->displayNumber = displayNumber;
    read->target = &target;
    const int sourceFrame = sourceFrameFor(displayNumber, in.sequence.frameRateRatio);
    const PlaneTargets planes = planeTargets(in, target);
    if (in.source.frameReader && in.source.frameReader->deliversPictures())
        fetchDecodedPicture(in, sourceFrame, planes, target, read);
    else
        fetchRgbFrame(in, sourceFrame, planes, target, read);
}

bool finishPicture(VideoEncoder& encoder, const PictureRead& read)
{
    ConversionContext& context = encoder.context();
    if (read.failed) {
        // The job fails; the sequence is ended cleanly by the caller.
        encoder.reporter().ReportLog(encoder.reporter().format(
            "\ncould not retrieve video frame %i!\n", read.displayNumber));
        encoder.reporter().ReportLog("\npossibly corrupt avi file, try -e option.",
                                     MessageId::UnreadableFrame);
        // The reader's own reason, as one more line.
        const SourceMedia& source = context.source;
        if (source.frameReader && !source.frameReader->lastError().empty())
            encoder.reporter().ReportLog("Reason: " + source.frameReader->lastError());
        encoder.reporter().ReportFailure();
        return false;
    }
    if (read.replaced)
        ++context.counters.corruptVideoFrames;
    if (read.converted && read.target && encoder.pictureType() != kPictureB) {
        // The picture as it is coded, whole; converted to RGB only when the
        // front end wants this one.
        const PictureGeometry& g = encoder.geometry();
        PreviewFrame preview;
        for (int c = 0; c < 3; ++c) {
            preview.planes[c] = read.target->plane[c];
            preview.planeStride[c] = c == 0 ? g.codedWidth : g.chromaWidth;
        }
        preview.planeWidth = g.horizontal_size;
        preview.planeHeight = g.vertical_size;
        preview.studioLevels = encoder.tuning().studioLevels();
        preview.pictureType = encoder.pictureType();
        preview.displayAspect = double(g.horizontal_size) *
                                pelAspectRatioShape(encoder.sequence().pel_aspect_ratio) /
                                double(std::max(g.vertical_size, 1));
        encoder.reporter().preview(preview);
    }
    return true;
}

bool ReadPicture(VideoEncoder& encoder, int displayNumber, Picture& target)
{
    PictureRead read;
    fetchPicture(pictureInput(encoder), displayNumber, target, &read);
    return finishPicture(encoder, read);
}

} // namespace kestrel
