// SPDX-License-Identifier: GPL-2.0-or-later
#include "video/quality_rate_control.h"

#include "pipeline/frame_rate_match.h"
#include "video/motion_search.h"
#include "video/quantise.h"
#include "video/rate_control_math.h"
#include "video/sequence.h"
#include "video/video_encoder.h"
#include "video/video_tables.h"
#include "video/vlc_tables.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace kestrel {

using rc::kClock;
using rc::kVbvUnitBits;
using rc::round32;
using rc::saturate32;

double qualityBufferBits(const VideoSequence& s)
{
    const double coded = double(s.vbv_buffer_size) * kVbvUnitBits;
    return std::min(coded, std::floor(65535.0 * s.bit_rate / kClock));
}

namespace {
double dcOnlyIPictureBits(const VideoSequence& s);
} // namespace

std::int32_t qualityGopSize(const VideoSequence& s)
{
    const int m = std::max(1, s.ipDistance);
    // The parameter set's frame_rate is filled after this is asked.
    const double frameRate = s.frame_rate > 0.0 ? s.frame_rate : frameRateValue(s.frame_rate_code);
    const double perPicture = s.bit_rate / std::max(1.0, frameRate);
    const double wanted = std::ceil(3.0 * dcOnlyIPictureBits(s) / std::max(1.0, perPicture));
    const double longest = std::max(double(s.gopSize), std::floor(10.0 * frameRate));
    int n = int(std::clamp(wanted, double(s.gopSize), longest));
    n = (n + m - 1) / m * m;
    return std::max(s.gopSize, n);
}

