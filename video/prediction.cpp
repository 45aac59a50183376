// SPDX-License-Identifier: GPL-2.0-or-later
#include "video/prediction.h"

#include "video/kernels/kernel_table.h"
#include "video/video_encoder.h"

#include <cstring>

namespace kestrel {

void PredictBlock(const std::uint8_t* reference, std::uint8_t* prediction, int stride, int w, int h,
                  int x, int y, int dx, int dy, bool add)
{
    PredictBlock(plainKernels(), reference, prediction, stride, w, h, x, y, dx, dy, add);
}

// The vector is in half samples and nothing here clips it, so the block it points to, with the
// extra row or column that a half-sample position reads, must lie inside the reference plane.
void PredictBlock(const KernelTable& kernels, const std::uint8_t* reference,
                  std::uint8_t* prediction, int stride, int w, int h, int x, int y, int dx, int dy,
                  bool add)
{
    // The shift rounds down and the low bit is the half sample to add, which also holds for
    // negative vectors: -3 is -2 whole samples plus one half, or -1.5. A division would round to
    // -1 and give -0.5.
    const std::uint8_t* s = reference + std::ptrdiff_t(y + (dy >> 1)) * stride + (x + (dx >> 1));
    std::uint8_t* d = prediction + std::ptrdiff_t(y) * stride + x;
    kernels.predictBlock(s, d, stride, w, h, dx & 1, dy & 1, add ? 1 : 0);
}

namespace {

// Chroma vectors are the luminance vectors halved, truncated toward zero.
int halveTowardZero(int v)
{
    return v / 2;
}

void PredictComponents(const KernelTable& kernels, const PictureGeometry& geometry,
                       PictureBuffers& pictures, const Picture& reference, const std::int32_t mv[2],
                       int i, int j, bool add)
{
    PredictBlock(kernels, reference.plane[0], pictures.prediction().plane[0], geometry.codedWidth,
                 16, 16, i, j, mv[0], mv[1], add);
    const int cdx = halveTowardZero(mv[0]), cdy = halveTowardZero(mv[1]);
    for (int c = 1; c <= 2; ++c)
        PredictBlock(kernels, reference.plane[c], pictures.prediction().plane[c],
                     geometry.chromaWidth, 8, 8, i / 2, j / 2, cdx, cdy, add);
}

} // namespace

void PredictMacroblock(const KernelTable& kernels, const PictureGeometry& geometry,
                       PictureBuffers& pictures, int pictureType, int i, int j,
                       const MacroblockInfo& info)
{
    if (info.mbType & kMbIntra) {
        for (int r = 0; r < 16; ++r)
            std::memset(pictures.prediction().plane[0] +
                            std::ptrdiff_t(j + r) * geometry.codedWidth + i,
                        128, 16);
        for (int c = 1; c <= 2; ++c)
            for (int r = 0; r < 8; ++r)
                std::memset(pictures.prediction().plane[c] +
                                std::ptrdiff_t(j / 2 + r) * geometry.chromaWidth + i / 2,
                            128, 8);
        return;
    }
    bool first = false;
    // A P macroblock without the forward bit is predicted from the same
    // place: its vector is (0, 0).
    if ((info.mbType & kMbForward) || pictureType == kPictureP) {
        PredictComponents(kernels, geometry, pictures, pictures.oldReference(), info.mv[0][0], i, j,
                          false);
        first = true;
    }
    if (info.mbType & kMbBackward)
        PredictComponents(kernels, geometry, pictures, pictures.newReference(), info.mv[0][1], i, j,
                          first);
}

void PredictPicture(const KernelTable& kernels, const PictureGeometry& geometry,
                    PictureBuffers& pictures, const PictureWork& work, int pictureType)
{
    predictRows(kernels, geometry, pictures, work, pictureType, 0, geometry.mbHeight);
}

void predictRows(const KernelTable& kernels, const PictureGeometry& geometry,
                 PictureBuffers& pictures, const PictureWork& work, int pictureType, int firstRow,
                 int endRow)
{
    const MacroblockInfo* info = &work.macroblock(firstRow * geometry.mbWidth);
    for (int j = 16 * firstRow; j < 16 * endRow; j += 16)
        for (int i = 0; i < geometry.codedWidth; i += 16, ++info)
            PredictMacroblock(kernels, geometry, pictures, pictureType, i, j, *info);
}

namespace {

// Plane, stride and position of block b of the macroblock at (i, j).
struct BlockPlace {
    int plane;
    int stride;
    // One offset serves the source, prediction and reconstructed planes, which share the same
    // strides.
    std::ptrdiff_t offset;
};

BlockPlace placeOf(const PictureGeometry& g, int b, int i, int j)
{
    if (b < 4) {
        const int x = i + 8 * (b & 1), y = j + 8 * (b >> 1);
        return {0, g.codedWidth, std::ptrdiff_t(y) * g.codedWidth + x};
    }
    return {b - 3, g.chromaWidth, std::ptrdiff_t(j / 2) * g.chromaWidth + i / 2};
}

} // namespace

void TransformPicture(const KernelTable& kernels, const PictureGeometry& geometry,
                      const PictureBuffers& pictures, PictureWork& work)
{
    transformRows(kernels, geometry, pictures, work, 0, geometry.mbHeight);
}

void transformRows(const KernelTable& kernels, const PictureGeometry& geometry,
                   const PictureBuffers& pictures, PictureWork& work, int firstRow, int endRow)
{
    const Picture& source = pictures.currentSource();
    CoefficientBlock* blk = work.blocks(firstRow * geometry.mbWidth);
    for (int j = 16 * firstRow; j < 16 * endRow; j += 16) {
        for (int i = 0; i < geometry.codedWidth; i += 16) {
            for (int b = 0; b < 6; ++b, ++blk) {
                const BlockPlace p = placeOf(geometry, b, i, j);
                kernels.subPred8(pictures.prediction().plane[p.plane] + p.offset,
                                 source.plane[p.plane] + p.offset, p.stride, blk->v);
                kernels.fdct8x8(blk->v);
            }
        }
    }
}

void dequantisePicture(const KernelTable& kernels, const VideoSequence& sequence, PictureWork& work)
{
    dequantiseRows(kernels, sequence, work, 0, sequence.geometry.mbHeight);
}

void dequantiseRows(const KernelTable& kernels, const VideoSequence& sequence, PictureWork& work,
                    int firstRow, int endRow)
{
    const int mbWidth = sequence.geometry.mbWidth;
    for (int k = firstRow * mbWidth; k < endRow * mbWidth; ++k) {
        const MacroblockInfo& info = work.macroblock(k);
        CoefficientBlock* blk = work.blocks(k);
        for (int b = 0; b < kBlocksPerMacroblock; ++b) {
            if (info.mbType & kMbIntra)
                kernels.dequantIntra(blk[b].v, blk[b].v, sequence.intra_dc_precision,
                                     sequence.intraQuantMatrix.data(), info.mquant);
            else
                kernels.dequantNonIntra(blk[b].v, blk[b].v, sequence.nonIntraQuantMatrix.data(),
                                        info.mquant);
        }
    }
}

void AddPrediction(const std::uint8_t* prediction, std::uint8_t* reconstructed, int stride,
                   const std::int16_t* block)
{
    addPrediction8Plain(prediction, reconstructed, stride, block);
}

void ReconstructPicture(const KernelTable& kernels, const PictureGeometry& geometry,
                        const PictureBuffers& pictures, PictureWork& work)
{
    reconstructRows(kernels, geometry, pictures, work, 0, geometry.mbHeight);
}

void reconstructRows(const KernelTable& kernels, const PictureGeometry& geometry,
                     const PictureBuffers& pictures, PictureWork& work, int firstRow, int endRow)
{
    const Picture& recon = pictures.currentReference();
    CoefficientBlock* blk = work.blocks(firstRow * geometry.mbWidth);
    for (int j = 16 * firstRow; j < 16 * endRow; j += 16) {
        for (int i = 0; i < geometry.codedWidth; i += 16) {
            for (int b = 0; b < 6; ++b, ++blk) {
                const BlockPlace p = placeOf(geometry, b, i, j);
                kernels.idct8x8(blk->v);
                kernels.addPrediction8(pictures.prediction().plane[p.plane] + p.offset,
                                       recon.plane[p.plane] + p.offset, p.stride, blk->v);
            }
        }
    }
}

} // namespace kestrel
