// SPDX-License-Identifier: GPL-2.0-or-later
#include "video/motion_search.h"

#include "video/motion_estimation.h"
#include "video/motion_rows.h"
#include "video/picture_coding.h"
#include "video/video_encoder.h"
#include "video/vlc_tables.h"

#include <algorithm>
#include <climits>
#include <cstdlib>

namespace kestrel {

namespace {

// Larger than any 16x16 SAD, so that neither kernel set ever returns a
// partial sum: both then take the same decisions.
constexpr int kNoLimit = 65536;

constexpr int kLargeDiamond[8][2] = {{0, -2}, {1, -1}, {2, 0},  {1, 1},
                                     {0, 2},  {-1, 1}, {-2, 0}, {-1, -1}};
constexpr int kSmallDiamond[4][2] = {{0, -1}, {1, 0}, {0, 1}, {-1, 0}};

// The quantiser_scale the lambdas assume before a picture of the type has
// been coded: a middling value for the rates the tuning is used at.
constexpr double kFirstPictureQuantiser = 8.0;

class Searcher {
public:
    Searcher(const KernelTable& kernels, const VectorSearch& s, const std::uint8_t* cur, int i,
             int j)
        : m_k(kernels), m_s(s), m_cur(cur), m_i(i), m_j(j)
    {
        // Stops whole-sample vectors short enough to leave room for the half-sample step: fCode 1
        // allows -16..15 half samples, so reach is at most 7, and 2 * 7 + 1 = 15 still fits. The
        // picture edges then narrow the window further.
        const int reach = std::min(s.range, 8 * (1 << (s.fCode - 1)) - 1);
        m_xLow = std::max(-reach, -i);
        m_xHigh = std::min(reach, s.width - 16 - i);
        m_yLow = std::max(-reach, -j);
        m_yHigh = std::min(reach, s.height - 16 - j);
    }

    // Cost of the whole-sample displacement (x, y); INT_MAX outside.
    int wholeCost(int x, int y, int* sad) const
    {
        if (x < m_xLow || x > m_xHigh || y < m_yLow || y > m_yHigh)
            return INT_MAX;
        const std::uint8_t* ref = m_s.source + std::ptrdiff_t(m_j + y) * m_s.width + (m_i + x);
        *sad = m_k.sad16(ref, m_cur, m_s.width, 0, 0, 16, kNoLimit);
        return *sad + vectorCost(2 * x, 2 * y);
    }

    // Whether the half-sample vector (hx, hy) may be searched: within the
    // f_code's reach, the search range and the reconstructed plane.
    bool halfInside(int hx, int hy) const
    {
        const int ax = 2 * m_i + hx, ay = 2 * m_j + hy;
        const int reachLow = -16 * (1 << (m_s.fCode - 1));
        const int reachHigh = 16 * (1 << (m_s.fCode - 1)) - 1;
        return hx >= std::max(reachLow, 2 * m_xLow - 1) &&
               hx <= std::min(reachHigh, 2 * m_xHigh + 1) &&
               hy >= std::max(reachLow, 2 * m_yLow - 1) &&
               hy <= std::min(reachHigh, 2 * m_yHigh + 1) && ax >= 0 && ay >= 0 &&
               ax <= 2 * (m_s.width - 16) && ay <= 2 * (m_s.height - 16);
    }

    // Cost of the half-sample vector (hx, hy) on the reconstructed plane.
    int halfCost(int hx, int hy, int* sad) const
    {
        if (!halfInside(hx, hy))
            return INT_MAX;
        const int ax = 2 * m_i + hx, ay = 2 * m_j + hy;
        const std::uint8_t* ref =
            m_s.reconstructed + std::ptrdiff_t(ay >> 1) * m_s.width + (ax >> 1);
        *sad = m_k.sad16(ref, m_cur, m_s.width, ax & 1, ay & 1, 16, kNoLimit);
        return *sad + vectorCost(hx, hy);
    }