namespace {

// Bits an I picture of the cheapest coding takes per macroblock (its DC
// levels all equal to their predictors: 4 x 3 + 2 x 2 bits; the ends of
// block, 12 bits; address and type, 2 bits), and its headers.
constexpr double kDcOnlyMacroblockBits = 30.0;
constexpr double kDcOnlyHeaderBits = 256.0;

double dcOnlyIPictureBits(const VideoSequence& s)
{
    return kDcOnlyMacroblockBits * s.geometry.macroblockCount() + kDcOnlyHeaderBits;
}

// A rate at which the cheapest I picture takes a large part of the buffer:
// the buffer then starts fuller and the margins are narrower.
bool lowRate(const VideoSequence& s)
{
    return dcOnlyIPictureBits(s) > 0.25 * qualityBufferBits(s);
}

// Bits a picture leaves unused of what has arrived by its decoding time:
// its picture header and a margin against the rounding of vbv_delay
// (narrower where the buffer is small).
double arrivalMarginBits(const VideoSequence& s)
{
    return std::clamp(qualityBufferBits(s) / 64.0, 256.0, 2048.0);
}

// How full the buffer is when the first picture is taken out: at low
// rates as full as vbv_delay can tell, for the first I picture's sake.
double initialFullness(const VideoSequence& s)
{
    return lowRate(s) ? 1.0 : 7.0 / 8.0;
}
// The stuffing after a picture keeps the buffer this far below full, so
// that the next picture's headers never make it overflow.
constexpr double kFullnessMarginBits = 4096.0;
// Bits kept for each picture still to come before the next I picture, and
// for the end of a starving picture: about what its headers and the
// cheapest coding of its macroblocks take.
constexpr double kPictureRoomBits = 1024.0;
// The cheapest coding of a starving macroblock: the DC levels of an intra
// one, the address and type of a skipped-or-empty inter one.
constexpr double kStarvedIntraBits = 48.0;
constexpr double kStarvedInterBits = 4.0;
// A P macroblock of a repeated picture that moves: its address, type and
// vector, roughly.
constexpr double kMovingRepeatBits = 8.0;

// Quantiser of I, P and B pictures relative to each other.
constexpr double kQualityRatio[3] = {0.8, 1.0, 1.25};
// Average quantiser_scale of P pictures from which the rate is mostly
// held by starving pictures rather than by the quantiser.
constexpr double kCoarseQuantiser = 24.0;
// Part of its GOP's bits an I picture is planned to take when the content
// cannot fit.
constexpr double kIPictureShare = 0.4;
// Most a B picture takes then, in average pictures' bits.
constexpr double kBPictureShare = 0.5;

int typeIndex(const VideoEncoder& e)
{
    return std::clamp(e.pictureType(), 1, 3) - 1;
}

int dcBits(int diff, int component)
{
    int size = 0;
    for (int m = std::abs(diff); m != 0; m >>= 1)
        ++size;
    size = std::min(size, 11);
    return (component == 0 ? vlc::kDcSizeLuminance : vlc::kDcSizeChrominance)[size].length + size;
}

// Bits the current picture's macroblocks would take with every block
// quantised with mquant and only its first `keep` zig-zag positions kept
// (1..64): the coefficient codes exactly, the macroblock headers and
// vectors roughly. The blocks hold the transformed macroblocks and the
// macroblocks the motion decision. With perMacroblock, the bits before
// each macroblock (count + 1 entries, the last the total).
double estimatePictureBits(VideoEncoder& e, int mquant, int keep = 64,
                           std::vector<double>* perMacroblock = nullptr, int dcSnap = 0)
{
    std::int16_t level[64];
    double bits = 0.0;
    int dc[3] = {0, 0, 0};
    HalfVector previous[2];
    const int count = e.macroblockCount();
    keep = std::clamp(keep, 1, 64);
    if (perMacroblock)
        perMacroblock->assign(std::size_t(count) + 1, 0.0);
    for (int k = 0; k < count; ++k) {
        if (perMacroblock)
            (*perMacroblock)[std::size_t(k)] = bits;
        const MacroblockInfo& info = e.work().macroblock(k);
        const CoefficientBlock* blk = e.work().blocks(k);
        const bool intra = (info.mbType & kMbIntra) != 0;
        int coded = 0;
        for (int b = 0; b < 6; ++b) {
            const int component = b < 4 ? 0 : b - 3;
            int run = 0;
            if (intra) {
                e.kernels().quantIntraExact(blk[b].v, level, e.sequence().intra_dc_precision,
                                          e.sequence().intraQuantMatrix.data(), mquant);
                if (std::abs(level[0] - dc[component]) <= dcSnap)
                    level[0] = std::int16_t(dc[component]);
                bits += dcBits(level[0] - dc[component], component);
                dc[component] = level[0];
                for (int n = 1; n < keep; ++n) {
                    const int l = level[kZigZag[std::size_t(n)]];
                    if (l == 0) {
                        ++run;
                        continue;
                    }
                    bits += vlc::runLevelBits(run, l, false);
                    run = 0;
                }
                bits += 2;
                continue;
            }
            if (!e.kernels().quantNonIntraExact(blk[b].v, level, mquant))
                continue;
            bool first = true;
            for (int n = 0; n < keep; ++n) {
                const int l = level[kZigZag[std::size_t(n)]];
                if (l == 0) {
                    ++run;
                    continue;
                }
                bits += vlc::runLevelBits(run, l, first);
                first = false;
                run = 0;
            }
            if (!first) {
                ++coded;
                bits += 2;
            }
        }
        if (intra) {
            bits += 6;
            previous[0] = previous[1] = {};
            continue;
        }
        dc[0] = dc[1] = dc[2] = 0;
        const bool moving = info.mv[0][0][0] != 0 || info.mv[0][0][1] != 0;
        if (coded == 0 && !moving && e.pictureType() == kPictureP)
            continue;
        bits += 3 + (coded != 0 ? 5 : 0);
        for (int d = 0; d < 2; ++d) {
            if (!(info.mbType & (d == 0 ? kMbForward : kMbBackward)))
                continue;
            const HalfVector v{info.mv[0][d][0], info.mv[0][d][1]};
            const int fCode =
                d == 0 ? e.picture().forward_hor_f_code : e.picture().backward_hor_f_code;
            bits += vectorComponentBits(v.x - previous[d].x, fCode) +
                    vectorComponentBits(v.y - previous[d].y, fCode);
            previous[d] = v;
        }
    }
    if (perMacroblock)
        (*perMacroblock)[std::size_t(count)] = bits;
    return bits;
}

// quantiser_scale at which the picture's estimated bits meet the target.
double estimatedQuantiser(VideoEncoder& e, double target)
{
    int low = 1, high = 31;
    double atHigh = estimatePictureBits(e, 62);
    if (atHigh >= target)
        return 31.0;
    double atLow = estimatePictureBits(e, 2);
    if (atLow <= target)
        return 1.0;
    while (high - low > 1) {
        const int mid = (low + high) / 2;
        const double b = estimatePictureBits(e, 2 * mid);
        if (b > target) {
            low = mid;
            atLow = b;
        } else {
            high = mid;
            atHigh = b;
        }
    }
    // Between the two neighbouring scales by the bits, for the
    // per-macroblock correction to aim at.
    return double(low) + (atLow - target) / std::max(1.0, atLow - atHigh);
}

// Whether the picture at coding-order index i is an I picture.
bool isIPicture(const VideoEncoder& e, int i)
{
    const int n = std::max(1, e.sequence().gopSize), m = std::max(1, e.sequence().ipDistance);
    return !isBPicture(i, m) && i == groupStartOf(i, n, m);
}

std::int32_t qualityQuant(double q)
{
    return 2 * std::int32_t(std::clamp(std::floor(q + 0.5), 1.0, 31.0));
}

} // namespace

