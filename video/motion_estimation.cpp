// SPDX-License-Identifier: GPL-2.0-or-later
#include "video/motion_estimation.h"

#include "video/motion_rows.h"
#include "video/tuning.h"
#include "video/video_encoder.h"

#include <algorithm>

namespace kestrel {

SearchResult StepSearch(const KernelTable& kernels, const SearchPlanes& planes,
                        const std::uint8_t* cur, int i0, int j0, int sx, int sy)
{
    const int lx = planes.width;
    const int ilow = std::max(0, i0 - sx);
    const int ihigh = std::min(i0 + sx, planes.width - 16);
    const int jlow = std::max(0, j0 - sy);
    // A 16x16 block fits down to height - 16. The start (i0, j0) must itself lie inside the
    // picture, since its measure below is taken without a check.
    const int jhigh = std::min(j0 + sy, planes.height - 16);
    auto at = [lx](const std::uint8_t* plane, int x, int y) {
        return plane + std::ptrdiff_t(y) * lx + x;
    };

    // 65536 exceeds the largest possible sum, 256 * 255 = 65280, so the limit cannot cut this
    // first measure short.
    int dmin = kernels.sad16(at(planes.source, i0, j0), cur, lx, 0, 0, 16, 65536);
    int bestX = i0, bestY = j0;

    // Steps are even, so only even displacements from (i0, j0) are visited;
    // the upper limits are exclusive.
    for (int s = sx & ~1; s >= 2;) {
        // The centre stays fixed for the whole pass while bestX and bestY move, so the grid does
        // not shift halfway.
        const int ci = bestX, cj = bestY;
        const int yEnd = std::min(cj + s + 1, jhigh);
        const int xEnd = std::min(ci + s + 1, ihigh);
        for (int y = cj - s; y <= cj + s; y += s) {
            if (y < jlow || y >= yEnd)
                continue;
            for (int x = ci - s; x <= ci + s; x += s) {
                if (x < ilow || x >= xEnd)
                    continue;
                const int d = kernels.sad16(at(planes.source, x, y), cur, lx, 0, 0, 16, dmin);
                if (d < dmin) { // ties keep the earlier candidate
                    dmin = d;
                    bestX = x;
                    bestY = y;
                }
            }
        }
        if (s == 2)
            break;
        // Halves the step and keeps it even: from sx = 15 the passes use 14, 6 and 2.
        s = ((s + 1) / 2) & ~1;
    }

    const int bi = 2 * bestX, bj = 2 * bestY;
    const int xFirst = bi > 0 ? bi - 1 : bi;
    // An odd position interpolates with one more column, so it is tried only while the block is
    // not at the right edge.
    const int xLast = bi < 2 * (planes.width - 16) ? bi + 1 : bi;
    const int yFirst = bj > 0 ? bj - 1 : bj;
    const int yLast = bj < 2 * (planes.height - 16) ? bj + 1 : bj;
    // Starts over from 65536 because dmin was measured on the source plane and does not compare
    // with sums on the reconstructed one.
    SearchResult result{bi, bj, 65536};
    for (int y = yFirst; y <= yLast; ++y) {
        for (int x = xFirst; x <= xLast; ++x) {
            const int d = kernels.sad16(at(planes.reconstructed, x >> 1, y >> 1), cur, lx, x & 1,
                                        y & 1, 16, result.distance);
            if (d < result.distance)
                result = {x, y, d};
        }
    }
    return result;
}

void EstimateMacroblock(const MotionInputs& in, int i, int j, MacroblockInfo& info)
{
    if (in.picture.picture_coding_type == kPictureI) {
        info.mbType = kMbIntra;
        return;
    }
    const KernelTable& k = in.kernels;
    const int lx = in.geometry.codedWidth;
    const std::uint8_t* cur = in.pictures.currentSource().plane[0] + std::ptrdiff_t(j) * lx + i;
    auto at = [lx](const Picture& p, int halfX, int halfY) {
        return p.plane[0] + std::ptrdiff_t(halfY >> 1) * lx + (halfX >> 1);
    };
    const int var = k.variance16(cur, lx);

    const SearchPlanes forward{in.pictures.oldSource().plane[0],
                               in.pictures.oldReference().plane[0], in.geometry.codedWidth,
                               in.geometry.codedHeight};
    const SearchResult f = StepSearch(k, forward, cur, i, j, in.picture.sxf, in.picture.syf);
    const int dmcf =
        k.sse16(at(in.pictures.oldReference(), f.x, f.y), cur, lx, f.x & 1, f.y & 1, 16);
    info.motionType = kMotionFrame;

    if (in.picture.picture_coding_type == kPictureP) {
        if (var < dmcf && dmcf >= kMotionThreshold) {
            info.mbType = kMbIntra;
            return;
        }
        const int d0 = k.sse16(in.pictures.oldReference().plane[0] + std::ptrdiff_t(j) * lx + i,
                               cur, lx, 0, 0, 16);
        if (5 * dmcf < 4 * d0 && d0 >= kMotionThreshold) {
            info.mbType = kMbForward;
            info.mv[0][0][0] = f.x - 2 * i;
            info.mv[0][0][1] = f.y - 2 * j;
        } else {
            info.mbType = 0;
            info.mv[0][0][0] = 0;
            info.mv[0][0][1] = 0;
        }
        return;
    }

    const SearchPlanes backward{in.pictures.newSource().plane[0],
                                in.pictures.newReference().plane[0], in.geometry.codedWidth,
                                in.geometry.codedHeight};
    const SearchResult b = StepSearch(k, backward, cur, i, j, in.picture.sxb, in.picture.syb);
    const int dmcr =
        k.sse16(at(in.pictures.newReference(), b.x, b.y), cur, lx, b.x & 1, b.y & 1, 16);
    const int dmci = k.bidirSse16(at(in.pictures.oldReference(), f.x, f.y),
                                  at(in.pictures.newReference(), b.x, b.y), cur, lx, f.x & 1,
                                  f.y & 1, b.x & 1, b.y & 1, 16);
    int vmc;
    if (dmcf <= dmcr && dmcf <= dmci) {
        info.mbType = kMbForward;
        vmc = dmcf;
    } else if (dmcr <= dmci) {
        info.mbType = kMbBackward;
        vmc = dmcr;
    } else {
        info.mbType = kMbForward | kMbBackward;
        vmc = dmci;
    }
    if (var < vmc && vmc >= kMotionThreshold) {
        info.mbType = kMbIntra;
        return;
    }
    info.mv[0][0][0] = f.x - 2 * i;
    info.mv[0][0][1] = f.y - 2 * j;
    info.mv[0][1][0] = b.x - 2 * i;
    info.mv[0][1][1] = b.y - 2 * j;
}

void estimateMotionRow(const MotionInputs& in, PictureWork& work, int row, StageReporter* pump)
{
    MacroblockInfo* info = &work.macroblock(row * in.geometry.mbWidth);
    const int j = 16 * row;
    for (int i = 0; i < in.geometry.codedWidth; i += 16, ++info) {
        if (pump)
            pump->pump();
        EstimateMacroblock(in, i, j, *info);
    }
}

void EstimateMotion(VideoEncoder& encoder)
{
    const VideoTuning& tuning = encoder.tuning();
    if (!tuning.startMotion(encoder))
        return;
    MotionRows rows;
    rows.start(encoder.geometry().mbHeight, encoder.geometry().mbWidth);
    for (int row = rows.next(); row >= 0; row = rows.next())
        tuning.estimateMotionRow(encoder, rows, row, true);
}

} // namespace kestrel