    // The step search of the classic tuning (a wide reach for sudden
    // motion the neighbours do not predict), taken to whole samples.
    void coarse(int* bx, int* by) const
    {
        const SearchPlanes p{m_s.source, m_s.reconstructed, m_s.width, m_s.height};
        const SearchResult r = StepSearch(m_k, p, m_cur, m_i, m_j, m_s.range, m_s.range);
        *bx = (r.x - 2 * m_i) >> 1;
        *by = (r.y - 2 * m_j) >> 1;
    }

private:
    int vectorCost(int hx, int hy) const
    {
        const int bits = vectorComponentBits(hx - m_s.predictor.x, m_s.fCode) +
                         vectorComponentBits(hy - m_s.predictor.y, m_s.fCode);
        return (m_s.lambda * bits) >> 4;
    }

    const KernelTable& m_k;
    const VectorSearch& m_s;
    const std::uint8_t* m_cur;
    int m_i, m_j;
    int m_xLow = 0, m_xHigh = 0, m_yLow = 0, m_yHigh = 0;
};

} // namespace

int vectorComponentBits(int delta, int fCode)
{
    const int r = fCode - 1;
    const int f = 1 << r;
    delta = wrapVectorDelta(delta, f);
    const int a = std::abs(delta) + f - 1;
    const int code = std::min(a >> r, 16);
    return vlc::kMotionCode[code].length + (code != 0 ? 1 + r : 0);
}

HalfVector searchVector(const KernelTable& kernels, const VectorSearch& search,
                        const std::uint8_t* cur, int i, int j, const HalfVector* candidates,
                        int candidateCount, int* sad)
{
    const Searcher s(kernels, search, cur, i, j);
    int bestX = 0, bestY = 0, bestSad = 0;
    int best = s.wholeCost(0, 0, &bestSad);
    auto consider = [&](int x, int y) {
        if (x == bestX && y == bestY)
            return;
        int d = 0;
        const int c = s.wholeCost(x, y, &d);
        if (c < best) {
            best = c;
            bestSad = d;
            bestX = x;
            bestY = y;
        }
    };
    // Candidates come in half samples; the whole-sample stage starts from
    // the sample at or left of/above them.
    for (int n = 0; n < candidateCount; ++n)
        consider(candidates[n].x >> 1, candidates[n].y >> 1);
    // Only when no candidate predicts the block well: the coarse search.
    if (bestSad > search.coarseAbove) {
        int x = 0, y = 0;
        s.coarse(&x, &y);
        consider(x, y);
    }

    // Large diamond until the centre stays best, then the small one.
    auto descend = [&](const auto& pattern, int maxSteps) {
        for (int step = 0; step < maxSteps; ++step) {
            const int cx = bestX, cy = bestY;
            for (const auto& o : pattern) {
                int d = 0;
                const int c = s.wholeCost(cx + o[0], cy + o[1], &d);
                if (c < best) {
                    best = c;
                    bestSad = d;
                    bestX = cx + o[0];
                    bestY = cy + o[1];
                }
            }
            if (bestX == cx && bestY == cy)
                break;
        }
    };
    descend(kLargeDiamond, 32);
    descend(kSmallDiamond, 8);

    // Half samples around the best whole-sample vector, on the picture the
    // decoder predicts from.
    HalfVector result{2 * bestX, 2 * bestY};
    best = s.halfCost(result.x, result.y, &bestSad);
    const int hx0 = result.x, hy0 = result.y;
    for (int dy = -1; dy <= 1; ++dy) {
        for (int dx = -1; dx <= 1; ++dx) {
            if (dx == 0 && dy == 0)
                continue;
            int d = 0;
            const int c = s.halfCost(hx0 + dx, hy0 + dy, &d);
            if (c < best) {
                best = c;
                bestSad = d;
                result = {hx0 + dx, hy0 + dy};
            }
        }
    }
    *sad = bestSad;
    return result;
}

namespace {

// Candidates of one direction for macroblock (mx, my): the neighbours of
// this picture and the co-located vector of the previous one.
int gatherCandidates(const VideoEncoder& e, int mx, int my, int direction, HalfVector* out)
{
    const std::int32_t* current = e.work().motionField();
    const std::int32_t* previous = e.work().previousMotionField();
    const int w = e.geometry().mbWidth;
    int n = 0;
    auto at = [direction](const std::int32_t* field, int k) {
        return HalfVector{field[4 * k + 2 * direction], field[4 * k + 2 * direction + 1]};
    };
    const int k = my * w + mx;
    if (mx > 0)
        out[n++] = at(current, k - 1);
    if (my > 0) {
        out[n++] = at(current, k - w);
        if (mx + 1 < w)
            out[n++] = at(current, k - w + 1);
    }
    out[n++] = at(previous, k);
    out[n++] = HalfVector{e.work().globalVector(direction)[0], e.work().globalVector(direction)[1]};
    return n;
}

// The whole-sample displacement within +-kGlobalRadius that matches a
// sample of the picture's macroblocks (every third one each way, the
// border left out so that every displaced block lies inside) best against
// `reference`, in half samples. Patterns with no gradient for the descent
// (cellular or fine textures, scrolling as a whole) find their vector
// through it.
constexpr int kGlobalRadius = 3;

void findGlobalVector(const VideoEncoder& e, const std::uint8_t* reference, std::int32_t* out)
{
    out[0] = out[1] = 0;
    const PictureGeometry& g = e.geometry();
    if (!reference || g.mbWidth < 3 || g.mbHeight < 3)
        return;
    const int w = g.codedWidth;
    const std::uint8_t* cur = e.pictures().currentSource().plane[0];
    std::int64_t best = -1;
    for (int dy = -kGlobalRadius; dy <= kGlobalRadius; ++dy)
        for (int dx = -kGlobalRadius; dx <= kGlobalRadius; ++dx) {
            std::int64_t sum = 0;
            for (int my = 1; my + 1 < g.mbHeight; my += 3)
                for (int mx = 1; mx + 1 < g.mbWidth; mx += 3) {
                    const std::ptrdiff_t at = std::ptrdiff_t(16 * my) * w + 16 * mx;
                    sum += e.kernels().sad16(reference + at + std::ptrdiff_t(dy) * w + dx, cur + at,
                                             w, 0, 0, 16, kNoLimit);
                }
            if (best < 0 || sum < best) {
                best = sum;
                out[0] = 2 * dx;
                out[1] = 2 * dy;
            }
        }
}

} // namespace

bool startMotionQuality(VideoEncoder& e)
{
    if (e.pictureType() == kPictureI) {
        MacroblockInfo* info = e.work().macroblocks().data();
        for (int k = 0; k < e.macroblockCount(); ++k) {
            e.reporter().pump();
            info[k].mbType = kMbIntra;
        }
        return false;
    }
    e.work().startMotionField();
    findGlobalVector(e, e.pictures().oldSource().plane[0], e.work().globalVector(0));
    if (e.pictureType() == kPictureB)
        findGlobalVector(e, e.pictures().newSource().plane[0], e.work().globalVector(1));
    return true;
}

namespace {

// The quality search along one macroblock row: the lambdas of the picture,
// the two directional searches, and the vector predictions, which start at
// zero at the row's start (every row is a slice) and follow the decisions.
class RowSearch {
public:
    RowSearch(VideoEncoder& e, double lastQuantiser)
        : m_e(e), m_k(e.kernels()), m_lx(e.geometry().codedWidth)
    {
        // Lambdas from the quantiser the rate control expects for this
        // picture: distortion per bit as squared error (mode decision) and
        // as absolute error (vector search, in sixteenths).
        const double q = lastQuantiser > 0.0 ? lastQuantiser : kFirstPictureQuantiser;
        m_lambdaSse = 0.85 * q * q;
        m_intraBias = 32.0 * m_lambdaSse;
        m_forward.source = e.pictures().oldSource().plane[0];
        m_forward.reconstructed = e.pictures().oldReference().plane[0];
        m_forward.width = e.geometry().codedWidth;
        m_forward.height = e.geometry().codedHeight;
        m_forward.fCode = e.picture().forward_hor_f_code;
        m_forward.range = e.picture().sxf;
        m_forward.lambda = int(16.0 * 0.92 * q + 0.5);
        // Below a SAD of 2 per sample a candidate is trusted without the
        // coarse search (measured: no loss, some 15 % less time).
        m_forward.coarseAbove = 512;
        m_backward = m_forward;
        m_backward.source = e.pictures().newSource().plane[0];
        m_backward.reconstructed = e.pictures().newReference().plane[0];
        m_backward.fCode = e.picture().backward_hor_f_code;
        m_backward.range = e.picture().sxb;
    }

