// SPDX-License-Identifier: GPL-2.0-or-later
// Motion-compensated prediction as a decoder forms it, the prediction error
// and its transform, and the reconstruction that later pictures predict
// from.
#pragma once

#include <cstdint>

namespace kestrel {

class PictureBuffers;
class PictureWork;
class VideoEncoder;
struct KernelTable;
struct MacroblockInfo;
struct PictureGeometry;
struct VideoSequence;

// One w x h block of the prediction at (x, y) from `reference` displaced by
// the half-sample vector (dx, dy); with add set the stored prediction is
// averaged with it (rounded up at .5). stride is the plane width in bytes.
void PredictBlock(const std::uint8_t* reference, std::uint8_t* prediction, int stride, int w, int h,
                  int x, int y, int dx, int dy, bool add);
// The same through a kernel set (the one above uses the plain set).
void PredictBlock(const KernelTable& kernels, const std::uint8_t* reference,
                  std::uint8_t* prediction, int stride, int w, int h, int x, int y, int dx, int dy,
                  bool add);

// The whole prediction picture (pictures' prediction) from the older /
// newer reference by the decisions in work (intra macroblocks predict 128);
// pictureType is that of the picture being coded.
void PredictPicture(const KernelTable& kernels, const PictureGeometry& geometry,
                    PictureBuffers& pictures, const PictureWork& work, int pictureType);
// The same for the one macroblock whose top-left sample is (i, j).
void PredictMacroblock(const KernelTable& kernels, const PictureGeometry& geometry,
                       PictureBuffers& pictures, int pictureType, int i, int j,
                       const MacroblockInfo& info);

// Current source minus prediction, forward DCT, into the block store.
void TransformPicture(const KernelTable& kernels, const PictureGeometry& geometry,
                      const PictureBuffers& pictures, PictureWork& work);

// Dequantises every block of every macroblock in place with its mquant.
void dequantisePicture(const KernelTable& kernels, const VideoSequence& sequence,
                       PictureWork& work);

// Inverse DCT of every block plus the prediction into the current
// reconstructed picture (the blocks are transformed in place).
void ReconstructPicture(const KernelTable& kernels, const PictureGeometry& geometry,
                        const PictureBuffers& pictures, PictureWork& work);

// PredictPicture, TransformPicture, DequantisePicture and
// ReconstructPicture for the macroblock rows firstRow..endRow-1 only: rows
// do not depend on each other, so threads may share them out.
void predictRows(const KernelTable& kernels, const PictureGeometry& geometry,
                 PictureBuffers& pictures, const PictureWork& work, int pictureType, int firstRow,
                 int endRow);
void transformRows(const KernelTable& kernels, const PictureGeometry& geometry,
                   const PictureBuffers& pictures, PictureWork& work, int firstRow, int endRow);
void dequantiseRows(const KernelTable& kernels, const VideoSequence& sequence, PictureWork& work,
                    int firstRow, int endRow);
void reconstructRows(const KernelTable& kernels, const PictureGeometry& geometry,
                     const PictureBuffers& pictures, PictureWork& work, int firstRow, int endRow);

// reconstructed = clamp(block + prediction, 0, 255) over an 8x8 block.
void AddPrediction(const std::uint8_t* prediction, std::uint8_t* reconstructed, int stride,
                   const std::int16_t* block);

} // namespace kestrel