// Decoding time of the picture about to be coded, 90 kHz ticks from the
// stream's first bit (the model ComputeVbvDelay follows).
double QualityRateControl::nextDecodingTime(const VideoEncoder& e) const
{
    if (m_vbv.decodingTime() == 0.0)
        return std::floor(qualityBufferBits(e.sequence()) * initialFullness(e.sequence())) *
               kClock / e.sequence().bit_rate;
    return m_vbv.decodingTime() + kClock / e.sequence().frame_rate;
}

// Coding-order index of the clip's last I picture after the current one,
// or -1.
int QualityRateControl::lastIPictureAfter(const VideoEncoder& e) const
{
    for (int i = e.sequence().framesToCode - 1; i > m_codedPictures; --i)
        if (isIPicture(e, i))
            return i;
    return -1;
}

// Pictures in the GOP whose I picture has coding-order index start.
int QualityRateControl::gopLengthFrom(const VideoEncoder& e, int start) const
{
    return std::max(1, std::min(e.sequence().gopSize, e.sequence().framesToCode - start));
}

// Bits planned for the I picture at coding-order index start when the
// content cannot fit: a share of its GOP's bits.
double QualityRateControl::iPictureShare(const VideoEncoder& e, int start) const
{
    return kIPictureShare * double(gopLengthFrom(e, start)) * e.sequence().bit_rate /
           e.sequence().frame_rate;
}

// Coding-order index of the next I picture after the current one, or -1.
int QualityRateControl::nextIPictureAfter(const VideoEncoder& e) const
{
    for (int i = m_codedPictures + 1; i < e.sequence().framesToCode; ++i)
        if (isIPicture(e, i))
            return i;
    return -1;
}

// Bits for the current picture from the complexities and the GOP's bits
// left; *cut tells whether it looks like a scene cut (mostly intra).
double QualityRateControl::pictureTarget(const VideoEncoder& e, bool* cut) const
{
    const double* x = m_complexity;
    // One quantiser for the rest of the GOP, scaled per picture type
    // (I finer, B coarser than P), so that the GOP's remaining pictures at
    // their complexities use the bits left: sum of X / (k Q) = R.
    const int type = typeIndex(e);
    const double np = std::max(0, m_gop.remainingP), nb = std::max(0, m_gop.remainingB);
    const double pictures = (type == 0 ? 1.0 : 0.0) + np + nb;
    const double weighted = (type == 0 ? x[0] / kQualityRatio[0] : 0.0) +
                            np * x[1] / kQualityRatio[1] + nb * x[2] / kQualityRatio[2];
    const double floorBits =
        std::max(1.0, pictures) * e.sequence().bit_rate / (8.0 * e.sequence().frame_rate);
    const double r = std::max(double(m_gop.remainingBits), floorBits);
    const double base = weighted > 0.0 ? weighted / r : 1.0;
    double t = x[type] / (kQualityRatio[type] * base);
    // A P or B picture after a scene cut is mostly intra: it is budgeted
    // as an I picture and its quantiser taken from its coefficients.
    int intra = 0;
    for (int k = 0; k < e.macroblockCount(); ++k)
        intra += (e.work().macroblock(k).mbType & kMbIntra) != 0 ? 1 : 0;
    *cut = type != 0 && 2 * intra > e.macroblockCount();
    if (*cut)
        t = std::max(t, x[0] / (kQualityRatio[0] * base));
    const double minimum = e.sequence().bit_rate / (8.0 * e.sequence().frame_rate);
    if (!(t >= minimum))
        t = minimum;
    return t;
}