    // Vectors and mode of macroblock (mx, my).
    void macroblock(int mx, int my, MacroblockInfo& info)
    {
        const int k = my * m_e.geometry().mbWidth + mx;
        const int i = 16 * mx, j = 16 * my;
        const std::uint8_t* cur =
            m_e.pictures().currentSource().plane[0] + std::ptrdiff_t(j) * m_lx + i;
        const int var = m_k.variance16(cur, m_lx);
        info.motionType = kMotionFrame;

        HalfVector candidates[8];
        m_forward.predictor = m_pmvF;
        int n = gatherCandidates(m_e, mx, my, 0, candidates);
        int sadF = 0;
        double costF = 0.0;
        const HalfVector f = refine(m_forward, m_e.pictures().oldReference(), cur, i, j,
                                    searchVector(m_k, m_forward, cur, i, j, candidates, n, &sadF),
                                    m_pmvF, candidates, n, &costF);
        std::int32_t* field = m_e.work().motionVectors(k);
        field[0] = f.x;
        field[1] = f.y;

        if (m_e.pictureType() == kPictureP) {
            const int sse0 = sse(m_e.pictures().oldReference(), i, j, HalfVector{}, cur);
            decideP(info, var, sse0, costF, f);
            return;
        }

        m_backward.predictor = m_pmvB;
        n = gatherCandidates(m_e, mx, my, 1, candidates);
        int sadB = 0;
        double costB = 0.0;
        const HalfVector b = refine(m_backward, m_e.pictures().newReference(), cur, i, j,
                                    searchVector(m_k, m_backward, cur, i, j, candidates, n, &sadB),
                                    m_pmvB, candidates, n, &costB);
        field[2] = b.x;
        field[3] = b.y;
        const int sseI =
            m_k.bidirSse16(at(m_e.pictures().oldReference(), i, j, f),
                           at(m_e.pictures().newReference(), i, j, b), cur, m_lx, (2 * i + f.x) & 1,
                           (2 * j + f.y) & 1, (2 * i + b.x) & 1, (2 * j + b.y) & 1, 16);
        const double costI = sseI + m_lambdaSse * (bits(f, m_pmvF, m_forward.fCode) +
                                                   bits(b, m_pmvB, m_backward.fCode));
        decideB(info, var, costF, costB, costI, f, b);
    }

private:
    static int bits(HalfVector v, HalfVector p, int fCode)
    {
        return vectorComponentBits(v.x - p.x, fCode) + vectorComponentBits(v.y - p.y, fCode);
    }
    // The reference block of the macroblock at (i, j) displaced by v.
    const std::uint8_t* at(const Picture& p, int i, int j, HalfVector v) const
    {
        const int ax = 2 * i + v.x, ay = 2 * j + v.y;
        return p.plane[0] + std::ptrdiff_t(ay >> 1) * m_lx + (ax >> 1);
    }
    int sse(const Picture& p, int i, int j, HalfVector v, const std::uint8_t* cur) const
    {
        return m_k.sse16(at(p, i, j, v), cur, m_lx, (2 * i + v.x) & 1, (2 * j + v.y) & 1, 16);
    }

