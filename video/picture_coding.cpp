// SPDX-License-Identifier: GPL-2.0-or-later
#include "video/picture_coding.h"

#include "video/prediction.h"
#include "video/quantise.h"
#include "video/rate_control.h"
#include "video/stream_headers.h"
#include "video/video_encoder.h"
#include "video/video_tables.h"
#include "video/vlc_tables.h"

#include <algorithm>
#include <cstdlib>
#include <iterator>

namespace kestrel {
namespace {

void put(BitWriter& bits, vlc::VlcCode code)
{
    bits.PutBits(code.bits, code.length);
}

int significantBits(int v)
{
    int n = 0;
    while (v) {
        ++n;
        v >>= 1;
    }
    return n;
}

void putDc(BitWriter& bits, StageReporter& reporter, int diff, const vlc::VlcCode* sizes)
{
    const int magnitude = std::abs(diff);
    if (magnitude >= 256)
        reporter.ReportLog(reporter.format("DC value out of range (%d)\r\n", diff));
    // The tables end at size 11; quantised DC levels never get that far.
    const int size = significantBits(magnitude < 2048 ? magnitude : 2047);
    put(bits, sizes[size]);
    if (size > 0)
        bits.PutBits(std::uint32_t(diff > 0 ? diff : diff + (1 << size) - 1), size);
}

// The whole-picture displacement of `direction` for the macroblock at
// (i, j) of a repeated picture, held where the block stays inside the
// reference; false when it had to be held.
bool repeatVector(const VideoEncoder& e, int direction, int i, int j, std::int32_t* mv)
{
    const PictureGeometry& g = e.geometry();
    const std::int32_t* v = e.work().globalVector(direction);
    mv[0] = std::clamp(v[0], -32 * i, 2 * (g.codedWidth - 16 - 16 * i));
    mv[1] = std::clamp(v[1], -32 * j, 2 * (g.codedHeight - 16 - 16 * j));
    return mv[0] == v[0] && mv[1] == v[1];
}

// A starved macroblock of a P or B picture takes the mode that lets it be skipped (P: no
// motion; B: the previous macroblock's directions and vectors) and is
// predicted again accordingly; its residual is already gone. A repeated
// picture follows the whole-picture displacement: P macroblocks take it
// (coded without residual where it is not zero), and a B picture's slices
// predict from both references along it, skipped where the vectors repeat.
bool starvedSkip(VideoEncoder& e, const PictureCoderState& state, int k, MacroblockInfo& info)
{
    if (e.pictureType() == kPictureI)
        return false;
    const int i = k % e.geometry().mbWidth, j = k / e.geometry().mbWidth;
    const bool repeat = e.rateControl().repeatsPicture();
    if (repeat) {
        info.motionType = kMotionFrame;
        info.mbType = kMbForward;
        const bool forwardInside = repeatVector(e, 0, i, j, info.mv[0][0]);
        if (e.pictureType() == kPictureB) {
            // Where one reference's displaced block would leave the
            // picture, the other one alone.
            const bool backwardInside = repeatVector(e, 1, i, j, info.mv[0][1]);
            if (backwardInside || !forwardInside)
                info.mbType |= kMbBackward;
            if (forwardInside != backwardInside && !forwardInside)
                info.mbType &= ~kMbForward;
        } else if (info.mv[0][0][0] == 0 && info.mv[0][0][1] == 0 &&
                   !e.tuning().startsSlice(e.geometry(), k)) {
            info.mbType = 0; // skipped
        }
        PredictMacroblock(e.kernels(), e.geometry(), e.pictures(), e.pictureType(), 16 * i, 16 * j, info);
        return true;
    }
    if (e.tuning().startsSlice(e.geometry(), k))
        return false;
    if (e.pictureType() == kPictureP) {
        info.mbType = 0;
        info.mv[0][0][0] = info.mv[0][0][1] = 0;
    } else {
        const MacroblockInfo& previous = e.work().macroblock(k - 1);
        if (previous.mbType & kMbIntra)
            return false;
        info.mbType = previous.mbType & (kMbForward | kMbBackward);
        for (int s = 0; s < 2; ++s)
            for (int t = 0; t < 2; ++t)
                info.mv[0][s][t] = state.pmv[0][s][t];
    }
    PredictMacroblock(e.kernels(), e.geometry(), e.pictures(), e.pictureType(), 16 * i, 16 * j, info);
    return true;
}

} // namespace

bool dropCostlyLevels(const std::int16_t* coef, std::int16_t* level, int mquant,
                      RunLevelScanFn scan)
{
    // Distortion per bit: the mode decision's rule, 0.85 quantiser_scale^2.
    const double scale = 0.5 * double(std::clamp(mquant, 2, 62));
    const double lambda = 0.85 * scale * scale;
    // A level of magnitude 1 reconstructs to 3 quantiser_scale, made odd.
    int r1 = 3 * int(scale);
    if ((r1 & 1) == 0)
        r1 -= 1;
    auto gain = [&](int p) { // squared error that level removes
        const double a = std::abs(int(coef[p]));
        return a * a - (a - r1) * (a - r1);
    };
    // The levels in scan order, with their runs and raster positions.
    std::uint8_t runs[64];
    std::int16_t scanned[64];
    int n = scan(level, 0, runs, scanned);
    int pos[64];
    int run[64];
    for (int i = 0, z = -1; i < n; ++i) {
        z += runs[i] + 1;
        pos[i] = kZigZag[std::size_t(z)];
        run[i] = runs[i];
    }
    // From the last level back: a lone 1 whose bits cost more than the
    // error it removes goes, and the next pair takes over its run.
    for (int i = n - 1; i >= 0; --i) {
        if (std::abs(int(level[pos[i]])) != 1)
            continue;
        double saved = vlc::runLevelBits(run[i], 1, i == 0);
        if (i + 1 < n) {
            const int next = level[pos[i + 1]];
            saved += vlc::runLevelBits(run[i + 1], next, false) -
                     vlc::runLevelBits(run[i] + run[i + 1] + 1, next, i == 0);
        } else if (i == 0) {
            saved += 2.0 + 2.0; // end of block, and about the pattern's share
        }
        if (gain(pos[i]) >= lambda * saved)
            continue;
        level[pos[i]] = 0;
        if (i + 1 < n)
            run[i + 1] += run[i] + 1;
        for (int j = i; j + 1 < n; ++j) {
            pos[j] = pos[j + 1];
            run[j] = run[j + 1];
        }
        --n;
    }
    if (n == 0)
        return false;
    // Then the block as a whole: levels of magnitude 1 only, together
    // worth less than their codes, the end of block and the pattern.
    double bits = 2.0 + 2.0, removed = 0.0;
    for (int i = 0; i < n; ++i) {
        const int l = level[pos[i]];
        if (std::abs(l) != 1)
            return true;
        bits += vlc::runLevelBits(run[i], l, i == 0);
        removed += gain(pos[i]);
    }
    if (removed >= lambda * bits)
        return true;
    for (int i = 0; i < n; ++i)
        level[pos[i]] = 0;
    return false;
}

double nonIntraBlockCost(const std::int16_t* coef, const std::int16_t* level, int mquant)
{
    const double scale = 0.5 * double(std::clamp(mquant, 2, 62));
    const double lambda = 0.85 * scale * scale;
    double distortion = 0.0, bits = 0.0;
    int run = 0;
    bool first = true;
    for (int n = 0; n < 64; ++n) {
        const int p = kZigZag[std::size_t(n)];
        const int l = level[p];
        const double d = std::abs(int(coef[p])) - nonIntraReconstruction(std::abs(l), mquant);
        distortion += d * d;
        if (l == 0) {
            ++run;
            continue;
        }
        bits += vlc::runLevelBits(run, l, first);
        first = false;
        run = 0;
    }
    if (!first)
        bits += 2.0 + 2.0; // end of block, and about the pattern's share
    return distortion + lambda * bits;
}

bool trellisLevels(const std::int16_t* coef, std::int16_t* level, int mquant)
{
    const double scale = 0.5 * double(std::clamp(mquant, 2, 62));
    const double lambda = 0.85 * scale * scale;
    // Squared error of each zig-zag position coded as zero, summed from the
    // start: zeroError(a, b) is that of positions a..b-1. The sums of whole
    // squares stay below 2^37, so integers and doubles hold them exactly.
    // Beside them, the zig-zag positions of the levels in order.
    double zeroPrefix[65];
    zeroPrefix[0] = 0.0;
    int levelAt[64];
    int levels = 0;
    std::int64_t squares = 0;
    for (int n = 0; n < 64; ++n) {
        const std::size_t p = kZigZag[std::size_t(n)];
        const std::int64_t c = coef[p];
        squares += c * c;
        zeroPrefix[n + 1] = double(squares);
        levelAt[levels] = n;
        levels += level[p] != 0 ? 1 : 0;
    }
    auto zeroError = [&](int a, int b) { return zeroPrefix[b] - zeroPrefix[a]; };
    // A level of magnitude 2 or more is always coded (at most one step
    // lower): mandatoryAfter[i] is the first such position after that of
    // level i (64 when none), firstMandatory the first of the block.
    int mandatoryAfter[64];
    int firstMandatory = 64;
    for (int i = levels - 1; i >= 0; --i) {
        mandatoryAfter[i] = firstMandatory;
        if (std::abs(int(level[kZigZag[std::size_t(levelAt[i])]])) >= 2)
            firstMandatory = levelAt[i];
    }
    // The states: a position and a non-zero magnitude for it (the rounded
    // level and the one below), with the least cost of everything up to
    // and including it, and where that cost came from.
    struct State {
        int position;
        int magnitude;
        double cost;
        int from;           // previous state, -1 for the first level of the block
        int mandatoryAfter; // that of its level
    };
    State states[128];
    int count = 0;
    for (int i = 0; i < levels; ++i) {
        const int n = levelAt[i];
        const int p = kZigZag[std::size_t(n)];
        const int l0 = std::abs(int(level[p]));
        const double a = std::abs(int(coef[p]));
        for (int m = l0; m >= std::max(1, l0 - 1); --m) {
            const double d = a - nonIntraReconstruction(m, mquant);
            const double own = d * d;
            State st{n, m, 1e300, -1, mandatoryAfter[i]};
            if (firstMandatory >= n)
                st.cost = zeroError(0, n) + own + lambda * vlc::runLevelBits(n, m, true);
            for (int k = 0; k < count; ++k) {
                const State& prev = states[k];
                if (prev.position >= n || prev.mandatoryAfter < n)
                    continue;
                const double c = prev.cost + zeroError(prev.position + 1, n) + own +
                                 lambda * vlc::runLevelBits(n - prev.position - 1, m, false);
                if (c < st.cost) {
                    st.cost = c;
                    st.from = k;
                }
            }
            states[count++] = st;
        }
    }
    // The block ends after the best state (end of block, the pattern's
    // share), or codes nothing at all.
    double best = firstMandatory == 64 ? zeroError(0, 64) : 1e300;
    int last = -1;
    for (int k = 0; k < count; ++k) {
        if (states[k].mandatoryAfter != 64)
            continue;
        const double c = states[k].cost + zeroError(states[k].position + 1, 64) + lambda * 4.0;
        if (c < best) {
            best = c;
            last = k;
        }
    }
    std::int16_t chosen[64] = {};
    for (int k = last; k >= 0; k = states[k].from) {
        const int p = kZigZag[std::size_t(states[k].position)];
        chosen[p] = std::int16_t(coef[p] < 0 ? -states[k].magnitude : states[k].magnitude);
    }
    std::copy(chosen, chosen + 64, level);
    return last >= 0;
}

void putAddressIncrement(BitWriter& bits, int n)
{
    while (n > 33) {
        put(bits, vlc::kMacroblockEscape);
        n -= 33;
    }
    put(bits, vlc::kAddressIncrement[n]);
}

void putMbType(BitWriter& bits, int pictureType, int mbType)
{
    const vlc::VlcCode* table = pictureType == kPictureI   ? vlc::kMbTypeI
                                : pictureType == kPictureP ? vlc::kMbTypeP
                                                           : vlc::kMbTypeB;
    put(bits, table[mbType & 31]);
}

void putMotionCode(BitWriter& bits, int code)
{
    const int magnitude = std::abs(code);
    // Only reached after "invalid motion vector" was reported: the largest
    // code keeps the stream parseable.
    put(bits, vlc::kMotionCode[magnitude > 16 ? 16 : magnitude]);
    if (code != 0)
        bits.PutBits(code < 0 ? 1 : 0, 1);
}

void PutMotionVector(BitWriter& bits, StageReporter& reporter, int delta, int fCode)
{
    const int r = fCode - 1;
    const int f = 1 << r;
    delta = wrapVectorDelta(delta, f);
    if (delta > 16 * f - 1 || delta < -16 * f)
        reporter.ReportLog("invalid motion vector\r\n");
    const int a = std::abs(delta) + f - 1;
    int code = a >> r;
    if (delta < 0)
        code = -code;
    putMotionCode(bits, code);
    if (r != 0 && code != 0)
        bits.PutBits(std::uint32_t(a & (f - 1)), r);
}

void putCodedBlockPattern(BitWriter& bits, int cbp)
{
    put(bits, vlc::kCodedBlockPattern[cbp & 63]);
}

void putDcLuminance(BitWriter& bits, StageReporter& reporter, int diff)
{
    putDc(bits, reporter, diff, vlc::kDcSizeLuminance);
}

void putDcChrominance(BitWriter& bits, StageReporter& reporter, int diff)
{
    putDc(bits, reporter, diff, vlc::kDcSizeChrominance);
}

void PutAc(BitWriter& bits, StageReporter& reporter, int run, int level)
{
    const int magnitude = std::abs(level);
    if (run < 0 || run > 63 || level == 0 || magnitude > 255)
        reporter.ReportLog(
            reporter.format("AC value out of range (run=%d, signed_level=%d)\r\n", run, level));
    if (run >= 0 && run < 32 && magnitude >= 1 && magnitude <= 40) {
        const vlc::VlcCode code = vlc::kDctCoeff[run][magnitude];
        if (code.length != 0) {
            put(bits, code);
            bits.PutBits(level < 0 ? 1 : 0, 1);
            return;
        }
    }
    put(bits, vlc::kDctEscape);
    bits.PutBits(std::uint32_t(run), 6);
    if (level > 127)
        bits.PutBits(0, 8);
    else if (level < -127)
        bits.PutBits(128, 8);
    bits.PutBits(std::uint32_t(level), 8);
}

void PutAcFirst(BitWriter& bits, StageReporter& reporter, int run, int level)
{
    if (run == 0 && (level == 1 || level == -1)) {
        bits.PutBits(level < 0 ? 3 : 2, 2);
        return;
    }
    PutAc(bits, reporter, run, level);
}

void PutIntraBlock(BitWriter& bits, StageReporter& reporter, RunLevelScanFn scan,
                   const std::int16_t* blk, int component, std::int32_t& dcPredictor)
{
    const int diff = blk[0] - dcPredictor;
    dcPredictor = blk[0];
    if (component == 0)
        putDcLuminance(bits, reporter, diff);
    else
        putDcChrominance(bits, reporter, diff);
    std::uint8_t runs[64];
    std::int16_t levels[64];
    const int count = scan(blk, 1, runs, levels);
    for (int k = 0; k < count; ++k)
        PutAc(bits, reporter, runs[k], levels[k]);
    put(bits, vlc::kEndOfBlock);
}

void PutNonIntraBlock(BitWriter& bits, StageReporter& reporter, RunLevelScanFn scan,
                      const std::int16_t* blk)
{
    std::uint8_t runs[64];
    std::int16_t levels[64];
    const int count = scan(blk, 0, runs, levels);
    for (int k = 0; k < count; ++k) {
        if (k == 0)
            PutAcFirst(bits, reporter, runs[k], levels[k]);
        else
            PutAc(bits, reporter, runs[k], levels[k]);
    }
    put(bits, vlc::kEndOfBlock);
}

namespace {

// What one macroblock is coded as: its type bits, quantiser and pattern.
struct MacroblockCode {
    int mbType = 0;
    int mquant = 0;
    int cbp = 0;
};

// The slice header of macroblock row j; the predictors start afresh.
void startSlice(VideoEncoder& e, PictureCoderState& state, int j)
{
    e.bitWriter().AlignToByte();
    e.bitWriter().PutBits(kSliceStartCodeBase + std::uint32_t(j), 32);
    e.bitWriter().PutBits(std::uint32_t(state.lastCodedMquant >> 1), 5);
    e.bitWriter().PutBits(0, 1);
    state.resetDcPredictors();
    state.resetVectors();
    state.addressIncrement = 1;
}

// The quantiser of macroblock k and its six blocks quantised in place.
MacroblockCode quantiseMacroblock(VideoEncoder& e, const PictureCoderState& state, int k,
                                  MacroblockInfo& info)
{
    RateControl& rc = e.rateControl();
    const VideoTuning& tuning = e.tuning();
    CoefficientBlock* blk = e.work().blocks(k);
    MacroblockCode c;
    c.mbType = info.mbType;
    c.mquant = rc.RcMacroblockQuant(e, k);
    if (c.mbType & kMbIntra) {
        // Clipped intra levels leave visible errors that later
        // pictures inherit: use the least quantiser that keeps them.
        int peak = 0;
        for (int b = 0; b < 6; ++b)
            peak = std::max(
                peak, e.kernels().intraAcPeak(blk[b].v, e.sequence().intraQuantMatrix.data()));
        c.mquant = unclippedIntraMquant(peak, c.mquant);
    }
    info.mquant = c.mquant;
    // A picture that does not fit at the coarsest quantiser codes fewer
    // zig-zag positions in every block.
    const int keep = std::max(1, rc.keptCoefficients());
    if (keep < 64)
        for (int b = 0; b < 6; ++b)
            for (int n = keep; n < 64; ++n)
                blk[b].v[kZigZag[std::size_t(n)]] = 0;
    // A picture about to outgrow its bit limit codes the rest as
    // cheaply as it can: no residual in inter macroblocks, the DC
    // level alone in intra ones.
    if (rc.starved()) {
        if (starvedSkip(e, state, k, info))
            c.mbType = info.mbType;
        for (int b = 0; b < 6; ++b)
            std::fill(std::begin(blk[b].v) + ((c.mbType & kMbIntra) ? 1 : 0), std::end(blk[b].v),
                      std::int16_t(0));
        if (c.mbType & kMbIntra)
            c.mquant = info.mquant = std::max(c.mquant, 62);
    }

    if (c.mbType & kMbIntra) {
        for (int b = 0; b < 6; ++b)
            tuning.quantiseIntra(e, blk[b].v, c.mquant);
        c.cbp = 63;
        if (const int snap = rc.dcSnap(); snap > 0) {
            int predictor[3] = {state.dcPredictor[0], state.dcPredictor[1], state.dcPredictor[2]};
            for (int b = 0; b < 6; ++b) {
                int& p = predictor[b < 4 ? 0 : b - 3];
                if (std::abs(blk[b].v[0] - p) <= snap)
                    blk[b].v[0] = std::int16_t(p);
                p = blk[b].v[0];
            }
        }
    } else {
        for (int b = 0; b < 6; ++b)
            c.cbp = 2 * c.cbp + tuning.quantiseNonIntra(e, blk[b].v, c.mquant);
        if (c.cbp)
            c.mbType |= kMbPattern;
    }
    info.cbp = c.cbp;
    if (c.cbp && c.mquant != state.lastCodedMquant)
        c.mbType |= kMbQuant;
    return c;
}

// Whether macroblock k, with nothing to code, may be skipped: in a P
// picture when it has no vector, in a B picture when it repeats the
// previous macroblock's directions and vectors. The first and last
// macroblock of a slice are always coded.
bool skippable(const VideoEncoder& e, const PictureCoderState& state, int k,
               const MacroblockInfo& info, const MacroblockCode& c)
{
    if (c.cbp != 0 || e.tuning().isSliceEdge(e.geometry(), k))
        return false;
    const int type = e.pictureType();
    if (type == kPictureP)
        return !(c.mbType & kMbForward);
    if (type != kPictureB || info.motionType != kMotionFrame)
        return false;
    const int previous = e.work().macroblock(k - 1).mbType;
    const int directions = kMbForward | kMbBackward;
    const bool sameDirections = (previous & directions) == (c.mbType & directions);
    const bool forwardSame = !(c.mbType & kMbForward) || (state.pmv[0][0][0] == info.mv[0][0][0] &&
                                                          state.pmv[0][0][1] == info.mv[0][0][1]);
    const bool backwardSame =
        !(c.mbType & kMbBackward) ||
        (state.pmv[0][1][0] == info.mv[0][1][0] && state.pmv[0][1][1] == info.mv[0][1][1]);
    return sameDirections && forwardSame && backwardSame;
}

// One direction's vector (s 0 forward, 1 backward) against its prediction,
// which it then becomes.
void putVector(VideoEncoder& e, PictureCoderState& state, const MacroblockInfo& info, int s,
               int horFCode, int vertFCode)
{
    PutMotionVector(e.bitWriter(), e.reporter(), info.mv[0][s][0] - state.pmv[0][s][0], horFCode);
    PutMotionVector(e.bitWriter(), e.reporter(), info.mv[0][s][1] - state.pmv[0][s][1], vertFCode);
    for (int r = 0; r < 2; ++r) {
        state.pmv[r][s][0] = info.mv[0][s][0];
        state.pmv[r][s][1] = info.mv[0][s][1];
    }
}

// Address increment, type, quantiser, vectors, pattern and blocks of a
// coded macroblock.
void putMacroblock(VideoEncoder& e, PictureCoderState& state, const MacroblockInfo& info,
                   const CoefficientBlock* blk, const MacroblockCode& c)
{
    const int type = e.pictureType();
    putAddressIncrement(e.bitWriter(), state.addressIncrement);
    state.addressIncrement = 1;
    putMbType(e.bitWriter(), type, c.mbType);
    if (c.mbType & kMbQuant) {
        e.bitWriter().PutBits(std::uint32_t(c.mquant >> 1), 5);
        state.lastCodedMquant = c.mquant;
    }
    if (c.mbType & kMbForward)
        putVector(e, state, info, 0, e.picture().forward_hor_f_code,
                  e.picture().forward_vert_f_code);
    if (c.mbType & kMbBackward)
        putVector(e, state, info, 1, e.picture().backward_hor_f_code,
                  e.picture().backward_vert_f_code);
    if (c.mbType & kMbPattern)
        putCodedBlockPattern(e.bitWriter(), c.cbp);
    for (int b = 0; b < 6; ++b) {
        if (!(c.cbp & (32 >> b)))
            continue;
        if (c.mbType & kMbIntra) {
            const int component = b < 4 ? 0 : b - 3;
            PutIntraBlock(e.bitWriter(), e.reporter(), e.kernels().runLevelScan, blk[b].v,
                          component, state.dcPredictor[component]);
        } else {
            PutNonIntraBlock(e.bitWriter(), e.reporter(), e.kernels().runLevelScan, blk[b].v);
        }
    }
    if (!(c.mbType & kMbIntra))
        state.resetDcPredictors();
    if ((c.mbType & kMbIntra) || (type == kPictureP && !(c.mbType & kMbForward)))
        state.resetVectors();
}

} // namespace

void CodePicture(VideoEncoder& e)
{
    RateControl& rc = e.rateControl();
    const PictureGeometry& g = e.geometry();
    rc.RcInitPicture(e, e.pictures().currentSource());
    // vbv_delay counts from the picture's start code, which follows the
    // alignment.
    e.bitWriter().AlignToByte();
    PutPictureHeader(e.bitWriter(), e.picture(), rc.ComputeVbvDelay(e));
    PictureCoderState state;
    state.lastCodedMquant = rc.RcStartMacroblock();
    const int type = e.pictureType();

    for (int k = 0; k < g.macroblockCount(); ++k) {
        MacroblockInfo& info = e.work().macroblock(k);
        if (e.tuning().startsSlice(g, k))
            startSlice(e, state, k / g.mbWidth);
        MacroblockCode c = quantiseMacroblock(e, state, k, info);
        if (skippable(e, state, k, info, c)) {
            // A skipped P macroblock restarts the predictors; a skipped B
            // macroblock keeps them (it repeats the vectors).
            if (type == kPictureP) {
                state.resetDcPredictors();
                state.resetVectors();
            }
            info.mbType = c.mbType;
            info.skipped = 1;
            ++state.addressIncrement;
            continue;
        }
        info.skipped = 0;
        // A P macroblock that cannot be skipped is coded as forward
        // prediction with its (zero) vector.
        if (type == kPictureP && c.cbp == 0 && !(c.mbType & kMbForward))
            c.mbType |= kMbForward;
        putMacroblock(e, state, info, e.work().blocks(k), c);
        info.mbType = c.mbType;
    }
    rc.RcUpdatePicture(e);
    rc.VbvEndOfPicture(e);
}

} // namespace kestrel