// The most bits the current picture may take beyond m_pictureStartBits
// (no more than it may; none when negative).
double QualityRateControl::pictureLimit(const VideoEncoder& e) const
{
    const double* x = m_complexity;
    const int type = typeIndex(e);
    // Bits that will have arrived by this picture's decoding time, less the
    // picture header and a margin; and no more than the clip's budget so
    // far allows, with a slack that narrows toward the last picture so
    // that the clip ends near its rate.
    const double arrived = std::floor(nextDecodingTime(e) * e.sequence().bit_rate / kClock);
    const double perPicture = e.sequence().bit_rate / e.sequence().frame_rate;
    const double picturesLeft = std::max(0, e.sequence().framesToCode - m_codedPictures - 1);
    const double slack =
        std::min(0.5 * qualityBufferBits(e.sequence()),
                 0.01 * perPicture * e.sequence().framesToCode + 0.25 * picturesLeft * perPicture);
    // The clip's last I picture has (nearly) no pictures after it to pay
    // back what it takes beyond its share. When the quantiser no longer
    // steers the rate (P pictures near the coarsest), that part is kept
    // back from the GOP before it; otherwise that GOP has room anyway.
    double lastIExcess = 0.0;
    const int lastI = lastIPictureAfter(e);
    if (lastI >= 0 && lastI - m_codedPictures < e.sequence().gopSize && m_lastQuantiser[0] > 0.0 &&
        m_lastQuantiser[1] >= kCoarseQuantiser) {
        const double iBits = x[0] / m_lastQuantiser[0];
        lastIExcess = std::max(0.0, iBits - double(e.sequence().framesToCode - lastI) * perPicture);
    }
    double budget = double(m_codedPictures + 1) * perPicture + slack - lastIExcess;
    // Near the coarsest quantiser the budget, not the quantiser, decides
    // how much of a picture is coded. A P picture that runs out leaves its
    // B pictures and every later picture of the GOP predicting from a stale
    // reference, a B picture only itself: a P picture may spend its B
    // pictures' shares in advance, and they pay it back.
    if (type == 1 && m_lastQuantiser[1] >= kCoarseQuantiser)
        budget += double(std::max(0, e.sequence().ipDistance - 1)) * perPicture;
    // What the GOP's I picture took beyond the budget, paid back evenly by
    // the GOP's other pictures.
    const double gopLength = double(gopLengthFrom(e, m_gopStart));
    const double position = double(m_codedPictures - m_gopStart);
    if (m_gopBump > 0.0 && position < gopLength)
        budget += m_gopBump * (1.0 - position / gopLength);
    double limit =
        std::min(arrived - arrivalMarginBits(e.sequence()), budget) - double(m_pictureStartBits);
    // The next I picture must find its bits in the buffer at its decoding
    // time: the pictures before it leave room for what the last one took.
    const int nextI = nextIPictureAfter(e);
    if (nextI >= 0 && m_lastQuantiser[0] > 0.0) {
        const double ahead = double(nextI - m_codedPictures);
        const double arrivedAtI =
            std::floor((nextDecodingTime(e) + ahead * kClock / e.sequence().frame_rate) *
                       e.sequence().bit_rate / kClock);
        double iBits = x[0] / m_lastQuantiser[0];
        // Content that cannot fit: the next I picture is kept its planned
        // share, not merely what the last one (itself held short) took.
        if (m_cannotFit)
            iBits =
                std::max(iBits, std::min({m_iNeed, iPictureShare(e, nextI),
                                          qualityBufferBits(e.sequence()) - kFullnessMarginBits -
                                              arrivalMarginBits(e.sequence())}));
        const double between = (ahead - 1.0) * kPictureRoomBits;
        limit = std::min(limit, arrivedAtI - arrivalMarginBits(e.sequence()) - iBits - between -
                                    double(m_pictureStartBits));
    }
    return limit;
}