    // The searched vector v, its nearest half-sample neighbours and the
    // candidates, judged as the mode decision judges them: squared error
    // against `ref` (the reconstruction the decoder predicts from) plus
    // lambda times the vector's bits from `pmv`. The winner's cost goes to
    // *cost.
    HalfVector refine(const VectorSearch& s, const Picture& ref, const std::uint8_t* cur, int i,
                      int j, HalfVector v, HalfVector pmv, const HalfVector* candidates,
                      int candidateCount, double* cost) const
    {
        const Searcher bounds(m_k, s, cur, i, j);
        HalfVector best = v;
        *cost = sse(ref, i, j, v, cur) + m_lambdaSse * bits(v, pmv, s.fCode);
        // Neighbouring macroblocks often share their vectors: each vector
        // is measured once.
        HalfVector seen[16];
        int seenCount = 0;
        seen[seenCount++] = v;
        auto consider = [&](HalfVector w) {
            for (int n = 0; n < seenCount; ++n)
                if (seen[n].x == w.x && seen[n].y == w.y)
                    return;
            seen[seenCount++] = w;
            if (!bounds.halfInside(w.x, w.y))
                return;
            const double c = sse(ref, i, j, w, cur) + m_lambdaSse * bits(w, pmv, s.fCode);
            if (c < *cost) {
                *cost = c;
                best = w;
            }
        };
        // The four nearest half samples (the diagonal ones gain nothing
        // measurable for their time).
        for (const auto& o : kSmallDiamond)
            consider(HalfVector{v.x + o[0], v.y + o[1]});
        // The candidates at their own half samples (the whole-sample stage
        // only started from the samples at or left of/above them) and the
        // prediction itself, whose vector costs the fewest bits.
        for (int n = 0; n < candidateCount; ++n)
            consider(candidates[n]);
        consider(pmv);
        return best;
    }

