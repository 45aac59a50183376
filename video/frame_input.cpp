// SPDX-License-Identifier: GPL-2.0-or-later
#include "video/frame_input.h"

#include "avi/avi_file.h"
#include "video/kernels/kernel_table.h"
#include "video/video_encoder.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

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

} // namespace

void fetchPicture(VideoEncoder& encoder, int displayNumber, Picture& target, PictureRead* read)
{
    ConversionContext& context = *encoder.context;
    SourceMedia& source = context.source;
    const PlaneTargets planes{target.plane[0],
                              target.plane[1],
                              target.plane[2],
                              encoder.chromaWork[0],
                              encoder.chromaWork[1],
                              encoder.geometry().codedWidth,
                              encoder.geometry().codedHeight,
                              encoder.geometry().vertical_size,
                              encoder.geometry().centreWidth};
    const bool studio = encoder.tuning().studioLevels();
    auto toStudio = [&] {
        if (!studio)
            return;
        const KernelTable& k = encoder.kernels;
        k.studioRange(target.plane[0],
                      std::size_t(encoder.geometry().codedWidth) *
                          std::size_t(encoder.geometry().codedHeight),
                      false);
        const std::size_t chroma = std::size_t(encoder.geometry().chromaWidth) *
                                   std::size_t(encoder.geometry().chromaHeight);
        k.studioRange(target.plane[1], chroma, true);
        k.studioRange(target.plane[2], chroma, true);
    };

    *read = PictureRead{};
    read->displayNumber = displayNumber;
    const int sourceFrame = sourceFrameFor(displayNumber, encoder.sequence().frameRateRatio);
    DibFrame frame;
    if (fetchFrame(source, sourceFrame, &frame)) {
        source.previousGoodFrame = sourceFrame;
    } else {
        if (!context.settings.ignoreReadErrors) {
            // The job fails; the target is left as it was.
            read->failed = true;
            return;
        }
        read->replaced = true;
        if (!fetchFrame(source, source.previousGoodFrame, &frame)) {
            fillBlack(encoder.kernels, planes);
            toStudio();
            return;
        }
    }
    read->frame = frame;
    convertFrame(encoder.kernels, frame, planes);
    toStudio();
}

bool finishPicture(VideoEncoder& encoder, const PictureRead& read)
{
    ConversionContext& context = *encoder.context;
    if (read.failed) {
        // The job fails; the sequence is ended cleanly by the caller.
        encoder.reporter.ReportLog(
            encoder.reporter.format("\ncould not retrieve video frame %i!\n", read.displayNumber));
        encoder.reporter.ReportLog("\npossibly corrupt avi file, try -e option.");
        // The reader's own reason, as one more line.
        const SourceMedia& source = context.source;
        if (source.frameReader && !source.frameReader->lastError().empty())
            encoder.reporter.ReportLog("Reason: " + source.frameReader->lastError());
        encoder.reporter.ReportFailure();
        return false;
    }
    if (read.replaced)
        ++context.counters.corruptVideoFrames;
    if (read.frame.header && encoder.current.picture_coding_type != kPictureB) {
        PreviewFrame preview;
        preview.header = read.frame.header;
        preview.pixels = read.frame.pixels;
        preview.palette = read.frame.palette;
        preview.pictureType = encoder.current.picture_coding_type;
        encoder.reporter.preview(preview);
    }
    return true;
}

bool ReadPicture(VideoEncoder& encoder, int displayNumber, Picture& target)
{
    PictureRead read;
    fetchPicture(encoder, displayNumber, target, &read);
    return finishPicture(encoder, read);
}

} // namespace kestrel