void QualityRateControl::RcInitPicture(VideoEncoder& e, const Picture&)
{
    double* x = m_complexity;
    if (x[0] == 0.0) {
        x[0] = e.sequence().bit_rate * rc::kStartComplexityI / rc::kStartComplexityScale;
        x[1] = e.sequence().bit_rate * rc::kStartComplexityP / rc::kStartComplexityScale;
        x[2] = e.sequence().bit_rate * rc::kStartComplexityB / rc::kStartComplexityScale;
    }
    const int type = typeIndex(e);
    bool cut = false;
    double t = pictureTarget(e, &cut);

    m_pictureStartBits = e.bitWriter().BitCount();
    m_quantSum = 0;
    m_starved = 0;

    double limit = 0.0;
    if (type == 0) {
        // A GOP starts. Content that cannot fit (P pictures at the coarsest
        // quantisers, or a first I picture that needs them at its target)
        // gives its I picture a planned share of the GOP's bits, up to what
        // the buffer holds: the later pictures refine it, so an I picture
        // held short lowers the whole GOP.
        m_gopStart = m_codedPictures;
        m_gopBump = 0.0;
        if (m_lastQuantiser[0] == 0.0)
            m_cannotFit = estimatedQuantiser(e, std::max(1.0, t - 96.0)) >= kCoarseQuantiser;
        else
            m_cannotFit = m_lastQuantiser[1] >= kCoarseQuantiser || m_iShort;
        limit = pictureLimit(e);
        m_iBudgetLimit = limit;
        if (m_cannotFit) {
            const double share = iPictureShare(e, m_codedPictures);
            if (share > limit) {
                m_gopBump = share - limit;
                limit = pictureLimit(e);
            }
        }
    } else {
        limit = pictureLimit(e);
    }
    m_pictureBitLimit = std::int64_t(std::max(0.0, limit));
    t = std::min(t, 0.8 * std::max(0.0, limit));
    t = std::max(t, 1.0);
    m_targetBits = round32(t);

    double q = x[type] / t;
    // The first picture of a type has no measured complexity, and a scene
    // cut makes the measured one wrong: the quantiser comes from the
    // picture's own coefficients instead (headers: some 100 bits).
    if (m_lastQuantiser[type] == 0.0 || cut) {
        const double overhead = 64.0 + 32.0;
        q = estimatedQuantiser(e, std::max(1.0, t - overhead));
    }
    m_pictureQuantiser = std::clamp(q, 1.0, 31.0);
    planPicture(e);
    if (!m_lowRateLogged) {
        m_lowRateLogged = true;
        const double floorBits = dcOnlyIPictureBits(e.sequence());
        const double bufferBits = qualityBufferBits(e.sequence());
        if (floorBits + arrivalMarginBits(e.sequence()) > bufferBits)
            e.reporter().ReportLog(e.reporter().format(
                "*** WARNING: %.1f kbit/s cannot carry %dx%d pictures: an I picture takes at "
                "least %.0f bits, the decoder's buffer holds %.0f; the buffer will underflow",
                e.sequence().bit_rate / 1000.0, int(e.geometry().horizontal_size),
                int(e.geometry().vertical_size), floorBits, bufferBits));
        else if (lowRate(e.sequence()))
            e.reporter().ReportLog(e.reporter().format(
                "The video rate is low for %dx%d pictures: an I picture every %d pictures, "
                "and pictures repeated where the bits run out",
                int(e.geometry().horizontal_size), int(e.geometry().vertical_size),
                int(e.sequence().gopSize)));
    }
}