    // P picture: intra, no motion or forward, by cost.
    void decideP(MacroblockInfo& info, int var, int sse0, double costF, HalfVector f)
    {
        const double cost0 = sse0;
        const double costInter = std::min(cost0, costF);
        if (var + m_intraBias < costInter) {
            info.mbType = kMbIntra;
            m_pmvF = {};
        } else if (cost0 <= costF) {
            info.mbType = 0;
            info.mv[0][0][0] = info.mv[0][0][1] = 0;
            m_pmvF = {};
        } else {
            info.mbType = kMbForward;
            info.mv[0][0][0] = f.x;
            info.mv[0][0][1] = f.y;
            m_pmvF = f;
        }
    }

    // B picture: intra, forward, backward or interpolated, by cost (ties to
    // forward, then backward).
    void decideB(MacroblockInfo& info, int var, double costF, double costB, double costI,
                 HalfVector f, HalfVector b)
    {
        const double costInter = std::min({costF, costB, costI});
        if (var + m_intraBias < costInter) {
            info.mbType = kMbIntra;
            m_pmvF = m_pmvB = {};
            return;
        }
        if (costF <= costB && costF <= costI) {
            info.mbType = kMbForward;
            m_pmvF = f;
        } else if (costB <= costI) {
            info.mbType = kMbBackward;
            m_pmvB = b;
        } else {
            info.mbType = kMbForward | kMbBackward;
            m_pmvF = f;
            m_pmvB = b;
        }
        info.mv[0][0][0] = f.x;
        info.mv[0][0][1] = f.y;
        info.mv[0][1][0] = b.x;
        info.mv[0][1][1] = b.y;
    }

    VideoEncoder& m_e;
    const KernelTable& m_k;
    const int m_lx; // luminance stride
    double m_lambdaSse = 0.0;
    double m_intraBias = 0.0; // squared error an intra macroblock is charged beyond its variance
    VectorSearch m_forward;
    VectorSearch m_backward;
    HalfVector m_pmvF, m_pmvB;
};

} // namespace

void estimateMotionQualityRow(VideoEncoder& e, MotionRows& rows, int my, bool pump,
                              double lastQuantiser)
{
    RowSearch search(e, lastQuantiser);
    MacroblockInfo* info = &e.work().macroblock(my * e.geometry().mbWidth);
    for (int mx = 0; mx < e.geometry().mbWidth; ++mx, ++info) {
        rows.reached(my, mx);
        rows.awaitAbove(my, mx);
        if (pump)
            e.reporter().pump();
        search.macroblock(mx, my, *info);
    }
    rows.reached(my, e.geometry().mbWidth);
}

} // namespace kestrel