// The picture's bits before any is coded: at the planned quantiser if its
// estimate fits the limit, else at the finest quantiser that fits, else at
// the coarsest with the detail cut evenly (fewer zig-zag positions in every
// block), else, for a P or B picture, as a repeat of its reference (content
// that cannot fit repeats a B picture rather than cut its detail). The plan
// spreads the target over the macroblocks as their estimates do.
void QualityRateControl::planPicture(VideoEncoder& e)
{
    m_keep = m_macroblockKeep = 64;
    m_repeat = false;
    m_dcSnap = 0;
    m_usableBits = 0.9 * double(m_pictureBitLimit) - kPictureRoomBits;
    // Content that cannot fit: bits a B picture takes are lost to every
    // later picture, so it keeps to a small share and leaves the rest to
    // the references.
    const double perPicture = e.sequence().bit_rate / e.sequence().frame_rate;
    const double uncappedBits = m_usableBits;
    if (m_cannotFit && e.pictureType() == kPictureB)
        m_usableBits = std::min(m_usableBits, kBPictureShare * perPicture);
    int scale = qualityQuant(m_pictureQuantiser) / 2;
    double bits = estimatePictureBits(e, 2 * scale, 64, &m_plan);
    if (e.pictureType() == kPictureI)
        m_iNeed = bits;
    // A P picture then takes its own and its B pictures' shares where its
    // limit allows, at the finest quantiser that fits them, rather than
    // the coarse one a previous large P picture's complexity suggests: it
    // refines the picture every later one predicts from, and its new
    // content (what moved in) gets the bits it needs.
    if (m_cannotFit && e.pictureType() == kPictureP) {
        const double goal =
            std::min(m_usableBits, double(std::max(1, e.sequence().ipDistance)) * perPicture);
        if (bits < goal && scale > 1) {
            std::vector<double> plan;
            int low = 1, high = scale; // high fits
            while (high - low > 0) {
                const int mid = (low + high) / 2;
                const double b = estimatePictureBits(e, 2 * mid, 64, &plan);
                if (b <= goal) {
                    high = mid;
                    bits = b;
                    m_plan.swap(plan);
                } else {
                    low = mid + 1;
                }
            }
            scale = high;
            m_pictureQuantiser = double(scale);
            m_targetBits = round32(bits);
        }
    }
    if (bits > m_usableBits) {
        std::vector<double> plan;
        auto tryPlan = [&](int s, int keep) {
            const double b = estimatePictureBits(e, 2 * s, keep, &plan);
            if (b <= m_usableBits) {
                m_plan.swap(plan);
                bits = b;
                return true;
            }
            return false;
        };
        // Content that cannot fit: a B picture, which no later picture
        // predicts from, is repeated rather than coded with less detail, and
        // leaves its bits to the references. Above its share even at the
        // coarsest quantiser, it is coded there, whole, if its limit allows.
        const bool repeatB = m_cannotFit && e.pictureType() == kPictureB;
        bool wholeAtCoarsest = false;
        if (repeatB && uncappedBits > m_usableBits && !tryPlan(31, 64)) {
            m_usableBits = uncappedBits;
            wholeAtCoarsest = tryPlan(31, 64);
        }
        if (wholeAtCoarsest) {
            scale = 31;
        } else if (tryPlan(31, 64)) {
            // The finest scale that fits, between the planned one (too
            // fine) and 31.
            int low = scale, high = 31;
            while (high - low > 1) {
                const int mid = (low + high) / 2;
                if (tryPlan(mid, 64))
                    high = mid;
                else
                    low = mid;
            }
            scale = high;
        } else {
            scale = 31;
            if (!repeatB && tryPlan(31, 1)) {
                int low = 1, high = 64; // low fits, high does not
                while (high - low > 1) {
                    const int mid = (low + high) / 2;
                    if (tryPlan(31, mid))
                        low = mid;
                    else
                        high = mid;
                }
                m_keep = low;
            } else if (e.pictureType() != kPictureI) {
                m_keep = 1;
                bits = estimatePictureBits(e, 62, 1, &m_plan);
                m_repeat = true;
                m_starved = 1;
                // A repeat follows the whole-picture displacement where its
                // limit covers coding every macroblock of a P picture.
                if (e.pictureType() == kPictureP &&
                    double(m_pictureBitLimit) <
                        kMovingRepeatBits * double(e.macroblockCount()) + kPictureRoomBits)
                    e.work().globalVector(0)[0] = e.work().globalVector(0)[1] = 0;
            } else {
                // An I picture of DC levels alone that still does not fit:
                // DC levels near their predictor take its value (the
                // cheapest difference), the least such step that fits.
                m_keep = 1;
                int low = 0, high = 255; // low does not fit
                bits = estimatePictureBits(e, 62, 1, &plan, high);
                m_plan.swap(plan);
                while (high - low > 1) {
                    const int mid = (low + high) / 2;
                    const double b = estimatePictureBits(e, 62, 1, &plan, mid);
                    if (b <= m_usableBits) {
                        high = mid;
                        bits = b;
                        m_plan.swap(plan);
                    } else {
                        low = mid;
                    }
                }
                m_dcSnap = high;
            }
        }
        m_pictureQuantiser = double(scale);
        m_targetBits = round32(std::max(double(m_targetBits), std::min(bits, m_usableBits)));
    }
    m_macroblockKeep = m_keep;
    m_plannedBits = m_plan.empty() ? 0.0 : m_plan.back();
    if (e.pictureType() == kPictureI)
        m_iShort = m_pictureQuantiser >= kCoarseQuantiser;
}

std::int32_t QualityRateControl::RcMacroblockQuant(const VideoEncoder& e, std::int32_t k)
{
    const std::int64_t mbCount = std::max<std::int64_t>(1, e.macroblockCount());
    const std::int64_t used = e.bitWriter().BitCount() - m_pictureStartBits;
    // The share of the target the macroblocks before k should have taken,
    // by the plan (evenly when there is none).
    const double before = m_plannedBits > 0.0 && std::size_t(k) < m_plan.size()
                              ? m_plan[std::size_t(k)] / m_plannedBits
                              : double(k) / double(mbCount);
    const double expected = double(m_targetBits) * before;
    double q = m_pictureQuantiser + (double(used) - expected) * 31.0 / (2.0 * m_reaction);

    // Near the limit the rest of the picture is coded as cheaply as it can
    // be: the coarsest quantiser and, outside intra macroblocks, no
    // coefficients.
    const double reserve =
        double(mbCount - k) *
            (e.pictureType() == kPictureI ? kStarvedIntraBits : kStarvedInterBits) +
        kPictureRoomBits;
    m_macroblockKeep = m_keep;
    if (m_starved || double(used) + reserve > double(m_pictureBitLimit)) {
        m_starved = 1;
        q = 31.0;
    } else if (k > 0) {
        // Raise the quantiser early when the picture is on course to pass
        // its limit: what it used so far and the rest at its plan.
        const double projected = double(used) + double(m_targetBits) * (1.0 - before);
        const double allowed = 0.9 * double(m_pictureBitLimit);
        if (projected > allowed && allowed > 0.0)
            q = std::max(q, m_pictureQuantiser * projected / allowed);
        // At the coarsest quantiser, a picture running ahead of its plan
        // cuts detail for the rest evenly instead of starving its end.
        if (q >= 31.0 && m_plannedBits > 0.0) {
            const double planLeft = m_plannedBits - m_plan[std::size_t(k)];
            const double roomLeft = m_usableBits - double(used);
            if (planLeft > 0.0 && roomLeft < planLeft)
                m_macroblockKeep =
                    std::max(1, int(double(m_keep) * std::max(0.0, roomLeft) / planLeft));
        }
    }
    std::int32_t m = qualityQuant(q);
    if (k > 0 && !m_starved && std::abs(m - m_prevMquant) <= 2)
        m = m_prevMquant; // a one-step change costs more than it brings
    m_prevMquant = m;
    m_quantSum += m;
    return m;
}

void QualityRateControl::RcUpdatePicture(const VideoEncoder& e)
{
    const std::int64_t bits = e.bitWriter().BitCount() - m_pictureStartBits;
    m_pictureStartBits = bits;
    // The GOP pays back only what its I picture took beyond the budget.
    if (e.pictureType() == kPictureI)
        m_gopBump = std::clamp(double(bits) - m_iBudgetLimit, 0.0, m_gopBump);
    m_gop.remainingBits = saturate32(std::int64_t(m_gop.remainingBits) - bits);
    const double mbCount = std::max(1, e.macroblockCount());
    const double averageQ = 0.5 * double(m_quantSum) / mbCount;
    const int type = typeIndex(e);
    m_complexity[type] = std::max(1.0, double(bits) * averageQ);
    m_lastQuantiser[type] = averageQ;
    m_last = {bits, averageQ};
    ++m_codedPictures;
    if (e.pictureType() == kPictureP)
        m_gop.remainingP -= 1;
    else if (e.pictureType() == kPictureB)
        m_gop.remainingB -= 1;
}

// Zero bytes before the next start code when the buffer would be fuller
// than it can be at the next picture's decoding time.
void QualityRateControl::VbvEndOfPicture(VideoEncoder& e)
{
    const double nextTime = m_vbv.decodingTime() + kClock / e.sequence().frame_rate;
    const double arrived = std::floor(nextTime * e.sequence().bit_rate / kClock);
    e.bitWriter().AlignToByte();
    double excess = arrived - double(e.bitWriter().BitCount()) -
                    (qualityBufferBits(e.sequence()) - kFullnessMarginBits);
    // A clip that ends on still pictures leaves its rate unspent even at
    // the finest quantiser: after the last picture the stream is filled up
    // to its rate, with what has arrived by that picture's decoding time
    // and fits in the buffer beside it.
    if (m_codedPictures >= e.sequence().framesToCode) {
        const double rateBits =
            e.sequence().bit_rate * double(e.sequence().framesToCode) / e.sequence().frame_rate -
            64.0;
        const double now = double(e.bitWriter().BitCount());
        const double arrivedNow = std::floor(m_vbv.decodingTime() * e.sequence().bit_rate / kClock);
        const double picture = now - double(m_vbv.endOfPictureBits());
        const double room =
            std::min(arrivedNow - arrivalMarginBits(e.sequence()) - now,
                     qualityBufferBits(e.sequence()) - kFullnessMarginBits - picture);
        excess = std::max(excess, std::min(rateBits - now, room));
    }
    if (excess > 0.0) {
        const std::int64_t bytes = std::int64_t(std::ceil(excess / 8.0));
        for (std::int64_t n = 0; n < bytes; ++n)
            e.bitWriter().PutBits(0, 8);
        m_stuffingBytes += std::uint64_t(bytes);
        m_gop.remainingBits = saturate32(std::int64_t(m_gop.remainingBits) - 8 * bytes);
    }
    m_vbv.endPicture(e.bitWriter().BitCount());
}

void QualityRateControl::RcInitSequence(const VideoEncoder& e)
{
    m_bitRate = e.sequence().bit_rate;
    m_frameRate = e.sequence().frame_rate;
    m_reaction = round32(2.0 * m_bitRate / m_frameRate);
    // reaction divides every quantiser correction.
    if (m_reaction < 1)
        m_reaction = 1;
    m_gop.remainingBits = 0;
}

void QualityRateControl::RcInitGop(std::int32_t np, std::int32_t nb)
{
    m_gop.start(m_bitRate, m_frameRate, np, nb);
}

std::int32_t QualityRateControl::ComputeVbvDelay(VideoEncoder& e)
{
    const double bufferBits = qualityBufferBits(e.sequence());
    // The buffer starts 7/8 full (fuller at low rates).
    return m_vbv.ComputeVbvDelay(e, bufferBits,
                                 std::int64_t(bufferBits * initialFullness(e.sequence())));
}

std::int32_t QualityRateControl::RcStartMacroblock()
{
    m_prevMquant = qualityQuant(m_pictureQuantiser);
    return m_prevMquant;
}

double QualityRateControl::lastQuantiser(std::int32_t pictureType) const
{
    return m_lastQuantiser[std::clamp(pictureType, 1, 3) - 1];
}

} // namespace kestrel
